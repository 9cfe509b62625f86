// The README's checks of the context signature, run as a receiver would run them against the
// real proxy: the JavaScript with Node and ethers, the Solidity compiled with solc and executed
// on an in-process EVM. Both are taken from the README itself, so they cannot drift apart.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.hpp"
#include "node_package.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"

namespace sigproxy::blackbox {
namespace {

namespace fs = std::filesystem;

// The address that signatures made by the proxy under test must recover to. The mixed case is the
// checksummed form of an Ethereum address, and the tests compare it exactly with what the scripts
// print, so its case matters.
constexpr std::string_view kTestKeyAddress = "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A";

// The fenced block of README.md that starts with this fence and first line, without the fences.
std::string readmeBlock(std::string_view fence, std::string_view firstLine) {
  const std::string readme = fileContents(SIGPROXY_DOCS_DIR "/receivers.md");
  // The first line is part of the search text, so that one block can be told from others in the
  // same language. It stays in the returned code.
  const std::string start = "```" + std::string(fence) + "\n" + std::string(firstLine);
  const std::size_t from = readme.find(start);
  if (from == std::string::npos) return {};
  // Skips the three backticks, the fence's language and the newline: 6 characters for "js". The
  // closing fence is then looked for only at the start of a line, and the + 1 below keeps the
  // newline that ends the last line of code. A missing block or closing fence gives an empty
  // string, which callers must check for.
  const std::size_t code = from + 4 + fence.size();
  const std::size_t end = readme.find("\n```", code);
  if (end == std::string::npos) return {};
  return readme.substr(code, end - code + 1);
}

// A folder of its own in the package's folder for one test process's files.
fs::path scratchIn(const NodePackage& node) {
  // The process id keeps test processes that run at the same time apart. A second call in one
  // process returns the same folder, and the caller removes it when done.
  const fs::path dir = fs::path(node.dir) / ("run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

std::string lowerCase(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(ContextReadme, TheJavaScriptCheckVerifiesAFreshReplyForItsRequest) {
  // The block is read before the package is installed, so a guide without the example fails the
  // test even on a machine where the rest would be skipped.
  const std::string example = readmeBlock("js", "// verify-context.mjs");
  ASSERT_FALSE(example.empty())
      << "docs/receivers.md has no ```js block starting with // verify-context.mjs";
  NodePackage node = installNodePackage(SIGPROXY_SOLIDITY_PACKAGE_DIR, SIGPROXY_SOLIDITY_WORK_DIR);
  if (!node.skipReason.empty()) GTEST_SKIP() << node.skipReason;
  // Beside node_modules, where its import of ethers resolves.
  const fs::path script =
      fs::path(node.dir) / ("verify-context-" + std::to_string(::getpid()) + ".mjs");
  // The temporary stream is closed at the end of this statement, so the script is completely on
  // disk before Node is started.
  std::ofstream(script, std::ios::binary) << example;

  ScriptedUpstream upstream;
  upstream.answerWith(okAnswer("{\"symbol\":\"ETH\",\"price\":\"3120.55\"}\n", "application/json"));
  auto proxy =
      ProxyProcess::forUpstream(upstream.port(), {}, {{"SIGPROXY_CONTEXT_SIGNATURE", "on"}});
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy->port()) + "/price?symbol=ETH";

  // The address is passed in lower case but expected back in mixed case, so the script must
  // compare addresses without regard to case. The optional minus sign in the pattern below allows
  // for a signing time slightly ahead of the reader's clock.
  ExitResult ok = runNode(node, {script.string(), url, lowerCase(std::string(kTestKeyAddress))});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_TRUE(std::regex_match(
      ok.out, std::regex("ok " + std::string(kTestKeyAddress) + " signed -?[0-9]+ s ago\n")))
      << ok.out << ok.err;
  ASSERT_TRUE(upstream.waitForRequests(1));
  EXPECT_TRUE(std::regex_search(upstream.requests()[0],
                                std::regex("\r\nX-Proxycontext-Nonce: 0x[0-9a-f]{32}\r\n")))
      << visible(upstream.requests()[0]) << "the example sends a fresh challenge";

  // The same key signing in another domain: the body verifies, the context does not.
  auto otherDomain = ProxyProcess::forUpstream(
      upstream.port(), {},
      {{"SIGPROXY_CONTEXT_SIGNATURE", "on"}, {"SIGPROXY_CONTEXT_CHAIN_ID", "1"}});
  ASSERT_TRUE(otherDomain->ready()) << otherDomain->describe();
  // The script is told nothing of the other chain id, so it rebuilds a different digest from the
  // one signed. Recovery from a wrong digest normally yields some other address and not an error,
  // which is why only the start of the message, up to "0x", is compared.
  ExitResult refused = runNode(
      node, {script.string(), "http://127.0.0.1:" + std::to_string(otherDomain->port()) + "/price",
             std::string(kTestKeyAddress)});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("not signed for this request: recovers 0x"), std::string::npos)
      << refused.err;
  fs::remove(script);
}

TEST(ContextReadme, TheSolidityFunctionRecoversTheProxyFromARealReply) {
  const std::string contract = readmeBlock("solidity", "// SPDX-License-Identifier: MIT");
  ASSERT_FALSE(contract.empty()) << "docs/receivers.md has no ```solidity block";
  NodePackage node = installNodePackage(SIGPROXY_SOLIDITY_PACKAGE_DIR, SIGPROXY_SOLIDITY_WORK_DIR);
  if (!node.skipReason.empty()) GTEST_SKIP() << node.skipReason;
  const fs::path dir = scratchIn(node);
  std::ofstream(dir / "SignedReplyCheck.sol", std::ios::binary) << contract;

  // The domain the contract computes: the EVM's chain (1) and the address it is placed at.
  const std::string contractAddress = "0x5FbDB2315678afecb367f032d93F642f64180aa3";
  // The contract address enters the signed domain, so the one given to the proxy below and the one
  // written to reply.json must be the same; otherwise the contract would recover another signer.
  ScriptedUpstream upstream;
  upstream.answerWith(
      std::string("HTTP/1.1 201 Created\r\nContent-Length: 13\r\n\r\n{\"price\": 42}\n"));
  auto proxy =
      ProxyProcess::forUpstream(upstream.port(), {},
                                {{"SIGPROXY_CONTEXT_SIGNATURE", "on"},
                                 {"SIGPROXY_CONTEXT_CHAIN_ID", "1"},
                                 {"SIGPROXY_CONTEXT_VERIFYING_CONTRACT", contractAddress}});
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  // The query is sent here but left out of the path in reply.json, so the check passes only if the
  // signature covers /quote alone.
  Response response = exchange(proxy->port(),
                               "POST /quote?ignored HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
                               "X-Proxycontext-Nonce: challenge-7f3a\r\n\r\n");
  ASSERT_TRUE(response.complete) << visible(response.raw);
  // This header is the outcome of the signing and is separate from the reply's own status, which
  // is 201 here and goes into reply.json as such.
  ASSERT_EQ(response.header("X-Proxycontext-Signaturecode"), "200") << visible(response.raw);

  const std::string body = signing::hexEncode(
      std::span(reinterpret_cast<const std::uint8_t*>(response.body.data()), response.body.size()));
  // The JSON is put together without escaping, which works because the body goes in as hex and its
  // quotes never appear. The nonce is the keccak256 hash of the header's text, not the text
  // itself.
  std::ofstream(dir / "reply.json")
      << "{\"contract\":\"" << contractAddress << "\",\"method\":\"POST\",\"path\":\"/quote\","
      << "\"status\":" << response.status << ",\"body\":\"" << body << "\",\"signedAt\":\""
      << *response.header("X-Proxycontext-Signedat") << "\",\"nonce\":\"0x"
      << signing::hexEncode(signing::keccak256("challenge-7f3a")) << "\",\"signature\":\""
      << *response.header("X-Proxycontext-Signature") << "\"}\n";

  ExitResult run = runNode(
      node,
      {"run_contract.mjs", (dir / "SignedReplyCheck.sol").string(), (dir / "reply.json").string()},
      std::chrono::seconds(90));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::istringstream lines(run.out);
  std::string signer, otherPath;
  std::getline(lines, signer), std::getline(lines, otherPath);
  EXPECT_EQ(signer, "signer " + std::string(kTestKeyAddress)) << run.out << run.err;
  // The prefix is checked first because an empty or missing second line would also differ from the
  // proxy's address and satisfy the next check.
  EXPECT_TRUE(otherPath.starts_with("other path 0x")) << run.out;
  EXPECT_NE(otherPath, "other path " + std::string(kTestKeyAddress))
      << "a reply checked for another path recovers someone else";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sigproxy::blackbox
