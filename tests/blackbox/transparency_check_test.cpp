// The proxy's transparency log under load, checked by code written apart from the proxy: the Go
// reference packages verify every checkpoint seen during the run and prove every entry included,
// and the key tool proves replies received during the run included in the checkpoint the Go
// checker accepted, from the directory and from the operators' listener.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "transparency/note.hpp"
#include "transparency_support.hpp"

namespace sigproxy::blackbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAddress = "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A";

ExitResult run(const std::string& binary, std::vector<std::string> args) {
  ProcessOptions options{.args = std::move(args), .env = {}, .binary = binary, .argv0 = {}};
  ProxyProcess process(std::move(options), false);
  return process.waitForExit(std::chrono::seconds(120));
}

// The verifier key from the start-up line "transparency log: <dir> origin <o> key <vkey>".
std::string verifierKeyOf(const ProxyProcess& proxy) {
  const std::string out = proxy.stdoutText();
  const std::size_t line = out.find("transparency log: ");
  if (line == std::string::npos) return {};
  const std::size_t key = out.find(" key ", line) + 5;
  return out.substr(key, out.find('\n', key) - key);
}

TEST(TransparencyCheck, ALogWrittenUnderLoadPassesTheGoCheckerAndTheKeyTool) {
  if (!fs::exists(SIGPROXY_GOCHECK_BINARY))
    GTEST_SKIP() << "the Go checker is not built: no Go (scripts/install-deps.sh --test)";
  if (std::string_view(SIGPROXY_KEY_BINARY).empty()) GTEST_SKIP() << "sigproxy-key not built";

  ScriptedUpstream upstream;
  auto counter = std::make_shared<std::atomic<int>>(0);
  upstream.answerWith([counter](UpstreamConn& conn) {
    // 1 KiB bodies that differ, as the bench's.
    std::string body = "reply " + std::to_string((*counter)++) + " ";
    body.resize(1024, 'x');
    conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" +
               body);
  });
  TemporaryFolder folder("log-check");
  const fs::path directory = folder.path() / "log";
  const LogProxy log(upstream.port(), directory.string());
  ASSERT_TRUE(log.proxy->ready()) << log.proxy->describe();
  const std::string key = verifierKeyOf(*log.proxy);
  ASSERT_FALSE(key.empty()) << log.proxy->stdoutText();

  // Callers on eight connections at once; a poller keeps every distinct checkpoint it is served.
  constexpr int kCallers = 8, kEach = 150;
  std::vector<std::vector<Response>> replies(kCallers);
  std::atomic<bool> loading{true};
  std::set<std::string> seen;
  std::thread poller([&] {
    while (loading) {
      const Response checkpoint = log.get("/log/checkpoint");
      if (checkpoint.status == 200) seen.insert(checkpoint.body);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i)
        replies[c].push_back(blackbox::exchange(log.port(), "GET /q HTTP/1.1\r\nHost: a\r\n\r\n"));
    });
  }
  for (auto& caller : callers) caller.join();
  loading = false;
  poller.join();
  const auto final = waitForCheckpoint(log, kCallers * kEach);
  ASSERT_TRUE(final);
  EXPECT_GT(seen.size(), 2u) << "checkpoints were published during the run";

  std::vector<std::string> kept;
  for (const std::string& note : seen) {
    kept.push_back((folder.path() / ("checkpoint." + std::to_string(kept.size()))).string());
    std::ofstream(kept.back(), std::ios::binary) << note;
  }

  // The Go reference packages: signature, tiles, every entry's inclusion, every seen checkpoint
  // consistent with the final one.
  std::vector<std::string> goArgs = {"check", "-key", key, directory.string()};
  goArgs.insert(goArgs.end(), kept.begin(), kept.end());
  ExitResult go = run(SIGPROXY_GOCHECK_BINARY, goArgs);
  ASSERT_EQ(go.status, 0) << go.out << go.err;
  const std::string size = std::to_string(kCallers * kEach);
  EXPECT_NE(go.out.find(size + " entries included"), std::string::npos) << go.out;
  goArgs[3] = "http://127.0.0.1:" + std::to_string(log.metricsPort) + "/log";
  go = run(SIGPROXY_GOCHECK_BINARY, goArgs);
  EXPECT_EQ(go.status, 0) << go.out << go.err;

  // The key tool proves replies of the run included in that same checkpoint.
  const std::string url = "http://127.0.0.1:" + std::to_string(log.metricsPort) + "/log";
  for (const Response* reply : {&replies[0][0], &replies[3][77], &replies[7][kEach - 1]}) {
    ASSERT_TRUE(reply->header("X-Proxylog-Index")) << reply->head;
    const std::string headers = (folder.path() / "reply.headers").string();
    const std::string body = (folder.path() / "reply.body").string();
    std::ofstream(headers, std::ios::binary) << reply->head;
    std::ofstream(body, std::ios::binary) << reply->body;
    for (const std::string& where : {directory.string(), url}) {
      ExitResult verified =
          run(SIGPROXY_KEY_BINARY, {"verify", "--address", std::string(kAddress), "--headers",
                                    headers, "--body", body, "--log", where, "--log-key", key});
      EXPECT_EQ(verified.status, 0) << where << ": " << verified.err;
      EXPECT_NE(verified.out.find("\nincluded " + *reply->header("X-Proxylog-Index") + " of " +
                                  size + " in "),
                std::string::npos)
          << verified.out;
    }
    // The same reply against another key is refused at the checkpoint's signature.
    const std::array<std::uint8_t, 32> otherKey{9};
    ExitResult refused =
        run(SIGPROXY_KEY_BINARY,
            {"verify", "--address", std::string(kAddress), "--headers", headers, "--body", body,
             "--log", directory.string(), "--log-key",
             transparency::ed25519VerifierKey(key.substr(0, key.find('+')), otherKey)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("checkpoint signature: no Ed25519 signature by "), std::string::npos)
        << refused.err;
  }

  // The monitor: the whole tree from the bundles, every entry's signature, every seen checkpoint.
  std::vector<std::string> checkArgs = {"log-check",           directory.string(), "--address",
                                        std::string(kAddress), "--log-key",        key};
  checkArgs.insert(checkArgs.end(), kept.begin(), kept.end());
  ExitResult checked = run(SIGPROXY_KEY_BINARY, checkArgs);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_TRUE(checked.out.starts_with("entries " + size + ", bad 0\n")) << checked.out;
  EXPECT_NE(checked.out.find("checkpoints " + std::to_string(kept.size() + 1) + ", bad 0\n"),
            std::string::npos)
      << checked.out;
}

}  // namespace
}  // namespace sigproxy::blackbox
