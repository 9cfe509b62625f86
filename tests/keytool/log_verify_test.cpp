/*
 * Builds signed logs on disk with FixtureLog, damages some of them, and runs the two checks of the
 * key tool over the files. proveReplyInLog takes one reply and has to find it under the current
 * checkpoint, or name the step that failed. checkLog goes through a whole log and older
 * checkpoints, and counts faults by kind. The directory is the only link between the writing and
 * the reading side, so files are changed after publish() and before the check that should notice.
 */
#include "keytool/log_verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "keytool/log_check.hpp"
#include "log_fixture.hpp"

namespace sigproxy::keytool {
namespace {

namespace fs = std::filesystem;
using testlog::FixtureLog;
using testlog::kAddress;

// Only removes what an earlier run or case left under this name; FixtureLog's constructor creates
// the directory.
fs::path freshDirectory(const std::string& name) {
  const fs::path directory = fs::path(testing::TempDir()) / ("keytool-log-" + name);
  fs::remove_all(directory);
  return directory;
}

// addressText is held apart from address and is what the errors quote, so a test that changes one
// has to change the other.
CheckpointKeys keysOf(const FixtureLog& log) {
  return CheckpointKeys{.ed25519 = *transparency::parseEd25519VerifierKey(log.verifierKey()),
                        .address = testlog::addressOf(kAddress),
                        .addressText = std::string(kAddress)};
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flipping the lowest bit changes the byte whatever it was. A missing file reads as empty, so at()
// throws rather than letting a mistyped path pass as damage.
void flipByte(const fs::path& file, std::size_t offset) {
  std::string data = read(file);
  data.at(offset) ^= 1;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
}

// A log of 600 replies published at 300 and 600: replies of both entry versions, in full and
// partial tiles, are proven against the current checkpoint, with either key alone or both.
TEST(LogVerify, RepliesAreProvenIncluded) {
  FixtureLog log(freshDirectory("good"));
  std::vector<CapturedReply> replies;
  for (int i = 0; i < 600; ++i) {
    // Every third reply carries a context signature, which gives the two entry versions. The time
    // grows with i, so the signedAt check below also shows that the right entry was read.
    replies.push_back(log.add("body " + std::to_string(i), i % 3 == 0, 1767000000 + i));
    if (i == 299) log.publish();
  }
  const std::string at600 = log.publish();
  auto source = LogSource::open(log.directory().string());
  ASSERT_TRUE(source) << source.error();
  CheckpointKeys keys = keysOf(log);
  CheckpointKeys edOnly = keys;
  edOnly.address.reset();
  CheckpointKeys addressOnly = keys;
  addressOnly.ed25519.reset();
  // These sit on the edges: the first entries, both sides of the tile borders at 256 and 512, both
  // sides of the first publish at 300, and the last entry. Of them 0, 255 and 300 have a context.
  for (int i : {0, 1, 255, 256, 299, 300, 511, 512, 599}) {
    for (const CheckpointKeys* k : {&keys, &edOnly, &addressOnly}) {
      auto included = proveReplyInLog(replies[i], *source, *k);
      ASSERT_TRUE(included) << i << ": " << included.error();
      EXPECT_EQ(included->index, static_cast<std::uint64_t>(i));
      EXPECT_EQ(included->signedAt, 1767000000u + i);
      EXPECT_EQ(included->checkpoint.size, 600u);
      EXPECT_EQ(included->checkpoint.origin, testlog::kOrigin);
    }
  }
  // A mirror may drop a partial tile once its full tile is out: the full one stands in, cut to
  // the checkpoint's width.
  for (int i = 600; i < 768; ++i) log.add("body " + std::to_string(i));
  log.publish();
  // 600 is 2 * 256 + 88, so its last tile is 002.p/88, while 768 is 3 * 256 and makes tile 002
  // full. With the old checkpoint back and the partial files removed, entry 599 can only be proven
  // from the first 88 items of the full ones.
  log.write("checkpoint", at600);
  fs::remove(log.directory() / "tile/0/002.p/88");
  fs::remove(log.directory() / "tile/entries/002.p/88");
  auto included = proveReplyInLog(replies[599], *source, keys);
  ASSERT_TRUE(included) << included.error();
  EXPECT_EQ(included->checkpoint.size, 600u);
}

// Each thing a receiver can be handed wrong is refused, and the error starts with the step.
TEST(LogVerify, NamesTheFailedStep) {
  struct Case {
    std::string name;
    std::function<void(FixtureLog&, CapturedReply&, CheckpointKeys&)> damage;
    std::string error;
  };
  // The index cases rely on X-Proxylog-Index being the last header, which holds as these replies
  // have no context. Index 40 is the first one outside a log of 40 entries, whose indexes end at
  // 39.
  const std::vector<Case> cases = {
      {"no index", [](FixtureLog&, CapturedReply& r, CheckpointKeys&) { r.headers.pop_back(); },
       "log index: the reply has no X-Proxylog-Index header"},
      {"malformed index",
       [](FixtureLog&, CapturedReply& r, CheckpointKeys&) { r.headers.back().value = "-1"; },
       "log index: malformed X-Proxylog-Index \"-1\""},
      {"index not yet published",
       [](FixtureLog&, CapturedReply& r, CheckpointKeys&) { r.headers.back().value = "40"; },
       "log index: entry 40 is not in the checkpoint of 40 entries"},
      {"another entry's index",
       [](FixtureLog&, CapturedReply& r, CheckpointKeys&) { r.headers.back().value = "6"; },
       "entry: entry 6 is not this reply's: another body hash"},
      {"another Ed25519 key",
       [](FixtureLog&, CapturedReply&, CheckpointKeys& k) { k.ed25519->publicKey[0] ^= 1; },
       "checkpoint signature: the Ed25519 signature by test.example/log+"},
      {"another address",
       [](FixtureLog&, CapturedReply&, CheckpointKeys& k) {
         // The first byte goes from 0x19 to 0x18, and the text below follows it.
         k.address->at(0) ^= 1;
         k.addressText = "0x18E7E376E7C213B7E7e7e46cc70A5dD086DAff2A";
       },
       "checkpoint signature: no secp256k1 signature by "
       "0x18E7E376E7C213B7E7e7e46cc70A5dD086DAff2A"},
      {"checkpoint changed",
       [](FixtureLog& log, CapturedReply&, CheckpointKeys&) {
         std::string note = read(log.directory() / "checkpoint");
         // The new size is as long as the old one and the note still parses, so it is the
         // signature over the text that has to fail.
         note.replace(note.find("\n40\n"), 4, "\n39\n");
         log.write("checkpoint", note);
       },
       "checkpoint signature: the Ed25519 signature by test.example/log+"},
      {"tile changed",
       [](FixtureLog& log, CapturedReply&, CheckpointKeys&) {
         // Hashes take 32 bytes each, so this is byte 3 of entry 4's hash. Entry 4 is the sibling
         // of entry 5, so its hash is part of the proof and the computed root changes.
         flipByte(log.directory() / "tile/0/000.p/40", 32 * 4 + 3);
       },
       "inclusion: entry 5: inclusion proof: leads to another root than the checkpoint's"},
      {"entry changed",
       [](FixtureLog& log, CapturedReply&, CheckpointKeys&) {
         // Skips the five records before entry 5, 108 bytes each without a context, and lands
         // inside its body hash. That comparison comes before the inclusion proof, hence the
         // "entry" step.
         flipByte(log.directory() / "tile/entries/000.p/40", 5 * 108 + 2 + 20);
       },
       "entry: entry 5 is not this reply's: another body hash"},
      {"bundle gone",
       [](FixtureLog& log, CapturedReply&, CheckpointKeys&) {
         fs::remove(log.directory() / "tile/entries/000.p/40");
       },
       "entry: "},
  };
  for (const Case& c : cases) {
    // Each case starts from a new log and its own copies of the reply and keys, so no damage
    // carries over to the next.
    FixtureLog log(freshDirectory("step"));
    std::vector<CapturedReply> replies;
    for (int i = 0; i < 40; ++i) replies.push_back(log.add("reply " + std::to_string(i)));
    log.publish();
    CapturedReply reply = replies[5];
    CheckpointKeys keys = keysOf(log);
    c.damage(log, reply, keys);
    auto source = LogSource::open(log.directory().string());
    auto included = proveReplyInLog(reply, *source, keys);
    ASSERT_FALSE(included) << c.name;
    EXPECT_TRUE(included.error().starts_with(c.error)) << c.name << ": " << included.error();
  }
}

TEST(LogCheck, CountsASoundLogAndEachKindOfFault) {
  const auto build = [](const std::string& name,
                        std::vector<std::pair<std::string, std::string>>& kept,
                        const signing::SigningKey* stranger = nullptr) {
    auto log = std::make_unique<FixtureLog>(freshDirectory(name));
    for (int i = 0; i < 700; ++i) {
      log->add("r" + std::to_string(i), i % 2 == 0, 1767000000, i == 333 ? stranger : nullptr);
      // Publishes at 10, 300 and 512 entries; those notes are kept as older checkpoints, while the
      // last one, at 700, stays only in the directory.
      if (i == 9 || i == 299 || i == 511)
        kept.emplace_back("at " + std::to_string(i + 1), log->publish());
    }
    log->publish();
    return log;
  };
  std::vector<std::pair<std::string, std::string>> kept;
  auto log = build("sound", kept);
  auto source = LogSource::open(log->directory().string());
  LogCheckCounts counts = checkLog(*source, keysOf(*log), kept);
  EXPECT_FALSE(counts.bad()) << counts.failure
                             << (counts.problems.empty() ? "" : counts.problems[0]);
  EXPECT_EQ(counts.entries, 700u);
  // The three kept checkpoints and the current one.
  EXPECT_EQ(counts.checkpoints, 4u);
  EXPECT_EQ(counts.tiles, 2u + 1u + 1u);  // tile/0/000, 001, 002.p/188, tile/1/000.p/2

  // Byte 40 lies in the second of the tile's two hashes. The entries are untouched, so the tree
  // rebuilt from them disagrees with this tile alone.
  flipByte(log->directory() / "tile/1/000.p/2", 40);
  counts = checkLog(*source, keysOf(*log), kept);
  EXPECT_EQ(counts.badTiles, 1u);
  EXPECT_EQ(counts.problems.at(0), "tile/1/000.p/2: not the tile of the entries' tree");

  // A fork: the same keys sign 300 other entries; that checkpoint joins no history of this log.
  std::vector<std::pair<std::string, std::string>> forked;
  FixtureLog fork(freshDirectory("fork"));
  for (int i = 0; i < 300; ++i) fork.add("other " + std::to_string(i));
  forked.emplace_back("fork", fork.publish());
  // Building under the same name replaces the damaged files, and source still reads that
  // directory. The fork's signatures are good, so only the consistency proof from 300 to 700
  // entries can expose it.
  log = build("sound", kept);
  counts = checkLog(*source, keysOf(*log), forked);
  EXPECT_EQ(counts.badCheckpoints, 1u);
  EXPECT_TRUE(
      counts.problems.at(0).starts_with("fork: consistency proof: does not lead to the old root"))
      << counts.problems.at(0);

  // An entry signed by another key.
  auto stranger = signing::parseSigningKey(std::string(64, '2'));
  std::vector<std::pair<std::string, std::string>> none;
  // Entry 333 is odd and so has no context: its body signature is the only one by the other key,
  // which gives exactly one bad entry.
  log = build("stranger", none, &*stranger);
  auto strangerSource = LogSource::open(log->directory().string());
  counts = checkLog(*strangerSource, keysOf(*log), {});
  EXPECT_EQ(counts.badEntries, 1u);
  EXPECT_TRUE(counts.problems.at(0).starts_with("entry 333: the body signature recovers to 0x"))
      << counts.problems.at(0);
  // The tree was built over the foreign entry as it stands, so tiles and checkpoint still agree
  // with it.
  EXPECT_EQ(counts.badTiles + counts.badCheckpoints, 0u);
}

}  // namespace
}  // namespace sigproxy::keytool
