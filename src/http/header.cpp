/*
 * Puts header names into one canonical case and holds the byte tests that decide what a name or
 * value may contain. findHeader compares names exactly, so it relies on stored names and the one
 * asked for having gone through the same normalisation. Letters are mapped by ASCII range,
 * independent of the locale.
 */
#include "http/header.hpp"

#include <algorithm>

namespace sigproxy::http {

namespace {
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

void normalizeHeaderNameInPlace(std::string& name) {
  bool upperNext = true;
  for (char& c : name) {
    c = upperNext ? upper(c) : lower(c);
    // "x-FOO-1a" becomes "X-Foo-1a": the digit uses up the capital.
    upperNext = (c == '-');
  }
}

std::string normalizeHeaderName(std::string_view name) {
  std::string out(name);
  normalizeHeaderNameInPlace(out);
  return out;
}

const std::string* findHeader(const HeaderList& headers, std::string_view normalizedName) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const Header& h) { return h.name == normalizedName; });
  return it == headers.end() ? nullptr : &it->value;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isFieldValueByte(char c) {
  // Where char is signed, bytes from 0x80 up would compare as negative and be refused without
  // this.
  auto byte = static_cast<unsigned char>(c);
  return c == '\t' || (byte >= 0x20 && byte != 0x7F);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace sigproxy::http
