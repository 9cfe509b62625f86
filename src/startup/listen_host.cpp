#include "startup/listen_host.hpp"

#include <cstdlib>

#include "platform/ipv4_address.hpp"
#include "platform/quote.hpp"

namespace sigproxy::startup {

std::expected<std::uint32_t, std::string> listenHost(std::optional<std::string_view> value) {
  if (!value || value->empty()) return 0;
  if (auto address = platform::parseIpv4Address(*value)) return *address;
  return std::unexpected(std::string(kListenAddressVariable) +
                         " must be an IPv4 address such as 127.0.0.1, not " +
                         platform::goQuote(*value));
}

std::expected<std::uint32_t, std::string> listenHostFromEnvironment() {
  const char* value = std::getenv(std::string(kListenAddressVariable).c_str());
  return listenHost(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

}  // namespace sigproxy::startup
