/*
 * Builds quoted, escaped text for messages from arbitrary bytes. goQuote walks its input one UTF-8
 * sequence at a time: a decoded code point goes through the shared escaping, which copies it,
 * names it or writes it in hex, while a byte that does not decode is written as hex alone.
 * goQuoteRune enters at the escaping step with its own quote character, and quotedSnippet applies
 * goQuote to one or two slices.
 */
#include "platform/quote.hpp"

namespace sigproxy::platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence; returns its length, or 0 when the bytes are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, char32_t& rune) {
  // Bytes are read as unsigned, since a plain char may be negative and would fail the range tests
  // below. The caller must pass at least one byte.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong two-byte forms, and a lead above F4 would pass U+10FFFF,
  // so both fall through to the invalid case.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, rune = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3, then becomes 3 * 64 + 0x29 = 0xE9.
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms or surrogates: E0 80 80 decodes to 0,
  // below its minimum of 0x800, and ED A0 80 to 0xD800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Close to Go's unicode.IsPrint for the code points that turn up in HTTP traffic: C0/C1
// controls, format characters, line and paragraph separators and private use are not printable.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F))
    return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void appendHexDigits(std::string& out, char32_t value, int digits) {
  // Takes the highest digit first and pads with zeros: 0xAD in four digits gives 00ad.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // Comes before the printable test, because the quote and the backslash are printable and would
  // otherwise be copied unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHexDigits(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    appendHexDigits(out, r, 8);
  }
}

}  // namespace

std::string goQuote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  while (!bytes.empty()) {
    char32_t rune = 0;
    std::size_t len = decodeUtf8(bytes, rune);
    if (len == 0) {
      out += "\\x";
      appendHexDigits(out, static_cast<unsigned char>(bytes[0]), 2);
      // Skips only the one bad byte, so decoding resumes at the next: C3 followed by 41 gives
      // \xc3A.
      bytes.remove_prefix(1);
      continue;
    }
    appendEscapedRune(out, rune, '"');
    bytes.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string goQuoteRune(char32_t rune) {
  std::string out = "'";
  // Values that are not valid code points become U+FFFD, which counts as printable and so appears
  // as itself.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
  appendEscapedRune(out, rune, '\'');
  out += '\'';
  return out;
}

std::string quotedSnippet(std::string_view bytes) {
  constexpr std::size_t kWhole = 400;
  constexpr std::size_t kPiece = 200;
  if (bytes.size() <= kWhole) return goQuote(bytes);
  // The cuts fall on bytes, not characters, so a sequence split by one shows up as \xNN escapes.
  return goQuote(bytes.substr(0, kPiece)) + "..." + goQuote(bytes.substr(bytes.size() - kPiece));
}

}  // namespace sigproxy::platform
