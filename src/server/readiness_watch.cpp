#include "server/readiness_watch.hpp"

namespace sigproxy::server {

ReadinessWatch::Step ReadinessWatch::transition(State state, Event event) {
  using enum State;
  switch (event) {
    case Event::parks:
      if (state == serving) return {parked, Action::armReadWait};
      break;
    case Event::readable:
      if (state == parked) return {serving, Action::startServing};
      // Bytes of a pipelined request do not count as a hang-up; after those only an error on
      // the socket does (a reset, or failed keep-alive probes). While serving, the coroutine
      // reads what came, or arms the wait again when it parks.
      if (state == exchanging) return {exchanging, Action::checkForHangUp};
      break;
    case Event::exchangeStarts:
      if (state == serving) return {exchanging, Action::armReadWait};
      break;
    case Event::exchangeEnds:
      if (state == exchanging) return {serving, Action::stopErrorWait};
      if (state == hungUp) return {hungUp, Action::stopErrorWait};
      break;
    case Event::clientGone:
      // The exchange with the upstream is given up instead of holding a pooled connection for
      // nobody. Outside an exchange the coroutine meets the close when it reads.
      if (state == exchanging) return {hungUp, Action::cancelExchange};
      break;
  }
  return {state, Action::none};
}

}  // namespace sigproxy::server
