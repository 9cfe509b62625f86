#include "startup/termination_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "log/log.hpp"

namespace sigproxy::startup {

namespace {

// Ends the process by `signal`'s default action, taken on the calling thread: every thread
// blocks these signals, so it is unblocked here alone and sent to this thread only.
[[noreturn]] void endBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action of each of them ends the process
}

int nextSignal(const sigset_t& taken) {
  int signal = 0;
  while (::sigwait(&taken, &signal) != 0) {
  }
  return signal;
}

}  // namespace

void flushLogOnTerminationSignals() {
  sigset_t taken;
  sigemptyset(&taken);
  bool any = false;
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction current = {};
    // Started with it ignored (nohup, a background job): a blocked signal would be kept
    // pending instead of dropped, so it is left alone.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&taken, signal);
    any = true;
  }
  if (!any) return;
  ::pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  std::thread([taken] {
    const int first = nextSignal(taken);
    // The flush runs on a thread of its own, so this one can take a second signal meanwhile:
    // a reader that stopped reading would otherwise hold the flush, and the process, for ever.
    std::thread([first] {
      log::flushForGood();
      endBy(first);
    }).detach();
    endBy(nextSignal(taken));
  }).detach();
}

}  // namespace sigproxy::startup
