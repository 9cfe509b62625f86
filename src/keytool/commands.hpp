#pragma once

#include <span>
#include <string_view>

namespace sigproxy::keytool {

// Exit statuses of the key tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a check failed, or a setting does not work
inline constexpr int kExitUsage = 2;    // bad command line or missing setting

// Runs one invocation of sigproxy-key; `args` are the arguments after the program name.
// Writes to standard output and standard error, reads standard input; returns the exit status.
int runKeyTool(std::span<const std::string_view> args);

}  // namespace sigproxy::keytool
