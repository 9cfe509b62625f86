/*
 * Turns the text of an environment variable into a host and port for the metrics listener. The
 * environment reader hands a non-empty value to the parser, whose error text names the variable
 * and repeats the value. Errors come back as values, ready to be shown.
 */
#include "ops/listen_address.hpp"

#include <charconv>
#include <cstdlib>

#include "platform/ipv4_address.hpp"

namespace sigproxy::ops {

namespace {

// A decimal number of at most `maxDigits` digits, nothing else.
std::optional<unsigned> decimal(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::expected<ListenAddress, std::string> parseListenAddress(std::string_view text) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(std::string(kMetricsAddressVariable) + "=" + std::string(text) + ": " +
                           std::string(why) +
                           "; expected an IPv4 address and a port, such as 127.0.0.1:9464");
  };
  // The last colon splits the text: "1:2:80" gives port "80" and leaves "1:2" for the IPv4 parser.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse("no port");
  ListenAddress address;
  address.text = std::string(text);
  const std::string_view host = text.substr(0, colon);
  if (!host.empty()) {
    auto parsed = platform::parseIpv4Address(host);
    if (!parsed) return refuse("the host is not an IPv4 address");
    address.host = *parsed;
  }
  // Five digits cannot overflow: "70000" is read and then refused by the range check, while
  // "123456" is already refused for its length.
  auto port = decimal(text.substr(colon + 1), 5);
  if (!port || *port == 0 || *port > 65535)
    return refuse("the port is not a number from 1 to 65535");
  address.port = static_cast<std::uint16_t>(*port);
  return address;
}

std::expected<std::optional<ListenAddress>, std::string> metricsAddressFromEnvironment() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  const char* value = std::getenv(std::string(kMetricsAddressVariable).c_str());
  if (value == nullptr || *value == '\0') return std::optional<ListenAddress>();
  auto address = parseListenAddress(value);
  if (!address) return std::unexpected(address.error());
  return std::optional<ListenAddress>(std::move(*address));
}

}  // namespace sigproxy::ops
