// Fail closed: on a small filesystem that fills up, no reply goes out signed without its entry
// (each is sent as a failed signature naming the log), readiness fails with the reason, what was
// published stays as it was, and once room is made again signing, appends and readiness come
// back by themselves, the indices going on without a gap.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transparency/base64.hpp"
#include "transparency_support.hpp"

namespace sigproxy::blackbox {
namespace {

// A tmpfs of 2 MiB mounted for the life of the object.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(const std::filesystem::path& where) : path_(where) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=2m") != 0)
      failure_ = std::strerror(errno);
  }
  ~SmallFilesystem() {
    if (!failure_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> failure_;
};

// Fills the filesystem of `path` with one file until it takes no byte more.
void fill(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

bool failedForTheLog(const Response& reply) {
  return reply.header("X-Proxybodyhash-Signaturecode") == "500" &&
         reply.header("X-Proxybodyhash-Signatureerr")
             .value_or("")
             .starts_with("transparency log: ") &&
         reply.header("X-Proxybodyhash-Signature") == "" && !reply.header("X-Proxylog-Index") &&
         reply.header("X-Proxybodyhash").has_value();
}

TEST(TransparencyFailClosed, AFullDiskFailsSigningAndReadinessUntilRoomIsMade) {
  TemporaryFolder folder("log-full");
  const SmallFilesystem disk(folder.path() / "disk");
  if (disk.failure()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << *disk.failure();
  ScriptedUpstream upstream;
  auto counter = std::make_shared<std::atomic<int>>(0);
  upstream.answerWith([counter](UpstreamConn& conn) {
    conn.write(okAnswer("body " + std::to_string((*counter)++)).bytes);
  });
  const auto request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  {
    const LogProxy log(upstream.port(), (folder.path() / "disk" / "log").string());
    ASSERT_TRUE(log.proxy->ready()) << log.proxy->describe();
    ASSERT_EQ(blackbox::exchange(log.port(), request).header("X-Proxylog-Index"), "0");
    ASSERT_TRUE(waitForCheckpoint(log, 1));

    fill(folder.path() / "disk" / "filler");
    // The room the tail was filled ahead with (256 KiB, about 2,200 entries) still takes
    // entries, durably; then none fits.
    std::uint64_t nextIndex = 1;
    Response reply;
    RawClient client(log.port());
    for (int i = 0; i < 4000; ++i) {
      ASSERT_TRUE(client.send(request));
      reply = client.readResponse();
      if (!reply.header("X-Proxylog-Index")) break;
      ASSERT_EQ(reply.header("X-Proxylog-Index"), std::to_string(nextIndex++));
    }
    ASSERT_TRUE(failedForTheLog(reply)) << reply.head;
    const std::string published = log.get("/log/checkpoint").body;
    for (int i = 0; i < 3; ++i) {
      reply = blackbox::exchange(log.port(), request);
      EXPECT_TRUE(failedForTheLog(reply)) << reply.head;
    }
    const Response ready = log.get("/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_TRUE(ready.body.starts_with("the transparency log fails: ")) << ready.body;
    EXPECT_EQ(log.get("/log/checkpoint").body, published);
    EXPECT_EQ(fileContents((folder.path() / "disk" / "log" / "checkpoint").string()), published);

    std::filesystem::remove(folder.path() / "disk" / "filler");
    const auto deadline = Clock::now() + kIoTimeout;
    while (log.get("/readyz").status != 200 && Clock::now() < deadline)
      std::this_thread::sleep_for(Duration(50));
    EXPECT_EQ(log.get("/readyz").status, 200);
    reply = blackbox::exchange(log.port(), request);
    EXPECT_EQ(reply.header("X-Proxybodyhash-Signaturecode"), "200") << reply.head;
    ASSERT_EQ(reply.header("X-Proxylog-Index"), std::to_string(nextIndex)) << reply.head;

    // The tree goes on from what was published before the disk filled.
    const auto note = waitForCheckpoint(log, nextIndex + 1);
    ASSERT_TRUE(note);
    const auto entries = publishedEntries(folder.path() / "disk" / "log", nextIndex + 1);
    ASSERT_EQ(entries.size(), nextIndex + 1);
    const transparency::StoredHashes tree = treeOf(entries);
    const auto before = checkpointHead(published);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->root, transparency::base64Encode(
                                transparency::treeHash(tree.source(), before->size).value()));
  }
}

}  // namespace
}  // namespace sigproxy::blackbox
