#include "server/readiness_watch.hpp"

#include <gtest/gtest.h>

namespace sigproxy::server {
namespace {

using State = ReadinessWatch::State;
using Event = ReadinessWatch::Event;
using Action = ReadinessWatch::Action;

struct Move {
  State from;
  Event event;
  State to;
  Action action;
};

// Every pair of state and event that does something.
constexpr Move kMoves[] = {
    {State::serving, Event::parks, State::parked, Action::armRead},
    {State::servingArmed, Event::parks, State::parked, Action::none},  // the exchange's wait serves
    {State::parked, Event::readable, State::serving, Action::startServing},
    {State::servingArmed, Event::readable, State::serving, Action::none},
    {State::serving, Event::exchangeStarts, State::exchanging, Action::armRead},
    {State::servingArmed, Event::exchangeStarts, State::exchanging, Action::none},
    {State::exchanging, Event::readable, State::exchanging, Action::judgeRead},
    {State::exchanging, Event::clientStays, State::exchangingPipelined, Action::armErrorWait},
    {State::exchanging, Event::clientGone, State::hungUp, Action::cancelExchange},
    {State::exchangingPipelined, Event::clientGone, State::hungUp, Action::cancelExchange},
    {State::exchanging, Event::exchangeEnds, State::servingArmed, Action::none},
    {State::exchangingPipelined, Event::exchangeEnds, State::serving, Action::stopErrorWait},
};

// The table above, and for every other pair no change at all: no second coroutine, no wait
// armed twice, no way out of a hang-up, and a close outside an exchange left to the coroutine's
// reads.
TEST(ReadinessWatch, TransitionTable) {
  for (State state : {State::parked, State::serving, State::servingArmed, State::exchanging,
                      State::exchangingPipelined, State::hungUp}) {
    for (Event event : {Event::parks, Event::readable, Event::exchangeStarts, Event::exchangeEnds,
                        Event::clientGone, Event::clientStays}) {
      Move expected{state, event, state, Action::none};
      for (const Move& move : kMoves)
        if (move.from == state && move.event == event) expected = move;
      const auto step = ReadinessWatch::transition(state, event);
      EXPECT_EQ(step.next, expected.to) << int(state) << " on " << int(event);
      EXPECT_EQ(step.action, expected.action) << int(state) << " on " << int(event);
    }
  }
}

// Between requests exactly one read wait is out, whatever the requests did: one armed and none
// left behind, counted over a run of events as the connection reports them.
TEST(ReadinessWatch, AParkedConnectionAlwaysHasItsOneReadWait) {
  ReadinessWatch watch;
  int readWaits = 0;
  auto apply = [&](Event event) {
    Action action = watch.apply(event);
    if (action == Action::armRead) ++readWaits;
    if (event == Event::readable) --readWaits;
    return action;
  };
  apply(Event::parks);
  EXPECT_EQ(readWaits, 1);
  EXPECT_EQ(apply(Event::readable), Action::startServing);
  // An exchange during which nothing came, then a pipelined one during which bytes came.
  apply(Event::exchangeStarts);
  apply(Event::exchangeEnds);
  apply(Event::exchangeStarts);
  EXPECT_EQ(apply(Event::readable), Action::judgeRead);
  EXPECT_EQ(apply(Event::clientStays), Action::armErrorWait);
  EXPECT_EQ(apply(Event::exchangeEnds), Action::stopErrorWait);
  apply(Event::parks);
  EXPECT_EQ(watch.state(), State::parked);
  EXPECT_EQ(readWaits, 1);
  // And one whose wait was still out when it ended.
  apply(Event::readable);
  apply(Event::exchangeStarts);
  apply(Event::exchangeEnds);
  apply(Event::parks);
  EXPECT_EQ(readWaits, 1);
}

}  // namespace
}  // namespace sigproxy::server
