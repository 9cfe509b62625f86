/*
 * Turns command-line text into calls of the log checks and their results back into text. Both
 * entry points build their keys with checkpointKeys and open a LogSource before handing over to
 * proveReplyInLog or checkLog. Nothing is printed here; the results are returned to the caller. In
 * runLogCheck, bad arguments and a log or checkpoint file that cannot be opened give the usage
 * status, while the check itself decides between success and failure.
 */
#include "keytool/log_commands.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "keytool/commands.hpp"
#include "keytool/log_check.hpp"
#include "keytool/log_verify.hpp"
#include "keytool/verify.hpp"

namespace sigproxy::keytool {

namespace {

// Does not check the form of `address`; runLogCheck does that before calling. The address is kept
// both as bytes and as text, because the entry check compares texts. Without `logKey` the Ed25519
// key stays unset.
std::expected<CheckpointKeys, std::string> checkpointKeys(std::string_view address,
                                                          std::optional<std::string_view> logKey) {
  CheckpointKeys keys;
  keys.address = addressBytes(address);
  keys.addressText = std::string(address);
  if (logKey) {
    auto key = transparency::parseEd25519VerifierKey(*logKey);
    if (!key) return std::unexpected("--log-key: " + key.error());
    keys.ed25519 = std::move(*key);
  }
  return keys;
}

CommandOutcome usage(std::string text) {
  return {.status = kExitUsage, .out = {}, .error = std::move(text), .usage = true};
}

}  // namespace

// Stops at the first step that fails. Errors about the key or the log carry the option's name;
// those of proveReplyInLog are passed on unchanged.
std::expected<std::string, std::string> verifyReplyInLog(const CapturedReply& reply,
                                                         std::string_view address,
                                                         std::string_view log,
                                                         std::optional<std::string_view> logKey) {
  auto keys = checkpointKeys(address, logKey);
  if (!keys) return std::unexpected(keys.error());
  auto source = LogSource::open(log);
  if (!source) return std::unexpected("--log: " + source.error());
  auto included = proveReplyInLog(reply, *source, *keys);
  if (!included) return std::unexpected(std::move(included.error()));
  return "included " + std::to_string(included->index) + " of " +
         std::to_string(included->checkpoint.size) + " in " + included->checkpoint.origin +
         ", signed at " + std::to_string(included->signedAt);
}

CommandOutcome runLogCheck(std::span<const std::string_view> args) {
  // These are views into `args`, so the argument text must live until the call returns.
  std::optional<std::string_view> where, address, logKey;
  std::vector<std::string_view> checkpointFiles;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h")
      return {.status = kExitOk, .out = std::string(kLogCheckHelp), .error = {}};
    std::optional<std::string_view>* target = nullptr;
    // Without a '=' find() gives npos and the name is the whole argument; `--address=0x12` gives
    // `--address`.
    const std::string_view name = arg.substr(0, arg.find('='));
    if (name == "--address") target = &address;
    if (name == "--log-key") target = &logKey;
    // Only a double dash marks an unknown option; other arguments count as positional, the first
    // being the log and the rest checkpoint files.
    if (target == nullptr && arg.starts_with("--"))
      return usage("log-check: unknown option \"" + std::string(arg) + "\"");
    if (target == nullptr) {
      (where ? checkpointFiles.push_back(arg) : void(where = arg));
      continue;
    }
    // A name shorter than the argument means a '=' was there, so `--log-key=` sets an empty value
    // and does not take the next argument. An option given twice keeps its last value.
    if (name.size() < arg.size()) {
      *target = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return usage("log-check: " + std::string(name) + " needs a value");
    }
  }
  if (!where) return usage("log-check: the log's directory or URL is required");
  if (!address) return usage("log-check: --address is required");
  if (!isAddressText(*address))
    return usage("log-check: --address must be 0x and 40 hex digits, got \"" +
                 std::string(*address) + "\"");
  auto keys = checkpointKeys(*address, logKey);
  if (!keys) return usage("log-check: " + keys.error());
  auto source = LogSource::open(*where);
  if (!source) return usage("log-check: " + source.error());
  std::vector<std::pair<std::string, std::string>> earlier;
  for (std::string_view file : checkpointFiles) {
    std::ifstream in{std::string(file), std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    // Tested after the copy, so a failed open is caught here as well. An empty file passes and is
    // left for checkLog to judge.
    if (!in) return usage("log-check: cannot read the checkpoint file " + std::string(file));
    earlier.emplace_back(std::string(file), text.str());
  }

  const LogCheckCounts counts = checkLog(*source, *keys, earlier);
  CommandOutcome outcome;
  // The counts are incomplete after a failure, so only the reason is reported.
  if (!counts.failure.empty()) {
    outcome.status = kExitFailure;
    outcome.error = "log-check: " + counts.failure;
    return outcome;
  }
  // Gives lines such as `entries 300, bad 2`.
  const auto row = [](std::string_view what, std::uint64_t all, std::uint64_t bad) {
    return std::string(what) + " " + std::to_string(all) + ", bad " + std::to_string(bad) + "\n";
  };
  outcome.out = row("entries", counts.entries, counts.badEntries) +
                row("tiles", counts.tiles, counts.badTiles) +
                row("checkpoints", counts.checkpoints, counts.badCheckpoints);
  for (const std::string& problem : counts.problems) outcome.out += "bad: " + problem + "\n";
  outcome.out += counts.bad() ? "BAD\n" : "ok\n";
  // Problems found in the log are the command's result: they go to `out`, and `error` stays empty
  // even when the status is a failure.
  outcome.status = counts.bad() ? kExitFailure : kExitOk;
  return outcome;
}

}  // namespace sigproxy::keytool
