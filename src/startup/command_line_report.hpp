#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "startup/command_line.hpp"

namespace sigproxy::startup {

// What the process writes to standard error when parsing stops, and the status it ends with.
struct StopReport {
  std::string standardError;
  int exitStatus;
};

[[nodiscard]] StopReport reportFor(const CommandLineStop& stop, std::string_view programName);

// The whole command-line step of start-up: parses `argv` (program name first, as main gets it).
// On a help request or an error it writes the report to standard error and returns the exit
// status main should end with (0 or 2); nothing goes to standard output.
[[nodiscard]] std::expected<Options, int> readCommandLine(std::span<char* const> argv);

}  // namespace sigproxy::startup
