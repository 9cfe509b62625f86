/*
 * Runs the command-line parser and passes its options through silently, or, when parsing stops,
 * turns the reason into text on standard error and an exit status.
 */
#include "startup/command_line_report.hpp"

#include <unistd.h>

#include <vector>

#include "platform/write_fully.hpp"

namespace sigproxy::startup {

StopReport reportFor(const CommandLineStop& stop, std::string_view programName) {
  // A help request carries an empty message, which the other path would print as a blank first
  // line.
  if (stop.kind == CommandLineStop::Kind::helpRequested) return {usageText(programName), 0};
  return {stop.message + "\n" + usageText(programName), 2};
}

std::expected<Options, int> readCommandLine(std::span<char* const> argv) {
  const std::string_view programName = argv.empty() ? std::string_view{} : argv.front();
  std::vector<std::string_view> args;
  // An empty argv has no program name to skip, and begin() + 1 would then pass its end.
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());

  auto options = parseCommandLine(args);
  if (options) return *options;
  const StopReport report = reportFor(options.error(), programName);
  // Nobody is left to tell when standard error is gone.
  platform::writeFully(STDERR_FILENO, {report.standardError});
  return std::unexpected(report.exitStatus);
}

}  // namespace sigproxy::startup
