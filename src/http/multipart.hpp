#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header.hpp"

namespace sigproxy::http {

struct FormFile {
  HeaderList partHeaders;  // the part's header lines as they arrived, names normalised
  std::string content;

  bool operator==(const FormFile&) const = default;
};

// A decoded multipart/form-data body.
struct MultipartForm {
  std::string boundary;
  // One entry per name, in the order the names first arrived; values of one name in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> values;
  std::vector<std::pair<std::string, std::vector<FormFile>>> files;

  bool operator==(const MultipartForm&) const = default;
};

// The boundary parameter of a Content-Type whose media type is multipart/form-data (any case),
// or nothing: also when the header does not parse as a media type or the boundary is empty.
[[nodiscard]] std::optional<std::string> multipartBoundary(std::string_view contentType);

// Decodes a whole body; the error is the parser's reason (the caller adds its own prefix).
[[nodiscard]] std::expected<MultipartForm, std::string> parseMultipartForm(
    std::string_view body, std::string_view boundary);

// Encodes the form again: plain fields first, then files with their part headers sorted by name,
// then the closing boundary, all with the form's boundary. Fails only for a boundary that a
// writer may not use (empty, longer than 70 bytes, or outside the boundary alphabet).
[[nodiscard]] std::expected<std::string, std::string> encodeMultipartForm(
    const MultipartForm& form);

// "multipart/form-data; boundary=" followed by the boundary (quoted when it holds characters
// that a bare parameter value may not).
[[nodiscard]] std::string multipartContentType(std::string_view boundary);

}  // namespace sigproxy::http
