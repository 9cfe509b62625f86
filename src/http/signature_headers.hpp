#pragma once

#include <string_view>

namespace sigproxy::http {

// The headers a signed reply carries, spelled as they go out on the wire. Declared here, below
// both the signer that adds them and the client that must not let an upstream supply them.
inline constexpr std::string_view kSignatureCodeHeader = "X-Proxybodyhash-Signaturecode";
inline constexpr std::string_view kSignatureErrorHeader = "X-Proxybodyhash-Signatureerr";
inline constexpr std::string_view kBodyHashHeader = "X-Proxybodyhash";
inline constexpr std::string_view kSignatureHeader = "X-Proxybodyhash-Signature";

inline bool isSignatureHeader(std::string_view normalizedName) {
  return normalizedName == kBodyHashHeader || normalizedName == kSignatureHeader ||
         normalizedName == kSignatureCodeHeader || normalizedName == kSignatureErrorHeader;
}

}  // namespace sigproxy::http
