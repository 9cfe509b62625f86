#include "server/readiness_watch.hpp"

#include <gtest/gtest.h>

namespace sigproxy::server {
namespace {

using State = ReadinessWatch::State;
using Event = ReadinessWatch::Event;
using Action = ReadinessWatch::Action;

TEST(ReadinessWatch, TransitionTable) {
  using enum State;
  const struct {
    State from;
    Event event;
    State to;
    Action action;
  } table[] = {
      {serving, Event::parks, parked, Action::armReadWait},
      {parked, Event::readable, serving, Action::startServing},
      {serving, Event::readable, serving, Action::none},
      {serving, Event::exchangeStarts, exchanging, Action::armReadWait},
      {exchanging, Event::readable, exchanging, Action::checkForHangUp},
      {exchanging, Event::clientGone, hungUp, Action::cancelExchange},
      {exchanging, Event::exchangeEnds, serving, Action::stopErrorWait},
      {hungUp, Event::exchangeEnds, hungUp, Action::stopErrorWait},
      // A hang-up matters only while an exchange holds the upstream.
      {parked, Event::clientGone, parked, Action::none},
      {serving, Event::clientGone, serving, Action::none},
      {hungUp, Event::clientGone, hungUp, Action::none},
      {hungUp, Event::readable, hungUp, Action::none},
  };
  for (const auto& row : table) {
    const auto step = ReadinessWatch::transition(row.from, row.event);
    EXPECT_EQ(step.next, row.to) << int(row.from) << " on " << int(row.event);
    EXPECT_EQ(step.action, row.action) << int(row.from) << " on " << int(row.event);
  }
}

// Events that make no sense in a state change nothing: the watch never starts a second
// coroutine or leaves a hang-up.
TEST(ReadinessWatch, OutOfPlaceEventsChangeNothing) {
  const struct {
    State from;
    Event event;
  } ignored[] = {
      {State::parked, Event::parks},
      {State::exchanging, Event::parks},
      {State::hungUp, Event::parks},
      {State::parked, Event::exchangeStarts},
      {State::exchanging, Event::exchangeStarts},
      {State::hungUp, Event::exchangeStarts},
      {State::parked, Event::exchangeEnds},
      {State::serving, Event::exchangeEnds},
  };
  for (const auto& row : ignored) {
    const auto step = ReadinessWatch::transition(row.from, row.event);
    EXPECT_EQ(step.next, row.from) << int(row.from) << " on " << int(row.event);
    EXPECT_EQ(step.action, Action::none) << int(row.from) << " on " << int(row.event);
  }
}

TEST(ReadinessWatch, ANewConnectionParksThenServes) {
  ReadinessWatch watch;
  EXPECT_EQ(watch.apply(Event::parks), Action::armReadWait);
  EXPECT_EQ(watch.apply(Event::readable), Action::startServing);
  EXPECT_EQ(watch.state(), State::serving);
}

}  // namespace
}  // namespace sigproxy::server
