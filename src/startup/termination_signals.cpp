#include "startup/termination_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "log/log.hpp"

namespace sigproxy::startup {

void flushLogOnTerminationSignals() {
  sigset_t taken;
  sigemptyset(&taken);
  bool any = false;
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction current {};
    // Started with it ignored (nohup, a background job): a blocked signal would be kept
    // pending instead of dropped, so it is left alone.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&taken, signal);
    any = true;
  }
  if (!any) return;
  ::pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  std::thread([taken] {
    int signal = 0;
    while (::sigwait(&taken, &signal) != 0) {
    }
    log::flushForGood();
    // The default action is taken on this thread, the only one where the signal is unblocked.
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);  // not reached: the default action of each of them ends the process
  }).detach();
}

}  // namespace sigproxy::startup
