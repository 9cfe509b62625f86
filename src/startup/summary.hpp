#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sigproxy::startup {

// The start-up summary for the log: an empty line, a box, an empty line. It names the address
// to reach ("http://127.0.0.1:PORT" on one line in either form, or the host's own address when
// `host` is not 0, every local address), the bound host and port (0.0.0.0 for every address), the
// number of handlers (middleware and routes), 1 process, prefork "Disabled" and the process id.
// With `colour`, terminal colour codes are added around the values; the visible layout is the same.
[[nodiscard]] std::string startupSummary(std::uint16_t port, std::size_t handlers, long pid,
                                         bool colour, std::uint32_t host = 0);

// Colour only for a terminal, and not when TERM is "dumb" or NO_COLOR is "1". Unset variables
// are std::nullopt.
[[nodiscard]] bool summaryUsesColour(bool standardOutputIsTerminal,
                                     std::optional<std::string_view> term,
                                     std::optional<std::string_view> noColor);

// The same decision for this process: isatty on standard output and the two variables.
[[nodiscard]] bool summaryUsesColour();

}  // namespace sigproxy::startup
