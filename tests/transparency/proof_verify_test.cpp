/*
 * Checks inclusion and consistency proofs against the known answers, and then against changed
 * copies of them. Leaves are computed here and roots are looked up or rebuilt, so the proofs are
 * tied to the entries themselves. Each known proof must verify as it stands and fail after each
 * single change in a table of named tampers. Short cases after the tables, and a test of their own
 * for consistency, pin the error texts at the edges.
 */
#include "transparency/proof_verify.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json_value.hpp"
#include "signing/hex.hpp"
#include "transparency/tree.hpp"

namespace sigproxy::transparency {
namespace {

using testdata::Json;

const Json& vectors() {
  static const Json json = testdata::readJsonFile("transparency-log.json");
  return json;
}

Hash hashOf(const std::string& hex) {
  Hash hash{};
  auto bytes = signing::hexDecode(hex);
  // EXPECT is used because gtest's fatal assertions need a function that returns void.
  EXPECT_TRUE(bytes && bytes->size() == hash.size()) << hex;
  if (bytes) std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

std::vector<Hash> hashesOf(const Json& list) {
  std::vector<Hash> hashes;
  for (const Json& item : list.items) hashes.push_back(hashOf(item.text));
  return hashes;
}

Hash vectorLeaf(std::uint64_t i) {
  std::vector<std::uint8_t> entry{static_cast<std::uint8_t>(i % 251)};
  const Hash digest = sha256("entry " + std::to_string(i));
  entry.insert(entry.end(), digest.begin(), digest.end());
  return leafHash(entry);
}

// The known root, or for a size the answers leave out the root of the tree built here.
Hash rootOf(std::uint64_t size) {
  // The reference stays valid because vectors() returns a static object.
  const auto& known = vectors()["tree_hash_by_size"].fields;
  if (auto found = known.find(std::to_string(size)); found != known.end())
    return hashOf(found->second.text);
  StoredHashes tree;
  for (std::uint64_t i = 0; i < size; ++i) tree.appendLeaf(vectorLeaf(i));
  return *treeHash(tree.source(), size);
}

// The hash is taken by value, so the caller's copy keeps its bits. One changed bit is enough to
// make the roots differ.
Hash flipped(Hash hash) {
  hash[7] ^= 0x10;
  return hash;
}

TEST(ProofVerify, LeafHashesAreTheKnownAnswers) {
  // This ties vectorLeaf to the answers; the proof tests below build their leaves with it.
  const Json& leaves = vectors()["leaf_hashes_0_to_19"];
  for (std::uint64_t i = 0; i < leaves.items.size(); ++i)
    EXPECT_EQ(vectorLeaf(i), hashOf(leaves[i].text)) << i;
}

// Every known inclusion proof verifies, and a change to any one input is refused.
TEST(ProofVerify, InclusionProofsOfTheKnownAnswers) {
  struct Inputs {
    std::uint64_t index, size;
    Hash leaf;
    std::vector<Hash> proof;
    Hash root;
  };
  // Each function changes one input of a fresh copy. Index 0 moves to 1, since subtracting would
  // wrap around to the largest 64-bit number.
  const std::vector<std::pair<std::string, std::function<void(Inputs&)>>> tampers = {
      {"index + 1", [](Inputs& in) { ++in.index; }},
      {"index - 1", [](Inputs& in) { in.index = in.index == 0 ? 1 : in.index - 1; }},
      // A size of the same shape takes the same proof; one of another height does not.
      {"size doubled", [](Inputs& in) { in.size *= 2; }},
      {"leaf", [](Inputs& in) { in.leaf = flipped(in.leaf); }},
      {"root", [](Inputs& in) { in.root = flipped(in.root); }},
      {"a hash more", [](Inputs& in) { in.proof.push_back(in.leaf); }},
      {"first hash",
       [](Inputs& in) {
         // The proof for a tree of one entry is empty, so there is no hash to change and one is
         // added instead. The next tamper does the same.
         if (!in.proof.empty())
           in.proof[0] = flipped(in.proof[0]);
         else
           in.proof.push_back(in.leaf);
       }},
      {"last hash dropped",
       [](Inputs& in) {
         if (!in.proof.empty())
           in.proof.pop_back();
         else
           in.proof.push_back(in.leaf);
       }},
  };
  for (const Json& vector : vectors()["inclusion_proofs"].items) {
    const Inputs good{vector["index"].number(), vector["tree_size"].number(),
                      vectorLeaf(vector["index"].number()), hashesOf(vector["proof"]),
                      rootOf(vector["tree_size"].number())};
    // Names the failing proof in the output, such as "300 of 1000".
    const std::string which = std::to_string(good.index) + " of " + std::to_string(good.size);
    EXPECT_TRUE(verifyInclusion(good.index, good.size, good.leaf, good.proof, good.root)) << which;
    for (const auto& [name, tamper] : tampers) {
      // Copied anew each time, so that changes do not add up and one cannot hide that another is
      // accepted.
      Inputs bad = good;
      tamper(bad);
      EXPECT_FALSE(verifyInclusion(bad.index, bad.size, bad.leaf, bad.proof, bad.root))
          << which << ", " << name;
    }
  }
  const Hash leaf = vectorLeaf(0);
  // The indices of a tree of 3 run from 0 to 2.
  EXPECT_EQ(verifyInclusion(3, 3, leaf, {}, leaf).error(),
            "inclusion proof: index 3 is not in a tree of 3");
  // A tree of two needs one hash, the sibling leaf.
  EXPECT_EQ(verifyInclusion(0, 2, leaf, {}, leaf).error(),
            "inclusion proof: 0 hashes, too few for index 0 of 2");
  EXPECT_EQ(verifyInclusion(0, 1, leaf, std::vector<Hash>{leaf}, leaf).error(),
            "inclusion proof: 1 hash, too many for index 0 of 1");
  // In a tree of one the leaf hash is the root. The empty proof has the right length here, so only
  // the comparison of roots can refuse it.
  EXPECT_EQ(verifyInclusion(0, 1, leaf, {}, flipped(leaf)).error(),
            "inclusion proof: leads to another root than the checkpoint's");
}

TEST(ProofVerify, ConsistencyProofsOfTheKnownAnswers) {
  struct Inputs {
    std::uint64_t oldSize, newSize;
    Hash oldRoot, newRoot;
    std::vector<Hash> proof;
  };
  // The tampers on the first and last hash use the proof without checking it, so the known proofs
  // here must hold at least one hash. Swapping the roots is a change only because the two trees
  // differ.
  const std::vector<std::pair<std::string, std::function<void(Inputs&)>>> tampers = {
      {"old root", [](Inputs& in) { in.oldRoot = flipped(in.oldRoot); }},
      {"new root", [](Inputs& in) { in.newRoot = flipped(in.newRoot); }},
      {"roots swapped", [](Inputs& in) { std::swap(in.oldRoot, in.newRoot); }},
      {"old size + 1", [](Inputs& in) { ++in.oldSize; }},
      {"old size - 1", [](Inputs& in) { --in.oldSize; }},
      {"new size doubled", [](Inputs& in) { in.newSize *= 2; }},
      {"first hash", [](Inputs& in) { in.proof[0] = flipped(in.proof[0]); }},
      {"last hash", [](Inputs& in) { in.proof.back() = flipped(in.proof.back()); }},
      {"last hash dropped", [](Inputs& in) { in.proof.pop_back(); }},
      {"a hash more", [](Inputs& in) { in.proof.push_back(in.oldRoot); }},
  };
  for (const Json& vector : vectors()["consistency_proofs"].items) {
    const Inputs good{vector["old_size"].number(), vector["new_size"].number(),
                      rootOf(vector["old_size"].number()), rootOf(vector["new_size"].number()),
                      hashesOf(vector["proof"])};
    const std::string which = std::to_string(good.oldSize) + " to " + std::to_string(good.newSize);
    EXPECT_TRUE(
        verifyConsistency(good.oldSize, good.newSize, good.oldRoot, good.newRoot, good.proof))
        << which;
    for (const auto& [name, tamper] : tampers) {
      Inputs bad = good;
      tamper(bad);
      if (bad.oldSize == 0 && bad.proof.empty()) continue;  // every tree extends the empty one
      EXPECT_FALSE(verifyConsistency(bad.oldSize, bad.newSize, bad.oldRoot, bad.newRoot, bad.proof))
          << which << ", " << name;
    }
  }
}

TEST(ProofVerify, ConsistencyAtTheEdges) {
  const Hash a = rootOf(7), b = rootOf(8);
  // A tree is consistent with itself without a proof, but then the roots must be equal and a hash
  // too many is refused.
  EXPECT_TRUE(verifyConsistency(7, 7, a, a, {}));
  EXPECT_EQ(verifyConsistency(7, 7, a, b, {}).error(),
            "consistency proof: two roots for the same size 7");
  EXPECT_EQ(verifyConsistency(7, 7, a, a, std::vector<Hash>{a}).error(),
            "consistency proof: 1 hash where none is needed");
  // The empty tree is a prefix of any tree, so no hashes are needed.
  EXPECT_TRUE(verifyConsistency(0, 8, emptyTreeHash(), b, {}));
  EXPECT_EQ(verifyConsistency(8, 7, b, a, {}).error(),
            "consistency proof: the old size 8 is past the new size 7");
  // Growing from 7 to 8 entries does need hashes, unlike the equal and empty cases above, so an
  // empty proof is an error of its own.
  EXPECT_EQ(verifyConsistency(7, 8, a, b, {}).error(), "consistency proof: empty");
}

}  // namespace
}  // namespace sigproxy::transparency
