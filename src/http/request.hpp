#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/header.hpp"
#include "http/multipart.hpp"

namespace sigproxy::http {

// An incoming request as the server read it. Owns all its bytes.
struct Request {
  std::string method;
  std::string target;    // the request-target exactly as received
  std::string protocol;  // the token after the last space; "HTTP/1.0" when the line had none
  HeaderList headers;    // every header line in order, names normalised, values trimmed
  std::string body;      // chunked framing removed; empty when `form` holds the body
  std::optional<MultipartForm> form;  // a multipart/form-data body, decoded while read

  const std::string* header(std::string_view normalizedName) const {
    return findHeader(headers, normalizedName);
  }
  // The value of the last header of this name: where a header may appear once, the last wins.
  const std::string* lastHeader(std::string_view normalizedName) const {
    const std::string* found = nullptr;
    for (const auto& h : headers)
      if (h.name == normalizedName) found = &h.value;
    return found;
  }
};

}  // namespace sigproxy::http
