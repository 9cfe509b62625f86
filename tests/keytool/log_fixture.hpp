#pragma once

// A transparency log written here for the key tool's tests, in the layout the proxy writes: the
// replies are signed by the key of 64 ones, the checkpoints by the known answers' Ed25519 key and
// by the same secp256k1 key.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keytool/captured_reply.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"
#include "signing/signing_key.hpp"
#include "transparency/bundle.hpp"
#include "transparency/checkpoint.hpp"
#include "transparency/checkpoint_key.hpp"
#include "transparency/entry.hpp"
#include "transparency/note.hpp"
#include "transparency/tile_path.hpp"
#include "transparency/tree.hpp"

namespace sigproxy::keytool::testlog {

inline constexpr std::string_view kAddress = "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A";
inline constexpr std::string_view kOrigin = "test.example/log";
inline constexpr std::string_view kEd25519Seed =
    "bc7b570f44c56430b2948f89879036a7676caf4b969d68655a741905528073db";

inline std::array<std::uint8_t, 20> addressOf(std::string_view text) {
  std::array<std::uint8_t, 20> address{};
  (void)signing::hexDecodeTo(text.substr(2), address);
  return address;
}

class FixtureLog {
 public:
  explicit FixtureLog(std::filesystem::path directory, std::string keyText = std::string(64, '1'))
      : directory_(std::move(directory)),
        key_(*signing::parseSigningKey(keyText)),
        checkpointKey_(transparency::CheckpointKey::fromSeed(seed())) {
    std::filesystem::create_directories(directory_);
  }

  // Appends the entry of a reply with this body, signed at `signedAt`, and gives the reply as the
  // proxy sends it. With `context`, the reply carries a context signature too (its digest made
  // up: the log never sees what went into it). `signer` signs the entry in place of the log's key.
  CapturedReply add(std::string body, bool context = false, std::uint64_t signedAt = 1767000000,
                    const signing::SigningKey* signer = nullptr) {
    const signing::SigningKey& key = signer != nullptr ? *signer : key_;
    transparency::Entry entry{.signedAt = signedAt,
                              .bodyHash = signing::signedMessageHash(body),
                              .bodySignature = {},
                              .context = std::nullopt};
    entry.bodySignature = *signing::signHash(entry.bodyHash, key);
    CapturedReply reply{
        .headers = {{"X-Proxybodyhash-Signaturecode", "200"},
                    {"X-Proxybodyhash", signing::hexEncode(entry.bodyHash)},
                    {"X-Proxybodyhash-Signature", signing::hexEncode(entry.bodySignature)},
                    {"X-Proxylog-Index", std::to_string(entries_.size())}},
        .body = std::move(body),
        .status = 200};
    if (context) {
      transparency::ContextRecord record;
      record.digest = signing::keccak256("context of entry " + std::to_string(entries_.size()));
      record.signature = *signing::signHash(record.digest, key);
      entry.context = record;
      reply.headers.push_back({"X-Proxycontext-Signaturecode", "200"});
      reply.headers.push_back({"X-Proxycontext-Signedat", std::to_string(signedAt)});
      reply.headers.push_back({"X-Proxycontext-Signature", signing::hexEncode(record.signature)});
    }
    entries_.push_back(transparency::encodeEntry(entry));
    tree_.appendLeaf(transparency::leafHash(entries_.back()));
    return reply;
  }

  // Writes the tiles and bundles of the current size and a checkpoint signed for it; returns the
  // signed note (also the file `checkpoint`).
  std::string publish() {
    const std::uint64_t size = entries_.size();
    std::vector<transparency::TileId> tiles = transparency::partialTilesForSize(size);
    for (int level = transparency::TileId::kEntries; level < 8; ++level) {
      for (std::uint64_t n = 0; n < transparency::fullTileCount(size, level); ++n)
        tiles.push_back({.level = level, .index = n});
    }
    for (const transparency::TileId& tile : tiles) write(transparency::tilePath(tile), data(tile));
    const std::string text =
        transparency::checkpointText(kOrigin, size, *transparency::treeHash(tree_.source(), size));
    const auto edSignature = checkpointKey_.sign(text);
    const auto secpSignature = *signing::signHash(signing::signedMessageHash(text), key_);
    const std::string note = transparency::signedNote(
        text,
        transparency::signatureLine(
            kOrigin,
            transparency::keyId(kOrigin, transparency::kEd25519KeyType, checkpointKey_.publicKey()),
            edSignature) +
            transparency::signatureLine(
                kOrigin, transparency::eip191KeyId(kOrigin, addressOf(kAddress)), secpSignature));
    write("checkpoint", note);
    return note;
  }

  std::string verifierKey() const {
    return transparency::ed25519VerifierKey(kOrigin, checkpointKey_.publicKey());
  }
  const std::filesystem::path& directory() const { return directory_; }
  std::uint64_t size() const { return entries_.size(); }

  void write(const std::string& path, const std::string& data) const {
    const std::filesystem::path file = directory_ / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
  }

 private:
  static std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> seed{};
    (void)signing::hexDecodeTo(kEd25519Seed, seed);
    return seed;
  }

  std::string data(const transparency::TileId& tile) const {
    std::string out;
    const std::uint64_t first = tile.index * 256;
    if (tile.level == transparency::TileId::kEntries) {
      std::vector<std::uint8_t> bundle;
      for (std::uint64_t i = first; i < first + tile.width; ++i)
        transparency::appendToBundle(bundle, entries_[i]);
      return std::string(bundle.begin(), bundle.end());
    }
    const auto& hashes = tree_.level(tile.level);
    for (std::uint64_t i = first; i < first + tile.width; ++i)
      out.append(reinterpret_cast<const char*>(hashes[i].data()), hashes[i].size());
    return out;
  }

  std::filesystem::path directory_;
  signing::SigningKey key_;
  transparency::CheckpointKey checkpointKey_;
  std::vector<std::vector<std::uint8_t>> entries_;
  transparency::StoredHashes tree_;
};

}  // namespace sigproxy::keytool::testlog
