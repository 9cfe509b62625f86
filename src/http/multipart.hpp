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
};

// A decoded multipart/form-data body.
struct MultipartForm {
  std::string boundary;
  // One entry per name, in the order the names first arrived; values of one name in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> values;
  std::vector<std::pair<std::string, std::vector<FormFile>>> files;
};

// The boundary parameter of a Content-Type that begins with "multipart/form-data", or nothing.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// Decodes a whole body; the error is the parser's reason (the caller adds its own prefix).
std::expected<MultipartForm, std::string> parseMultipartForm(std::string_view body,
                                                             std::string_view boundary);

// Encodes the form again: plain fields first, then files with their part headers sorted by name,
// then the closing boundary, all with the form's boundary.
std::expected<std::string, std::string> encodeMultipartForm(const MultipartForm& form);

// "multipart/form-data; boundary=" followed by the boundary.
std::string multipartContentType(std::string_view boundary);

}  // namespace sigproxy::http
