#pragma once

namespace sigproxy::server {

// What a connection does with its socket's readiness, as one state. A connection keeps at most
// one wait for readability on its socket, whatever it is doing. While it is parked between
// requests, the wait firing starts the next request; while a request is with the upstream, the
// same wait tells whether the client went away, and if it has not fired by the end of the
// exchange it simply stays armed for the next request. One wait serves both, so a request costs
// one re-arming of the socket's readiness rather than two.
//
// The state says which waits are out, so none is armed twice and a parked connection always has
// its wait. Pure: the connection reports events, the watch says what to do, the connection does it.
class ReadinessWatch {
 public:
  enum class State {
    parked,        // no coroutine and no buffer; the read wait is out for the next request
    serving,       // a coroutine is reading, answering or closing; no wait is out
    servingArmed,  // serving, with the read wait an exchange armed still out
    exchanging,    // a request is with the handler chain; the read wait watches for a hang-up
    // The client's next bytes came during the exchange (or a wake-up without any): a wait for
    // errors on the socket (a reset, or failed keep-alive probes) watches instead.
    exchangingPipelined,
    hungUp,  // the client went away during an exchange, which is being given up
  };
  enum class Event {
    parks,           // the coroutine has answered what was at hand and ends, keeping the connection
    readable,        // the read wait fired
    exchangeStarts,  // the coroutine hands the request to the handler chain
    exchangeEnds,    // the handler chain has returned
    clientGone,      // the socket showed a close (of the sending side too) or an error
    clientStays,     // a look after `readable` during an exchange found no close
  };
  enum class Action {
    none,
    armReadWait,
    startServing,    // spawn the coroutine that serves requests
    checkForHangUp,  // look without reading whether the client closed: clientGone or clientStays
    armErrorWait,
    cancelExchange,
    stopErrorWait,  // a wait for errors left armed would keep later reads from being tried at once
  };
  struct Step {
    State next;
    Action action;
  };

  // The whole machine. Events that mean nothing in a state leave it as it is and do nothing.
  static Step transition(State state, Event event);

  State state() const { return state_; }
  Action apply(Event event) {
    const Step step = transition(state_, event);
    state_ = step.next;
    return step.action;
  }

 private:
  // A new connection starts as if it had just answered a request: it parks.
  State state_ = State::serving;
};

}  // namespace sigproxy::server
