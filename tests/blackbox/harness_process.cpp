// The harness: ProxyProcess, the proxy binary run as a child process.

#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <utility>

#include "harness_support.hpp"

// Spawns a child with a pipe on each output stream and collects both in a background thread, while
// the test's thread waits on the collected text. The output strings and the end-of-output flags
// are shared under one mutex, and a condition variable wakes waiters whenever they change. Process
// state such as the exit status is kept outside that mutex and is touched only by the calling
// thread. Start-up runs in a fixed order: spawn, reader thread, port, then the offset where the
// summary ends. Teardown kills and reaps the child before joining the reader, whose loop needs
// both streams to end.
extern char** environ;

namespace sigproxy::blackbox {

using namespace detail;

// Failure is not thrown: a child that cannot be spawned leaves pid_ at -1, and one whose port
// never shows up leaves port_ at 0, so callers check started() or ready().
ProxyProcess::ProxyProcess(ProcessOptions options, bool waitForPort) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    // The split is at the first equals sign, so "A=b=c" becomes the name "A" with the value "b=c".
    if (equals == std::string_view::npos) continue;
    environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  // Set before the overrides are applied, so that a test can still replace or remove either of
  // them.
  environment["CipherPrivateKey"] = TestKey::cipherPrivateKey();
  environment["key"] = TestKey::aesKey();
  for (const auto& [name, value] : options.env) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }

  std::vector<std::string> argStrings;
  argStrings.push_back(options.argv0.value_or(options.binary));
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);

  // These arrays point into argStrings and envStrings, which must therefore be complete by now and
  // stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these descriptors out of other children spawned meanwhile; one holding a
  // write end would delay end of file here. The copies that dup2 makes on 1 and 2 lose the flag
  // and survive the exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The child starts with the default action for every signal a test sends and nothing
  // blocked, whatever the test runner left in place.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigmask(&attributes, &noneBlocked);
  // The signal sets above take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  int failed = ::posix_spawn(&child, options.binary.c_str(), &actions, &attributes, argv.data(),
                             envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  stdoutFd_ = outPipe[0];
  stderrFd_ = errPipe[0];
  // posix_spawn returns the error number itself. Marking the outputs closed makes later waits
  // return at once instead of running to their timeout.
  if (failed != 0) {
    err_ = "cannot start " + options.binary + ": " + std::strerror(failed);
    outputsClosed_ = true;
    return;
  }
  pid_ = child;
  reader_ = std::thread([this] { readOutputs(); });

  if (!waitForPort) return;
  static const std::regex portLine("http://127\\.[0-9]+\\.[0-9]+\\.[0-9]+:([0-9]+)[^0-9]");
  int port = 0;
  bool found = waitFor(
      [&] {
        std::smatch match;
        if (!std::regex_search(out_, match, portLine)) return false;
        port = std::stoi(match[1].str());
        return true;
      },
      kIoTimeout);
  if (!found) return;
  port_ = port;

  // The summary is written before the first connection is accepted, so once the output has been
  // quiet for a moment everything on it belongs to the summary.
  std::size_t seen = 0;
  // Each growth restarts the 150 ms window; the two-second deadline bounds the loop if output
  // never pauses.
  auto quietSince = Clock::now();
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    std::size_t size;
    {
      std::lock_guard lock(mutex_);
      size = out_.size();
    }
    if (size != seen) {
      seen = size;
      quietSince = Clock::now();
    } else if (Clock::now() - quietSince >= Duration(150)) {
      break;
    }
    std::this_thread::sleep_for(Duration(10));
  }
  std::lock_guard lock(mutex_);
  summaryEnd_ = out_.size();
}

std::unique_ptr<ProxyProcess> ProxyProcess::forUpstream(int upstreamPort,
                                                        std::vector<std::string> extraArgs,
                                                        EnvOverrides env) {
  ProcessOptions options;
  options.args = {"-listenPort", "0", "-upstreamPort", std::to_string(upstreamPort)};
  options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
  options.env = std::move(env);
  return std::make_unique<ProxyProcess>(std::move(options));
}

ProxyProcess::~ProxyProcess() {
  // A child already reaped is not signalled, since the system may have given its id to another
  // process.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  // A paused reader does not poll standard output, would never see it end, and the join below
  // would hang.
  stdoutPaused_ = false;  // the reader ends at the end of both streams
  if (reader_.joinable()) reader_.join();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (stderrFd_ >= 0) ::close(stderrFd_);
  EXPECT_TRUE(holdsNoKeyMaterial("a child's standard output", out_));
  EXPECT_TRUE(holdsNoKeyMaterial("a child's standard error", err_));
}

void ProxyProcess::readOutputs() {
  bool outOpen = true;
  bool errOpen = true;
  char chunk[65536];
  while (outOpen || errOpen) {
    // The reader closes the descriptor itself, so it cannot vanish during its own poll or read.
    // The -1 keeps the destructor from closing it again.
    if (outOpen && stdoutToClose_) {
      ::close(stdoutFd_);
      std::lock_guard lock(mutex_);
      stdoutFd_ = -1;
      outOpen = false;
      stdoutClosed_ = true;
      changed_.notify_all();
      continue;
    }
    const bool paused = stdoutPaused_.load();
    // poll ignores an entry with a negative descriptor and reports no events for it.
    pollfd fds[2] = {{outOpen && !paused ? stdoutFd_ : -1, POLLIN, 0},
                     {errOpen ? stderrFd_ : -1, POLLIN, 0}};
    // The timeout lets the reader notice a resume or a close soon.
    if (::poll(fds, 2, paused ? 10 : 100) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts too: read then returns what is left in the pipe, and finally 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t count = ::read(fds[i].fd, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (count <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? out_ : err_).append(chunk, static_cast<std::size_t>(count));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  outputsClosed_ = true;
  changed_.notify_all();
}

void ProxyProcess::pauseStdout() {
  stdoutPaused_ = true;
}

void ProxyProcess::resumeStdout() {
  stdoutPaused_ = false;
}

void ProxyProcess::closeStdout() {
  stdoutToClose_ = true;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kIoTimeout, [&] { return stdoutClosed_ || outputsClosed_; });
}

// The condition runs with mutex_ held, so it must not lock it again. Closed outputs end the wait
// early, and the last check tells success from that.
bool ProxyProcess::waitFor(const std::function<bool()>& condition, Duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return condition() || outputsClosed_; }) &&
         condition();
}

std::string ProxyProcess::stdoutText() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ProxyProcess::stderrText() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// An unfinished last line is left out: "a\nb" yields only "a".
std::vector<std::string> ProxyProcess::linesAfterSummary() const {
  std::vector<std::string> lines;
  std::string_view log = std::string_view(out_).substr(std::min(summaryEnd_, out_.size()));
  for (std::size_t newline = log.find('\n'); newline != std::string_view::npos;
       newline = log.find('\n')) {
    lines.emplace_back(log.substr(0, newline));
    log.remove_prefix(newline + 1);
  }
  return lines;
}

std::vector<std::string> ProxyProcess::logLines() const {
  std::lock_guard lock(mutex_);
  return linesAfterSummary();
}

bool ProxyProcess::waitForStdout(std::string_view text, Duration timeout) const {
  return waitFor([&] { return out_.find(text) != std::string::npos; }, timeout);
}

bool ProxyProcess::waitForLogLine(std::string_view line, Duration timeout) const {
  return waitFor(
      [&] {
        auto lines = linesAfterSummary();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      timeout);
}

// True means nothing is left to wait for, including a child that never started. waitpid delivers a
// status only once, so it is stored for later calls.
bool ProxyProcess::reap(bool block) {
  if (pid_ <= 0 || exitStatus_) return true;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result != pid_) return false;
  if (WIFEXITED(status)) {
    exitStatus_ = WEXITSTATUS(status);
  } else {
    signalled_ = WIFSIGNALED(status);
    exitStatus_ = signalled_ ? WTERMSIG(status) : -1;
  }
  return true;
}

bool ProxyProcess::isRunning() {
  return pid_ > 0 && !reap(false);
}

ExitResult ProxyProcess::waitForExit(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(false) && Clock::now() < deadline) std::this_thread::sleep_for(Duration(5));
  // Bytes may still sit in the pipes after the exit, so the reader gets up to a second to drain
  // them.
  if (exitStatus_) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, Duration(1000), [&] { return outputsClosed_; });
  }
  ExitResult result;
  result.status = exitStatus_;
  result.signalled = signalled_;
  std::lock_guard lock(mutex_);
  result.out = out_;
  result.err = err_;
  return result;
}

std::string ProxyProcess::describe() const {
  std::lock_guard lock(mutex_);
  return "proxy stdout:\n" + clipped(out_) + "\nproxy stderr:\n" + clipped(err_) + "\n";
}

ExitResult runToExit(std::vector<std::string> args, EnvOverrides env,
                     std::optional<std::string> argv0, Duration timeout) {
  ProcessOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.argv0 = std::move(argv0);
  // On a timeout the result has no status, and this object's destructor then kills the child.
  ProxyProcess process(std::move(options), false);
  return process.waitForExit(timeout);
}

}  // namespace sigproxy::blackbox
