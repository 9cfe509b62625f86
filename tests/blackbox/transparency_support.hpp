#pragma once

// What the transparency log's black-box tests share: a proxy with the log on and its operators'
// listener, and a reader of what the log's directory publishes.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "transparency/bundle.hpp"
#include "transparency/entry.hpp"
#include "transparency/tile_path.hpp"
#include "transparency/tree.hpp"

namespace sigproxy::blackbox {

inline Response getFrom(int port, std::string_view path) {
  return blackbox::exchange(
      port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
}

// A fresh folder under the system's temporary folder, removed when it goes.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string_view name) {
    path_ = std::filesystem::temp_directory_path() /
            ("sigproxy-" + std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A proxy with the log in `directory` and its operators' listener on a free loopback port (tried
// again on another port when a concurrent test took the one chosen).
struct LogProxy {
  LogProxy(int upstreamPort, const std::string& directory, EnvOverrides env = {}) {
    env["SIGPROXY_TRANSPARENCY_LOG"] = directory;
    if (!env.contains("SIGPROXY_TRANSPARENCY_INTERVAL_MS"))
      env["SIGPROXY_TRANSPARENCY_INTERVAL_MS"] = "20";
    for (int attempt = 0; attempt < 5; ++attempt) {
      metricsPort = unusedLoopbackPort();
      env["SIGPROXY_METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metricsPort);
      proxy = ProxyProcess::forUpstream(upstreamPort, {}, env);
      if (proxy->ready()) return;
    }
  }
  int port() const { return proxy->port(); }
  Response get(std::string_view path) const { return getFrom(metricsPort, path); }

  int metricsPort = 0;
  std::unique_ptr<ProxyProcess> proxy;
};

// The size and base64 root of a checkpoint note; nothing when it is not one.
struct CheckpointHead {
  std::uint64_t size = 0;
  std::string root;
};
inline std::optional<CheckpointHead> checkpointHead(const std::string& note) {
  const std::size_t first = note.find('\n');
  const std::size_t second = note.find('\n', first + 1);
  const std::size_t third = note.find('\n', second + 1);
  if (third == std::string::npos) return std::nullopt;
  CheckpointHead head;
  head.size = std::stoull(note.substr(first + 1, second - first - 1));
  head.root = note.substr(second + 1, third - second - 1);
  return head;
}

// Waits until the served checkpoint covers at least `size` entries; its note then.
inline std::optional<std::string> waitForCheckpoint(const LogProxy& log, std::uint64_t size,
                                                    Duration timeout = kIoTimeout) {
  const auto deadline = Clock::now() + timeout;
  do {
    const Response checkpoint = log.get("/log/checkpoint");
    if (checkpoint.status == 200)
      if (auto head = checkpointHead(checkpoint.body); head && head->size >= size)
        return checkpoint.body;
    std::this_thread::sleep_for(Duration(10));
  } while (Clock::now() < deadline);
  return std::nullopt;
}

// The entries of the first `size` leaves, read from the bundles in `directory` (full bundles and
// the partial one published for that size).
inline std::vector<std::vector<std::uint8_t>> publishedEntries(
    const std::filesystem::path& directory, std::uint64_t size) {
  std::vector<std::vector<std::uint8_t>> entries;
  const auto readBundle = [&](const transparency::TileId& tile) {
    const std::string bytes = fileContents((directory / transparency::tilePath(tile)).string());
    auto decoded = transparency::decodeBundle(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (decoded) entries.insert(entries.end(), decoded->begin(), decoded->end());
  };
  const std::uint64_t full = size / transparency::kTileWidth;
  for (std::uint64_t i = 0; i < full; ++i)
    readBundle({.level = transparency::TileId::kEntries, .index = i, .width = 256});
  if (size % transparency::kTileWidth != 0)
    readBundle({.level = transparency::TileId::kEntries,
                .index = full,
                .width = static_cast<unsigned>(size % transparency::kTileWidth)});
  return entries;
}

inline transparency::StoredHashes treeOf(const std::vector<std::vector<std::uint8_t>>& entries) {
  transparency::StoredHashes tree;
  for (const auto& entry : entries) tree.appendLeaf(transparency::leafHash(entry));
  return tree;
}

}  // namespace sigproxy::blackbox
