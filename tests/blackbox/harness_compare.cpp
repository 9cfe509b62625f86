// The harness: comparing replies with what a test expects.

#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <utility>

#include "harness_support.hpp"

namespace sigproxy::blackbox {

using namespace detail;

namespace {

// Compares a received reply with the expected text byte for byte and, on a mismatch, builds a
// failure message that shows both texts as numbered lines. A reply comparison first rewrites the
// received text, putting placeholders where a current date or a well-formed signature block stood,
// and then uses the same plain comparison as raw bytes. The expected text is never rewritten, so
// offsets in a message count in the rewritten reply. The remaining helpers fill in a port number,
// escape control bytes and check the form of a date.
std::vector<std::string> splitKeepingNewlines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::size_t take = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.emplace_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return lines;
}

// The marked index counts from 0 while the printed numbers count from 1. When one text ends before
// the difference, the index can equal its line count, and then no line of it is marked.
std::string numberedLines(const std::vector<std::string>& lines, std::size_t marked) {
  constexpr std::size_t kMaxLines = 80;
  std::ostringstream out;
  for (std::size_t i = 0; i < lines.size() && i < kMaxLines; ++i) {
    out << (i == marked ? ">>" : "  ") << (i + 1 < 10 ? " " : "") << i + 1 << " | "
        << clipped(lines[i]) << "\n";
  }
  if (lines.size() > kMaxLines) out << "   ... " << lines.size() - kMaxLines << " more lines\n";
  if (lines.empty()) out << "   (nothing)\n";
  return out.str();
}

bool isNearNow(std::string_view date) {
  std::tm parts{};
  std::string text(date);
  if (::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts) == nullptr) return false;
  // timegm reads the fields as UTC, as GMT in the text demands; mktime would shift them by the
  // machine's time zone. The result may differ from now by up to 600 seconds either way.
  std::time_t when = ::timegm(&parts);
  std::time_t now = std::time(nullptr);
  return std::abs(static_cast<long long>(now - when)) <= 600;
}

// The actual reply with the proxy's own Date value and a well-formed signature block replaced by
// their placeholders.
std::string withPlaceholders(std::string_view actual, bool signature) {
  std::size_t headEnd = actual.find("\r\n\r\n");
  // Keeps the line end of the last header in the head and leaves the empty line to the rest, so
  // each header line ends in CR LF for the searches below and the body is never altered.
  headEnd = headEnd == std::string_view::npos ? actual.size() : headEnd + 2;
  std::string head(actual.substr(0, headEnd));
  std::string rest(actual.substr(headEnd));

  for (std::size_t at = head.find("\r\nDate: "); at != std::string::npos;
       at = head.find("\r\nDate: ", at + 2)) {
    // The match is 8 bytes long, CR LF plus "Date: ", and its leading CR LF ties it to the start
    // of a line.
    std::size_t valueStart = at + 8;
    std::size_t valueEnd = head.find("\r\n", valueStart);
    if (valueEnd == std::string::npos) break;
    std::string_view value = std::string_view(head).substr(valueStart, valueEnd - valueStart);
    if (isImfFixdate(value) && isNearNow(value)) {
      head.replace(valueStart, valueEnd - valueStart, kDate);
      // One date is replaced at most, so a second Date header stays literal and shows up as a
      // difference.
      break;
    }
  }

  static const std::regex signatureBlock(
      "X-Proxybodyhash-Signaturecode: 200\r\n"
      "X-Proxybodyhash: [0-9a-f]{64}\r\n"
      "X-Proxybodyhash-Signature: [0-9a-f]{130}\r\n");
  if (!signature) return head + rest;
  // The match includes the line end of the third header, so in the expected text the next header
  // follows the placeholder directly, with no line break between them.
  head = std::regex_replace(head, signatureBlock, std::string(kSignature),
                            std::regex_constants::format_first_only);
  return head + rest;
}

}  // namespace

std::string visible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      // Doubling the backslash keeps a real line feed, shown as \n, apart from a backslash
      // followed by the letter n.
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Four characters such as \x1b and the terminating null.
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

::testing::AssertionResult sameBytes(std::string_view actual, std::string_view expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t offset = 0;
  while (offset < actual.size() && offset < expected.size() && actual[offset] == expected[offset])
    ++offset;
  std::size_t line = static_cast<std::size_t>(
      std::count(expected.begin(), expected.begin() + static_cast<long>(offset), '\n'));
  return ::testing::AssertionFailure()
         << "bytes differ at offset " << offset << " (line " << line + 1 << "); " << actual.size()
         << " bytes received, " << expected.size() << " expected\n"
         << "expected:\n"
         << numberedLines(splitKeepingNewlines(expected), line) << "actual:\n"
         << numberedLines(splitKeepingNewlines(actual), line);
}

::testing::AssertionResult matchesReply(std::string_view actual, std::string_view expected) {
  std::string wanted(expected);
  bool signature = wanted.find(kSignature) != std::string::npos;
  std::string normalised = withPlaceholders(actual, signature);
  return sameBytes(normalised, wanted);
}

std::string withPort(std::string_view text, int port) {
  std::string out(text);
  const std::string number = std::to_string(port);
  for (std::size_t at = out.find("{port}"); at != std::string::npos;
       at = out.find("{port}", at + number.size())) {
    out.replace(at, 6, number);
  }
  return out;
}

bool isImfFixdate(std::string_view text) {
  static const std::regex form(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  // Checks the form only: a day of 99 passes here, and strptime in isNearNow turns it down.
  return text.size() == 29 && std::regex_match(text.begin(), text.end(), form);
}

}  // namespace sigproxy::blackbox
