/*
 * Turns the text of the context signature's settings into a switch and a domain, stopping at the
 * first bad value. The environment reader only gathers the three values and hands them to the
 * parser, so the parsing rules also work on values from elsewhere. Unset and empty are treated
 * alike throughout.
 */
#include "signing/context_settings.hpp"

#include <cstdlib>

#include "platform/quote.hpp"
#include "signing/hex.hpp"

namespace sigproxy::signing {

namespace {

std::unexpected<std::string> badValue(std::string_view variable, std::string_view wanted,
                                      std::string_view value) {
  return std::unexpected(std::string(variable) + " must be " + std::string(wanted) + ", not " +
                         platform::goQuote(value));
}

// Decimal digits into a 256-bit big-endian word; nothing when the text is not all digits or the
// number does not fit.
std::optional<typed_data::Word> decimalWord(std::string_view text) {
  if (text.empty()) return std::nullopt;
  typed_data::Word word{};
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned carry = static_cast<unsigned>(c - '0');
    // Multiplies the whole word by ten and adds the digit, from the last byte to the first. With
    // 25 in the last byte and the digit 6 the product is 256: the byte becomes 0 and 1 carries
    // into the byte before it.
    for (std::size_t i = word.size(); i-- > 0;) {
      const unsigned product = word[i] * 10u + carry;
      word[i] = static_cast<std::uint8_t>(product);
      carry = product >> 8;
    }
    // A carry out of the first byte means the number has reached 2^256.
    if (carry != 0) return std::nullopt;
  }
  return word;
}

std::optional<typed_data::Address> addressBytes(std::string_view text) {
  // Fixing the length first bounds what hexDecodeTo writes: 40 characters decode to 20 bytes. The
  // prefix must have a lower-case x, while the digits may be in either case.
  if (text.size() != 42 || !text.starts_with("0x")) return std::nullopt;
  typed_data::Address address;
  auto decoded = hexDecodeTo(text.substr(2), address);
  if (!decoded || *decoded != address.size()) return std::nullopt;
  return address;
}

// The view points into the environment itself, so it holds only while the variable is left
// unchanged.
std::optional<std::string_view> environmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::expected<ContextSettings, std::string> parseContextSettings(
    const ContextSettingValues& values) {
  ContextSettings settings;
  if (values.signature && !values.signature->empty()) {
    if (*values.signature != "on")
      return badValue(kContextSignatureVariable, "\"on\", or unset or empty for off",
                      *values.signature);
    settings.on = true;
  }
  if (values.chainId && !values.chainId->empty()) {
    settings.domain.chainId = decimalWord(*values.chainId);
    if (!settings.domain.chainId)
      return badValue(kContextChainIdVariable, "a decimal number below 2^256", *values.chainId);
  }
  if (values.verifyingContract && !values.verifyingContract->empty()) {
    settings.domain.verifyingContract = addressBytes(*values.verifyingContract);
    if (!settings.domain.verifyingContract)
      return badValue(kContextVerifyingContractVariable, "0x and 40 hex digits",
                      *values.verifyingContract);
  }
  return settings;
}

std::expected<ContextSettings, std::string> readContextSettingsFromEnvironment() {
  return parseContextSettings(
      {.signature = environmentValue(kContextSignatureVariable),
       .chainId = environmentValue(kContextChainIdVariable),
       .verifyingContract = environmentValue(kContextVerifyingContractVariable)});
}

}  // namespace sigproxy::signing
