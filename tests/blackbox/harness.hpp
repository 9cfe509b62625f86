#pragma once

// Black-box test harness: runs the real proxy binary as a child process and talks to it over
// loopback sockets, with a scripted upstream on the other side. Every wait has a deadline, so a
// broken proxy fails a test instead of hanging it, and every child is killed by its id.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sigproxy::blackbox {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// Long enough for a loaded machine, short enough that a hang shows up as a failure quickly.
inline constexpr Duration kIoTimeout{5000};

// The built proxy binary and the test data folder, as the build passes them in.
std::string proxyBinary();
std::string testDataPath(std::string_view name);

// The first executable of that name on PATH, or empty.
std::string onPath(std::string_view name);
// A file's whole content, or empty when it cannot be read.
std::string fileContents(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Child processes

// Environment overrides: a value sets the variable, nullopt removes it.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// The key settings of the test key, set for every child unless overridden. Tests compare
// outputs against these to prove that no key material leaks; they never print them.
struct TestKey {
  static const std::string& keyText();
  static const std::string& aesKey();
  static const std::string& cipherPrivateKey();
};

// Names the first form of the test key's material (the key text in either case, its bytes, the
// ciphertext in either case, the AES key) found in the text, without printing it. Every child's
// two output streams and every byte a client of this harness receives are checked with it, so
// no test of the suite can see key material pass unnoticed.
::testing::AssertionResult holdsNoKeyMaterial(std::string_view where, std::string_view text);

// The bytes that hexadecimal text spells, two digits a byte.
std::string bytesOfHex(std::string_view hex);

// Overrides that make the proxy see `count` usable CPUs, and so run that many event loops, on
// any machine.
EnvOverrides onEventLoops(unsigned count);

struct ProcessOptions {
  std::vector<std::string> args;  // after the program name
  EnvOverrides env;
  std::string binary = proxyBinary();
  std::optional<std::string> argv0;  // defaults to the binary path
};

struct ExitResult {
  std::optional<int> status;  // exit status, or nullopt when it did not exit in time
  bool signalled = false;     // ended by a signal (status then holds the signal number)
  std::string out;
  std::string err;
};

class ProxyProcess {
 public:
  // Starts the child. With waitForPort, also waits for the start-up summary and parses the
  // bound port from it (see ready()).
  explicit ProxyProcess(ProcessOptions options, bool waitForPort = true);
  // Convenience: `-listenPort 0 -upstreamPort <upstreamPort>` plus extra arguments.
  static std::unique_ptr<ProxyProcess> forUpstream(int upstreamPort,
                                                   std::vector<std::string> extraArgs = {},
                                                   EnvOverrides env = {});
  ~ProxyProcess();

  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // True once the summary line with the port has been seen.
  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  std::string stdoutText() const;
  std::string stderrText() const;
  // Complete log lines written after the start-up summary, without their line feeds.
  std::vector<std::string> logLines() const;
  // Waits until standard output contains the text; false on timeout.
  bool waitForStdout(std::string_view text, Duration timeout = kIoTimeout) const;
  // Waits until a complete log line equals the text; false on timeout.
  bool waitForLogLine(std::string_view line, Duration timeout = kIoTimeout) const;
  // Waits for the child to exit and for both its streams to reach end of file.
  ExitResult waitForExit(Duration timeout = kIoTimeout);
  bool isRunning();
  // Stops reading the child's standard output, as a stalled log reader would; the child's
  // writes then block once the pipe is full. Reading resumes with resumeStdout().
  void pauseStdout();
  void resumeStdout();
  // Closes the reading end of the child's standard output, as a reader that went away; returns
  // once it is closed.
  void closeStdout();

  // A readable summary of the child's outputs, for failure messages.
  std::string describe() const;

 private:
  void readOutputs();
  // Callers hold mutex_.
  std::vector<std::string> linesAfterSummary() const;
  bool waitFor(const std::function<bool()>& condition, Duration timeout) const;
  bool reap(bool block);

  pid_t pid_ = -1;
  int port_ = 0;
  std::size_t summaryEnd_ = 0;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::optional<int> exitStatus_;
  bool signalled_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool outputsClosed_ = false;
  std::atomic<bool> stdoutPaused_{false};
  std::atomic<bool> stdoutToClose_{false};
  bool stdoutClosed_ = false;
  std::thread reader_;
};

// Runs the binary to its end (killing it after the timeout) and returns what it wrote.
ExitResult runToExit(std::vector<std::string> args, EnvOverrides env = {},
                     std::optional<std::string> argv0 = std::nullopt,
                     Duration timeout = kIoTimeout);

// ---------------------------------------------------------------------------------------------
// Sockets

// A port where nothing listens, chosen below the kernel's range for outgoing sockets so that
// no client socket of a concurrent test can take it before it is used.
int unusedLoopbackPort();

// A listening socket on 127.0.0.1 that holds a port for as long as it lives.
class PortHolder {
 public:
  PortHolder();
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One accepted upstream connection, as a script sees it.
class UpstreamConn {
 public:
  UpstreamConn(int fd, std::size_t index, const std::atomic<bool>& stopping);
  ~UpstreamConn();
  UpstreamConn(const UpstreamConn&) = delete;
  UpstreamConn& operator=(const UpstreamConn&) = delete;

  std::size_t index() const { return index_; }
  // The request that started the current script call (raw bytes).
  const std::string& request() const { return request_; }
  // Reads the next whole request: head, then a Content-Length or chunked body. nullopt when the
  // peer closed, the read failed or the timeout passed.
  std::optional<std::string> readRequest(Duration timeout = kIoTimeout);
  bool write(std::string_view bytes);
  void stall(Duration duration);
  // Orderly close (FIN).
  void close();
  // Abortive close (RST): SO_LINGER with a zero timeout, then close.
  void reset();
  bool isOpen() const { return fd_ >= 0; }
  // Waits until the peer closes the connection; false if it stays open or sends data.
  bool waitForPeerClose(Duration timeout = kIoTimeout);

  // Everything received on this connection so far.
  std::string received() const;

 private:
  friend class ScriptedUpstream;
  // Reads more bytes into the buffer; false on end of file, error or timeout.
  bool fill(Clock::time_point deadline);

  int fd_;
  std::size_t index_;
  const std::atomic<bool>& stopping_;
  std::string buffer_;  // received but not yet taken as a request
  std::string request_;
  mutable std::mutex receivedMutex_;
  std::string received_;
  bool peerClosed_ = false;
};

// What happens to the upstream connection after a raw answer is written.
enum class AfterAnswer { keepOpen, close, reset };

struct Answer {
  // A constructor rather than an aggregate: GCC 12 at -O3 takes the strings of braced arrays of
  // cases holding an aggregate Answer for uninitialised (-Wmaybe-uninitialized).
  Answer(std::string bytes = {}, AfterAnswer after = AfterAnswer::keepOpen)  // NOLINT
      : bytes(std::move(bytes)), after(after) {}
  std::string bytes;
  AfterAnswer after = AfterAnswer::keepOpen;
};

// A plain "HTTP/1.1 200 OK" answer with a Content-Type and Content-Length.
Answer okAnswer(std::string_view body, std::string_view contentType = "text/plain");

// The target of a raw request ("/a" of "GET /a HTTP/1.1 ...").
std::string requestTarget(std::string_view request);

// A loopback HTTP service whose answers are scripted by the test. Every request received, on
// any connection, is numbered in arrival order; a script answers it by that number.
class ScriptedUpstream {
 public:
  using Script = std::function<void(UpstreamConn&)>;

  ScriptedUpstream();  // answers every request with okAnswer("upstream")
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  int port() const { return port_; }

  // The same answer to every request.
  void answerWith(Answer answer);
  void answerWith(std::string rawBytes) { answerWith(Answer{std::move(rawBytes)}); }
  // The i-th request gets the i-th answer; requests past the end get the last one.
  void answerWithSequence(std::vector<Answer> answers);
  // Full control: called once per request, after the request has been read.
  void answerWith(Script script);

  bool waitForRequests(std::size_t count, Duration timeout = kIoTimeout) const;
  bool waitForConnections(std::size_t count, Duration timeout = kIoTimeout) const;
  std::vector<std::string> requests() const;
  std::size_t connectionCount() const;
  // Raw bytes received on each connection, in accept order.
  std::vector<std::string> receivedPerConnection() const;
  // Waits until the proxy closes the connection with this accept index.
  bool waitForConnectionClosedByPeer(std::size_t index, Duration timeout = kIoTimeout) const;

 private:
  void acceptLoop();
  void serve(std::shared_ptr<UpstreamConn> conn);
  void runScript(UpstreamConn& conn, std::size_t requestIndex);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script script_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<UpstreamConn>> conns_;
  std::vector<bool> closedByPeer_;
  std::vector<std::thread> connThreads_;
  std::thread acceptor_;
};

// One HTTP response as the client read it.
struct Response {
  bool complete = false;  // head and body read in full
  int status = 0;
  std::string raw;   // exactly the bytes of this response
  std::string head;  // status line and headers, up to and including the empty line
  std::string body;
  // The first value of a header (exact name match, as the proxy writes names).
  std::optional<std::string> header(std::string_view name) const;
};

enum class BodyRule {
  byStatus,  // 1xx, 204 and 304 have no body; otherwise Content-Length, chunked or until close
  none,      // the answer to a HEAD request
};

// A client connection to 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one whole response; bytes after it stay buffered for the next read.
  Response readResponse(BodyRule rule = BodyRule::byStatus, Duration timeout = kIoTimeout);
  // Reads until the peer closes (or the timeout passes) and returns everything.
  std::string readUntilClose(Duration timeout = kIoTimeout);
  // Whatever arrives within the timeout (buffered bytes first).
  std::string readSome(Duration timeout);
  // True when the peer closes or resets the connection within the timeout. Data that arrives
  // meanwhile is kept in the buffer.
  bool isClosedByPeer(Duration timeout = kIoTimeout);
  // Ends the sending side only (a FIN); the client goes on reading.
  void endSending();
  // Closes with a reset instead of a FIN.
  void reset();
  void close();

 private:
  enum class Fill { data, closed, timeout };
  Fill fill(Clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  std::string received_;  // everything read, for the key-material check when the client goes
  bool peerClosed_ = false;
};

// Sends one request on a new connection and reads its response.
Response exchange(int port, std::string_view request, BodyRule rule = BodyRule::byStatus);

// ---------------------------------------------------------------------------------------------
// Fixture: a scripted upstream and a proxy in front of it on a free port.

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy = ProxyProcess::forUpstream(upstream.port());
    ASSERT_TRUE(proxy->ready()) << proxy->describe();
  }

  int port() const { return proxy->port(); }

  ScriptedUpstream upstream;
  std::unique_ptr<ProxyProcess> proxy;
};

// ---------------------------------------------------------------------------------------------
// Comparing replies

// Placeholders for expected replies. kDate stands for the value of the proxy's Date header (an
// IMF-fixdate within a few minutes of now). kSignature stands for the three signature header
// lines of a successful signing, checked for their form (code 200, 64 and 130 lower-case hex
// digits); a reply without them does not match. Without kSignature in the
// expected text, signature lines are compared literally.
inline constexpr std::string_view kDate = "{date}";
inline constexpr std::string_view kSignature = "{signature}";

// Exact-bytes comparison with the placeholders above; on mismatch the message shows both texts
// line by line with CR and LF made visible and the first difference marked.
::testing::AssertionResult matchesReply(std::string_view actual, std::string_view expected);

// Exact-bytes comparison without placeholders, with the same readable diff.
::testing::AssertionResult sameBytes(std::string_view actual, std::string_view expected);

// Replaces every "{port}" in the text with the number.
std::string withPort(std::string_view text, int port);

// CR, LF, tabs and other control bytes written as escapes, for messages.
std::string visible(std::string_view bytes);

// True when the text is an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
bool isImfFixdate(std::string_view text);

}  // namespace sigproxy::blackbox
