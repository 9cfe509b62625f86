// The multipart/form-data codec. The input is a Content-Type value (or, when that names no
// boundary, a raw boundary) on the first line and the body after it.
//
// Properties: a boundary written into a Content-Type reads back the same; a form that parses and
// can be written again parses back from its encoding to the same form (part headers in the
// sorted order the encoder writes them).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/multipart.hpp"

namespace {

using namespace sigproxy;

bool quotable(std::string_view boundary) {
  return std::ranges::none_of(boundary, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
  });
}

http::MultipartForm asEncoded(http::MultipartForm form) {
  for (auto& [name, files] : form.files) {
    for (http::FormFile& file : files) {
      std::ranges::stable_sort(file.partHeaders, [](const http::Header& a, const http::Header& b) {
        return a.name < b.name;
      });
    }
  }
  return form;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  std::string_view firstLine = input.substr(0, lf);
  if (firstLine.ends_with('\r')) firstLine.remove_suffix(1);
  const std::string_view body = input.substr(lf + 1);

  std::string boundary;
  if (auto fromHeader = http::multipartBoundary(firstLine)) {
    boundary = std::move(*fromHeader);
  } else {
    boundary = firstLine;
  }

  if (!boundary.empty() && quotable(boundary)) {
    const auto readBack = http::multipartBoundary(http::multipartContentType(boundary));
    fuzz::require(readBack && *readBack == boundary,
                  "multipart: boundary does not survive its Content-Type");
  }

  const auto form = http::parseMultipartForm(body, boundary);
  if (!form) {
    fuzz::require(!form.error().empty(), "multipart: failure without a reason");
    return 0;
  }
  fuzz::require(form->boundary == boundary, "multipart: form keeps another boundary");
  const auto encoded = http::encodeMultipartForm(*form);
  if (!encoded) return 0;  // a boundary a reader accepts but a writer may not use
  const auto again = http::parseMultipartForm(*encoded, boundary);
  fuzz::require(again.has_value(), "multipart: the encoding of a parsed form does not parse");
  fuzz::require(*again == asEncoded(*form), "multipart: the encoding parses to another form");
  return 0;
}
