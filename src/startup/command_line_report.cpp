#include "startup/command_line_report.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sigproxy::startup {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nobody is left to tell that standard error is gone
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

StopReport reportFor(const CommandLineStop& stop, std::string_view programName) {
  if (stop.kind == CommandLineStop::Kind::helpRequested) return {usageText(programName), 0};
  return {stop.message + "\n" + usageText(programName), 2};
}

std::expected<Options, int> readCommandLine(std::span<char* const> argv) {
  const std::string_view programName = argv.empty() ? std::string_view{} : argv.front();
  std::vector<std::string_view> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());

  auto options = parseCommandLine(args);
  if (options) return *options;
  const StopReport report = reportFor(options.error(), programName);
  writeAll(STDERR_FILENO, report.standardError);
  return std::unexpected(report.exitStatus);
}

}  // namespace sigproxy::startup
