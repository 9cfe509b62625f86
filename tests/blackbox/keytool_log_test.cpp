// The key tool's transparency-log commands on logs written in the proxy's layout, checked
// against the Go reference checker: a reply proven included by sigproxy-key verify --log in a
// checkpoint the Go checker accepts, from the directory and over loopback HTTP, and refusals that
// name the failed step.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../keytool/log_fixture.hpp"
#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

namespace fs = std::filesystem;
using keytool::testlog::FixtureLog;
using keytool::testlog::kAddress;

// Runs the key tool, and where it is built the Go checker, as child processes on a freshly written
// log and judges them by exit status and text. The fixture signs 300 replies into a log in the
// test's own work folder and keeps the checkpoint taken at 100 entries beside it. Tests pick a
// reply by its index, write it out as header and body files and pass those paths with the log's
// folder or URL to the tool. Status 0 means proven, 1 means refused or bad, and 2 means a command
// line the tool could not use.
ExitResult run(const std::string& binary, std::vector<std::string> args) {
  ProcessOptions options{.args = std::move(args), .env = {}, .binary = binary, .argv0 = {}};
  ProxyProcess process(std::move(options), false);
  return process.waitForExit(std::chrono::seconds(60));
}

ExitResult keyTool(std::vector<std::string> args) {
  return run(SIGPROXY_KEY_BINARY, std::move(args));
}

// A captured reply as header and body files, the way curl -D and -o write them.
struct ReplyFiles {
  std::string headers, body;
};
// The same name overwrites the earlier pair, so a loop may reuse one name as long as each run of
// the tool ends before the next call. Both streams are closed by the time the caller has the
// paths, so the tool reads complete files.
ReplyFiles writeReply(const fs::path& directory, const std::string& name,
                      const keytool::CapturedReply& reply) {
  ReplyFiles files{(directory / (name + ".headers")).string(),
                   (directory / (name + ".body")).string()};
  std::ofstream headers(files.headers, std::ios::binary);
  headers << "HTTP/1.1 200 OK\r\n";
  for (const auto& header : reply.headers) headers << header.name << ": " << header.value << "\r\n";
  // The blank line ends the header block, as in a real HTTP reply; the body goes to its own file
  // without it.
  headers << "\r\n";
  std::ofstream(files.body, std::ios::binary) << reply.body;
  return files;
}

class KeyToolLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so log_ stays null only where
    // nothing uses it.
    if (std::string_view(SIGPROXY_KEY_BINARY).empty()) GTEST_SKIP() << "sigproxy-key not built";
    // The test's name is part of the path, so tests of this fixture do not share a folder, and
    // whatever an earlier run left there is removed first.
    work_ = fs::path(testing::TempDir()) /
            ("keytool-log-" +
             std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    log_ = std::make_unique<FixtureLog>(work_ / "log");
    for (int i = 0; i < 300; ++i) {
      // Entry i gets the body "reply body i" and the time 1767000000 + i, and the flag alternates
      // so that both kinds are in the log. The expected texts below are computed from these same
      // numbers.
      replies_.push_back(log_->add("reply body " + std::to_string(i), i % 2 == 1, 1767000000 + i));
      // At i = 99 the log holds 100 entries. That checkpoint is saved outside the log folder, as
      // an older one that the finished log of 300 must still be consistent with.
      if (i == 99) {
        std::ofstream(work_ / "checkpoint.100", std::ios::binary) << log_->publish();
      }
    }
    // Without this second publish the log's own checkpoint would still cover only 100 entries, and
    // replies 100 to 299 could not be proven.
    log_->publish();
  }

  std::vector<std::string> verifyArgs(const ReplyFiles& files, const std::string& log) const {
    return {"verify",
            "--address",
            std::string(kAddress),
            "--headers",
            files.headers,
            "--body",
            files.body,
            "--log",
            log,
            "--log-key",
            log_->verifierKey()};
  }

  // The Go checker's verdict on the log at `where` with the earlier checkpoint; skips without Go.
  void expectGoCheckerAccepts(const std::string& where) {
    // Only this part is left out when the checker is missing: the function returns without
    // failing, and the caller goes on with the key tool's checks.
    if (!fs::exists(SIGPROXY_GOCHECK_BINARY)) {
      std::cout
          << "[  SKIPPED ] the Go checker: not built (no Go; scripts/install-deps.sh --test)\n";
      return;
    }
    ExitResult checked = run(SIGPROXY_GOCHECK_BINARY, {"check", "-key", log_->verifierKey(), where,
                                                       (work_ / "checkpoint.100").string()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("300 entries included"), std::string::npos) << checked.out;
  }

  fs::path work_;
  std::unique_ptr<FixtureLog> log_;
  // replies_[i] is the reply logged as entry i; the tests rely on position and log index being
  // equal.
  std::vector<keytool::CapturedReply> replies_;
};

TEST_F(KeyToolLog, ProvesARepliesInclusionInACheckpointTheGoCheckerAccepts) {
  expectGoCheckerAccepts((work_ / "log").string());
  // The first entry, one added after the saved checkpoint, and the last one, which is also one of
  // the odd entries added with the flag set.
  for (int i : {0, 150, 299}) {
    const ReplyFiles files = writeReply(work_, "reply", replies_[i]);
    ExitResult verified = keyTool(verifyArgs(files, (work_ / "log").string()));
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "ok " + std::string(kAddress) + "\nincluded " + std::to_string(i) +
                                " of 300 in test.example/log, signed at " +
                                std::to_string(1767000000 + i) + "\n");
  }
  // Two checkpoints are counted: the log's own and the older one given as the last argument. The
  // three tiles are a full one of 256 hashes, a partial one of the other 44, and one a level up.
  ExitResult checked =
      keyTool({"log-check", (work_ / "log").string(), "--address", std::string(kAddress),
               "--log-key", log_->verifierKey(), (work_ / "checkpoint.100").string()});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "entries 300, bad 0\ntiles 3, bad 0\ncheckpoints 2, bad 0\nok\n");
}

TEST_F(KeyToolLog, RefusesAndNamesTheStep) {
  keytool::CapturedReply tampered = replies_[20];
  // Only the body changes; the headers still carry the hash and signature of the original, so the
  // failure comes from the body hash before the log matters.
  tampered.body += "!";
  keytool::CapturedReply wrongIndex = replies_[20];
  // This relies on the fixture's header order: the fourth header holds the log index. Entry 21
  // exists but belongs to "reply body 21", so the lookup succeeds and the comparison of hashes
  // fails.
  wrongIndex.headers[3].value = "21";
  const std::array<std::uint8_t, 32> otherPublicKey{7};
  // The log's name is kept and only the key differs, so the refusal cannot be put down to a wrong
  // name.
  const std::string otherKey = transparency::ed25519VerifierKey("test.example/log", otherPublicKey);
  struct Case {
    std::string name;
    keytool::CapturedReply reply;
    std::vector<std::string> extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered body",
       tampered,
       {},
       "body hash mismatch: the body is not the one that was signed"},
      {"wrong index", wrongIndex, {}, "entry: entry 21 is not this reply's: another body hash"},
      {"wrong key",
       replies_[20],
       {"--log-key", otherKey},
       "checkpoint signature: no Ed25519 signature by test.example/log+"},
  };
  for (const Case& c : cases) {
    const ReplyFiles files = writeReply(work_, "case", c.reply);
    std::vector<std::string> args = verifyArgs(files, (work_ / "log").string());
    // The extra arguments follow those of verifyArgs, so the wrong-key case gives --log-key twice
    // and counts on the later one being used.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ExitResult verified = keyTool(args);
    EXPECT_EQ(verified.status, 1) << c.name;
    EXPECT_EQ(verified.out, "") << c.name;
    // Only the start is compared, as the messages may go on with details such as the rest of the
    // verifier key.
    EXPECT_TRUE(verified.err.starts_with("sigproxy-key: " + c.error))
        << c.name << ": " << verified.err;
  }

  // A monitor reports a tile that is not the entries' tree's and exits 1.
  std::string tile;
  {
    std::ifstream in(work_ / "log/tile/0/000", std::ios::binary);
    tile.assign(std::istreambuf_iterator<char>(in), {});
  }
  // One flipped bit keeps the tile's length, so it can be found only by comparing its content with
  // hashes computed from the entries. The entries themselves stay good, hence "bad 0" for them and
  // "bad 1" for the tiles.
  tile[100] ^= 1;
  log_->write("tile/0/000", tile);
  // No older checkpoint is passed here, so the count is 1 where the earlier test has 2.
  ExitResult checked =
      keyTool({"log-check", (work_ / "log").string(), "--address", std::string(kAddress)});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.out,
            "entries 300, bad 0\ntiles 3, bad 1\ncheckpoints 1, bad 0\n"
            "bad: tile/0/000: not the tile of the entries' tree\nBAD\n");
}

TEST_F(KeyToolLog, CommandLine) {
  const std::string dir = (work_ / "log").string();
  // The reply files are real, so in the --log-key case the missing --log is the only thing wrong.
  const ReplyFiles files = writeReply(work_, "reply", replies_[0]);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // in standard output for status 0, else in standard error
  };
  const std::vector<Case> cases = {
      {{"log-check", "--help"}, 0, "usage: sigproxy-key log-check DIR|URL --address 0x..."},
      {{"verify", "--help"}, 0, "--log DIR|URL"},
      {{"log-check", dir}, 2, "log-check: --address is required"},
      {{"log-check", "--address", std::string(kAddress)},
       2,
       "the log's directory or URL is required"},
      {{"log-check", (work_ / "none").string(), "--address", std::string(kAddress)},
       2,
       "is not a directory (nor an http:// URL)"},
      {{"log-check", dir, "--address", std::string(kAddress), "--log-key", "x+y+z"},
       2,
       "log-check: --log-key: verifier key"},
      {{"verify", "--address", std::string(kAddress), "--headers", files.headers, "--body",
        files.body, "--log-key", log_->verifierKey()},
       2,
       "verify: --log-key goes with --log"},
  };
  for (const Case& c : cases) {
    ExitResult result = keyTool(c.args);
    EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.args.back() << ": " << result.err;
    EXPECT_NE((c.status == 0 ? result.out : result.err).find(c.text), std::string::npos)
        << result.out << result.err;
  }
}

// A static file server on loopback stands for any mirror of the directory.
TEST_F(KeyToolLog, ReadsTheLogOverHttp) {
  const std::string python = onPath("python3");
  if (python.empty()) GTEST_SKIP() << "no python3 for a static file server";
  const int port = unusedLoopbackPort();
  ProcessOptions options{.args = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port),
                                  "--directory", (work_ / "log").string()},
                         .env = {},
                         .binary = python,
                         .argv0 = {}};
  ProxyProcess server(std::move(options), false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server needs a moment before it accepts connections. If it never does, the loop ends after
  // ten seconds and the checks below fail.
  while (!RawClient(port).connected() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  expectGoCheckerAccepts(url);
  const ReplyFiles files = writeReply(work_, "reply", replies_[77]);
  ExitResult verified = keyTool(verifyArgs(files, url));
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("\nincluded 77 of 300 in test.example/log"), std::string::npos)
      << verified.out;
  ExitResult checked = keyTool({"log-check", url, "--address", std::string(kAddress)});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  // The expected text is about the scheme, so it makes no difference that nothing need be
  // listening on port 1. The status is 1, not the 2 of a usage error.
  ExitResult https = keyTool(verifyArgs(files, "https://127.0.0.1:1/"));
  EXPECT_EQ(https.status, 1);
  EXPECT_NE(https.err.find("https:// is not spoken"), std::string::npos) << https.err;
}

}  // namespace
}  // namespace sigproxy::blackbox
