// The README's first steps, followed as a newcomer follows them: every ```sh block in order, with
// only the ports (6000 and 5000, which another test may hold), the build folder and the address
// `make run` printed put in. `make run` itself builds first; what it then runs is scripts/run.sh.

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

namespace fs = std::filesystem;

// Returns the text between each opening fence and the next closing one, in document order. A fence
// that is never closed ends the scan, and the blocks found before it are kept.
std::vector<std::string> shellBlocks(const std::string& markdown) {
  std::vector<std::string> blocks;
  const std::string fence = "```sh\n";
  for (std::size_t at = markdown.find(fence); at != std::string::npos;
       at = markdown.find(fence, at)) {
    const std::size_t code = at + fence.size();
    const std::size_t end = markdown.find("\n```", code);
    if (end == std::string::npos) break;
    // The + 1 keeps the newline that ends the last line, so a block holding one command comes back
    // as "make run\n".
    blocks.push_back(markdown.substr(code, end + 1 - code));
    at = end + 4;
  }
  return blocks;
}

// Applies the pairs in order, each to the result of the ones before. The search resumes after the
// inserted text, so "build/" can become "/x/build/" without being matched again forever.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& by) {
  for (const auto& [from, to] : by)
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

// A shell line run in the source folder, as the README's reader runs it there.
ProcessOptions inSourceFolder(const std::string& line) {
  ProcessOptions options;
  options.binary = "/bin/bash";
  // With exec the command takes bash's place, so the process that is waited for, and its exit
  // status, are the command's own.
  options.args = {"-c",
                  "cd " + fs::path(SIGPROXY_README).parent_path().string() + " && exec " + line};
  return options;
}

TEST(ReadmeSteps, EveryCommandWorksAsWritten) {
  const std::vector<std::string> blocks = shellBlocks(fileContents(SIGPROXY_README));
  // An assertion that stops the test, because blocks[0] to blocks[3] are indexed below.
  ASSERT_EQ(blocks.size(), 4u) << "make run, the service, the first curl, the check";
  ASSERT_EQ(blocks[0], "make run\n");

  // Chosen before anything listens on it: the proxy needs its upstream's port at start, while the
  // service is started later.
  const int upstreamPort = unusedLoopbackPort();
  ProcessOptions run;
  run.binary = "/bin/bash";
  run.args = {SIGPROXY_RUN_SCRIPT, fs::path(SIGPROXY_BINARY).parent_path().string(),
              "-listenPort",       "0",
              "-upstreamPort",     std::to_string(upstreamPort)};
  // Key settings in the caller's environment must not reach the script, since a newcomer has none.
  run.env = {{"CipherPrivateKey", std::nullopt}, {"key", std::nullopt}};
  ProxyProcess proxy(run);
  ASSERT_TRUE(proxy.ready()) << proxy.describe();
  std::smatch printed;
  // The matches in `printed` point into this string, so it has to live as long as they are read.
  const std::string err = proxy.stderrText();
  ASSERT_TRUE(std::regex_search(err, printed, std::regex("Signer address: (0x[0-9a-fA-F]{40})\n")))
      << err;
  const std::vector<std::pair<std::string, std::string>> ours = {
      {"6000", std::to_string(proxy.port())},
      {"5000", std::to_string(upstreamPort)},
      {"build/", fs::path(SIGPROXY_KEY_BINARY).parent_path().string() + "/"},
      {"0xSignerAddress", printed[1].str()}};

  ProxyProcess service(inSourceFolder(replaced(blocks[1], ours)), /*waitForPort=*/false);
  bool listening = false;
  // Up to 100 tries with 100 ms between them, so the service gets about ten seconds to start
  // listening.
  for (int tries = 0; tries < 100 && !listening; ++tries) {
    listening = RawClient(upstreamPort).connected();
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listening) << service.describe();

  ProxyProcess curl(inSourceFolder(replaced(blocks[2], ours)), /*waitForPort=*/false);
  ExitResult fetched = curl.waitForExit();
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_NE(fetched.out.find("\r\nX-Proxybodyhash-Signaturecode: 200\r\n"), std::string::npos)
      << fetched.out.substr(0, 600);
  // Matching from the blank line to the end of the output shows that nothing was added to the body
  // or cut from it.
  EXPECT_TRUE(fetched.out.ends_with("\r\n\r\n" + fileContents(SIGPROXY_README)))
      << "the body is the README itself";

  ProxyProcess check(inSourceFolder(replaced(blocks[3], ours)), /*waitForPort=*/false);
  ExitResult checked = check.waitForExit();
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "ok " + printed[1].str() + "\n") << checked.err;
}

}  // namespace
}  // namespace sigproxy::blackbox
