// The transparency log seen from outside: each signed reply's index names an entry that holds its
// hash and signature, the published tree is the tree of those entries, the operators' listener
// serves the layout and proofs (and nothing else of the directory), the service cannot supply the
// log's headers, and bad settings or a taken directory stop start-up.

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "signing/hex.hpp"
#include "transparency/base64.hpp"
#include "transparency/entry_proof.hpp"
#include "transparency_support.hpp"

namespace sigproxy::blackbox {
namespace {

// Runs real proxies with the log on and compares what they serve and write with values computed
// here from the published entries. Most tests take the same path: start a LogProxy on a temporary
// folder, send requests through it, wait for a checkpoint that covers them, and only then read
// bundles or ask for proofs, because an entry gets its index before it is published. Scripted
// upstreams stand behind the proxies, some of them sending log headers that must not get through.
// The last tests turn to refusals: bad paths, a proof asked for too early, and start-ups that must
// end with an exact message.
std::string rootText(const transparency::StoredHashes& tree, std::uint64_t size) {
  return transparency::base64Encode(transparency::treeHash(tree.source(), size).value());
}

// Answers request i with the body "reply i" and headers of the log's family of its own.
void answerNumbered(ScriptedUpstream& upstream) {
  // Shared with the handler, which outlives this function; atomic, so that answers given on
  // several connections still get different numbers.
  auto counter = std::make_shared<std::atomic<int>>(0);
  upstream.answerWith([counter](UpstreamConn& conn) {
    const std::string body = "reply " + std::to_string((*counter)++);
    conn.write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Proxylog-Index: 999\r\n"
        "X-Proxylog-Other: x\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  });
}

TEST(TransparencyLog, EachIndexNamesTheEntryOfItsReplyAndTheProofLeadsToTheCheckpoint) {
  ScriptedUpstream upstream;
  answerNumbered(upstream);
  TemporaryFolder folder("log-replies");
  const LogProxy log(upstream.port(), (folder.path() / "log").string());
  ASSERT_TRUE(log.proxy->ready()) << log.proxy->describe();

  constexpr int kReplies = 12;
  std::vector<Response> replies;
  // The requests go out one after another, each reply being read before the next is sent, so reply
  // i must carry index i.
  for (int i = 0; i < kReplies; ++i)
    replies.push_back(blackbox::exchange(log.port(), "GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (int i = 0; i < kReplies; ++i) {
    ASSERT_EQ(replies[i].header("X-Proxylog-Index"), std::to_string(i)) << replies[i].head;
    EXPECT_EQ(replies[i].head.find("X-Proxylog-Other"), std::string::npos) << replies[i].head;
    EXPECT_EQ(replies[i].head.find("999"), std::string::npos) << replies[i].head;
  }
  const auto note = waitForCheckpoint(log, kReplies);
  ASSERT_TRUE(note);
  // Twelve entries do not fill a bundle of 256, so this reads the single partial bundle of width
  // 12.
  const auto entries = publishedEntries(folder.path() / "log", kReplies);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kReplies));
  for (int i = 0; i < kReplies; ++i) {
    const auto entry = transparency::decodeEntry(entries[i]);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_FALSE(entry->context);
    // The header is an optional, so a missing one compares unequal and fails the check instead of
    // being dereferenced.
    EXPECT_EQ(signing::hexEncode(entry->bodyHash), replies[i].header("X-Proxybodyhash"));
    EXPECT_EQ(signing::hexEncode(entry->bodySignature),
              replies[i].header("X-Proxybodyhash-Signature"));
  }
  const transparency::StoredHashes tree = treeOf(entries);
  const auto head = checkpointHead(*note);
  EXPECT_EQ(head->root, rootText(tree, head->size));

  // Entry 5 lies inside the tree, so its path has hashes from both sides: in a tree of 12 leaves
  // these are leaf 4, then the subtrees over 6 to 7, 0 to 3 and 8 to 11.
  const Response proof = log.get("/log/proof/5");
  ASSERT_EQ(proof.status, 200) << proof.raw;
  EXPECT_EQ(proof.header("Content-Type"), "text/plain; charset=utf-8");
  const Response checkpoint = log.get("/log/checkpoint");
  // The whole text is rebuilt from the local tree and compared byte for byte. This needs the proof
  // and the checkpoint fetched after it to be of the same size, which holds because no signed
  // request is made in between.
  EXPECT_EQ(proof.body, transparency::entryProofText(
                            5, transparency::inclusionProof(tree.source(), 5, head->size).value(),
                            checkpoint.body));
  EXPECT_EQ(checkpoint.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(checkpoint.header("Cache-Control"), "no-cache");
  // In this path 000 is the bundle's index and .p/12 says that it is partial, with 12 entries. A
  // bundle of a given index and width keeps its content, so it may be cached for a year (31536000
  // seconds), while the checkpoint is replaced as the log grows.
  const Response bundle = log.get("/log/tile/entries/000.p/" + std::to_string(kReplies));
  ASSERT_EQ(bundle.status, 200) << bundle.raw;
  EXPECT_EQ(bundle.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bundle.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(bundle.body, fileContents((folder.path() / "log/tile/entries/000.p/12").string()));

  // The checkpoint key is told at start-up and on the metrics page.
  const std::string out = log.proxy->stdoutText();
  const std::size_t line = out.find("transparency log: ");
  ASSERT_NE(line, std::string::npos) << out;
  // Takes the text after " key " up to the end of that line. With " key " at offset 40 and the
  // newline at 100, it starts at 45 and is 100 - 40 - 5 = 55 characters long.
  const std::string key =
      out.substr(out.find(" key ", line) + 5, out.find('\n', line) - out.find(" key ", line) - 5);
  EXPECT_NE(log.get("/metrics").body.find("log_key=\"" + key + "\""), std::string::npos);
  // The note's signature line follows a blank line and starts with an em dash and the key's name.
  // That name is the key up to its first '+', a character that an origin may not contain.
  EXPECT_NE(checkpoint.body.find("\n\n\u2014 " + key.substr(0, key.find('+')) + " "),
            std::string::npos);
}

// The counterpart of the test above, where the setting is absent and the entry has no context. The
// time is compared as decimal text and the signatures as hex, the forms in which the headers carry
// them.
TEST(TransparencyLog, TheContextSignatureIsRecordedWithItsTimeAndDigest) {
  ScriptedUpstream upstream;
  answerNumbered(upstream);
  TemporaryFolder folder("log-context");
  const LogProxy log(upstream.port(), (folder.path() / "log").string(),
                     {{"SIGPROXY_CONTEXT_SIGNATURE", "on"}});
  ASSERT_TRUE(log.proxy->ready()) << log.proxy->describe();
  const Response reply = blackbox::exchange(log.port(), "GET /c HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(reply.header("X-Proxylog-Index"), "0") << reply.head;
  ASSERT_TRUE(waitForCheckpoint(log, 1));
  const auto entries = publishedEntries(folder.path() / "log", 1);
  ASSERT_EQ(entries.size(), 1u);
  const auto entry = transparency::decodeEntry(entries[0]).value();
  // Must stop the test when it fails, because the context is dereferenced below.
  ASSERT_TRUE(entry.context);
  EXPECT_EQ(std::to_string(entry.signedAt), reply.header("X-Proxycontext-Signedat"));
  EXPECT_EQ(signing::hexEncode(entry.context->signature), reply.header("X-Proxycontext-Signature"));
  EXPECT_EQ(signing::hexEncode(entry.bodySignature), reply.header("X-Proxybodyhash-Signature"));
}

// Starts the proxy without a log directory while the upstream still sends X-Proxylog-Index and
// X-Proxylog-Other. Searching the head for the common prefix catches both, and the signature code
// shows that the reply was signed as usual.
TEST(TransparencyLog, OffTheServicesLogHeadersAreStillDropped) {
  ScriptedUpstream upstream;
  answerNumbered(upstream);
  auto proxy = ProxyProcess::forUpstream(upstream.port());
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  const Response reply = blackbox::exchange(proxy->port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(reply.header("X-Proxybodyhash-Signaturecode"), "200");
  EXPECT_EQ(reply.head.find("X-Proxylog"), std::string::npos) << reply.head;
}

TEST(TransparencyLog, BadRequestsBelowTheLogGetAClearRefusal) {
  ScriptedUpstream upstream;
  TemporaryFolder folder("log-paths");
  const LogProxy log(upstream.port(), (folder.path() / "log").string());
  ASSERT_TRUE(log.proxy->ready()) << log.proxy->describe();
  ASSERT_EQ(blackbox::exchange(log.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                .header("X-Proxylog-Index"),
            "0");
  // With entry 0 published, the 404 answers below cannot be put down to an empty log.
  ASSERT_TRUE(waitForCheckpoint(log, 1));
  // A file beside the log that must never be served, whatever the path.
  std::ofstream(folder.path() / "secret") << "secret";
  struct Case {
    const char* path;
    int status;
  };
  // A proof index that is not a plain decimal number of 64 bits gets 400: a sign, a leading zero,
  // a trailing letter, or 18446744073709551616, which is 2^64. One less still fits, so it is well
  // formed and merely unknown, hence 404. Tile 001 would hold leaves 256 to 511, which a log of
  // one entry does not have.
  const Case cases[] = {
      {"/log/proof/-1", 400},
      {"/log/proof/+1", 400},
      {"/log/proof/01", 400},
      {"/log/proof/", 400},
      {"/log/proof/1x", 400},
      {"/log/proof/18446744073709551616", 400},
      {"/log/proof/99999999999999999999999999", 400},
      {"/log/proof/1", 404},                     // never issued
      {"/log/proof/18446744073709551615", 404},  // never issued
      {"/log/../secret", 404},
      {"/log/tile/../../secret", 404},
      {"/log/tile/0/../../../secret", 404},
      {"/log/tile/0/%2e%2e/secret", 404},
      {"/log/.sigproxy-tail", 404},
      {"/log/.sigproxy-lock", 404},
      {"/log/checkpoint.tmp", 404},
      {"/log/tile/0/000.p/1.tmp", 404},
      {"/log/tile/0/001", 404},  // of the layout, not written
      {"/log/tile/0/0", 404},
      {"/log/", 404},
      {"/log", 404},
  };
  for (const Case& c : cases) {
    const Response answer = log.get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path << "\n" << answer.raw;
    // Checks more than the file's content: as several of the paths contain the word, a refusal
    // that repeated the path would fail here too.
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << c.path;
    EXPECT_FALSE(answer.body.empty()) << c.path;
  }
  // The same two routes with valid paths, which shows that the refusals above come from the paths
  // and not from a listener that refuses everything.
  EXPECT_EQ(log.get("/log/proof/0").status, 200);
  EXPECT_EQ(log.get("/log/tile/0/000.p/1").status, 200);
}

// Between getting its index and the next checkpoint an entry cannot be proved. The long interval
// holds that state still; at the usual 20 ms the checkpoint could come out before the proof is
// asked for.
TEST(TransparencyLog, AProofIsRefusedUntilTheEntryIsInACheckpoint) {
  ScriptedUpstream upstream;
  TemporaryFolder folder("log-pending");
  // An interval long enough that the second entry waits for its checkpoint.
  const LogProxy log(upstream.port(), (folder.path() / "log").string(),
                     {{"SIGPROXY_TRANSPARENCY_INTERVAL_MS", "60000"}});
  ASSERT_TRUE(log.proxy->ready()) << log.proxy->describe();
  // The checkpoint of the empty log is published at start-up; the next one waits a minute.
  ASSERT_TRUE(waitForCheckpoint(log, 0));
  ASSERT_EQ(blackbox::exchange(log.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                .header("X-Proxylog-Index"),
            "0");
  const Response pending = log.get("/log/proof/0");
  EXPECT_EQ(pending.status, 404);
  EXPECT_EQ(pending.body,
            "entry 0 is not in a checkpoint yet (the latest is of 0 entries): ask again after the "
            "next one\n");
}

TEST(TransparencyLog, BadSettingsAndATakenDirectoryStopStartUp) {
  TemporaryFolder folder("log-settings");
  const std::string directory = (folder.path() / "log").string();
  struct Case {
    EnvOverrides env;
    int status;
    std::string text;
  };
  std::ofstream(folder.path() / "file") << "x";
  // Status 2 stands for a setting whose value is at fault, status 1 for a directory that could not
  // be used. The last two cases differ in the parent: a regular file in one, absent in the other,
  // so a missing parent is reported and not created.
  const Case cases[] = {
      {{{"SIGPROXY_TRANSPARENCY_LOG", directory}, {"SIGPROXY_TRANSPARENCY_INTERVAL_MS", "0"}},
       2,
       "sigproxy: SIGPROXY_TRANSPARENCY_INTERVAL_MS must be a decimal number of milliseconds from "
       "1 to 86400000, not \"0\"\n"},
      {{{"SIGPROXY_TRANSPARENCY_LOG", directory}, {"SIGPROXY_TRANSPARENCY_INTERVAL_MS", "1s"}},
       2,
       "sigproxy: SIGPROXY_TRANSPARENCY_INTERVAL_MS must be a decimal number of milliseconds from "
       "1 to 86400000, not \"1s\"\n"},
      {{{"SIGPROXY_TRANSPARENCY_LOG", directory}, {"SIGPROXY_TRANSPARENCY_ORIGIN", "a log"}},
       2,
       "sigproxy: SIGPROXY_TRANSPARENCY_ORIGIN must be a name without spaces, '+' or control "
       "characters, not \"a log\" (it holds a space)\n"},
      {{{"SIGPROXY_TRANSPARENCY_LOG", (folder.path() / "file" / "log").string()}},
       1,
       "sigproxy: SIGPROXY_TRANSPARENCY_LOG: make " + (folder.path() / "file" / "log").string() +
           ": not a directory\n"},
      {{{"SIGPROXY_TRANSPARENCY_LOG", (folder.path() / "none" / "log").string()}},
       1,
       "sigproxy: SIGPROXY_TRANSPARENCY_LOG: make " + (folder.path() / "none" / "log").string() +
           ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    // The start must end before an upstream matters, so a port on which nothing listens will do.
    const ExitResult result = runToExit(
        {"-listenPort", "0", "-upstreamPort", std::to_string(unusedLoopbackPort())}, c.env);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, c.text);
    EXPECT_EQ(result.out, "");  // nothing listened
  }

  ScriptedUpstream upstream;
  // Stays running while the second start is tried on its directory, so that one must be turned
  // away.
  const LogProxy first(upstream.port(), directory);
  ASSERT_TRUE(first.proxy->ready()) << first.proxy->describe();
  const ExitResult second =
      runToExit({"-listenPort", "0", "-upstreamPort", std::to_string(upstream.port())},
                {{"SIGPROXY_TRANSPARENCY_LOG", directory}});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "sigproxy: SIGPROXY_TRANSPARENCY_LOG: " + directory +
                            " is held by another running sigproxy\n");
  // The log has an origin once its first checkpoint is out: another one for the same directory
  // is a setting at fault.
  ASSERT_TRUE(waitForCheckpoint(first, 0));
  ::kill(first.proxy->pid(), SIGKILL);
  // Waits until the killed process is gone; otherwise the next start could still find the
  // directory held and end with status 1. That status 2 is expected instead also means that a
  // killed holder does not keep the directory locked.
  first.proxy->waitForExit();
  const ExitResult renamed =
      runToExit({"-listenPort", "0", "-upstreamPort", std::to_string(upstream.port())},
                {{"SIGPROXY_TRANSPARENCY_LOG", directory},
                 {"SIGPROXY_TRANSPARENCY_ORIGIN", "other.example/log"}});
  EXPECT_EQ(renamed.status, 2);
  // Only the beginning is compared, which leaves open how the recorded origin goes on after 0x.
  EXPECT_TRUE(renamed.err.starts_with("sigproxy: SIGPROXY_TRANSPARENCY_ORIGIN: the log in " +
                                      directory + " has the origin sigproxy/0x"))
      << renamed.err;
}

}  // namespace
}  // namespace sigproxy::blackbox
