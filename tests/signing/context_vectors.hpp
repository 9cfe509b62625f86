/*
 * Turns the known-answers file into a vector of plain structs for the tests. The whole file is
 * read into a string, Parser descends through it recursively and builds a tree of Value nodes, and
 * readContextVectors copies the named members out. The parsing methods share one position, and
 * each leaves it just past what it consumed, which is what lets them call one another. Broken
 * input ends in an exception, which fails the test that asked.
 */
#pragma once

// Reads tests/data/context-signatures.json, the context signature's known answers: one object
// a case, with a nested domain, null for an absent nonce header and escaped quotes in bodies.
// A reader of just the JSON that file uses (objects, arrays, strings with the common escapes,
// numbers, null), so no JSON library is needed.

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sigproxy::testdata {

struct ContextVector {
  std::string method;
  std::string path;
  int status = 0;
  std::string body;
  std::uint64_t signedAt = 0;
  // No value means the request had no such header, which is distinct from a header with empty
  // text.
  std::optional<std::string> nonceHeader;
  std::optional<std::string> chainId;  // decimal
  std::optional<std::string> verifyingContract;
  std::string bodyHash;
  std::string nonce;
  std::string digest;
  std::string signature;
};

namespace json {

struct Value {
  enum class Kind { null, text, number, object, array } kind = Kind::null;
  // Numbers stay text until the caller converts them, so each field can pick its own width, as
  // signedAt does with 64 bits.
  std::string text;  // a string's bytes, or a number as written
  std::map<std::string, Value> members;
  std::vector<Value> items;

  // A missing name yields a shared null Value instead of an error, so a chained lookup such as
  // v["domain"]["chainId"] works even without a domain. The result is a reference and lives only
  // as long as the tree it came from.
  const Value& operator[](const std::string& name) const {
    static const Value absent;
    auto found = members.find(name);
    return found == members.end() ? absent : found->second;
  }
  // Null and a missing member both give nullopt, while "" gives a present, empty string.
  std::optional<std::string> optionalText() const {
    if (kind == Kind::null) return std::nullopt;
    return text;
  }
};

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  Value value() {
    skipBlanks();
    Value v;
    const char c = peek();
    if (c == '{') {
      v.kind = Value::Kind::object;
      ++at_;
      // The blanks are skipped before every look for the closing brace. At the end of the text
      // peek throws, so an unclosed object cannot loop forever.
      while (skipBlanks(), peek() != '}') {
        std::string name = string();
        skipBlanks();
        expect(':');
        // Recursion handles nested values; a name given twice keeps the last one.
        v.members[name] = value();
        skipBlanks();
        if (peek() == ',') ++at_;
      }
      ++at_;
    } else if (c == '[') {
      v.kind = Value::Kind::array;
      ++at_;
      while (skipBlanks(), peek() != ']') {
        v.items.push_back(value());
        skipBlanks();
        if (peek() == ',') ++at_;
      }
      ++at_;
    } else if (c == '"') {
      v.kind = Value::Kind::text;
      v.text = string();
    } else if (text_.compare(at_, 4, "null") == 0) {
      // The kind is already null by default, so only the position moves.
      at_ += 4;
    } else {
      v.kind = Value::Kind::number;
      // The delimiter is not consumed, because the enclosing loop needs it: for 200, the text is
      // "200" and the position stays on the comma.
      const std::size_t end = text_.find_first_of(",}] \n", at_);
      v.text = text_.substr(at_, end - at_);
      at_ = end;
    }
    return v;
  }

 private:
  char peek() const {
    if (at_ >= text_.size()) throw std::runtime_error("JSON ends early");
    return text_[at_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("JSON: expected ") + c);
    ++at_;
  }
  void skipBlanks() {
    while (at_ < text_.size() && std::string_view(" \t\r\n").find(text_[at_]) != std::string::npos)
      ++at_;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (peek() != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        // The character after a backslash is consumed here, so an escaped quote never reaches the
        // loop condition and does not end the string.
        c = text_[at_++];
        if (c == 'n') c = '\n';
        if (c == 't') c = '\t';
        if (c == 'u') throw std::runtime_error("JSON: \\u escapes are not read here");
      }
      out += c;
    }
    ++at_;
    return out;
  }

  std::string text_;
  std::size_t at_ = 0;
};

}  // namespace json

// If the file cannot be opened the text is empty and the parser throws "JSON ends early". A file
// without "vectors" gives an empty result, so a caller that must not pass on nothing has to check
// the size.
inline std::vector<ContextVector> readContextVectors() {
  std::ifstream file(std::string(SIGPROXY_TEST_DATA) + "/context-signatures.json");
  std::stringstream contents;
  contents << file.rdbuf();
  const json::Value root = json::Parser(contents.str()).value();
  std::vector<ContextVector> vectors;
  for (const json::Value& v : root["vectors"].items) {
    vectors.push_back(ContextVector{
        .method = v["method"].text,
        .path = v["path"].text,
        .status = std::stoi(v["status"].text),
        .body = v["body"].text,
        .signedAt = std::stoull(v["signedAt"].text),
        .nonceHeader = v["nonce_header"].optionalText(),
        .chainId = v["domain"]["chainId"].optionalText(),
        .verifyingContract = v["domain"]["verifyingContract"].optionalText(),
        .bodyHash = v["bodyHash"].text,
        .nonce = v["nonce"].text,
        .digest = v["digest"].text,
        .signature = v["signature"].text,
    });
  }
  return vectors;
}

}  // namespace sigproxy::testdata
