#pragma once

#include <string_view>

namespace sigproxy::http {

// The headers a signed reply carries, spelled as they go out on the wire. Declared here, below
// both the signer that adds them and the client that must not let an upstream supply them.
inline constexpr std::string_view kSignatureCodeHeader = "X-Proxybodyhash-Signaturecode";
inline constexpr std::string_view kSignatureErrorHeader = "X-Proxybodyhash-Signatureerr";
inline constexpr std::string_view kBodyHashHeader = "X-Proxybodyhash";
inline constexpr std::string_view kSignatureHeader = "X-Proxybodyhash-Signature";

// The context signature's, which follow them when it is on. The code and error header have the
// body signature's form.
inline constexpr std::string_view kContextSignatureCodeHeader = "X-Proxycontext-Signaturecode";
inline constexpr std::string_view kContextSignatureErrorHeader = "X-Proxycontext-Signatureerr";
inline constexpr std::string_view kContextSignedAtHeader = "X-Proxycontext-Signedat";
inline constexpr std::string_view kContextSignatureHeader = "X-Proxycontext-Signature";
// The caller's challenge, a request header.
inline constexpr std::string_view kContextNonceHeader = "X-Proxycontext-Nonce";
// Every name of this family is the proxy's to give, those it does not give today included.
inline constexpr std::string_view kContextHeaderPrefix = "X-Proxycontext-";

// The index of the reply's entry in the transparency log, when the log is on. The whole family is
// the proxy's to give, log on or off.
inline constexpr std::string_view kLogIndexHeader = "X-Proxylog-Index";
inline constexpr std::string_view kLogHeaderPrefix = "X-Proxylog-";

inline bool isSignatureHeader(std::string_view normalizedName) {
  return normalizedName == kBodyHashHeader || normalizedName == kSignatureHeader ||
         normalizedName == kSignatureCodeHeader || normalizedName == kSignatureErrorHeader ||
         normalizedName.starts_with(kContextHeaderPrefix) ||
         normalizedName.starts_with(kLogHeaderPrefix);
}

}  // namespace sigproxy::http
