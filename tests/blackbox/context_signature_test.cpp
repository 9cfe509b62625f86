// The opt-in context signature as callers see it: real replies checked the way receivers check
// them (the key tool's checks in this process, ethers in Node), the service unable to supply its
// own, the proxy unchanged while it is off, and bad settings refused before anything listens.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "keytool/captured_reply.hpp"
#include "keytool/verify.hpp"
#include "node_package.hpp"
#include "signing/context_settings.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"
#include "signing/signing_key.hpp"

namespace sigproxy::blackbox {
namespace {

namespace fs = std::filesystem;

// The address of the harness's test key.
constexpr std::string_view kTestKeyAddress = "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A";

// Runs the real proxy between a raw client and a scripted upstream and checks the context
// signature it adds to replies. Cases are described as data, an exchange and a signing domain, and
// the helpers turn them into proxy settings, key tool expectations and JSON for a Node script. A
// reply is read once, then judged in this process, and in several tests gathered into one batch
// that ethers checks at the end. That batch comes last because it can skip the test, and by then
// the checks made here have run. The remaining tests cover failed signing, headers forged by the
// service, the feature switched off, a PKCS#11 token as signer and refused settings.
std::uint64_t unixNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A JSON string of text made of printable ASCII.
std::string jsonText(std::string_view text) {
  // Escapes just the quote and the backslash, so a"b becomes "a\"b". Control characters would come
  // out as invalid JSON and must not be passed in. Bytes above 0x7f go through unchanged, which is
  // why the raw UTF-8 path in exchanges() still gives valid JSON while a Latin-1 path would not.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The header lines of a reply, in order, names as sent.
std::vector<std::pair<std::string, std::string>> headerLines(const Response& response) {
  // The head must start with a status line ended by CRLF, since everything up to that first CRLF
  // is dropped unread. Duplicate names stay as separate entries, which a map would lose, and
  // callers rely on the order as well.
  std::vector<std::pair<std::string, std::string>> lines;
  std::string_view rest(response.head);
  rest.remove_prefix(rest.find("\r\n") + 2);
  // An end of 0 is the blank line that closes the head, and npos is a head without one; either
  // stops the loop. The step of end + 2 skips the line and its CRLF.
  for (std::size_t end; (end = rest.find("\r\n")) != 0 && end != std::string_view::npos;
       rest.remove_prefix(end + 2)) {
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    // One space after the colon is taken as the separator and no more, so extra padding in a value
    // would show up in the comparisons. An empty header such as "X-A:" gives an empty value.
    if (value.starts_with(' ')) value.remove_prefix(1);
    lines.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return lines;
}

// One request a case sends, the answer the service gives it and what the reply must be signed
// for.
struct Exchange {
  std::string name;
  std::string request;
  Answer answer;
  std::string method;
  std::string path;  // as the service was sent it
  // Holds nullopt when the request has no nonce header and "" when it has an empty one. The two
  // are different expectations: replyJson() writes null for the first and an empty string for the
  // second.
  std::optional<std::string> nonce;
  // The HEAD case needs BodyRule::none: its reply announces 5 bytes that do not follow, so a
  // reader going by Content-Length would wait for them.
  BodyRule rule = BodyRule::byStatus;
};

// The order is part of the contract: the upstream is given the answers as a sequence in this order
// and the requests are sent in the same order, so both must come from this one list. Names also
// have to be distinct, as they are what the ethers output is searched for. The first case expects
// "/price" for a request to "/price?symbol=ETH", because the query is not sent to the service and
// so is not signed for.
const std::vector<Exchange>& exchanges() {
  static const std::vector<Exchange> all = {
      {"get with a nonce, the query left out",
       "GET /price?symbol=ETH HTTP/1.1\r\nHost: h\r\nX-Proxycontext-Nonce: challenge-7f3a\r\n\r\n",
       okAnswer("{\"price\":42}", "application/json"), "GET", "/price", "challenge-7f3a"},
      {"post without a nonce",
       "POST /quote HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nq=1",
       {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
       "POST",
       "/quote",
       std::nullopt},
      {"head",
       "HEAD /head HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
       "HEAD",
       "/head",
       std::nullopt,
       BodyRule::none},
      {"no body",
       "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\n\r\n"},
       "GET",
       "/empty",
       std::nullopt},
      {"chunked",
       "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"},
       "GET",
       "/chunked",
       std::nullopt},
      // A string member is hashed as UTF-8 by every receiver: such a path, escaped or raw, is
      // signed for as the service was sent it.
      {"a percent-escaped UTF-8 path", "GET /caf%C3%A9 HTTP/1.1\r\nHost: h\r\n\r\n",
       okAnswer("menu"), "GET", "/caf%C3%A9", std::nullopt},
      {"a raw UTF-8 path", "GET /caf\xc3\xa9?q HTTP/1.1\r\nHost: h\r\n\r\n", okAnswer("menu"),
       "GET", "/caf\xc3\xa9", std::nullopt},
      {"an empty nonce, a not-found",
       "GET /a%20b HTTP/1.1\r\nHost: h\r\nX-Proxycontext-Nonce:\r\n\r\n",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"},
       "GET",
       "/a%20b",
       ""},
  };
  return all;
}

// The domains the proxies of these tests sign in: the bare one and one with both members.
struct Domain {
  std::string name;
  // The same domain as the json member, in the form of the proxy's environment. The two are
  // written by hand and must agree, or ethers would check against a domain the proxy did not sign
  // in.
  EnvOverrides env;
  std::string json;  // the members beyond name and version, as ethers takes them
};

// The bare entry leaves both optional members out, and the other sets both. The chain id is a JSON
// string rather than a number, so large ids would not lose digits when JavaScript parses them.
const std::vector<Domain>& domains() {
  static const std::vector<Domain> all = {
      {"bare", {}, "{}"},
      {"chain and contract",
       {{"SIGPROXY_CONTEXT_CHAIN_ID", "11155111"},
        {"SIGPROXY_CONTEXT_VERIFYING_CONTRACT", "0x00000000000000000000000000000000000000aa"}},
       "{\"chainId\":\"11155111\",\"verifyingContract\":"
       "\"0x00000000000000000000000000000000000000aa\"}"},
  };
  return all;
}

// Builds the key tool's domain from the same environment entries the proxy is started with, using
// the settings parser itself, so the expectation cannot drift from the test data. The result is
// dereferenced unchecked: a Domain must hold settings that parse.
signing::ContextDomain contextDomainOf(const Domain& domain) {
  auto value = [&](const char* name) -> std::optional<std::string_view> {
    auto found = domain.env.find(name);
    // A variable that is not in the map and one mapped to nullopt both count as unset. The view
    // returned otherwise points into domain.env, which outlives the parse.
    if (found == domain.env.end() || !found->second) return std::nullopt;
    return *found->second;
  };
  return signing::parseContextSettings(
             {.chainId = value("SIGPROXY_CONTEXT_CHAIN_ID"),
              .verifyingContract = value("SIGPROXY_CONTEXT_VERIFYING_CONTRACT")})
      ->domain;
}

// Takes the map by value, so the caller's copy keeps its own switch. An entry for the switch that
// is already there is overwritten.
EnvOverrides contextOn(EnvOverrides env = {}) {
  env["SIGPROXY_CONTEXT_SIGNATURE"] = "on";
  return env;
}

// One reply as check_replies.mjs takes it; with `contextError`, one whose context signature
// must have failed with that text (its body signature must verify all the same).
std::string replyJson(const std::string& name, const std::string& domainJson, const Exchange& e,
                      const Response& response,
                      const std::optional<std::string>& contextError = std::nullopt) {
  // Keeps the headers that start with "x-proxy", which covers the body hash family and the context
  // family alike, and lowercases their names so the script can look them up without regard to
  // case. Date, Content-Type and the like are left out.
  std::string headers;
  for (const auto& [header, value] : headerLines(response)) {
    std::string lower = header;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("x-proxy"))
      headers += (headers.empty() ? "" : ",") + jsonText(lower) + ":" + jsonText(value);
  }
  // The body travels as hex so that any byte survives the JSON, whatever the service sent.
  const std::string body = signing::hexEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(response.body.data()), response.body.size()));
  // domainJson is pasted in as it stands and must already be a JSON object. The path and method
  // come from the Exchange, not from the reply, so the script checks what the request asked for.
  // The contextError member is left out altogether when a valid context signature is expected.
  return "{\"name\":" + jsonText(name) + ",\"domain\":" + domainJson +
         ",\"method\":" + jsonText(e.method) + ",\"path\":" + jsonText(e.path) +
         ",\"status\":" + std::to_string(response.status) +
         ",\"nonce\":" + (e.nonce ? jsonText(*e.nonce) : "null") + ",\"body\":" + jsonText(body) +
         (contextError ? ",\"contextError\":" + jsonText(*contextError) : std::string()) +
         ",\"headers\":{" + headers + "}}";
}

// Has ethers check the replies (their body signature and their context signature, by the test
// key); each named reply must pass. Skips when the packages cannot be installed.
void checkWithEthers(const std::string& repliesJson, const std::vector<std::string>& names) {
  NodePackage node = installNodePackage(SIGPROXY_SOLIDITY_PACKAGE_DIR, SIGPROXY_SOLIDITY_WORK_DIR);
  // GTEST_SKIP returns from this helper only, not from the test that called it. Callers therefore
  // make this their last step; code placed after the call would still run on a machine without the
  // packages.
  if (!node.skipReason.empty()) GTEST_SKIP() << "ethers not run: " << node.skipReason;
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file. The stream below is a temporary, so the file is flushed and closed at the end of that
  // statement, before Node opens it.
  const fs::path file = fs::path(node.dir) / ("replies-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << "{\"address\":" << jsonText(kTestKeyAddress) << ",\"replies\":[\n"
                      << repliesJson << "]}\n";
  ExitResult checked = runNode(node, {"check_replies.mjs", file.string()});
  fs::remove(file);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // The exit status alone would not show that a reply had been left out, so each name is looked
  // for too. The newline in the search text keeps a name from matching a longer one: "ok token 1"
  // would otherwise be found in "ok token 10".
  for (const std::string& name : names)
    EXPECT_NE(checked.out.find("ok " + name + "\n"), std::string::npos)
        << checked.out << checked.err;
}

TEST(ContextSignature, RepliesVerifyForTheirRequestWithTheKeyToolsChecksAndEthers) {
  // Collects the replies of both domains so that Node is started once, for 2 domains times 8
  // exchanges, 16 replies.
  std::string repliesJson;
  for (const Domain& domain : domains()) {
    // Each domain gets its own upstream and proxy, since the domain is read from the environment
    // at start-up and the answer sequence has to begin again at the first exchange.
    ScriptedUpstream upstream;
    std::vector<Answer> answers;
    for (const Exchange& e : exchanges()) answers.push_back(e.answer);
    upstream.answerWithSequence(answers);
    auto proxy = ProxyProcess::forUpstream(upstream.port(), {}, contextOn(domain.env));
    ASSERT_TRUE(proxy->ready()) << proxy->describe();

    for (const Exchange& e : exchanges()) {
      SCOPED_TRACE(domain.name + ": " + e.name);
      // The clock is read on both sides of the exchange. The proxy runs on the same machine, so
      // the second it signs has to lie between the two readings, ends included.
      const std::uint64_t before = unixNow();
      Response response = exchange(proxy->port(), e.request, e.rule);
      const std::uint64_t after = unixNow();
      ASSERT_TRUE(response.complete) << visible(response.raw);

      // The context's three headers come right after the body signature's.
      const auto lines = headerLines(response);
      // Must stop the test when it fails, because the lines below index from size() - 6, which
      // would wrap round on a shorter list.
      ASSERT_GE(lines.size(), 6u);
      const std::vector<std::string> lastNames = {
          lines[lines.size() - 6].first, lines[lines.size() - 5].first,
          lines[lines.size() - 4].first, lines[lines.size() - 3].first,
          lines[lines.size() - 2].first, lines[lines.size() - 1].first};
      EXPECT_EQ(lastNames, (std::vector<std::string>{
                               "X-Proxybodyhash-Signaturecode", "X-Proxybodyhash",
                               "X-Proxybodyhash-Signature", "X-Proxycontext-Signaturecode",
                               "X-Proxycontext-Signedat", "X-Proxycontext-Signature"}));
      const std::uint64_t signedAt = std::stoull(*response.header("X-Proxycontext-Signedat"));
      EXPECT_GE(signedAt, before);
      EXPECT_LE(signedAt, after);

      auto captured = keytool::parseCapturedReply(response.raw);
      ASSERT_TRUE(captured.has_value()) << captured.error();
      // The expectations come from the request and the domain, and nothing in them is copied from
      // the reply. The time is read anew after the reply arrived, so the signed second is not
      // ahead of it and falls well inside the 60 seconds allowed.
      const keytool::ContextExpectations expected{.method = e.method,
                                                  .path = e.path,
                                                  .nonce = e.nonce,
                                                  .domain = contextDomainOf(domain),
                                                  .maxAge = 60,
                                                  .now = unixNow()};
      auto verified = keytool::verifyCapturedReply(*captured, kTestKeyAddress, &expected);
      EXPECT_TRUE(verified.has_value()) << verified.error() << "\n" << visible(response.raw);

      repliesJson += std::string(repliesJson.empty() ? "" : ",\n") +
                     replyJson(domain.name + ": " + e.name, domain.json, e, response);
    }
  }

  // Rebuilds the names in the form replyJson() was given, "domain: exchange". The two must stay
  // alike, or the search in checkWithEthers() finds nothing.
  std::vector<std::string> names;
  for (const Domain& domain : domains())
    for (const Exchange& e : exchanges()) names.push_back(domain.name + ": " + e.name);
  checkWithEthers(repliesJson, names);
}

// A path that is not UTF-8 would be hashed by receivers as other bytes than the proxy's, so the
// reply is relayed with an honest context failure, never a signature only our own tool checks;
// its body signature is untouched.
TEST(ContextSignature, APathThatIsNotUtf8GetsAContextFailureAndItsBodySigned) {
  ScriptedUpstream upstream;
  upstream.answerWith(okAnswer("menu"));
  auto proxy = ProxyProcess::forUpstream(upstream.port(), {}, contextOn());
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  const std::string reason = "the path is not UTF-8, and a typed-data string must be";
  std::string repliesJson;
  std::vector<std::string> names;
  // Three ways to break UTF-8. 0xE9 opens a three-byte sequence and nothing follows it. 0xC0 0xAF
  // spells 0x2F, the slash, in two bytes where one is enough, which UTF-8 forbids. 0xC3 opens a
  // two-byte sequence that ends with the path.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"Latin-1", "/caf\xe9"}, {"an overlong slash", "/a\xc0\xaf/b"}, {"cut short", "/\xc3"}};
  for (const auto& [name, path] : paths) {
    SCOPED_TRACE(name);
    Response response = exchange(proxy->port(), "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(response.complete) << visible(response.raw);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "menu");
    EXPECT_EQ(response.header("X-Proxybodyhash-Signaturecode"), "200");
    EXPECT_EQ(response.header("X-Proxycontext-Signaturecode"), "500");
    EXPECT_EQ(response.header("X-Proxycontext-Signatureerr"), reason);
    // The header must be there and be empty: a missing one would give nullopt, which does not
    // equal "".
    EXPECT_EQ(response.header("X-Proxycontext-Signature"), "");
    // The log line repeats the reason and the body hash of the reply, so an operator can match a
    // failed reply to its log entry. It is waited for because the log arrives apart from the
    // reply.
    ASSERT_TRUE(proxy->waitForLogLine("context error " + reason + " hash " +
                                      *response.header("X-Proxybodyhash")))
        << proxy->describe();
    // The path is not printable in the JSON; a refused reply's check does not read it.
    const Exchange e{name, "", {}, "GET", "(not UTF-8)", std::nullopt};
    repliesJson += std::string(repliesJson.empty() ? "" : ",\n") +
                   replyJson("refused: " + name, "{}", e, response, reason);
    names.push_back("refused: " + name);
  }
  // The failed signature does not keep a request from the service: all three are relayed. The 14
  // bytes compared below are "GET /caf", the byte 0xE9 and " HTTP", so that byte reached the
  // service unescaped.
  ASSERT_TRUE(upstream.waitForRequests(paths.size()));
  EXPECT_EQ(upstream.requests().front().substr(0, 14), "GET /caf\xe9 HTTP");
  checkWithEthers(repliesJson, names);
}

// The key tool as a receiver runs it, on a reply saved the way curl -D and -o save one.
TEST(ContextSignature, TheKeyToolHoldsAReplyAgainstTheRequestAndTheWindow) {
  if (std::string_view(SIGPROXY_KEY_BINARY).empty()) GTEST_SKIP() << "sigproxy-key not built";
  ScriptedUpstream upstream;
  upstream.answerWith(okAnswer("{\"price\":42}"));
  auto proxy = ProxyProcess::forUpstream(upstream.port(), {}, contextOn());
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  Response response = exchange(
      proxy->port(), "GET /price?x=1 HTTP/1.1\r\nHost: h\r\nX-Proxycontext-Nonce: 7f3a\r\n\r\n");
  ASSERT_TRUE(response.complete);

  const fs::path dir =
      fs::temp_directory_path() / ("sigproxy-context-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Binary mode keeps the CRLFs and the body bytes as received, since a changed body byte would
  // change the hash. Both streams are temporaries and are closed before the tool reads the files.
  std::ofstream(dir / "headers", std::ios::binary) << response.head;
  std::ofstream(dir / "body", std::ios::binary) << response.body;
  const auto verify = [&](std::vector<std::string> options) {
    ProcessOptions tool;
    tool.binary = SIGPROXY_KEY_BINARY;
    tool.args = {"verify",
                 "--address",
                 std::string(kTestKeyAddress),
                 "--headers",
                 (dir / "headers").string(),
                 "--body",
                 (dir / "body").string()};
    tool.args.insert(tool.args.end(), options.begin(), options.end());
    // ProxyProcess serves here as a plain process runner. The key tool opens no port, so waiting
    // for one has to be switched off.
    ProxyProcess run(tool, /*waitForPort=*/false);
    return run.waitForExit();
  };
  // The exit status tells the outcomes apart: 0 for a match, 1 for a signature that does not fit,
  // 2 for options that cannot be used. With no options there is no request to hold the context
  // against, and the tool still succeeds. Leaving out --nonce for a reply signed with one is a
  // mismatch, not a looser check, and --max-age is refused without --path.
  const struct {
    std::vector<std::string> options;
    int status;
    std::string err;  // what standard error starts with
  } cases[] = {
      {{"--path", "/price", "--nonce", "7f3a", "--max-age", "60"}, 0, ""},
      {{"--path=/price", "--method=GET", "--nonce=7f3a"}, 0, ""},
      {{}, 0, ""},
      {{"--path", "/price"},
       1,
       "sigproxy-key: context signature mismatch: not signed for GET "
       "/price, status 200, no nonce in this domain"},
      {{"--path", "/price", "--nonce", "7f3a", "--method", "POST"},
       1,
       "sigproxy-key: context signature mismatch: not signed for POST /price"},
      {{"--max-age", "60"}, 2, "sigproxy-key: verify: --path is needed"},
      {{"--path", "/price", "--max-age", "soon"},
       2,
       "sigproxy-key: verify: --max-age must be a number of seconds, got \"soon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    ExitResult run = verify(c.options);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    // Standard output carries the address on success and nothing otherwise, so a script reading it
    // cannot take a failure for a match.
    EXPECT_EQ(run.out, c.status == 0 ? "ok " + std::string(kTestKeyAddress) + "\n" : "");
  }
  // The proxy's domain settings are the key tool's too.
  ProcessOptions otherDomain;
  // The path and nonce are those that pass above. The chain id in the environment alone makes the
  // tool rebuild another domain than the bare one the proxy signed in, which gives status 1.
  otherDomain.binary = SIGPROXY_KEY_BINARY;
  otherDomain.args = {"verify",
                      "--address",
                      std::string(kTestKeyAddress),
                      "--headers",
                      (dir / "headers").string(),
                      "--body",
                      (dir / "body").string(),
                      "--path",
                      "/price",
                      "--nonce",
                      "7f3a"};
  otherDomain.env = {{"SIGPROXY_CONTEXT_CHAIN_ID", "1"}};
  ProxyProcess other(otherDomain, false);
  EXPECT_EQ(other.waitForExit().status, 1);
  fs::remove_all(dir);
}

// Only the proxy gives these headers: what the service sends of the family never reaches the
// caller, with the signature on or off.
TEST(ContextSignature, TheServicesOwnContextHeadersNeverReachTheCaller) {
  ScriptedUpstream upstream;
  // Covers the family in three spellings and with a name the proxy does not use itself.
  // X-Proxycontextual has no dash after "context", so it lies outside the family and has to be
  // relayed; a plain prefix match would drop it by mistake.
  upstream.answerWith(
      "HTTP/1.1 200 OK\r\nX-Proxycontext-Signature: " + std::string(130, 'f') +
      "\r\nX-PROXYCONTEXT-SIGNEDAT: 1\r\nx-proxycontext-signaturecode: 200\r\n"
      "X-Proxycontext-Anything: x\r\nX-Proxycontextual: kept\r\nContent-Length: 2\r\n\r\nok");
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    auto proxy = ProxyProcess::forUpstream(upstream.port(), {}, on ? contextOn() : EnvOverrides{});
    ASSERT_TRUE(proxy->ready()) << proxy->describe();
    Response response = exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(response.complete);
    std::vector<std::string> family;
    for (const auto& [name, value] : headerLines(response))
      if (name.starts_with("X-Proxycontext")) family.push_back(name + ": " + value);
    // Order matters in the comparison: the header relayed from the service comes first and the
    // proxy's own follow. The time and signature are copied from the reply, so the list proves
    // which headers appear and how often, while the key tool's check below vouches for their
    // values.
    std::vector<std::string> expected = {"X-Proxycontextual: kept"};
    if (on) {
      expected.push_back("X-Proxycontext-Signaturecode: 200");
      expected.push_back("X-Proxycontext-Signedat: " + *response.header("X-Proxycontext-Signedat"));
      expected.push_back("X-Proxycontext-Signature: " +
                         *response.header("X-Proxycontext-Signature"));
      EXPECT_NE(*response.header("X-Proxycontext-Signature"), std::string(130, 'f'));
      auto captured = keytool::parseCapturedReply(response.raw);
      const keytool::ContextExpectations request{.path = "/", .now = unixNow()};
      auto verified = keytool::verifyCapturedReply(*captured, kTestKeyAddress, &request);
      EXPECT_TRUE(verified.has_value()) << verified.error();
    }
    EXPECT_EQ(family, expected);
  }
}

// Off, whether by default, by an empty switch or with only the domain set, a reply is what it
// is without the feature, to the byte; the body signature is the one the key always gives.
TEST(ContextSignature, OffRepliesAreByteForByteTheBodySignedOnes) {
  ScriptedUpstream upstream;
  upstream.answerWith(okAnswer("hello"));
  auto key = signing::parseSigningKey(TestKey::keyText());
  const signing::Hash32 hash = signing::signedMessageHash("hello");
  // The signature is worked out here from the body and the test key rather than copied from a
  // reply. An exact comparison is possible because this key gives the same signature for the same
  // hash; only the date varies, and matchesReply() takes {date} for it.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
      "X-Proxybodyhash-Signaturecode: 200\r\nX-Proxybodyhash: " +
      signing::hexEncode(hash) +
      "\r\nX-Proxybodyhash-Signature: " + signing::hexEncode(*signing::signHash(hash, *key)) +
      "\r\n\r\nhello";
  const std::vector<EnvOverrides> offs = {
      {},
      {{"SIGPROXY_CONTEXT_SIGNATURE", ""}},
      {{"SIGPROXY_CONTEXT_CHAIN_ID", "1"},
       {"SIGPROXY_CONTEXT_VERIFYING_CONTRACT", "0x00000000000000000000000000000000000000aa"}},
  };
  for (const EnvOverrides& env : offs) {
    // The number of variables, 0, 1 or 2, happens to be different in each case and so is enough to
    // name it.
    SCOPED_TRACE(::testing::PrintToString(env.size()));
    auto proxy = ProxyProcess::forUpstream(upstream.port(), {}, env);
    ASSERT_TRUE(proxy->ready()) << proxy->describe();
    // The request carries a nonce although the feature is off, to show that a caller cannot switch
    // it on and that the header leaves no trace in the reply.
    Response response =
        exchange(proxy->port(), "GET /r HTTP/1.1\r\nHost: h\r\nX-Proxycontext-Nonce: n\r\n\r\n");
    EXPECT_TRUE(matchesReply(response.raw, expected));
  }
}

// A software token (SoftHSM2) in a folder of the test's own holds the harness's test key: the
// token signs the context digest as it signs the body hash, with its own random nonce.
TEST(ContextSignature, ATokenSignsItToo) {
  std::string module;
  for (const char* candidate :
       {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"})
    if (fs::exists(candidate)) module = candidate;
  if (module.empty() || onPath("softhsm2-util").empty())
    GTEST_SKIP() << "softhsm2 is not installed (scripts/install-deps.sh installs it)";
  if (std::string_view(SIGPROXY_KEY_BINARY).empty()) GTEST_SKIP() << "sigproxy-key not built";
  // mkdtemp() writes the folder's real name over the six X's, so the text has to be a modifiable
  // string and is read as a path only after the call.
  std::string pattern = (fs::temp_directory_path() / "sigproxy-context-token-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  fs::create_directory(folder / "tokens");
  std::ofstream(folder / "softhsm2.conf")
      << "directories.tokendir = " << (folder / "tokens").string()
      << "\nobjectstore.backend = file\nlog.level = ERROR\n";
  std::ofstream(folder / "pin") << "pin-c0n7ex7\n";
  // Shared by the token utility, the key tool and the proxy, which have to find the same token
  // store. The token name must equal the label given to --init-token below.
  const EnvOverrides tokenEnv = {{"SOFTHSM2_CONF", (folder / "softhsm2.conf").string()},
                                 {"SIGPROXY_PKCS11_MODULE", module},
                                 {"SIGPROXY_PKCS11_TOKEN", "sigproxy-context"},
                                 {"SIGPROXY_PKCS11_KEY_LABEL", "signer"},
                                 {"SIGPROXY_PKCS11_PIN_FILE", (folder / "pin").string()}};
  const auto runTool = [&](const std::string& binary, std::vector<std::string> args,
                           EnvOverrides env) {
    ProcessOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.binary = binary;
    ProxyProcess tool(std::move(options), /*waitForPort=*/false);
    return tool.waitForExit(Duration(30000));
  };
  ExitResult init = runTool(onPath("softhsm2-util"),
                            {"--init-token", "--free", "--label", "sigproxy-context", "--pin",
                             "pin-c0n7ex7", "--so-pin", "so-c0n7ex7"},
                            tokenEnv);
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  // Runs with the token settings alone, before the key settings are removed for the proxy: the
  // import reads the key from the settings, so it needs them still in place.
  ExitResult imported = runTool(SIGPROXY_KEY_BINARY, {"token-import", "--from-settings"}, tokenEnv);
  ASSERT_EQ(imported.status, 0) << imported.err;

  ScriptedUpstream upstream;
  upstream.answerWith(okAnswer("feed"));
  EnvOverrides proxyEnv = contextOn(tokenEnv);
  // Takes the key settings away, leaving the token as the one place the proxy can sign from. The
  // wait for the start-up line below confirms that it does.
  proxyEnv["CipherPrivateKey"] = std::nullopt;
  proxyEnv["key"] = std::nullopt;
  auto proxy = ProxyProcess::forUpstream(upstream.port(), {}, proxyEnv);
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  ASSERT_TRUE(proxy->waitForStdout("(PKCS#11 token")) << proxy->describe();
  std::vector<std::string> signatures;
  std::string repliesJson;
  // Two identical requests are sent so that their signatures can be compared. Both replies must
  // verify for the same key, yet the signatures must differ.
  for (int turn = 0; turn < 2; ++turn) {
    Response response =
        exchange(proxy->port(), "GET /feed HTTP/1.1\r\nHost: h\r\nX-Proxycontext-Nonce: n\r\n\r\n");
    ASSERT_TRUE(response.complete);
    auto captured = keytool::parseCapturedReply(response.raw);
    const keytool::ContextExpectations request{
        .path = "/feed", .nonce = "n", .maxAge = 60, .now = unixNow()};
    auto verified = keytool::verifyCapturedReply(*captured, kTestKeyAddress, &request);
    EXPECT_TRUE(verified.has_value()) << verified.error() << "\n" << visible(response.raw);
    signatures.push_back(response.header("X-Proxycontext-Signature").value_or(""));
    const Exchange e{
        .name = "", .request = "", .answer = {}, .method = "GET", .path = "/feed", .nonce = "n"};
    repliesJson += std::string(repliesJson.empty() ? "" : ",\n") +
                   replyJson("token " + std::to_string(turn), "{}", e, response);
  }
  EXPECT_NE(signatures[0], signatures[1]) << "each reply is signed by the token anew";
  // The proxy is let go before the folder is deleted, because the token it has open lives there.
  proxy.reset();
  fs::remove_all(folder);
  checkWithEthers(repliesJson, {"token 0", "token 1"});
}

TEST(ContextSignature, BadSettingsStopStartUpNamingTheVariableAndTheValue) {
  // The third case leaves the switch unset: a malformed domain setting is refused even while the
  // feature is off. "0x1" fails because the chain id is read as decimal, and "0x12" because it has
  // 2 hex digits where 40 are needed.
  const struct {
    EnvOverrides env;
    std::string err;
  } cases[] = {
      {{{"SIGPROXY_CONTEXT_SIGNATURE", "yes"}},
       "SIGPROXY_CONTEXT_SIGNATURE must be \"on\", or unset or empty for off, not \"yes\""},
      {{{"SIGPROXY_CONTEXT_SIGNATURE", "on"}, {"SIGPROXY_CONTEXT_CHAIN_ID", "0x1"}},
       "SIGPROXY_CONTEXT_CHAIN_ID must be a decimal number below 2^256, not \"0x1\""},
      {{{"SIGPROXY_CONTEXT_VERIFYING_CONTRACT", "0x12"}},
       "SIGPROXY_CONTEXT_VERIFYING_CONTRACT must be 0x and 40 hex digits, not \"0x12\""},
  };
  for (const auto& c : cases) {
    // The ports do not matter, as the process is expected to end before it uses them. The error is
    // compared whole, so a second line on standard error would fail the case too.
    ExitResult run = runToExit({"-listenPort", "0", "-upstreamPort", "1"}, c.env);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "sigproxy: " + c.err + "\n");
    EXPECT_EQ(run.out, "") << "nothing was served";
  }
}

}  // namespace
}  // namespace sigproxy::blackbox
