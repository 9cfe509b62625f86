#pragma once

#include <string>
#include <string_view>

namespace sigproxy::platform {

// Double-quoted text with Go's %q escaping: a backslash before `"` and `\`, \a \b \f \n \r \t \v
// for those controls, \xNN for other control bytes and for bytes that are not valid UTF-8,
// \uNNNN for non-printable code points; printable UTF-8 stays as it is.
[[nodiscard]] std::string goQuote(std::string_view bytes);

// The same, between single quotes, for one character (Go's %q of a rune): `'` is escaped
// instead of `"`.
[[nodiscard]] std::string goQuoteRune(char32_t rune);

// The snippet that error texts quote: the whole text quoted when it is at most 400 bytes,
// otherwise its first 200 and last 200 bytes, each quoted, joined by "...".
[[nodiscard]] std::string quotedSnippet(std::string_view bytes);

}  // namespace sigproxy::platform
