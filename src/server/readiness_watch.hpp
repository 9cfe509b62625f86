#pragma once

namespace sigproxy::server {

// What a connection does with its socket's readiness, as one state. A connection keeps at most
// one read of its own on its socket, into a small buffer of its own, whatever it is doing. While
// it is parked between requests, that read completing starts the next request with the bytes it
// brought; while a request is with the upstream, the same read tells whether the client went away
// (it ends the input) or sent its next request early (bytes), and if it has not completed by the
// end of the exchange it simply stays out for the next request. One read serves both, and a read
// left waiting costs the socket's readiness set nothing, where a wait for readability re-arms it.
//
// The state says which operations are out, so none is started twice and a parked connection
// always has its read. Pure: the connection reports events, the watch says what to do, the
// connection does it.
class ReadinessWatch {
 public:
  enum class State {
    parked,        // no coroutine and no read buffer; the own read is out for the next request
    serving,       // a coroutine is reading, answering or closing; the own read is not out
    servingArmed,  // serving, with the own read an exchange started still out
    exchanging,    // a request is with the handler chain; the own read watches for a hang-up
    // The client's next bytes came during the exchange: a wait for errors on the socket (a
    // reset, or failed keep-alive probes) watches instead.
    exchangingPipelined,
    hungUp,  // the client went away during an exchange, which is being given up
  };
  enum class Event {
    parks,           // the coroutine has answered what was at hand and ends, keeping the connection
    readable,        // the own read completed (with bytes, or with the end of the input)
    exchangeStarts,  // the coroutine hands the request to the handler chain
    exchangeEnds,    // the handler chain has returned
    clientGone,      // the socket showed a close (of the sending side too) or an error
    clientStays,     // the own read brought bytes during an exchange
  };
  enum class Action {
    none,
    armRead,       // start the own read
    startServing,  // spawn the coroutine that serves requests
    judgeRead,     // what the own read brought: clientGone (the input ended) or clientStays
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
