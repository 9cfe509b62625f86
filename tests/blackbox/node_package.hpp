#pragma once

// An npm package folder of the suite (package.json, a lock file, its scripts) installed under
// the build tree for the tests that run Node, once for all of them: test processes that ask at
// the same time wait for the first one's install.

#include <chrono>
#include <string>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {

struct NodePackage {
  std::string node;        // the Node binary
  std::string dir;         // the installed folder: the package's scripts run from here
  std::string skipReason;  // not empty when there is no installed folder, saying why
};

// Installs what the lock file in `sourceDir` names (checked against its hashes, no install
// scripts run) into `workDir`, with the package's *.mjs files beside it. An unreachable
// registry is a reason to skip; a failing install is a test failure.
NodePackage installNodePackage(const std::string& sourceDir, const std::string& workDir);

// Runs Node with `args` in the package's folder, without key settings, and returns what it did.
ExitResult runNode(const NodePackage& package, std::vector<std::string> args,
                   std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace sigproxy::blackbox
