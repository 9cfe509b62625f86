// A real browser in front of the proxy: a page on one loopback port fetches the proxy on
// another with a custom request header, so the browser itself sends the preflight and then the
// real request. The service exposes the headers as the receivers' guide tells a service to.

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

std::optional<std::string> findOnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The value the receivers' guide gives for Access-Control-Expose-Headers, its line breaks undone.
std::string readmeExposedHeaders() {
  const std::string readme = fileContents(SIGPROXY_DOCS_DIR "/receivers.md");
  const std::string start = "`Access-Control-Expose-Headers: ";
  const std::size_t from = readme.find(start);
  if (from == std::string::npos) return {};
  std::string value =
      readme.substr(from + start.size(), readme.find('`', from + 1) - from - start.size());
  for (char& c : value)
    if (c == '\n') c = ' ';
  return value;
}

// Every signature header a receiver reads: the receivers in examples/ use these.
constexpr std::array<std::string_view, 4> kSignatureHeaders = {
    "X-Proxybodyhash-Signaturecode", "X-Proxybodyhash", "X-Proxybodyhash-Signature",
    "X-Proxybodyhash-Signatureerr"};

std::string pageFetching(int proxyPort) {
  std::string html =
      "<!doctype html><html><body><pre id=\"out\">pending</pre><script>\n"
      "fetch('http://127.0.0.1:" +
      std::to_string(proxyPort) +
      "/api/data?q=1', {method: 'PUT', headers: {'X-Api-Key': 'k1'}, body: 'hi'})\n"
      "  .then(async r => { const body = await r.text();\n"
      "    document.getElementById('out').textContent = 'RESULT ' + JSON.stringify({\n"
      "      status: r.status, body,\n"
      "      code: r.headers.get('X-Proxybodyhash-Signaturecode'),\n"
      "      signature: r.headers.get('X-Proxybodyhash-Signature'),\n"
      "      hash: r.headers.get('X-Proxybodyhash'),\n"
      "      date: r.headers.get('Date')}); })\n"
      "  .catch(e => { document.getElementById('out').textContent = 'RESULT error ' + e; });\n"
      "</script></body></html>\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
}

TEST(Browser, PreflightIsAnsweredByTheProxyAndTheRealRequestIsRelayed) {
  auto chromium = findOnPath("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";

  // The guide's list names every header a receiver reads, the failure's reason among them.
  const std::string exposed = readmeExposedHeaders();
  for (std::string_view header : kSignatureHeaders)
    EXPECT_TRUE(std::regex_search(exposed, std::regex(std::string(header) + "(,|$)")))
        << "docs/receivers.md's Access-Control-Expose-Headers (" << exposed << ") lacks " << header;

  ScriptedUpstream upstream;
  upstream.answerWith(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Expose-Headers: " +
      exposed + "\r\n\r\nhello");
  auto proxy = ProxyProcess::forUpstream(upstream.port());
  ASSERT_TRUE(proxy->ready()) << proxy->describe();

  ScriptedUpstream pageServer;
  pageServer.answerWith(Answer{pageFetching(proxy->port()), AfterAnswer::close});

  std::filesystem::path profile =
      std::filesystem::temp_directory_path() / ("sigproxy-browser-" + std::to_string(::getpid()));
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--virtual-time-budget=15000",
                                   "--dump-dom"};
  // The sandbox cannot start as root; users who are not root keep it.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("http://127.0.0.1:" + std::to_string(pageServer.port()) + "/page");

  ProcessOptions options{.args = args, .env = {}, .binary = *chromium, .argv0 = std::nullopt};
  ProxyProcess browser(options, /*waitForPort=*/false);
  ExitResult result = browser.waitForExit(Duration(60000));
  std::filesystem::remove_all(profile);
  ASSERT_TRUE(result.status.has_value()) << "the browser did not finish";

  // What the script could read: the status, the body and, because the upstream exposes them,
  // the signature headers.
  std::smatch found;
  ASSERT_TRUE(std::regex_search(result.out, found, std::regex("RESULT (.*)")))
      << visible(result.out.substr(0, 2000)) << "\n"
      << visible(result.err.substr(0, 2000));
  std::string seen = found[1];
  EXPECT_NE(seen.find("\"status\":200"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"body\":\"hello\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"code\":\"200\""), std::string::npos) << seen;
  EXPECT_TRUE(std::regex_search(seen, std::regex("\"signature\":\"[0-9a-f]{130}\""))) << seen;
  EXPECT_TRUE(std::regex_search(seen, std::regex("\"hash\":\"[0-9a-f]{64}\""))) << seen;
  // Date is not a header a cross-origin script may read unless exposed.
  EXPECT_NE(seen.find("\"date\":null"), std::string::npos) << seen;

  // The preflight never reached the upstream; the real request did, once, without its query.
  ASSERT_TRUE(upstream.waitForRequests(1));
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("PUT /api/data HTTP/1.1\r\n", 0), 0u) << visible(requests[0]);
  EXPECT_NE(requests[0].find("\r\nX-Api-Key: k1\r\n"), std::string::npos) << visible(requests[0]);
  EXPECT_TRUE(proxy->waitForLogLine("path /api/data"));
  int pathLines = 0;
  for (const auto& line : proxy->logLines())
    if (line.rfind("path ", 0) == 0) ++pathLines;
  EXPECT_EQ(pathLines, 1) << proxy->stdoutText();
}

}  // namespace
}  // namespace sigproxy::blackbox
