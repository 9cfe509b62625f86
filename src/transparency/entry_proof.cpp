/*
 * Joins the proof's lines into one text, keeping the hashes in the order given; an empty proof
 * puts the blank line straight after the index.
 */
#include "transparency/entry_proof.hpp"

#include "transparency/base64.hpp"

namespace sigproxy::transparency {

std::string entryProofText(std::uint64_t index, std::span<const Hash> proof,
                           std::string_view checkpointNote) {
  std::string text = "c2sp.org/tlog-proof@v1\nindex " + std::to_string(index) + "\n";
  for (const Hash& hash : proof) {
    text += base64Encode(hash);
    text += '\n';
  }
  text += '\n';
  text += checkpointNote;
  return text;
}

}  // namespace sigproxy::transparency
