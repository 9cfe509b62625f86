#pragma once

namespace sigproxy::startup {

// Makes the interrupt, termination and hang-up signals end the process only once the log holds
// every line queued: the first of them closes the log for good (no reply whose lines are not in
// it can leave after that), waits until what was queued is written, and then ends the process by
// that signal's default action, so whoever watches it sees the same end as without this.
// Connections are not drained; requests in flight are cut off. A signal ignored when the process
// started stays ignored. A second of them during the flush ends the process at once by its own
// default action, and the lines still queued are lost: the way out when the log's reader has
// stopped reading and the flush would wait for it for ever. (A vanished reader ends the process
// through the broken-pipe signal.)
//
// Call first thing in main, before any thread starts: the signals are blocked in the calling
// thread and so in every thread started after it, and taken by a thread of their own.
void flushLogOnTerminationSignals();

}  // namespace sigproxy::startup
