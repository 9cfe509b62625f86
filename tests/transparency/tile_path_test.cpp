/*
 * Checks how tile coordinates become log paths and back, and which tiles a tree of a given size
 * has. The tests work by hand-computed examples around the tile width of 256 and the three-digit
 * grouping of indices. Parsing is tied to writing: a tile path that is accepted must be reproduced
 * exactly by tilePath.
 */
#include "transparency/tile_path.hpp"

#include <gtest/gtest.h>

namespace sigproxy::transparency {
namespace {

TEST(TilePath, SpellsIndicesInGroupsOfThree) {
  EXPECT_EQ(tileIndexPath(0), "000");
  EXPECT_EQ(tileIndexPath(5), "005");
  EXPECT_EQ(tileIndexPath(999), "999");
  // Each group but the last carries an "x", so 1000 splits into 1 and 000, both padded to three
  // digits.
  EXPECT_EQ(tileIndexPath(1000), "x001/000");
  EXPECT_EQ(tileIndexPath(1234067), "x001/x234/067");
  EXPECT_EQ(tilePath({.level = 0, .index = 273, .width = 112}), "tile/0/273.p/112");
  EXPECT_EQ(tilePath({.level = TileId::kEntries, .index = 1234067, .width = 256}),
            "tile/entries/x001/x234/067");
}

TEST(TilePath, PartialTilesOfATree) {
  // 70000 = 273 * 256 + 112, so tile 273 holds 112 entries. The 273 full tiles give 273 hashes at
  // level 1, which is 256 + 17, and the one full tile there gives a single hash at level 2.
  const std::vector<TileId> expected = {
      {TileId::kEntries, 273, 112}, {0, 273, 112}, {1, 1, 17}, {2, 0, 1}};
  EXPECT_EQ(partialTilesForSize(70000), expected);
  EXPECT_TRUE(partialTilesForSize(0).empty());
  // A tree that ends on a full tile has no partial tile at that level.
  const std::vector<TileId> at256 = {{1, 0, 1}};
  EXPECT_EQ(partialTilesForSize(256), at256);
  EXPECT_EQ(fullTileCount(70000, 0), 273u);
  EXPECT_EQ(fullTileCount(70000, TileId::kEntries), 273u);
  EXPECT_EQ(fullTileCount(70000, 1), 1u);
  EXPECT_EQ(fullTileCount(70000, 2), 0u);
}

TEST(TilePath, ParsesOnlyThePathsTheLogWrites) {
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"checkpoint", true},
      {"tile/0/000", true},
      {"tile/63/x001/x234/067.p/255", true},
      {"tile/entries/273.p/112", true},
      {"tile/entries/x018/x446/x744/x073/x709/x551/615", true},   // 2^64-1
      {"tile/entries/x018/x446/x744/x073/x709/x551/616", false},  // past 2^64-1
      {"tile/x100/x000/x000/x000/x000/x000/x000/000", false},
      {"tile/64/000", false},
      {"tile/00/000", false},
      {"tile/0/5", false},
      {"tile/0/x000/005", false},
      {"tile/0/000.p/0", false},
      {"tile/0/000.p/256", false},
      {"tile/0/000.p/012", false},
      {"tile/0/000.p/", false},
      {"tile/0/../../etc/passwd", false},
      {"tile/0/000/", false},
      {"tile/entries/000/../000", false},
      {"/checkpoint", false},
      {"checkpoint/", false},
      {"tile/-1/000", false},
      {"tile/0/+00", false},
      {"tile/0/ 00", false},
      {"tile/0/x001", false},
      {".lock", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parseLogPath(c.path);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.path;
    // A checkpoint has no tile to spell again. The test on parsed is needed too, because EXPECT_EQ
    // does not stop the loop on a mismatch.
    if (parsed && !parsed->checkpoint) {
      EXPECT_EQ(tilePath(parsed->tile), c.path);
    }
  }
}

}  // namespace
}  // namespace sigproxy::transparency
