/*
 * Compares tree hashes, proofs and tile contents with stored known answers. The tests share one
 * lazily built tree of 70,000 leaves and read it through source() or level(), while hashes are
 * turned to hex so they can be compared with the text in the vectors. Refusals are checked as
 * well, with a separate three-leaf tree for a source that holds too little.
 */
#include "transparency/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "known_answers.hpp"
#include "signing/hex.hpp"
#include "transparency/tile_path.hpp"

namespace sigproxy::transparency {
namespace {

using testdata::Json;
using testdata::vectorEntry;

const Json& vectors() {
  return testdata::transparencyVectors();
}

std::string hex(const Hash& hash) {
  return signing::hexEncode(hash);
}

// Keeps the order, so comparing the result with texts() checks the length and sequence of a proof
// as well as its hashes.
std::vector<std::string> hexes(const std::vector<Hash>& hashes) {
  std::vector<std::string> out;
  for (const Hash& hash : hashes) out.push_back(hex(hash));
  return out;
}

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list.items) out.push_back(item.text);
  return out;
}

// The tree of the known answers, built once: 70,000 leaves.
const StoredHashes& tree() {
  // The static is initialised on the first call and later calls reuse it, so the tests do not
  // depend on their running order. Leaves are appended in index order, which makes level(0)[i] the
  // hash of entry i.
  static const StoredHashes hashes = [] {
    StoredHashes built;
    for (std::uint64_t i = 0; i < 70000; ++i) built.appendLeaf(leafHash(vectorEntry(i)));
    return built;
  }();
  return hashes;
}

TEST(TransparencyTree, LeafHashesAndRootsMatchTheKnownAnswers) {
  EXPECT_EQ(signing::hexEncode(vectorEntry(0)), vectors()["entry_0"].text);
  const std::vector<std::string> leaves = texts(vectors()["leaf_hashes_0_to_19"]);
  for (std::size_t i = 0; i < leaves.size(); ++i)
    EXPECT_EQ(hex(tree().level(0)[i]), leaves[i]) << "leaf " << i;
  // The field names are the tree sizes in decimal. Each root is computed from the same large tree,
  // so smaller sizes are answered as prefixes of it.
  for (const auto& [size, root] : vectors()["tree_hash_by_size"].fields)
    EXPECT_EQ(hex(treeHash(tree().source(), std::stoull(size)).value()), root.text)
        << "size " << size;
  EXPECT_EQ(treeHash(tree().source(), 0).value(), sha256(std::string_view()));
}

TEST(TransparencyTree, ProofsMatchTheKnownAnswers) {
  for (const Json& proof : vectors()["inclusion_proofs"].items) {
    const auto made =
        inclusionProof(tree().source(), proof["index"].number(), proof["tree_size"].number());
    // ASSERT ends the test here, since made holds no proof to dereference after an error.
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(hexes(*made), texts(proof["proof"]))
        << "index " << proof["index"].text << " size " << proof["tree_size"].text;
  }
  for (const Json& proof : vectors()["consistency_proofs"].items) {
    const auto made =
        consistencyProof(tree().source(), proof["old_size"].number(), proof["new_size"].number());
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(hexes(*made), texts(proof["proof"]))
        << proof["old_size"].text << " -> " << proof["new_size"].text;
  }
}

TEST(TransparencyTree, ProofsOutsideTheTreeAreRefused) {
  // Indices start at 0, so the last leaf of a tree of size 5 is 4.
  EXPECT_FALSE(inclusionProof(tree().source(), 5, 5));
  EXPECT_FALSE(consistencyProof(tree().source(), 6, 5));
  // Growth from an empty tree, or between equal sizes, succeeds with an empty proof, which differs
  // from a refusal.
  EXPECT_TRUE(consistencyProof(tree().source(), 0, 5).value().empty());
  EXPECT_TRUE(consistencyProof(tree().source(), 5, 5).value().empty());
  // A source that lacks a hash the proof needs says so rather than answering wrongly.
  StoredHashes small;
  for (std::uint64_t i = 0; i < 3; ++i) small.appendLeaf(leafHash(vectorEntry(i)));
  // Size 4 needs the hash over leaves 2 and 3, but only leaves 0 to 2 were appended.
  EXPECT_FALSE(inclusionProof(small.source(), 0, 4));
}

// The tile bytes of a tree of 70,000 leaves: the hashes a tile holds, one after another.
std::string tileBytes(const TileId& tile) {
  // The level is used directly to pick stored hashes, so an entries tile must not be passed in.
  const std::vector<Hash>& level = tree().level(tile.level);
  std::string bytes;
  for (std::uint64_t i = 0; i < tile.width; ++i) {
    // Tile {1, 1, 17} reads positions 256 to 272, the end of the 273 hashes at level 1. A tile
    // reaching past its level makes at() throw.
    const Hash& hash = level.at(tile.index * kTileWidth + i);
    bytes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  return bytes;
}

TEST(TransparencyTree, TheFiveTilesOfTheSeventyThousandEntryTree) {
  std::vector<TileId> tiles = {TileId{.level = 0, .index = 0, .width = 256},
                               TileId{.level = 1, .index = 0, .width = 256}};
  // Of the four partial tiles, the entries tile is dropped because it does not hold hashes. The
  // other three join the two full ones to make five.
  for (const TileId& partial : partialTilesForSize(70000))
    if (partial.level != TileId::kEntries) tiles.push_back(partial);
  ASSERT_EQ(tiles.size(), 5u);
  for (const TileId& tile : tiles) {
    const std::string path = tilePath(tile);
    // The path is the key into the vectors, so its spelling is tested along with the bytes.
    ASSERT_TRUE(vectors()["tiles_at_size_70000"].fields.contains(path)) << path;
    const std::string& expected = vectors()["tiles_at_size_70000"][path].text;
    const std::string bytes = tileBytes(tile);
    const Hash& first = tree().level(tile.level).at(tile.index * kTileWidth);
    // "<size> bytes, sha256 <hex>, first hash <hex>"
    EXPECT_EQ(expected, std::to_string(bytes.size()) + " bytes, sha256 " + hex(sha256(bytes)) +
                            ", first hash " + hex(first))
        << path;
  }
}

}  // namespace
}  // namespace sigproxy::transparency
