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

extern char** environ;

namespace sigproxy::blackbox {

namespace {

constexpr Duration kPollSlice{50};
// Idle pooled connections may wait for their next request for the whole test.
constexpr std::chrono::hours kIdleConnectionWait{24};

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, kPollSlice.count()));
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 at a port the system picks.
int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopbackAddress(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  port = boundPort(fd);
  return fd;
}

void closeWithReset(int fd) {
  linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(fd);
}

// Sends everything or fails; the socket is non-blocking, so a stalled reader cannot hang us.
bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline,
             const std::atomic<bool>* stopping = nullptr) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline || (stopping != nullptr && stopping->load())) return false;
    pollfd waiting{fd, POLLOUT, 0};
    ::poll(&waiting, 1, remainingMs(deadline));
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The framing facts of a message head that a reader needs.
struct HeadFacts {
  std::optional<std::size_t> contentLength;
  bool chunked = false;
};

HeadFacts readHeadFacts(std::string_view head) {
  HeadFacts facts;
  std::size_t lineStart = head.find("\r\n");
  while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
    std::size_t begin = lineStart + 2;
    std::size_t end = head.find("\r\n", begin);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(begin, end - begin);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = trim(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      if (startsWithIgnoreCase(name, "content-length") && name.size() == 14) {
        try {
          facts.contentLength = std::stoull(value);
        } catch (const std::exception&) {
        }
      } else if (startsWithIgnoreCase(name, "transfer-encoding") && name.size() == 17 &&
                 !startsWithIgnoreCase(value, "identity")) {
        facts.chunked = true;
      }
    }
    lineStart = end;
  }
  return facts;
}

struct Chunked {
  std::size_t end;  // offset just past the trailer section
  std::string decoded;
};

// Decodes a chunked body that starts at `start`; nullopt while it is incomplete or broken.
std::optional<Chunked> parseChunked(std::string_view data, std::size_t start) {
  Chunked result{start, {}};
  std::size_t at = start;
  for (;;) {
    std::size_t lineEnd = data.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string sizeText(data.substr(at, lineEnd - at));
    std::size_t size = 0;
    try {
      size = std::stoul(sizeText, nullptr, 16);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    at = lineEnd + 2;
    if (size == 0) break;
    if (data.size() < at + size + 2) return std::nullopt;
    result.decoded.append(data.substr(at, size));
    at += size + 2;
  }
  // Trailer lines, then the empty line.
  for (;;) {
    std::size_t lineEnd = data.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    bool empty = lineEnd == at;
    at = lineEnd + 2;
    if (empty) break;
  }
  result.end = at;
  return result;
}

std::vector<std::string> splitKeepingNewlines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::size_t take = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.emplace_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return lines;
}

std::string clipped(std::string_view line) {
  constexpr std::size_t kShown = 300;
  if (line.size() <= kShown) return visible(line);
  return visible(line.substr(0, kShown)) + "... (" + std::to_string(line.size() - kShown) +
         " more bytes)";
}

std::string numberedLines(const std::vector<std::string>& lines, std::size_t marked) {
  constexpr std::size_t kMaxLines = 80;
  std::ostringstream out;
  for (std::size_t i = 0; i < lines.size() && i < kMaxLines; ++i) {
    out << (i == marked ? ">>" : "  ") << (i + 1 < 10 ? " " : "") << i + 1 << " | "
        << clipped(lines[i]) << "\n";
  }
  if (lines.size() > kMaxLines) out << "   ... " << lines.size() - kMaxLines << " more lines\n";
  if (lines.empty()) out << "   (nothing)\n";
  return out.str();
}

bool isNearNow(std::string_view date) {
  std::tm parts{};
  std::string text(date);
  if (::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts) == nullptr) return false;
  std::time_t when = ::timegm(&parts);
  std::time_t now = std::time(nullptr);
  return std::abs(static_cast<long long>(now - when)) <= 600;
}

// The actual reply with the proxy's own Date value and a well-formed signature block replaced by
// their placeholders.
std::string withPlaceholders(std::string_view actual, bool signature) {
  std::size_t headEnd = actual.find("\r\n\r\n");
  headEnd = headEnd == std::string_view::npos ? actual.size() : headEnd + 2;
  std::string head(actual.substr(0, headEnd));
  std::string rest(actual.substr(headEnd));

  for (std::size_t at = head.find("\r\nDate: "); at != std::string::npos;
       at = head.find("\r\nDate: ", at + 2)) {
    std::size_t valueStart = at + 8;
    std::size_t valueEnd = head.find("\r\n", valueStart);
    if (valueEnd == std::string::npos) break;
    std::string_view value = std::string_view(head).substr(valueStart, valueEnd - valueStart);
    if (isImfFixdate(value) && isNearNow(value)) {
      head.replace(valueStart, valueEnd - valueStart, kDate);
      break;
    }
  }

  static const std::regex signatureBlock(
      "X-Proxybodyhash-Signaturecode: 200\r\n"
      "X-Proxybodyhash: [0-9a-f]{64}\r\n"
      "X-Proxybodyhash-Signature: [0-9a-f]{130}\r\n");
  if (!signature) return head + rest;
  head = std::regex_replace(head, signatureBlock, std::string(kSignature),
                            std::regex_constants::format_first_only);
  return head + rest;
}

}  // namespace

std::string proxyBinary() {
  return SIGPROXY_BINARY;
}

EnvOverrides onEventLoops(unsigned count) {
  EnvOverrides env{{"LD_PRELOAD", SIGPROXY_CPU_PRELOAD},
                   {"SIGPROXY_TEST_CPU_COUNT", std::to_string(count)}};
  // An address-sanitized proxy insists on its runtime coming first among the loaded libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                        (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0";
  return env;
}

std::string testDataPath(std::string_view name) {
  return std::string(SIGPROXY_TEST_DATA) + "/" + std::string(name);
}

const std::string& TestKey::keyText() {
  static const std::string text(64, '1');
  return text;
}

const std::string& TestKey::aesKey() {
  static const std::string text = "0123456789abcdef0123456789abcdef";
  return text;
}

const std::string& TestKey::cipherPrivateKey() {
  static const std::string text =
      "4c8cb9161e836806581b0ab03176704435da3328a476cd9aeb392c1a1b5c47a3"
      "ff42903023326e69de1cb0b929a861636795753b648dbf3df9a0f43984ceb16b";
  return text;
}

std::string bytesOfHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

namespace {

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const std::vector<std::string>& keyMaterialForms() {
  static const std::vector<std::string> forms = {TestKey::keyText(),
                                                 upperCase(TestKey::keyText()),
                                                 bytesOfHex(TestKey::keyText()),
                                                 TestKey::cipherPrivateKey(),
                                                 upperCase(TestKey::cipherPrivateKey()),
                                                 TestKey::aesKey()};
  return forms;
}

}  // namespace

::testing::AssertionResult holdsNoKeyMaterial(std::string_view where, std::string_view text) {
  const std::vector<std::string>& forms = keyMaterialForms();
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (text.find(forms[i]) != std::string_view::npos)
      return ::testing::AssertionFailure() << where << " holds key material (form " << i << ")";
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// ProxyProcess

ProxyProcess::ProxyProcess(ProcessOptions options, bool waitForPort) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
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

  std::vector<char*> argv;
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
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
  if (failed != 0) {
    err_ = "cannot start " + options.binary + ": " + std::strerror(failed);
    outputsClosed_ = true;
    return;
  }
  pid_ = child;
  reader_ = std::thread([this] { readOutputs(); });

  if (!waitForPort) return;
  static const std::regex portLine("http://127\\.0\\.0\\.1:([0-9]+)[^0-9]");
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
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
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
    pollfd fds[2] = {{outOpen && !paused ? stdoutFd_ : -1, POLLIN, 0},
                     {errOpen ? stderrFd_ : -1, POLLIN, 0}};
    // The timeout lets the reader notice a resume or a close soon.
    if (::poll(fds, 2, paused ? 10 : 100) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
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
  ProxyProcess process(std::move(options), false);
  return process.waitForExit(timeout);
}

// ---------------------------------------------------------------------------------------------
// Sockets

namespace {

// The low end of the range the kernel hands out to outgoing sockets.
int ephemeralPortFloor() {
  std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  int low = 0;
  int high = 0;
  if (range != nullptr) {
    if (std::fscanf(range, "%d %d", &low, &high) != 2) low = 0;
    std::fclose(range);
  }
  return low;
}

bool bindableOnAllAddresses(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

int unusedLoopbackPort() {
  // A port from the kernel's ephemeral range can be handed to any client socket of a test
  // running beside this one between our check and its use; ports below that range are only
  // ever taken by an explicit bind.
  constexpr int kLowest = 20000;
  const int floor = ephemeralPortFloor();
  if (floor > kLowest + 1000) {
    static std::atomic<unsigned> calls{0};
    std::uint64_t state = (static_cast<std::uint64_t>(::getpid()) << 32) ^
                          static_cast<std::uint64_t>(std::time(nullptr)) ^
                          (static_cast<std::uint64_t>(calls.fetch_add(1)) * 0x9E3779B97F4A7C15ULL);
    for (int attempt = 0; attempt < 200; ++attempt) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      int port =
          kLowest + static_cast<int>((state >> 33) % static_cast<std::uint64_t>(floor - kLowest));
      if (bindableOnAllAddresses(port)) return port;
    }
  }
  int port = 0;
  int fd = listenOnLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

PortHolder::PortHolder() {
  fd_ = listenOnLoopback(port_);
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

UpstreamConn::UpstreamConn(int fd, std::size_t index, const std::atomic<bool>& stopping)
    : fd_(fd), index_(index), stopping_(stopping) {}

UpstreamConn::~UpstreamConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool UpstreamConn::fill(Clock::time_point deadline) {
  if (fd_ < 0 || peerClosed_) return false;
  char chunk[65536];
  for (;;) {
    ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
    if (count > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(count));
      std::lock_guard lock(receivedMutex_);
      received_.append(chunk, static_cast<std::size_t>(count));
      return true;
    }
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      peerClosed_ = true;
      return false;
    }
    if (Clock::now() >= deadline || stopping_.load()) return false;
    pollfd waiting{fd_, POLLIN, 0};
    ::poll(&waiting, 1, remainingMs(deadline));
  }
}

std::optional<std::string> UpstreamConn::readRequest(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  headEnd += 4;
  HeadFacts facts = readHeadFacts(std::string_view(buffer_).substr(0, headEnd));
  std::size_t end = headEnd;
  if (facts.chunked) {
    std::optional<Chunked> chunked;
    while (!(chunked = parseChunked(buffer_, headEnd))) {
      if (!fill(deadline)) return std::nullopt;
    }
    end = chunked->end;
  } else if (facts.contentLength) {
    end = headEnd + *facts.contentLength;
    while (buffer_.size() < end) {
      if (!fill(deadline)) return std::nullopt;
    }
  }
  std::string request = buffer_.substr(0, end);
  buffer_.erase(0, end);
  return request;
}

bool UpstreamConn::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  return sendAll(fd_, bytes, Clock::now() + kIoTimeout, &stopping_);
}

void UpstreamConn::stall(Duration duration) {
  auto until = Clock::now() + duration;
  while (Clock::now() < until && !stopping_.load()) std::this_thread::sleep_for(Duration(10));
}

void UpstreamConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UpstreamConn::reset() {
  if (fd_ >= 0) closeWithReset(fd_);
  fd_ = -1;
}

bool UpstreamConn::waitForPeerClose(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  return peerClosed_;
}

std::string UpstreamConn::received() const {
  std::lock_guard lock(receivedMutex_);
  return received_;
}

Answer okAnswer(std::string_view body, std::string_view contentType) {
  return Answer{"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                std::string(body)};
}

namespace {

void play(UpstreamConn& conn, const Answer& answer) {
  conn.write(answer.bytes);
  if (answer.after == AfterAnswer::close) conn.close();
  if (answer.after == AfterAnswer::reset) conn.reset();
}

}  // namespace

ScriptedUpstream::ScriptedUpstream() {
  listenFd_ = listenOnLoopback(port_);
  if (listenFd_ >= 0) setNonBlocking(listenFd_);
  answerWith(okAnswer("upstream"));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedUpstream::~ScriptedUpstream() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // No new connection threads can appear once the acceptor has ended.
  for (auto& thread : connThreads_) thread.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void ScriptedUpstream::answerWith(Answer answer) {
  std::lock_guard lock(mutex_);
  script_ = [answer = std::move(answer)](UpstreamConn& conn) { play(conn, answer); };
}

void ScriptedUpstream::answerWithSequence(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  auto sequence = std::make_shared<std::vector<Answer>>(std::move(answers));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  script_ = [sequence, next](UpstreamConn& conn) {
    if (sequence->empty()) return;
    std::size_t index = std::min(next->fetch_add(1), sequence->size() - 1);
    play(conn, (*sequence)[index]);
  };
}

void ScriptedUpstream::answerWith(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void ScriptedUpstream::acceptLoop() {
  while (!stopping_.load() && listenFd_ >= 0) {
    pollfd waiting{listenFd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(kPollSlice.count())) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    auto conn = std::make_shared<UpstreamConn>(fd, conns_.size(), stopping_);
    conns_.push_back(conn);
    closedByPeer_.push_back(false);
    connThreads_.emplace_back([this, conn] { serve(conn); });
    changed_.notify_all();
  }
}

void ScriptedUpstream::serve(std::shared_ptr<UpstreamConn> conn) {
  while (!stopping_.load() && conn->isOpen()) {
    std::optional<std::string> request = conn->readRequest(kIdleConnectionWait);
    if (!request) break;
    Script script;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      script = script_;
      changed_.notify_all();
    }
    conn->request_ = std::move(*request);
    script(*conn);
  }
  std::lock_guard lock(mutex_);
  if (conn->peerClosed_) closedByPeer_[conn->index()] = true;
  changed_.notify_all();
}

bool ScriptedUpstream::waitForRequests(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool ScriptedUpstream::waitForConnections(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return conns_.size() >= count; });
}

std::vector<std::string> ScriptedUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedUpstream::connectionCount() const {
  std::lock_guard lock(mutex_);
  return conns_.size();
}

std::vector<std::string> ScriptedUpstream::receivedPerConnection() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> received;
  for (const auto& conn : conns_) received.push_back(conn->received());
  return received;
}

bool ScriptedUpstream::waitForConnectionClosedByPeer(std::size_t index, Duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return index < closedByPeer_.size() && closedByPeer_[index]; });
}

// ---------------------------------------------------------------------------------------------
// RawClient

std::optional<std::string> Response::header(std::string_view name) const {
  std::string_view rest(head);
  std::size_t lineEnd = rest.find("\r\n");
  while (lineEnd != std::string_view::npos) {
    rest.remove_prefix(lineEnd + 2);
    lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return trim(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

RawClient::RawClient(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  setNonBlocking(fd);
  fd_ = fd;
}

RawClient::~RawClient() {
  close();
  EXPECT_TRUE(holdsNoKeyMaterial("what a client received", received_));
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::endSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::reset() {
  if (fd_ >= 0) closeWithReset(fd_);
  fd_ = -1;
}

bool RawClient::send(std::string_view bytes) {
  return fd_ >= 0 && sendAll(fd_, bytes, Clock::now() + kIoTimeout);
}

RawClient::Fill RawClient::fill(Clock::time_point deadline) {
  if (fd_ < 0 || peerClosed_) return Fill::closed;
  char chunk[65536];
  for (;;) {
    ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
    if (count > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(count));
      received_.append(chunk, static_cast<std::size_t>(count));
      return Fill::data;
    }
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      peerClosed_ = true;
      return Fill::closed;
    }
    if (Clock::now() >= deadline) return Fill::timeout;
    pollfd waiting{fd_, POLLIN, 0};
    ::poll(&waiting, 1, remainingMs(deadline));
  }
}

Response RawClient::readResponse(BodyRule rule, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  Response response;
  auto incomplete = [&] {
    response.raw = std::move(buffer_);
    buffer_.clear();
    return response;
  };

  std::size_t headEnd;
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) != Fill::data) return incomplete();
  }
  headEnd += 4;
  response.head = buffer_.substr(0, headEnd);
  if (std::size_t space = response.head.find(' '); space != std::string::npos) {
    response.status = std::atoi(response.head.c_str() + space + 1);
  }
  HeadFacts facts = readHeadFacts(response.head);
  bool bodiless = rule == BodyRule::none || (response.status >= 100 && response.status < 200) ||
                  response.status == 204 || response.status == 304;

  std::size_t end = headEnd;
  if (bodiless) {
  } else if (facts.chunked) {
    std::optional<Chunked> chunked;
    while (!(chunked = parseChunked(buffer_, headEnd))) {
      if (fill(deadline) != Fill::data) return incomplete();
    }
    end = chunked->end;
    response.body = std::move(chunked->decoded);
  } else if (facts.contentLength) {
    end = headEnd + *facts.contentLength;
    while (buffer_.size() < end) {
      if (fill(deadline) != Fill::data) return incomplete();
    }
    response.body = buffer_.substr(headEnd, end - headEnd);
  } else {
    Fill state;
    while ((state = fill(deadline)) == Fill::data) {
    }
    if (state != Fill::closed) return incomplete();
    end = buffer_.size();
    response.body = buffer_.substr(headEnd);
  }
  response.raw = buffer_.substr(0, end);
  buffer_.erase(0, end);
  response.complete = true;
  return response;
}

std::string RawClient::readUntilClose(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline) == Fill::data) {
  }
  return std::exchange(buffer_, {});
}

std::string RawClient::readSome(Duration timeout) {
  if (buffer_.empty()) fill(Clock::now() + timeout);
  while (fill(Clock::now()) == Fill::data) {
  }
  return std::exchange(buffer_, {});
}

bool RawClient::isClosedByPeer(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  Fill state;
  while ((state = fill(deadline)) == Fill::data) {
  }
  return state == Fill::closed;
}

Response exchange(int port, std::string_view request, BodyRule rule) {
  RawClient client(port);
  if (!client.send(request)) return Response{};
  return client.readResponse(rule);
}

// ---------------------------------------------------------------------------------------------
// Comparing replies

std::string visible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

::testing::AssertionResult sameBytes(std::string_view actual, std::string_view expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t offset = 0;
  while (offset < actual.size() && offset < expected.size() && actual[offset] == expected[offset])
    ++offset;
  std::size_t line = static_cast<std::size_t>(
      std::count(expected.begin(), expected.begin() + static_cast<long>(offset), '\n'));
  return ::testing::AssertionFailure()
         << "bytes differ at offset " << offset << " (line " << line + 1 << "); " << actual.size()
         << " bytes received, " << expected.size() << " expected\n"
         << "expected:\n"
         << numberedLines(splitKeepingNewlines(expected), line) << "actual:\n"
         << numberedLines(splitKeepingNewlines(actual), line);
}

::testing::AssertionResult matchesReply(std::string_view actual, std::string_view expected) {
  std::string wanted(expected);
  bool signature = wanted.find(kSignature) != std::string::npos;
  std::string normalised = withPlaceholders(actual, signature);
  return sameBytes(normalised, wanted);
}

std::string withPort(std::string_view text, int port) {
  std::string out(text);
  const std::string number = std::to_string(port);
  for (std::size_t at = out.find("{port}"); at != std::string::npos;
       at = out.find("{port}", at + number.size())) {
    out.replace(at, 6, number);
  }
  return out;
}

bool isImfFixdate(std::string_view text) {
  static const std::regex form(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  return text.size() == 29 && std::regex_match(text.begin(), text.end(), form);
}

}  // namespace sigproxy::blackbox
