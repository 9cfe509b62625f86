// The operators' listener: opt-in by SIGPROXY_METRICS_ADDRESS, its three paths, exact counts
// after a known mix of requests read through the Prometheus client library's parser, readiness
// following the upstream, and the proxy's own port and log untouched by all of it.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

constexpr std::string_view kVariable = "SIGPROXY_METRICS_ADDRESS";

Response get(int port, std::string_view path, std::string_view method = "GET") {
  return exchange(port,
                  std::string(method) + " " + std::string(path) +
                      " HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n",
                  method == "HEAD" ? BodyRule::none : BodyRule::byStatus);
}

// A proxy with its metrics listener on a free loopback port. A port taken by another test
// between the choice and the bind makes the proxy stop; another port is tried then.
struct MetricsProxy {
  explicit MetricsProxy(int upstreamPort) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      metricsPort = unusedLoopbackPort();
      proxy = ProxyProcess::forUpstream(
          upstreamPort, {}, {{std::string(kVariable), "127.0.0.1:" + std::to_string(metricsPort)}});
      if (proxy->ready()) return;
    }
  }
  int port() const { return proxy->port(); }
  std::string page() const { return get(metricsPort, "/metrics").body; }

  int metricsPort = 0;
  std::unique_ptr<ProxyProcess> proxy;
};

// The samples of a page as the Prometheus client library's parser reads them ("name{labels}",
// labels sorted, to value), and its families ("name type").
struct Parsed {
  bool ok = false;
  std::string output;
  std::map<std::string, double> samples;
  std::set<std::string> families;

  double at(const std::string& sample) const {
    auto it = samples.find(sample);
    return it == samples.end() ? -1 : it->second;
  }
};

Parsed parseWithPrometheusClient(const std::string& page) {
  Parsed parsed;
  namespace fs = std::filesystem;
  std::string file = (fs::temp_directory_path() / "sigproxy-metrics-XXXXXX").string();
  const int fd = ::mkstemp(file.data());
  if (fd < 0) return parsed;
  ::close(fd);
  std::ofstream(file, std::ios::binary) << page;
  const std::string command =
      "python3 '" + testDataPath("../blackbox/prometheus_parse.py") + "' '" + file + "' 2>&1";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) parsed.output.append(chunk, n);
    parsed.ok = ::pclose(pipe) == 0;
  }
  fs::remove(file);
  std::istringstream lines(parsed.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("family ", 0) == 0) {
      parsed.families.insert(line.substr(7));
      continue;
    }
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    try {
      parsed.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    } catch (const std::exception&) {
    }
  }
  return parsed;
}

// The value of one sample as written (name and labels exactly as the page has them); -1 when
// the page has no such sample. For polling, where starting the parser each time is too slow.
double sampleOf(const std::string& page, const std::string& sample) {
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);)
    if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 &&
        line[sample.size()] == ' ')
      return std::stod(line.substr(sample.size() + 1));
  return -1;
}

bool waitUntil(const std::function<bool()>& condition, Duration timeout = kIoTimeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(Duration(20));
  }
  return condition();
}

// A listening socket on a given loopback port that never accepts: connections to it complete in
// the kernel's backlog and then wait for an answer that never comes.
class SilentListener {
 public:
  explicit SilentListener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1024) != 0) {
      close();
      return;
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Closing it resets every connection still waiting in its backlog.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(MetricsListener, KnownMixOfRequestsIsCountedExactly) {
  ScriptedUpstream upstream;
  upstream.answerWith([](UpstreamConn& conn) {
    const std::string& request = conn.request();
    if (request.find(" /reset ") != std::string::npos) {
      // Before any answer: the POST went out on the idle connection the GETs left, so it is
      // sent once more on a new one, and not again after that one fails too.
      conn.reset();
    } else if (request.find(" /malformed ") != std::string::npos) {
      conn.write("NOT HTTP\r\n\r\n");  // a POST is not tried again after an answer began
      conn.close();
    } else if (request.find(" /cut-chunked ") != std::string::npos) {
      // Cut inside a chunk size: a cut answer (reset), though its text names the chunk.
      conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5");
      conn.close();
    } else if (request.find(" /switch ") != std::string::npos) {
      // A complete answer, relayed as a failure: counted as that failure, not as relayed.
      conn.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n");
      conn.close();
    } else {
      conn.write(okAnswer("upstream").bytes);
    }
  });
  MetricsProxy proxy(upstream.port());
  ASSERT_TRUE(proxy.proxy->ready()) << proxy.proxy->describe();

  {
    RawClient client(proxy.port());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client.send("GET /signed HTTP/1.1\r\nHost: a\r\n\r\n"));
      Response signedReply = client.readResponse();
      EXPECT_EQ(signedReply.status, 200) << visible(signedReply.raw);
      EXPECT_EQ(signedReply.header("X-Proxybodyhash-Signaturecode"), "200");
    }
    for (const char* path : {"/reset", "/malformed", "/cut-chunked"}) {
      ASSERT_TRUE(client.send(std::string("POST ") + path +
                              " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"));
      EXPECT_EQ(client.readResponse().status, 500) << path;
    }
    ASSERT_TRUE(client.send("get / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(client.readResponse().status, 400);
  }
  RawClient tooLarge(proxy.port());
  ASSERT_TRUE(tooLarge.send("POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 4194305\r\n\r\n"));
  EXPECT_EQ(tooLarge.readResponse().status, 413);
  EXPECT_EQ(
      exchange(proxy.port(), "POST /te HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n")
          .status,
      501);
  Response switched = exchange(proxy.port(), "GET /switch HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(switched.status, 500) << visible(switched.raw);

  const Parsed parsed = parseWithPrometheusClient(proxy.page());
  ASSERT_TRUE(parsed.ok) << parsed.output;
  const std::map<std::string, double> expected{
      {R"(sigproxy_requests_total{class="2xx"})", 3},
      {R"(sigproxy_requests_total{class="4xx"})", 2},
      {R"(sigproxy_requests_total{class="5xx"})", 5},
      {R"(sigproxy_requests_total{class="1xx"})", 0},
      // The same body three times: signed once, then twice from the signature cache; the kinds
      // add up to the replies relayed.
      {R"(sigproxy_relayed_replies_total{signature="signed"})", 1},
      {R"(sigproxy_relayed_replies_total{signature="failed"})", 0},
      {R"(sigproxy_relayed_replies_total{signature="cached"})", 2},
      {R"(sigproxy_relay_failures_total{kind="reset"})", 2},
      {R"(sigproxy_relay_failures_total{kind="malformed"})", 1},
      {R"(sigproxy_relay_failures_total{kind="connect_refused"})", 0},
      {R"(sigproxy_relay_failures_total{kind="no_free_connection"})", 0},
      {R"(sigproxy_relay_failures_total{kind="cancelled"})", 0},
      {R"(sigproxy_relay_failures_total{kind="other"})", 1},  // the 101
      {R"(sigproxy_server_error_replies_total{status="400"})", 1},
      {R"(sigproxy_server_error_replies_total{status="413"})", 1},
      {R"(sigproxy_server_error_replies_total{status="503"})", 0},
      {R"(sigproxy_server_error_replies_total{status="501"})", 1},
      {R"(sigproxy_server_error_replies_total{status="other"})", 0},
      {R"(sigproxy_relayed_body_bytes_total{})", 3 * 8},
      // Every request that got an ordinary reply is timed; the 413 and 501 closed the
      // connection.
      {R"(sigproxy_request_duration_seconds_count{})", 8},
      {R"(sigproxy_request_duration_seconds_bucket{le="+Inf"})", 8},
      {R"(sigproxy_upstream_duration_seconds_count{})", 7},
      {R"(sigproxy_signing_duration_seconds_count{})", 3},
      {R"(sigproxy_upstream_connections_max{})", 512},
      {R"(sigproxy_signer_info{address="0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A",)"
       R"(source="key settings"})",
       1},
  };
  for (const auto& [sample, value] : expected) EXPECT_EQ(parsed.at(sample), value) << sample;
  EXPECT_EQ(upstream.requests().size(), 3u + 2u + 1u + 1u + 1u);

  for (const char* family :
       {"sigproxy_requests counter", "sigproxy_relayed_replies counter",
        "sigproxy_relay_failures counter", "sigproxy_server_error_replies counter",
        "sigproxy_request_duration_seconds histogram",
        "sigproxy_upstream_duration_seconds histogram",
        "sigproxy_signing_duration_seconds histogram", "sigproxy_relayed_body_bytes counter",
        "sigproxy_client_connections gauge", "sigproxy_upstream_connections gauge",
        "sigproxy_upstream_connections_idle gauge", "sigproxy_upstream_requests_in_flight gauge",
        "sigproxy_log_queued_bytes counter", "sigproxy_log_written_bytes counter",
        "process_cpu_seconds counter", "process_resident_memory_bytes gauge",
        "process_open_fds gauge", "process_start_time_seconds gauge"})
    EXPECT_EQ(parsed.families.count(family), 1u) << family << "\n" << parsed.output;
  EXPECT_GT(parsed.at("process_open_fds{}"), 3);
  EXPECT_GT(parsed.at("process_resident_memory_bytes{}"), 0);
  EXPECT_GT(parsed.at("sigproxy_log_queued_bytes_total{}"), 0);
}

// The pool's 512 places taken by requests an upstream never answers: one more fails at once, and
// when the upstream stops listening every held request and the next one are refused.
TEST(MetricsListener, FullPoolAndRefusedUpstreamAreCountedExactly) {
  SilentListener upstream;
  ASSERT_TRUE(upstream.listening());
  MetricsProxy proxy(upstream.port());
  ASSERT_TRUE(proxy.proxy->ready()) << proxy.proxy->describe();

  constexpr int kPlaces = 512;
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kPlaces; ++i) {
    held.push_back(std::make_unique<RawClient>(proxy.port()));
    ASSERT_TRUE(held.back()->send("GET /held HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  std::string page;
  ASSERT_TRUE(waitUntil(
      [&] {
        page = proxy.page();
        return sampleOf(page, "sigproxy_upstream_connections") == kPlaces &&
               sampleOf(page, "sigproxy_upstream_requests_in_flight") == kPlaces;
      },
      Duration(30'000)))
      << page;
  EXPECT_EQ(sampleOf(page, "sigproxy_client_connections"), kPlaces);
  EXPECT_EQ(sampleOf(page, "sigproxy_upstream_connections_idle"), 0);

  Response full = get(proxy.port(), "/one-more");
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body, "no free connections available to host");
  // Every place holds a connection the upstream accepted: the upstream is reachable.
  EXPECT_EQ(get(proxy.metricsPort, "/readyz").status, 200);

  upstream.close();
  for (auto& client : held) {
    Response refused = client->readResponse();
    EXPECT_EQ(refused.status, 500) << visible(refused.raw);
    EXPECT_NE(refused.body.find("connection refused"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(get(proxy.port(), "/refused").status, 500);

  const Parsed parsed = parseWithPrometheusClient(proxy.page());
  ASSERT_TRUE(parsed.ok) << parsed.output;
  const std::map<std::string, double> expected{
      {R"(sigproxy_relay_failures_total{kind="no_free_connection"})", 1},
      {R"(sigproxy_relay_failures_total{kind="connect_refused"})", kPlaces + 1},
      {R"(sigproxy_relay_failures_total{kind="reset"})", 0},
      {R"(sigproxy_relay_failures_total{kind="connect_timeout"})", 0},
      {R"(sigproxy_requests_total{class="5xx"})", kPlaces + 2},
      {R"(sigproxy_requests_total{class="2xx"})", 0},
      {R"(sigproxy_relayed_replies_total{signature="signed"})", 0},
      {R"(sigproxy_upstream_connections{})", 0},
      {R"(sigproxy_upstream_requests_in_flight{})", 0},
  };
  for (const auto& [sample, value] : expected) EXPECT_EQ(parsed.at(sample), value) << sample;
}

// Ready follows the upstream: 503 with a one-line reason once it stops listening, 200 again once
// it listens again; at most one check a second, so each change shows within a second or so.
TEST(MetricsListener, ReadinessFollowsWhetherTheUpstreamListens) {
  auto upstream = std::make_unique<SilentListener>();
  ASSERT_TRUE(upstream->listening());
  const int upstreamPort = upstream->port();
  MetricsProxy proxy(upstreamPort);
  ASSERT_TRUE(proxy.proxy->ready()) << proxy.proxy->describe();

  Response ready = get(proxy.metricsPort, "/readyz");
  EXPECT_EQ(ready.status, 200) << visible(ready.raw);
  EXPECT_EQ(ready.body, "ok\n");

  upstream.reset();
  Response notReady;
  EXPECT_TRUE(waitUntil([&] {
    notReady = get(proxy.metricsPort, "/readyz");
    return notReady.status == 503;
  })) << visible(notReady.raw);
  EXPECT_EQ(notReady.body, "the upstream does not accept connections: dial tcp4 127.0.0.1:" +
                               std::to_string(upstreamPort) + ": connect: connection refused\n");
  EXPECT_EQ(get(proxy.metricsPort, "/healthz").status, 200);  // alive all the same

  upstream = std::make_unique<SilentListener>(upstreamPort);
  ASSERT_TRUE(upstream->listening());
  EXPECT_TRUE(waitUntil([&] { return get(proxy.metricsPort, "/readyz").status == 200; }));
  // The checks' connections were closed at once and left nothing in the pool.
  EXPECT_EQ(sampleOf(proxy.page(), "sigproxy_upstream_connections"), 0);
}

TEST(MetricsListener, ServesOnlyItsThreePathsAndLogsNothing) {
  ScriptedUpstream upstream;
  MetricsProxy proxy(upstream.port());
  ASSERT_TRUE(proxy.proxy->ready()) << proxy.proxy->describe();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* contentType;
  };
  const Case cases[] = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/metrics?name=x", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/healthz", 200, "text/plain; charset=utf-8"},
      {"GET", "/readyz", 200, "text/plain; charset=utf-8"},
      {"GET", "/", 404, "text/plain; charset=utf-8"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8"},
      {"GET", "/anything", 404, "text/plain; charset=utf-8"},
      {"POST", "/metrics", 404, "text/plain; charset=utf-8"},
      {"OPTIONS", "/healthz", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    Response r = get(proxy.metricsPort, c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << "\n" << visible(r.raw);
    EXPECT_EQ(r.header("Content-Type"), c.contentType) << c.method << " " << c.path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
    EXPECT_EQ(r.header("X-Proxybodyhash"), std::nullopt);
    if (std::string_view(c.method) == "HEAD") {
      EXPECT_EQ(r.body, "");
    }
  }
  // Scrapes on one kept-alive connection, as Prometheus makes them.
  RawClient scraper(proxy.metricsPort);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(scraper.send("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n"));
    EXPECT_EQ(scraper.readResponse().status, 200);
  }
  // Nothing reached the upstream, the proxy's counters or the log.
  EXPECT_EQ(upstream.requests().size(), 0u);
  EXPECT_EQ(sampleOf(proxy.page(), "sigproxy_requests_total{class=\"2xx\"}"), 0);
  EXPECT_TRUE(proxy.proxy->logLines().empty()) << proxy.proxy->describe();
}

// Listening sockets the process holds, from its descriptors and the kernel's socket table.
std::size_t listeningSockets(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fdFolder)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::size_t count = 0;
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && inodes.count(inode) != 0) ++count;  // 0A: listening
  }
  return count;
}

TEST(MetricsListener, AbsentUnlessItsVariableIsSet) {
  ScriptedUpstream upstream;
  auto plain = ProxyProcess::forUpstream(upstream.port());
  ASSERT_TRUE(plain->ready()) << plain->describe();
  EXPECT_EQ(listeningSockets(plain->pid()), 1u);
  auto emptyValue = ProxyProcess::forUpstream(upstream.port(), {}, {{std::string(kVariable), ""}});
  ASSERT_TRUE(emptyValue->ready()) << emptyValue->describe();
  EXPECT_EQ(listeningSockets(emptyValue->pid()), 1u);
  MetricsProxy withMetrics(upstream.port());
  ASSERT_TRUE(withMetrics.proxy->ready()) << withMetrics.proxy->describe();
  EXPECT_EQ(listeningSockets(withMetrics.proxy->pid()), 2u);
}

TEST(MetricsListener, BadAddressIsAFatalStartupError) {
  for (const char* value : {"9464", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "localhost:9464",
                            "[::1]:9464", "256.0.0.1:9464"}) {
    ExitResult result = runToExit({"-listenPort", "0"}, {{std::string(kVariable), value}});
    EXPECT_EQ(result.status, 2) << value;
    EXPECT_EQ(result.out, "") << value;
    EXPECT_NE(result.err.find(std::string(kVariable) + "=" + value + ": "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("such as 127.0.0.1:9464"), std::string::npos) << result.err;
  }
  // A good address that is taken: the proxy stops before it serves, with the cause.
  SilentListener taken;
  ASSERT_TRUE(taken.listening());
  ExitResult result =
      runToExit({"-listenPort", "0"},
                {{std::string(kVariable), "127.0.0.1:" + std::to_string(taken.port())}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("metrics listener: listen tcp4 127.0.0.1:" +
                            std::to_string(taken.port()) + ": bind: address already in use"),
            std::string::npos)
      << result.err;
}

// The listener reads requests with the server's head reader and its own head limit, and answers
// with the server's reply writer, byte for byte as it always has.
TEST(MetricsListener, ReadsRequestsAsTheServerDoes) {
  ScriptedUpstream upstream;
  MetricsProxy proxy(upstream.port());
  ASSERT_TRUE(proxy.proxy->ready()) << proxy.proxy->describe();

  RawClient exact(proxy.metricsPort);
  ASSERT_TRUE(exact.send("GET /healthz HTTP/1.1\r\nHost: m\r\nConnection: close \r\n\r\n"));
  EXPECT_EQ(exact.readResponse().raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\nok\n");
  // Closed after the answer, though the value has a trailing blank.
  EXPECT_TRUE(exact.isClosedByPeer(Duration(2000)));

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string padding(9000, 'a');
  const std::string withinStart =
      "GET /healthz HTTP/1.1\r\nHost: m\r\nConnection: close\r\nX-Pad: ";
  const std::string within =
      withinStart + padding.substr(0, 8192 - withinStart.size() - 4) + "\r\n\r\n";
  const Case cases[] = {
      // The head is past 8 KiB although its end has arrived with it.
      {"head past the limit", "GET /metrics HTTP/1.1\r\nHost: m\r\nX-Pad: " + padding + "\r\n\r\n",
       431},
      // Read as HTTP/1.0, as the proxy's port reads it: answered, then closed.
      {"no protocol version", "GET /healthz\r\nHost: m\r\n\r\n", 200},
      {"head of exactly 8 KiB", within, 200},
  };
  for (const Case& c : cases) {
    RawClient client(proxy.metricsPort);
    ASSERT_TRUE(client.send(c.request)) << c.name;
    Response answer = client.readResponse();
    EXPECT_EQ(answer.status, c.status) << c.name << "\n" << visible(answer.raw);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_TRUE(client.isClosedByPeer()) << c.name;
  }
}

// Idle connections to the listener cannot take the descriptors the relay needs: past 64 they
// are closed at once, and with the descriptor limit lowered to 256 the proxy goes on relaying
// while 300 are open and after they close.
TEST(MetricsListener, IdleConnectionsNeverStarveTheRelay) {
  const std::string prlimit = onPath("prlimit");
  if (prlimit.empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  ScriptedUpstream upstream;
  std::unique_ptr<ProxyProcess> proxy;
  int metricsPort = 0;
  for (int attempt = 0; attempt < 5 && !(proxy && proxy->ready()); ++attempt) {
    metricsPort = unusedLoopbackPort();
    ProcessOptions options;
    options.binary = prlimit;
    options.args = {"--nofile=256:256", proxyBinary(),
                    "-listenPort",      "0",
                    "-upstreamPort",    std::to_string(upstream.port())};
    options.env = {{std::string(kVariable), "127.0.0.1:" + std::to_string(metricsPort)}};
    proxy = std::make_unique<ProxyProcess>(std::move(options));
  }
  ASSERT_TRUE(proxy->ready()) << proxy->describe();

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawClient>(metricsPort));
  // The first 64 are held; every later one is closed without an answer.
  EXPECT_TRUE(idle.back()->isClosedByPeer()) << proxy->describe();
  EXPECT_FALSE(idle.front()->isClosedByPeer(Duration(200)));

  Response relayed = exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(relayed.status, 200) << visible(relayed.raw) << proxy->describe();
  EXPECT_EQ(relayed.header("X-Proxybodyhash-Signaturecode"), "200");
  EXPECT_TRUE(proxy->isRunning()) << proxy->describe();

  idle.clear();
  Response scraped;
  EXPECT_TRUE(waitUntil([&] {
    scraped = get(metricsPort, "/metrics");
    return scraped.status == 200;
  })) << visible(scraped.raw);
  EXPECT_EQ(exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
  EXPECT_TRUE(proxy->isRunning()) << proxy->describe();
}

// A token that stops signing while the proxy serves: not ready, with the token's failure, while
// alive all the same; the page names the token's key.
TEST(MetricsListener, NotReadyWhileTheTokenFailsToSign) {
  namespace fs = std::filesystem;
  std::string module;
  for (const char* candidate :
       {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
    if (fs::exists(candidate)) module = candidate;
  if (module.empty() || onPath("softhsm2-util").empty())
    GTEST_SKIP() << "softhsm2 is not installed (scripts/install-deps.sh installs it)";
  std::string pattern = (fs::temp_directory_path() / "sigproxy-metrics-token-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  struct Cleanup {
    fs::path folder;
    ~Cleanup() { fs::remove_all(folder); }
  } cleanup{folder};
  fs::create_directory(folder / "tokens");
  std::ofstream(folder / "softhsm2.conf")
      << "directories.tokendir = " << (folder / "tokens").string()
      << "\nobjectstore.backend = file\nlog.level = ERROR\n";
  std::ofstream(folder / "pin") << "pin-0c4e1a\n";
  EnvOverrides env{{"SOFTHSM2_CONF", (folder / "softhsm2.conf").string()},
                   {"SIGPROXY_PKCS11_MODULE", module},
                   {"SIGPROXY_PKCS11_TOKEN", "metrics-test"},
                   {"SIGPROXY_PKCS11_KEY_LABEL", "signer"},
                   {"SIGPROXY_PKCS11_PIN_FILE", (folder / "pin").string()},
                   {"SIGPROXY_PKCS11_SESSIONS", "1"}};
  const auto run = [&](const std::string& binary, std::vector<std::string> args,
                       EnvOverrides extra) {
    ProcessOptions options;
    options.binary = binary;
    options.args = std::move(args);
    options.env = env;
    for (auto& [name, value] : extra) options.env[name] = value;
    return ProxyProcess(std::move(options), false).waitForExit(Duration(30'000));
  };
  ExitResult init = run(onPath("softhsm2-util"),
                        {"--init-token", "--free", "--label", "metrics-test", "--pin", "pin-0c4e1a",
                         "--so-pin", "so-3b9d"},
                        {});
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  ExitResult imported =
      run(SIGPROXY_KEY_BINARY, {"token-import", "--from-settings"},
          {{"CipherPrivateKey", TestKey::cipherPrivateKey()}, {"key", TestKey::aesKey()}});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const std::string address = imported.out.substr(0, imported.out.find('\n'));

  ScriptedUpstream upstream;
  env["CipherPrivateKey"] = std::nullopt;
  env["key"] = std::nullopt;
  const int metricsPort = unusedLoopbackPort();
  env[std::string(kVariable)] = "127.0.0.1:" + std::to_string(metricsPort);
  auto proxy = ProxyProcess::forUpstream(upstream.port(), {}, env);
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  EXPECT_EQ(sampleOf(get(metricsPort, "/metrics").body,
                     "sigproxy_signer_info{address=\"" + address + "\",source=\"token\"}"),
            1);
  EXPECT_EQ(get(proxy->port(), "/signed").header("X-Proxybodyhash-Signaturecode"), "200");
  EXPECT_EQ(get(metricsPort, "/readyz").status, 200);

  for (const auto& entry : fs::directory_iterator(folder / "tokens")) fs::remove_all(entry);
  Response failed = get(proxy->port(), "/unsigned");
  ASSERT_EQ(failed.header("X-Proxybodyhash-Signaturecode"), "500") << visible(failed.raw);
  const std::string failure = failed.header("X-Proxybodyhash-Signatureerr").value_or("");
  Response notReady = get(metricsPort, "/readyz");
  EXPECT_EQ(notReady.status, 503) << visible(notReady.raw);
  EXPECT_EQ(notReady.body, "signing fails: " + failure + "\n");
  EXPECT_EQ(get(metricsPort, "/healthz").status, 200);
  EXPECT_EQ(sampleOf(get(metricsPort, "/metrics").body,
                     "sigproxy_relayed_replies_total{signature=\"failed\"}"),
            1);
}

}  // namespace
}  // namespace sigproxy::blackbox
