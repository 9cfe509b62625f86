#include "server/readiness_watch.hpp"

namespace sigproxy::server {

ReadinessWatch::Step ReadinessWatch::transition(State state, Event event) {
  using enum State;
  switch (event) {
    case Event::parks:
      if (state == serving) return {parked, Action::armRead};
      if (state == servingArmed) return {parked, Action::none};
      break;
    case Event::readable:
      if (state == parked) return {serving, Action::startServing};
      // The coroutine takes what came, and the read is started again when it parks.
      if (state == servingArmed) return {serving, Action::none};
      if (state == exchanging) return {exchanging, Action::judgeRead};
      break;
    case Event::exchangeStarts:
      if (state == serving) return {exchanging, Action::armRead};
      if (state == servingArmed) return {exchanging, Action::none};
      break;
    case Event::exchangeEnds:
      if (state == exchanging) return {servingArmed, Action::none};
      if (state == exchangingPipelined) return {serving, Action::stopErrorWait};
      break;
    case Event::clientGone:
      // The exchange with the upstream is given up instead of holding a pooled connection for
      // nobody. Outside an exchange the coroutine meets the close when it reads.
      if (state == exchanging || state == exchangingPipelined)
        return {hungUp, Action::cancelExchange};
      break;
    case Event::clientStays:
      // Bytes of a pipelined request do not count as a hang-up; from here only an error does.
      if (state == exchanging) return {exchangingPipelined, Action::armErrorWait};
      break;
  }
  return {state, Action::none};
}

}  // namespace sigproxy::server
