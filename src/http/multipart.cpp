#include "http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "http/read_failure_text.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

namespace sigproxy::http {

namespace {

constexpr std::size_t kMaxWriterBoundaryLength = 70;
// A header line of three bytes costs some sixty in memory: this keeps a body of tiny header
// lines from growing twentyfold once parsed, far above what any real form sends.
constexpr std::size_t kMaxHeaderLinesPerForm = 100000;

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters a boundary may be made of; a space may not be its last one.
bool isBoundaryChar(char c) {
  return isAsciiAlnum(static_cast<unsigned char>(c)) ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool isLinearSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view skipLinearSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isLinearSpace(s[i])) ++i;
  return s.substr(i);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Parameter {
  std::string name;  // lower-cased
  std::string value;
};

struct ParameterizedValue {
  std::string_view type;
  std::vector<Parameter> parameters;
};

// `type *( OWS ";" OWS name OWS "=" OWS ( token / quoted-string ) )`, the shape of a media type
// and of a Content-Disposition. Empty parameters (";;", a trailing ";") are tolerated, a
// parameter named twice is not: a value that could mean two things is treated as malformed.
std::optional<ParameterizedValue> parseParameterized(std::string_view text) {
  ParameterizedValue result;
  const std::size_t end = text.size();
  std::size_t pos = text.find(';');
  if (pos == std::string_view::npos) pos = end;
  result.type = platform::trimmed(text.substr(0, pos));
  if (result.type.empty()) return std::nullopt;

  auto skipSpaces = [&] {
    while (pos < end && isLinearSpace(text[pos])) ++pos;
  };
  while (pos < end) {
    ++pos;  // the ';'
    skipSpaces();
    if (pos == end) break;
    if (text[pos] == ';') continue;

    const std::size_t nameStart = pos;
    while (pos < end && isTokenChar(text[pos])) ++pos;
    if (pos == nameStart) return std::nullopt;
    Parameter parameter{asciiLower(text.substr(nameStart, pos - nameStart)), {}};
    skipSpaces();
    if (pos == end || text[pos] != '=') return std::nullopt;
    ++pos;
    skipSpaces();

    if (pos < end && text[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < end) {
        const char c = text[pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (!isFieldValueByte(c)) return std::nullopt;
        if (c == '\\') {
          // A quoted pair escapes a visible byte only: a control byte could not be written back.
          if (pos == end || !isFieldValueByte(text[pos])) return std::nullopt;
          parameter.value += text[pos++];
        } else {
          parameter.value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const std::size_t valueStart = pos;
      while (pos < end && isTokenChar(text[pos])) ++pos;
      if (pos == valueStart) return std::nullopt;
      parameter.value.assign(text.substr(valueStart, pos - valueStart));
    }
    skipSpaces();
    if (pos < end && text[pos] != ';') return std::nullopt;
    result.parameters.push_back(std::move(parameter));
  }

  // Sorted copy of the names, so a header with very many parameters stays cheap to check.
  std::vector<std::string_view> names;
  names.reserve(result.parameters.size());
  for (const Parameter& p : result.parameters) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;
  return result;
}

const std::string* findParameter(const ParameterizedValue& value, std::string_view name) {
  for (const Parameter& p : value.parameters) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

// Finds successive occurrences of one needle in linear time (Knuth-Morris-Pratt), so content
// crowded with near-delimiters never makes the parser rescan it.
class DelimiterFinder {
 public:
  explicit DelimiterFinder(std::string needle)
      : needle_(std::move(needle)), fallback_(needle_.size()) {
    for (std::size_t i = 1, matched = 0; i < needle_.size(); ++i) {
      while (matched > 0 && needle_[i] != needle_[matched]) matched = fallback_[matched - 1];
      if (needle_[i] == needle_[matched]) ++matched;
      fallback_[i] = matched;
    }
  }

  std::size_t size() const { return needle_.size(); }

  // Starts a new search at `pos`.
  void restartAt(std::size_t pos) {
    pos_ = pos;
    matched_ = 0;
  }

  // The start of the next occurrence, or npos. Overlapping occurrences are all reported.
  std::size_t next(std::string_view text) {
    const std::size_t end = text.size();
    while (pos_ < end) {
      if (matched_ == 0) {
        const void* hit = std::memchr(text.data() + pos_, needle_[0], end - pos_);
        if (hit == nullptr) {
          pos_ = end;
          break;
        }
        pos_ = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      }
      const char c = text[pos_++];
      while (matched_ > 0 && c != needle_[matched_]) matched_ = fallback_[matched_ - 1];
      if (c == needle_[matched_]) ++matched_;
      if (matched_ == needle_.size()) {
        matched_ = fallback_[matched_ - 1];
        return pos_ - needle_.size();
      }
    }
    return std::string_view::npos;
  }

 private:
  std::string needle_;
  std::vector<std::size_t> fallback_;
  std::size_t pos_ = 0;
  std::size_t matched_ = 0;
};

// The rest of a line (line end included, if any) after "--boundary" closes the body:
// "--", optional padding, then a line end or the end of the body.
bool closesBody(std::string_view rest) {
  if (!rest.starts_with("--")) return false;
  rest = skipLinearSpace(rest.substr(2));
  return rest.empty() || rest == "\r\n" || rest == "\n";
}

// The rest of a line after "--boundary" opens a part: optional padding, then a line end.
bool opensPart(std::string_view rest) {
  rest = skipLinearSpace(rest);
  return rest == "\r\n" || rest == "\n";
}

// "--boundary" counts as a delimiter only when what follows could end a delimiter line; any
// other byte makes it content that merely starts like the boundary.
bool endsDelimiterCandidate(std::string_view after) {
  if (after.empty()) return true;
  const char c = after[0];
  if (isLinearSpace(c) || c == '\r' || c == '\n') return true;
  return after.starts_with("--");
}

// The line that starts at `pos`, its line end included; to the end of the body when none.
std::string_view lineAt(std::string_view body, std::size_t pos) {
  const std::size_t eol = body.find('\n', pos);
  return body.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol + 1 - pos);
}

std::string_view withoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return platform::withoutTrailingCr(line);
}

bool isHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

// Reads the header lines of a part from `pos` up to and including the blank line after them.
std::expected<HeaderList, std::string> readPartHeaders(std::string_view body, std::size_t& pos,
                                                       std::size_t& linesLeft) {
  HeaderList headers;
  while (true) {
    const std::size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos) return std::unexpected(std::string(kUnexpectedEof));
    std::string_view line = body.substr(pos, eol - pos);
    pos = eol + 1;
    line = platform::withoutTrailingCr(line);
    if (line.empty()) return headers;
    if (linesLeft == 0) return std::unexpected("multipart: too many header lines");
    --linesLeft;

    if (isLinearSpace(line[0])) {
      if (headers.empty()) {
        return std::unexpected("malformed MIME header initial line: " + platform::goQuote(line));
      }
      const std::string_view continuation = platform::trimmed(line);
      std::string& value = headers.back().value;
      if (!continuation.empty()) {
        if (!value.empty()) value += ' ';
        value += continuation;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isHeaderName(line.substr(0, colon))) {
      return std::unexpected("malformed MIME header line: " + platform::goQuote(line));
    }
    headers.push_back({normalizeHeaderName(line.substr(0, colon)),
                       std::string(platform::trimmed(line.substr(colon + 1)))});
  }
}

// Appends to the entry of `name`, keeping names in the order they first arrived.
template <typename T>
void addNamed(std::vector<std::pair<std::string, std::vector<T>>>& entries,
              std::unordered_map<std::string, std::size_t>& index, std::string name, T item) {
  auto [it, inserted] = index.try_emplace(name, entries.size());
  if (inserted) entries.emplace_back(std::move(name), std::vector<T>{});
  entries[it->second].second.push_back(std::move(item));
}

class FormCollector {
 public:
  explicit FormCollector(std::string_view boundary) { form_.boundary = boundary; }

  void addPart(HeaderList headers, std::string_view content) {
    const std::string* disposition = findHeader(headers, "Content-Disposition");
    if (disposition == nullptr) return;
    const auto parsed = parseParameterized(*disposition);
    if (!parsed || !equalsIgnoreCase(parsed->type, "form-data")) return;
    const std::string* name = findParameter(*parsed, "name");
    if (name == nullptr || name->empty()) return;
    const bool isFile = findParameter(*parsed, "filename") != nullptr ||
                        findParameter(*parsed, "filename*") != nullptr;
    if (isFile) {
      addNamed(form_.files, fileIndex_, *name, FormFile{std::move(headers), std::string(content)});
    } else {
      addNamed(form_.values, valueIndex_, *name, std::string(content));
    }
  }

  MultipartForm take() { return std::move(form_); }

 private:
  MultipartForm form_;
  std::unordered_map<std::string, std::size_t> valueIndex_;
  std::unordered_map<std::string, std::size_t> fileIndex_;
};

std::optional<std::string> invalidWriterBoundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxWriterBoundaryLength) {
    return "multipart: invalid boundary length";
  }
  if (!std::all_of(boundary.begin(), boundary.end(), isBoundaryChar) || boundary.back() == ' ') {
    return "multipart: invalid boundary character";
  }
  return std::nullopt;
}

void appendEscapedQuotes(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  const auto parsed = parseParameterized(contentType);
  if (!parsed || !equalsIgnoreCase(parsed->type, "multipart/form-data")) return std::nullopt;
  const std::string* boundary = findParameter(*parsed, "boundary");
  if (boundary == nullptr || boundary->empty()) return std::nullopt;
  return *boundary;
}

std::expected<MultipartForm, std::string> parseMultipartForm(std::string_view body,
                                                             std::string_view boundary) {
  if (boundary.empty()) return std::unexpected("missing boundary");
  std::string dashBoundary = "--";
  dashBoundary += boundary;
  FormCollector collector(boundary);

  // Preamble: skip lines up to the first delimiter line. Its line end decides whether the
  // delimiters inside the body are preceded by CRLF or by a bare LF.
  std::size_t pos = 0;
  std::string_view lineEnd;
  while (true) {
    const std::string_view line = lineAt(body, pos);
    if (line.starts_with(dashBoundary)) {
      const std::string_view rest = line.substr(dashBoundary.size());
      if (closesBody(rest)) return collector.take();
      if (opensPart(rest)) {
        lineEnd = rest.ends_with("\r\n") ? "\r\n" : "\n";
        pos += line.size();
        break;
      }
    }
    if (!line.ends_with('\n')) return std::unexpected("multipart: NextPart: EOF");
    pos += line.size();
  }

  DelimiterFinder delimiter(std::string(lineEnd) + dashBoundary);
  std::size_t headerLinesLeft = kMaxHeaderLinesPerForm;
  while (true) {
    auto headers = readPartHeaders(body, pos, headerLinesLeft);
    if (!headers) return std::unexpected(std::move(headers.error()));

    // The content runs up to the next line end that is followed by "--boundary". A part whose
    // blank line is directly followed by the delimiter line has empty content.
    const std::size_t contentStart = pos;
    std::size_t contentEnd = 0;
    std::size_t delimiterEnd = 0;
    if (body.substr(pos).starts_with(dashBoundary) &&
        endsDelimiterCandidate(body.substr(pos + dashBoundary.size()))) {
      contentEnd = pos;
      delimiterEnd = pos + dashBoundary.size();
    } else {
      delimiter.restartAt(pos);
      while (true) {
        const std::size_t found = delimiter.next(body);
        if (found == std::string_view::npos) return std::unexpected(std::string(kUnexpectedEof));
        if (endsDelimiterCandidate(body.substr(found + delimiter.size()))) {
          contentEnd = found;
          delimiterEnd = found + delimiter.size();
          break;
        }
      }
    }
    collector.addPart(std::move(*headers), body.substr(contentStart, contentEnd - contentStart));

    const std::string_view rest = lineAt(body, delimiterEnd);
    if (closesBody(rest)) return collector.take();  // what follows is the epilogue
    if (!opensPart(rest)) {
      if (!rest.ends_with('\n')) return std::unexpected("multipart: NextPart: EOF");
      return std::unexpected("multipart: expecting a new Part; got line " +
                             platform::goQuote(dashBoundary + std::string(withoutLineEnd(rest))));
    }
    pos = delimiterEnd + rest.size();
  }
}

std::expected<std::string, std::string> encodeMultipartForm(const MultipartForm& form) {
  const std::string_view boundary = form.boundary;
  if (auto invalid = invalidWriterBoundary(boundary)) return std::unexpected(std::move(*invalid));

  std::size_t estimate = boundary.size() + 8;
  for (const auto& [name, values] : form.values) {
    for (const std::string& value : values)
      estimate += boundary.size() + name.size() + value.size() + 64;
  }
  for (const auto& [name, files] : form.files) {
    for (const FormFile& file : files) {
      estimate += boundary.size() + file.content.size() + 8;
      for (const Header& h : file.partHeaders) estimate += h.name.size() + h.value.size() + 4;
    }
  }
  std::string out;
  out.reserve(estimate);

  bool firstPart = true;
  auto startPart = [&] {
    out += firstPart ? "--" : "\r\n--";
    out += boundary;
    out += "\r\n";
    firstPart = false;
  };

  for (const auto& [name, values] : form.values) {
    for (const std::string& value : values) {
      startPart();
      out += "Content-Disposition: form-data; name=\"";
      appendEscapedQuotes(out, name);
      out += "\"\r\n\r\n";
      out += value;
    }
  }

  std::vector<const Header*> sorted;
  for (const auto& [name, files] : form.files) {
    for (const FormFile& file : files) {
      startPart();
      sorted.clear();
      for (const Header& h : file.partHeaders) sorted.push_back(&h);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Header* a, const Header* b) { return a->name < b->name; });
      for (const Header* h : sorted) {
        out += h->name;
        out += ": ";
        out += h->value;
        out += "\r\n";
      }
      out += "\r\n";
      out += file.content;
    }
  }

  out += firstPart ? "--" : "\r\n--";
  out += boundary;
  out += "--\r\n";
  return out;
}

std::string multipartContentType(std::string_view boundary) {
  std::string out = "multipart/form-data; boundary=";
  const bool bare = !boundary.empty() && std::all_of(boundary.begin(), boundary.end(), isTokenChar);
  if (bare) {
    out += boundary;
  } else {
    out += '"';
    appendEscapedQuotes(out, boundary);
    out += '"';
  }
  return out;
}

}  // namespace sigproxy::http
