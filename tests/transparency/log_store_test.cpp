#include "transparency/log_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "transparency/bundle.hpp"
#include "transparency/entry.hpp"
#include "transparency/tile_path.hpp"
#include "transparency/tile_reader.hpp"
#include "transparency/tree.hpp"

namespace sigproxy::transparency {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> entryNumber(std::uint64_t i) {
  Entry entry;
  entry.signedAt = i;
  entry.bodyHash = sha256("body " + std::to_string(i));
  entry.bodySignature.fill(static_cast<std::uint8_t>(i));
  return encodeEntry(entry);
}

std::string unsignedLines(std::string_view) {
  return "\u2014 test AAAAAA==\n";
}

class LogStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    directory_ =
        fs::temp_directory_path() / ("sigproxy-log-store-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::unique_ptr<LogStore> open() {
    auto store = LogStore::open(directory_.string());
    EXPECT_TRUE(store) << store.error();
    return store ? std::move(*store) : nullptr;
  }

  // Appends entries `from` up to `to` in batches of `batch`, mirroring them in `expected`.
  void append(LogStore& store, std::uint64_t from, std::uint64_t to, std::uint64_t batch) {
    for (std::uint64_t i = from; i < to; i += batch) {
      std::vector<std::vector<std::uint8_t>> entries;
      for (std::uint64_t j = i; j < std::min(to, i + batch); ++j) {
        entries.push_back(entryNumber(j));
        expected_.appendLeaf(leafHash(entries.back()));
      }
      auto first = store.append(entries);
      ASSERT_TRUE(first) << first.error();
      EXPECT_EQ(*first, i);
    }
  }

  fs::path directory_;
  StoredHashes expected_;
};

TEST_F(LogStoreTest, TilesBundlesAndCheckpointsOfEverySizeAgreeWithTheTree) {
  auto store = open();
  ASSERT_TRUE(store);
  std::uint64_t at = 0;
  for (const std::uint64_t size : {1u, 255u, 256u, 257u, 700u, 66000u}) {
    append(*store, at, size, size > 1000 ? 4000 : 37);
    at = size;
    ASSERT_TRUE(store->publish("test", unsignedLines).value());
    const PublishedCheckpoint& published = *store->published();
    EXPECT_EQ(published.size, size);
    // The tiles on disk for this size give the root and the proofs of the tree itself.
    const HashSource onDisk = tileHashes(store->directory(), size);
    EXPECT_EQ(treeHash(onDisk, size).value(), treeHash(expected_.source(), size).value());
    EXPECT_EQ(published.root, treeHash(expected_.source(), size).value());
    EXPECT_EQ(inclusionProof(onDisk, size - 1, size).value(),
              inclusionProof(expected_.source(), size - 1, size).value());
    EXPECT_EQ(consistencyProof(onDisk, 1, size).value(),
              consistencyProof(expected_.source(), 1, size).value());
  }
  EXPECT_FALSE(store->publish("test", unsignedLines).value()) << "nothing new to publish";
  // The bundles hold the entries themselves.
  std::ifstream bundleFile(directory_ / "tile/entries/001", std::ios::binary);
  const std::vector<std::uint8_t> bundle((std::istreambuf_iterator<char>(bundleFile)), {});
  const auto entries = decodeBundle(bundle).value();
  ASSERT_EQ(entries.size(), 256u);
  EXPECT_EQ(entries[0], entryNumber(256));
  EXPECT_TRUE(fs::exists(directory_ / "tile/entries/002.p/188"));  // size 700
  EXPECT_TRUE(fs::exists(directory_ / "tile/1/001.p/1"));          // size 66000: 257 full tiles
  EXPECT_TRUE(fs::exists(directory_ / "tile/2/000.p/1"));

  // Once the bundles are durable, the next append lets their entries go from the tail.
  EXPECT_GT(fs::file_size(directory_ / ".sigproxy-tail"), 66000 * 120u);
  append(*store, 66000, 66010, 10);
  EXPECT_LT(fs::file_size(directory_ / ".sigproxy-tail"), 1u << 20);

  // Reopened, the same tree goes on.
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 66010u);
  EXPECT_EQ(store->published()->size, 66000u);
  append(*store, 66010, 66300, 100);
  ASSERT_TRUE(store->publish("test", unsignedLines).value());
  EXPECT_EQ(store->published()->root, treeHash(expected_.source(), 66300).value());
}

TEST_F(LogStoreTest, ASecondOpenIsRefusedWhileTheFirstHoldsTheDirectory) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = LogStore::open(directory_.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), directory_.string() + " is held by another running sigproxy");
  first.reset();
  EXPECT_TRUE(LogStore::open(directory_.string()));
}

TEST_F(LogStoreTest, ATornTailIsCutBackAtOpening) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    append(*store, 0, 300, 7);
  }
  // A record cut in the middle, as a crash during a write leaves it. No bundle was written, so
  // the tail holds all 300 records (120 bytes each), then the zeros it was filled ahead with.
  const fs::path tail = directory_ / ".sigproxy-tail";
  ASSERT_GT(fs::file_size(tail), 300 * 120u);
  fs::resize_file(tail, 300 * 120 - 50);
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 299u);
  ASSERT_EQ(store->recoveryNotes().size(), 1u);
  EXPECT_TRUE(store->recoveryNotes()[0].starts_with("cut back a torn tail: "))
      << store->recoveryNotes()[0];
  // The next entry takes the index nobody was given, and the tree is the one of the entries kept.
  StoredHashes kept;
  for (std::uint64_t i = 0; i < 299; ++i) kept.appendLeaf(leafHash(entryNumber(i)));
  expected_ = kept;
  append(*store, 299, 310, 3);
  ASSERT_TRUE(store->publish("test", unsignedLines).value());
  EXPECT_EQ(store->published()->root, treeHash(expected_.source(), 310).value());
}

TEST_F(LogStoreTest, GarbageAfterTheTailAndAMissingLevelZeroTileAreRepaired) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    append(*store, 0, 520, 520);
    ASSERT_TRUE(store->publish("test", unsignedLines));
  }
  {
    std::ofstream tail(directory_ / ".sigproxy-tail", std::ios::binary | std::ios::app);
    tail << std::string(40, '\x5a');
  }
  fs::remove(directory_ / "tile/0/001");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 520u);
  EXPECT_TRUE(fs::exists(directory_ / "tile/0/001"));
  EXPECT_EQ(store->recoveryNotes().size(), 2u);
}

TEST_F(LogStoreTest, ACheckpointTheEntriesCannotGiveStopsTheOpening) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    append(*store, 0, 10, 10);
    ASSERT_TRUE(store->publish("test", unsignedLines));
  }
  // The entries the checkpoint covers are gone: the log must not go on as if they were not.
  fs::resize_file(directory_ / ".sigproxy-tail", 0);
  const auto reopened = LogStore::open(directory_.string());
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(),
            directory_.string() + " holds 0 entries, but its checkpoint is of 10");
}

}  // namespace
}  // namespace sigproxy::transparency
