#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace sigproxy::startup {

struct Options {
  std::int64_t listenPort = 6000;
  std::int64_t upstreamPort = 5000;
};

// Why parsing ended without options to run with.
struct CommandLineStop {
  enum class Kind {
    helpRequested,  // -h or -help: the usage text alone, exit status 0
    invalid,        // `message`, then the usage text, exit status 2
  };
  Kind kind;
  std::string message;  // empty for a help request
};

// Parses the arguments after the program name. An upstream port outside 1 to 65535 is refused
// like a value that is no integer. Options come first; the first argument that is
// not one ("serve", "-" alone) ends them, and so does a consumed "--". What is left over is
// ignored. Pure: writes nothing.
[[nodiscard]] std::expected<Options, CommandLineStop> parseCommandLine(
    std::span<const std::string_view> args);

// The usage text, five lines, for the program name as invoked.
[[nodiscard]] std::string usageText(std::string_view programName);

}  // namespace sigproxy::startup
