#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/error.hpp"
#include "http/request.hpp"

namespace sigproxy::proxy {

// The bytes that go to the upstream for one request. Views into `request` stay valid as long as
// the request does, which outlives the exchange.
struct OutgoingRequest {
  std::string_view method;  // the method as received (views the request)
  std::string head;         // request line and header block, ending with the empty line
  std::string encodedForm;  // the re-encoded multipart body, when the request carried a form
  const std::string* requestBody = nullptr;  // the request's own body otherwise
  bool usesEncodedForm = false;

  std::string_view body() const {
    if (usesEncodedForm) return encodedForm;
    return requestBody ? std::string_view(*requestBody) : std::string_view();
  }
  bool isHead() const { return method == "HEAD"; }
};

// Builds what the upstream receives for `request`, forwarded to `path` on 127.0.0.1 at
// `upstreamPort`. The head is built in `room` (its content dropped), so a caller that gives the
// head of its last request back builds the next one without allocating. Fails only when a
// multipart form cannot be encoded again.
[[nodiscard]] std::expected<OutgoingRequest, http::Error> buildOutgoingRequest(
    const http::Request& request, std::string_view path, std::int64_t upstreamPort,
    std::string room = {});

}  // namespace sigproxy::proxy
