#pragma once

// Reads the known-answer files in tests/data: a flat JSON object whose "vectors" array holds
// objects of string and number fields, no nesting and no escapes. Small enough not to need a
// JSON library.

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sigproxy::testdata {

using Vector = std::map<std::string, std::string>;

inline std::vector<Vector> readVectors(const std::string& fileName) {
  std::ifstream file(std::string(SIGPROXY_TEST_DATA) + "/" + fileName);
  std::stringstream contents;
  contents << file.rdbuf();
  const std::string text = contents.str();

  std::vector<Vector> vectors;
  std::size_t at = text.find("\"vectors\"");
  if (at == std::string::npos) return vectors;
  while ((at = text.find('{', at)) != std::string::npos) {
    const std::size_t end = text.find('}', at);
    Vector fields;
    std::size_t pos = at;
    while ((pos = text.find('"', pos)) < end) {
      const std::size_t nameEnd = text.find('"', pos + 1);
      std::string name = text.substr(pos + 1, nameEnd - pos - 1);
      std::size_t value = text.find_first_not_of(" :", nameEnd + 1);
      if (text[value] == '"') {
        const std::size_t valueEnd = text.find('"', value + 1);
        fields[name] = text.substr(value + 1, valueEnd - value - 1);
        pos = valueEnd + 1;
      } else {
        const std::size_t valueEnd = text.find_first_of(",\n}", value);
        fields[name] = text.substr(value, valueEnd - value);
        pos = valueEnd;
      }
    }
    vectors.push_back(std::move(fields));
    at = end;
  }
  return vectors;
}

// The body of a signature vector: its hex when given, else the rule byte i = i mod 251.
inline std::string vectorBody(const Vector& v) {
  if (auto hex = v.find("body_hex"); hex != v.end()) {
    std::string body;
    for (std::size_t i = 0; i + 1 < hex->second.size(); i += 2)
      body += static_cast<char>(std::stoi(hex->second.substr(i, 2), nullptr, 16));
    return body;
  }
  std::string body(std::stoul(v.at("body_len")), '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  return body;
}

}  // namespace sigproxy::testdata
