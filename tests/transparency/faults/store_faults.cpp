// The log store under failures a real disk gives only now and then: a folder sync that fails, a
// file that cannot be written. This binary puts its own `fsync` and `write` in front of the C
// library's, so it stands apart from the unit tests and is not built with the sanitizers (whose
// own interceptors of these calls would sit behind it).
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "transparency/entry.hpp"
#include "transparency/log_store.hpp"

namespace {

// What the stand-ins do, set by the tests (one thread touches them while they are set).
bool failNextFolderSync = false;
std::string failingFolderSuffix;  // only a folder whose path ends so fails; empty: any
bool failWrites = false;
bool recordFolderSyncs = false;
std::set<std::string> syncedFolders;

bool isFolder(int fd) {
  struct stat status = {};
  return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

std::string pathOf(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  if (isFolder(fd)) {
    if (recordFolderSyncs) syncedFolders.insert(pathOf(fd));
    if (failNextFolderSync && pathOf(fd).ends_with(failingFolderSuffix)) {
      failNextFolderSync = false;
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
  static const auto real =
      reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(::dlsym(RTLD_NEXT, "write"));
  if (failWrites) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, bytes, count);
}

namespace sigproxy::transparency {
namespace {

namespace fs = std::filesystem;

EncodedEntry entryNumber(std::uint64_t i) {
  Entry entry;
  entry.signedAt = i;
  entry.bodySignature.fill(static_cast<std::uint8_t>(i));
  return EncodedEntry(entry);
}

std::string unsignedLines(std::string_view) {
  return "\u2014 test AAAAAA==\n";
}

class StoreFaults : public testing::Test {
 protected:
  void SetUp() override {
    // Memory, where the folder exists: a hundred thousand synced appends are quick there.
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    directory_ = base / ("sigproxy-store-faults-" + std::to_string(::getpid()) + "-" +
                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
  }
  void TearDown() override {
    failNextFolderSync = failWrites = recordFolderSyncs = false;
    failingFolderSuffix.clear();
    syncedFolders.clear();
    fs::remove_all(directory_);
  }
  std::unique_ptr<LogStore> open() {
    auto store = LogStore::open(directory_.string());
    EXPECT_TRUE(store) << store.error();
    return store ? std::move(*store) : nullptr;
  }
  // 300 entries: a full bundle with its tiles, durable, and 44 entries past it.
  static void appendOneBundleAndMore(LogStore& store) {
    for (std::uint64_t i = 0; i < 300; ++i) {
      const EncodedEntry entry = entryNumber(i);
      ASSERT_TRUE(store.append(std::span(&entry, 1)));
    }
    ASSERT_TRUE(store.writeTiles());
  }
  bool synced(const std::string& folder) const {
    return syncedFolders.contains((directory_ / folder).string());
  }
  fs::path directory_;
};

// The tail is rewritten without the entries of durable bundles once it has grown large; when
// that rewrite's folder sync fails and the disk then fills, no index may be handed out that the
// next start does not find.
TEST_F(StoreFaults, NoIndexGivenAfterAFailedTailRewriteIsLost) {
  auto store = open();
  ASSERT_TRUE(store);
  std::uint64_t given = 0;
  bool rewriteFailed = false;
  for (std::uint64_t i = 0; i < 200000 && !rewriteFailed; ++i) {
    const EncodedEntry entry = entryNumber(i);
    failNextFolderSync = true;
    auto index = store->append(std::span(&entry, 1));
    ASSERT_TRUE(index) << index.error();
    given = *index + 1;
    // An append syncs no folder but when it rewrites the tail.
    rewriteFailed = !failNextFolderSync;
    failNextFolderSync = false;
    if (i % 256 == 255) {
      ASSERT_TRUE(store->writeTiles()) << "bundles durable, the tail may shrink";
    }
  }
  ASSERT_TRUE(rewriteFailed) << "the tail was never rewritten";

  failWrites = true;  // the disk is full now: no file can be written
  const std::uint64_t givenBeforeFull = given;
  for (std::uint64_t i = givenBeforeFull; i < givenBeforeFull + 100; ++i) {
    const EncodedEntry entry = entryNumber(i);
    auto index = store->append(std::span(&entry, 1));
    if (index) given = *index + 1;
  }
  failWrites = false;
  store.reset();

  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_GE(reopened->size(), given) << "indices up to " << given - 1 << " were handed out";
}

// A checkpoint names partial tiles; one already there (a sync of its folder failed, or a crash
// came before it) has its folder synced again before the checkpoint is written.
TEST_F(StoreFaults, ACheckpointSyncsTheFoldersOfPartialTilesAlreadyThere) {
  auto store = open();
  ASSERT_TRUE(store);
  appendOneBundleAndMore(*store);
  failNextFolderSync = true;
  failingFolderSuffix = ".p";
  EXPECT_FALSE(store->publish("test", unsignedLines)) << "its folder sync failed";
  ASSERT_TRUE(fs::exists(directory_ / "tile/entries/001.p/44")) << "written before the sync";

  recordFolderSyncs = true;
  auto published = store->publish("test", unsignedLines);
  ASSERT_TRUE(published) << published.error();
  EXPECT_TRUE(synced("tile/entries/001.p"));
  EXPECT_TRUE(synced("tile/0/001.p"));
}

// Recovery counts a bundle by its file and then rewrites the tail without its entries: the
// bundle's name, and its tile's, are made durable first.
TEST_F(StoreFaults, RecoveryMakesTheNamesOfTheBundlesItCountsDurable) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    appendOneBundleAndMore(*store);
  }
  recordFolderSyncs = true;
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->size(), 300u);
  EXPECT_TRUE(synced("tile/entries"));
  EXPECT_TRUE(synced("tile/0"));
}

}  // namespace
}  // namespace sigproxy::transparency
