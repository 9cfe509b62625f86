#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keytool/checkpoint_trust.hpp"
#include "keytool/log_source.hpp"

namespace sigproxy::keytool {

// What a monitor found in a whole log. Every count of bad things is 0 in a sound log.
struct LogCheckCounts {
  std::uint64_t entries = 0;
  std::uint64_t badEntries = 0;  // undecodable, or a signature not recovering to the address
  std::uint64_t tiles = 0;
  std::uint64_t badTiles = 0;  // a published tile that is not the one of the entries' tree
  std::uint64_t checkpoints = 0;
  std::uint64_t badCheckpoints = 0;   // a root not the entries', or not consistent with another
  std::vector<std::string> problems;  // the first few, one line each
  std::string failure;                // set when the check could not run to the end
  bool bad() const { return badEntries + badTiles + badCheckpoints > 0 || !failure.empty(); }
};

// Recomputes the tree of the log's current checkpoint from its entry bundles alone, and checks:
// that checkpoint's signatures by `keys` and root; every published tile of that size against the
// rebuilt one; every entry's body (and context) signature recovering to `keys`' address; and each
// checkpoint in `earlier` (signed notes) against the rebuilt tree and, by consistency proof,
// against the current one and the one before it.
LogCheckCounts checkLog(const LogSource& log, const CheckpointKeys& keys,
                        const std::vector<std::pair<std::string, std::string>>& earlier);

}  // namespace sigproxy::keytool
