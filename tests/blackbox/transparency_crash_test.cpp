// The log's promise under SIGKILL: a proxy killed at random moments under concurrent load and
// started again on the same directory never gives one index twice, every index a caller was given
// names the entry of that caller's reply, and every checkpoint anyone saw is the root of a prefix
// of the final tree (so a consistency proof joins it to the final checkpoint).

#include <signal.h>

#include <random>
#include <set>

#include "signing/hex.hpp"
#include "transparency/base64.hpp"
#include "transparency_support.hpp"

namespace sigproxy::blackbox {
namespace {

// Kills a proxy 22 times at random moments, then judges what its callers were told against the log
// left on disk. Each round starts a LogProxy on the same directory and a Load, whose threads
// gather replies and checkpoints in two vectors under one mutex; the test merges these into its
// own lists once the threads have ended. A last proxy, not killed, publishes the whole log, from
// which the entries are read back and the tree is rebuilt. The indices, hashes, signatures and
// earlier roots can be compared only after that.
struct Received {
  std::uint64_t index;
  std::string hash;
  std::string signature;
};

// What callers and a checkpoint poller saw of one proxy until it was killed.
class Load {
 public:
  Load(const LogProxy& log, int clients) : log_(log) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this] { callRepeatedly(); });
    threads_.emplace_back([this] { pollCheckpoints(); });
  }
  ~Load() { stop(); }
  // Once this returns, no thread uses log_ or the vectors any more. The joinable check lets it run
  // twice: the test calls it, and the destructor calls it again.
  void stop() {
    stopping_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  std::vector<Received> received() const {
    const std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::string> checkpoints() const {
    const std::lock_guard lock(mutex_);
    return checkpoints_;
  }

 private:
  // Stays on one connection until a send fails or a reply is cut short, as when the proxy dies,
  // and then opens another. A reply that did not arrive whole is not recorded, so only an index
  // that fully reached a caller counts as given.
  void callRepeatedly() {
    while (!stopping_) {
      RawClient client(log_.port());
      while (!stopping_ && client.send("GET /load HTTP/1.1\r\nHost: a\r\n\r\n")) {
        const Response reply = client.readResponse(BodyRule::byStatus, Duration(2000));
        if (!reply.complete) break;
        const auto index = reply.header("X-Proxylog-Index");
        if (!index) continue;
        const std::lock_guard lock(mutex_);
        received_.push_back(Received{std::stoull(*index), *reply.header("X-Proxybodyhash"),
                                     *reply.header("X-Proxybodyhash-Signature")});
      }
    }
  }
  void pollCheckpoints() {
    while (!stopping_) {
      const Response checkpoint = log_.get("/log/checkpoint");
      if (checkpoint.status == 200) {
        const std::lock_guard lock(mutex_);
        checkpoints_.push_back(checkpoint.body);
      }
      std::this_thread::sleep_for(Duration(3));
    }
  }

  // A reference, so the proxy must outlive this object: the test declares log before load, and
  // locals are destroyed in reverse order.
  const LogProxy& log_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<std::string> checkpoints_;
  std::vector<std::thread> threads_;
};

TEST(TransparencyCrash, SigkillsUnderLoadNeitherLoseNorReuseAnIndex) {
  ScriptedUpstream upstream;
  // Gives each answer a body of its own, across restarts too, so a hash can match only the entry
  // of its own reply. With equal bodies a mixed-up index would go unnoticed.
  auto counter = std::make_shared<std::atomic<int>>(0);
  upstream.answerWith([counter](UpstreamConn& conn) {
    conn.write(okAnswer("body " + std::to_string((*counter)++)).bytes);
  });
  TemporaryFolder folder("log-crash");
  const std::string directory = (folder.path() / "log").string();
  // The trace prints the seed when a check fails, so the same waits can be drawn again; the
  // interleaving of the threads still differs from run to run.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::vector<Received> received;
  std::vector<std::string> checkpoints;
  constexpr int kKills = 22;
  for (int kill = 0; kill < kKills; ++kill) {
    const LogProxy log(upstream.port(), directory, {{"SIGPROXY_TRANSPARENCY_INTERVAL_MS", "5"}});
    ASSERT_TRUE(log.proxy->ready()) << "after " << kill << " kills\n" << log.proxy->describe();
    Load load(log, 6);
    // A draw near 0 kills the proxy before much has been answered, one near 250 amid steady
    // traffic. The call below needs its leading :: because the loop counter kill hides the
    // function.
    std::this_thread::sleep_for(Duration(std::uniform_int_distribution<int>(0, 250)(random)));
    ::kill(log.proxy->pid(), SIGKILL);
    load.stop();
    const ExitResult ended = log.proxy->waitForExit();
    ASSERT_TRUE(ended.signalled) << log.proxy->describe();
    for (const Received& r : load.received()) received.push_back(r);
    for (const std::string& c : load.checkpoints()) checkpoints.push_back(c);
  }

  // The last start publishes what every earlier one made durable, and one entry more.
  const LogProxy log(upstream.port(), directory);
  ASSERT_TRUE(log.proxy->ready()) << log.proxy->describe();
  const Response last = blackbox::exchange(log.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(last.header("X-Proxylog-Index")) << last.head;
  // Indices start at 0, so the entry with index 41 is covered only by a checkpoint of at least 42
  // entries; hence the + 1 below.
  const std::uint64_t lastIndex = std::stoull(*last.header("X-Proxylog-Index"));
  const auto note = waitForCheckpoint(log, lastIndex + 1);
  ASSERT_TRUE(note);
  const std::uint64_t size = checkpointHead(*note)->size;
  const auto entries = publishedEntries(folder.path() / "log", size);
  // publishedEntries skips a bundle it cannot decode, so a missing or damaged one shows up here as
  // a short count. The lookups by index below rely on this check.
  ASSERT_EQ(entries.size(), size);
  const transparency::StoredHashes tree = treeOf(entries);
  EXPECT_EQ(checkpointHead(*note)->root,
            transparency::base64Encode(transparency::treeHash(tree.source(), size).value()));

  ASSERT_GT(received.size(), static_cast<std::size_t>(kKills)) << "too little load to judge";
  std::set<std::uint64_t> indices;
  for (const Received& r : received) {
    EXPECT_TRUE(indices.insert(r.index).second) << "index " << r.index << " given twice";
    // Guards the access to entries[r.index] below. Gaps between received indices are allowed,
    // since a kill can come after an entry is stored but before its reply arrives.
    ASSERT_LT(r.index, size) << "index " << r.index << " is not in the log";
    const auto entry = transparency::decodeEntry(entries[r.index]);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(signing::hexEncode(entry->bodyHash), r.hash) << "entry " << r.index;
    EXPECT_EQ(signing::hexEncode(entry->bodySignature), r.signature) << "entry " << r.index;
  }
  ASSERT_FALSE(checkpoints.empty());
  for (const std::string& seen : checkpoints) {
    const auto head = checkpointHead(seen);
    ASSERT_TRUE(head) << seen;
    // A larger size would mean that entries already published were lost. It also keeps treeHash
    // within the rebuilt tree, whose first head->size leaves must give the root seen at the time.
    ASSERT_LE(head->size, size);
    EXPECT_EQ(head->root,
              transparency::base64Encode(transparency::treeHash(tree.source(), head->size).value()))
        << "a checkpoint of " << head->size << " entries that the final tree contradicts";
  }
}

}  // namespace
}  // namespace sigproxy::blackbox
