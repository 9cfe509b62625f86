/*
 * Builds the token settings from environment variables, stopping at the first one missing or
 * malformed, so the caller gets either a complete set or one error text. The PIN itself comes from
 * a file that a variable names, and it is read last, so the secret is not loaded until the other
 * settings have passed.
 */
#include "signing/token/token_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "signing/hex.hpp"

namespace sigproxy::signing {

namespace {

// anyTokenSettingSet() walks this list, so a new variable must be added here or it goes unnoticed
// when set alone.
constexpr std::string_view kAllVariables[] = {
    kTokenModuleVariable, kTokenLabelVariable, kTokenSlotVariable, kKeyLabelVariable,
    kKeyIdVariable,       kPinFileVariable,    kSessionsVariable,
};

// A PIN longer than this is not a PIN but the wrong file.
constexpr std::size_t kMaxPinSize = 256;
// Token labels are 32 bytes.
constexpr std::size_t kMaxTokenLabelSize = 32;

std::optional<std::string> variable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. An
  // unset variable gives nullopt, a set but empty one an empty string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<unsigned long> unsignedNumber(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned long value = 0;
  // from_chars does not accept a "0x" prefix, so it was removed above. "0x10" gives 16; "12a"
  // stops before the end, "-1" and "0x" hold no digits it can take, and too large a number sets
  // `ec`, so these give nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<SecretBytes, std::string> readPinFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("cannot open the PIN file " + path + ": " + std::strerror(errno));
  // One byte more than the limit, so that an overlong file shows itself: 257 bytes read means too
  // long, whereas a buffer of 256 would silently cut it. The line end counts towards the limit.
  SecretBytes pin(kMaxPinSize + 1);
  std::size_t size = 0;
  while (size < pin.size()) {
    ssize_t n = ::read(fd, pin.data() + size, pin.size() - size);
    // A signal may interrupt the read before it delivers anything, which is no failure. Short
    // reads are covered by the loop as well.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      int error = errno;
      ::close(fd);
      return std::unexpected("cannot read the PIN file " + path + ": " + std::strerror(error));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (size > kMaxPinSize) return std::unexpected("the PIN file " + path + " is too long for a PIN");
  // Removes one line end at most: the 6 bytes of "1234\r\n" become 4. Blanks and further newlines
  // are kept as part of the PIN.
  if (size > 0 && pin.data()[size - 1] == '\n') --size;
  if (size > 0 && pin.data()[size - 1] == '\r') --size;
  if (size == 0) return std::unexpected("the PIN file " + path + " is empty");
  // Login sends pin.size() bytes, so the unused rest of the buffer has to go.
  pin.shrink(size);
  return pin;
}

}  // namespace

std::string TokenSettings::keyDescription() const {
  std::string text;
  if (!keyLabel.empty()) text = "labelled \"" + keyLabel + "\"";
  if (!keyId.empty()) text += (text.empty() ? "with id " : " with id ") + hexEncode(keyId);
  return text;
}

bool anyTokenSettingSet() {
  // A variable that is set but empty counts as set here.
  for (std::string_view name : kAllVariables)
    if (variable(name)) return true;
  return false;
}

std::expected<TokenSettings, std::string> readTokenSettingsFromEnvironment() {
  TokenSettings settings;
  auto module = variable(kTokenModuleVariable);
  if (!module || module->empty())
    return std::unexpected("missing setting " + std::string(kTokenModuleVariable));
  settings.modulePath = *module;

  auto tokenLabel = variable(kTokenLabelVariable);
  auto slot = variable(kTokenSlotVariable);
  if ((!tokenLabel || tokenLabel->empty()) && !slot)
    return std::unexpected("missing setting " + std::string(kTokenLabelVariable) + " or " +
                           std::string(kTokenSlotVariable));
  // An empty label can get this far only beside a slot, and findSlot then does not check the
  // label.
  if (tokenLabel) {
    if (tokenLabel->size() > kMaxTokenLabelSize)
      return std::unexpected(std::string(kTokenLabelVariable) + " is longer than 32 bytes");
    settings.token.label = *tokenLabel;
  }
  if (slot) {
    auto number = unsignedNumber(*slot);
    if (!number)
      return std::unexpected(std::string(kTokenSlotVariable) + " is not a slot number: \"" + *slot +
                             "\"");
    settings.token.slot = *number;
  }

  if (auto keyLabel = variable(kKeyLabelVariable)) settings.keyLabel = *keyLabel;
  if (auto keyId = variable(kKeyIdVariable); keyId && !keyId->empty()) {
    auto bytes = hexDecode(*keyId);
    if (!bytes)
      return std::unexpected(std::string(kKeyIdVariable) +
                             " is not hex text: " + hexErrorText(bytes.error()));
    settings.keyId = std::move(*bytes);
  }
  if (settings.keyLabel.empty() && settings.keyId.empty())
    return std::unexpected("missing setting " + std::string(kKeyLabelVariable) + " or " +
                           std::string(kKeyIdVariable));

  if (auto sessions = variable(kSessionsVariable)) {
    auto number = unsignedNumber(*sessions);
    // The range is checked before the narrowing below; where long has 64 bits, 4294967297 would
    // otherwise turn into 1.
    if (!number || *number < 1 || *number > kMaxTokenSessions)
      return std::unexpected(std::string(kSessionsVariable) + " must be a number from 1 to " +
                             std::to_string(kMaxTokenSessions) + ", not \"" + *sessions + "\"");
    settings.sessions = static_cast<unsigned>(*number);
  }

  auto pinFile = variable(kPinFileVariable);
  if (!pinFile || pinFile->empty())
    return std::unexpected("missing setting " + std::string(kPinFileVariable));
  auto pin = readPinFile(*pinFile);
  if (!pin) return std::unexpected(std::move(pin.error()));
  settings.pin = std::move(*pin);
  return settings;
}

}  // namespace sigproxy::signing
