/*
 * Prepares a folder with Node packages for the tests and runs Node scripts from it.
 * installNodePackage finds node and npm, takes a lock beside the work folder, refreshes the
 * scripts and calls npm only when the installed packages do not match the source lock file. Its
 * result, a NodePackage, is what runNode needs, so runNode comes after an install whose skipReason
 * is empty. Both start their child process through runTool, which removes the key settings from
 * its environment.
 */
#include "node_package.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace sigproxy::blackbox {

namespace {

namespace fs = std::filesystem;

// Node's tools get no key settings: they are not the proxy.
const EnvOverrides kNoKeySettings = {{"CipherPrivateKey", std::nullopt}, {"key", std::nullopt}};

ExitResult runTool(const std::string& binary, std::vector<std::string> args,
                   std::chrono::seconds timeout) {
  ProcessOptions options;
  options.binary = binary;
  options.args = std::move(args);
  options.env = kNoKeySettings;
  ProxyProcess tool(options, /*waitForPort=*/false);
  return tool.waitForExit(timeout);
}

// npm's own reason: its first error line, where it prints the error code.
std::string outcomeOf(const ExitResult& run, std::chrono::seconds timeout) {
  if (!run.status) return "no answer within " + std::to_string(timeout.count()) + " s";
  // Standard error is searched first, so its error line wins over one on standard output.
  std::istringstream lines(run.err + run.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("npm error") || line.starts_with("npm ERR!")) return line;
  return "exit status " + std::to_string(*run.status);
}

// Holds an exclusive lock on a file for as long as it lives.
class FileLock {
 public:
  // O_CLOEXEC keeps the npm child from inheriting the descriptor, which would hold the lock beyond
  // this object's life.
  explicit FileLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and end the lock early.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

NodePackage installNodePackage(const std::string& sourceDir, const std::string& workDir) {
  NodePackage package;
  package.node = onPath("node");
  const std::string npm = onPath("npm");
  if (package.node.empty() || npm.empty()) {
    package.skipReason = "node and npm are needed (scripts/install-deps.sh --test installs them)";
    return package;
  }
  const fs::path source = sourceDir, work = workDir;
  package.dir = work.string();
  fs::create_directories(work);
  // Held until every return below, so a second process waits here and then finds the finished
  // install.
  FileLock lock(work.string() + ".lock");
  // Rewritten only when changed: another test process may be running them.
  for (const auto& entry : fs::directory_iterator(source)) {
    const fs::path copy = work / entry.path().filename();
    if (entry.path().extension() == ".mjs" &&
        fileContents(entry.path()) != fileContents(copy.string()))
      fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
  }
  // An equal package-lock.json alone proves nothing, as it is copied before npm runs; npm writes
  // the hidden lock file inside node_modules itself.
  const bool installed =
      fs::exists(work / "node_modules" / ".package-lock.json") &&
      fileContents(work / "package-lock.json") == fileContents(source / "package-lock.json");
  if (installed) return package;

  for (const char* name : {"package.json", "package-lock.json"})
    fs::copy_file(source / name, work / name, fs::copy_options::overwrite_existing);
  const std::chrono::seconds pingTimeout(30), installTimeout(100);
  ExitResult ping =
      runTool(npm, {"ping", "--prefix", package.dir, "--fetch-retries=1"}, pingTimeout);
  // A ping that timed out has no status, which also compares unequal to 0.
  if (ping.status != 0) {
    package.skipReason = "npm cannot reach its registry, so the packages of " + sourceDir +
                         " cannot be installed (npm ping: " + outcomeOf(ping, pingTimeout) + ")";
    return package;
  }
  ExitResult install = runTool(npm,
                               {"ci", "--prefix", package.dir, "--ignore-scripts", "--no-audit",
                                "--no-fund", "--loglevel=error"},
                               installTimeout);
  if (install.status != 0) {
    // ADD_FAILURE does not leave the function, so skipReason still gets set for the caller.
    ADD_FAILURE() << "npm ci in " << package.dir << " failed:\n" << install.out << install.err;
    package.skipReason = "npm ci failed";
  }
  return package;
}

ExitResult runNode(const NodePackage& package, std::vector<std::string> args,
                   std::chrono::seconds timeout) {
  // With dir "/w", "verify.mjs" becomes "/w/verify.mjs"; absolute paths and other arguments stay
  // as they are.
  for (std::string& arg : args)
    if (arg.ends_with(".mjs") && !arg.starts_with("/")) arg = package.dir + "/" + arg;
  return runTool(package.node, std::move(args), timeout);
}

}  // namespace sigproxy::blackbox
