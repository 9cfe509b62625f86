/*
 * Reads JSON by recursive descent: value() picks the kind from the first character and calls
 * itself for members and items, while one position, at_, moves through the text. A Json does not
 * record which kind it was read from, so callers must know the shape and use the matching
 * accessor. Text that ends too early, a missing field and an index past the end throw
 * std::out_of_range, which fails the test that asked.
 */
#pragma once

// A small JSON reader for the known-answer files: objects, arrays, strings (with the escapes
// \" \\ \/ \n \uXXXX below U+10000), integers, true/false/null. Enough for what tests/data holds.

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sigproxy::testdata {

struct Json {
  std::string text;  // a string's value, or a number's digits
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& name) const { return fields.at(name); }
  const Json& operator[](std::size_t i) const { return items.at(i); }
  std::uint64_t number() const { return std::stoull(text); }
};

class JsonReader {
 public:
  explicit JsonReader(std::string text) : text_(std::move(text)) {}
  Json value() {
    skip();
    Json out;
    const char c = text_.at(at_);
    if (c == '{') {
      ++at_;
      // Commas are skipped where found but not required, so the closing brace alone ends the loop.
      // skip() runs before each check so that spaces cannot hide that brace.
      for (skip(); text_.at(at_) != '}'; skip()) {
        std::string name = string();
        skip();
        expect(':');
        out.fields[name] = value();
        skip();
        if (text_.at(at_) == ',') ++at_;
      }
      ++at_;
    } else if (c == '[') {
      ++at_;
      for (skip(); text_.at(at_) != ']'; skip()) {
        out.items.push_back(value());
        skip();
        if (text_.at(at_) == ',') ++at_;
      }
      ++at_;
    } else if (c == '"') {
      out.text = string();
    } else {
      // Numbers, true, false and null stay as raw text. At the end of the input, find_first_of
      // gives npos and the rest is taken.
      const std::size_t end = text_.find_first_of(",]} \n", at_);
      out.text = text_.substr(at_, end - at_);
      at_ = end;
    }
    return out;
  }

 private:
  void skip() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  void expect(char c) {
    if (text_.at(at_++) != c) throw std::runtime_error(std::string("json: expected ") + c);
  }
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      const char c = text_.at(at_++);
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char escaped = text_.at(at_++);
      if (escaped == 'n') {
        out += '\n';
      } else if (escaped == 'u') {
        const auto point =
            static_cast<std::uint32_t>(std::stoul(text_.substr(at_, 4), nullptr, 16));
        at_ += 4;
        if (point < 0x80) {
          out += static_cast<char>(point);
        } else if (point < 0x800) {
          out += static_cast<char>(0xc0 | (point >> 6));
          out += static_cast<char>(0x80 | (point & 0x3f));
        } else {
          out += static_cast<char>(0xe0 | (point >> 12));
          out += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (point & 0x3f));
        }
      } else {
        out += escaped;
      }
    }
  }

  std::string text_;
  std::size_t at_ = 0;
};

inline Json readJsonFile(const std::string& fileName) {
  std::ifstream file(std::string(SIGPROXY_TEST_DATA) + "/" + fileName);
  std::stringstream contents;
  contents << file.rdbuf();
  // A file that cannot be opened leaves the text empty, and value() then throws at its first
  // character.
  return JsonReader(contents.str()).value();
}

}  // namespace sigproxy::testdata
