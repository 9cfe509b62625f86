#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "signing/context_signature.hpp"

namespace sigproxy::signing {

inline constexpr std::string_view kContextSignatureVariable = "SIGPROXY_CONTEXT_SIGNATURE";
inline constexpr std::string_view kContextChainIdVariable = "SIGPROXY_CONTEXT_CHAIN_ID";
inline constexpr std::string_view kContextVerifyingContractVariable =
    "SIGPROXY_CONTEXT_VERIFYING_CONTRACT";

// Whether replies carry the context signature, and in which domain.
struct ContextSettings {
  bool on = false;
  ContextDomain domain;
};

// The three settings' values as the environment holds them; nullopt for one that is unset.
struct ContextSettingValues {
  std::optional<std::string_view> signature = std::nullopt;
  std::optional<std::string_view> chainId = std::nullopt;
  std::optional<std::string_view> verifyingContract = std::nullopt;
};

// "on" turns the signature on; unset or empty leaves it off. The domain settings are checked
// whether it is on or off, so a bad one shows before the day it is turned on; unset or empty
// leaves a member out of the domain. Errors name the variable and quote its value:
//   SIGPROXY_CONTEXT_SIGNATURE must be "on", or unset or empty for off, not "yes"
//   SIGPROXY_CONTEXT_CHAIN_ID must be a decimal number below 2^256, not "0x1"
//   SIGPROXY_CONTEXT_VERIFYING_CONTRACT must be 0x and 40 hex digits, not "0x12"
[[nodiscard]] std::expected<ContextSettings, std::string> parseContextSettings(
    const ContextSettingValues& values);

// The same, from the environment.
[[nodiscard]] std::expected<ContextSettings, std::string> readContextSettingsFromEnvironment();

}  // namespace sigproxy::signing
