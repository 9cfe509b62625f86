#pragma once

#include <secp256k1.h>

#include <string>

namespace sigproxy::signing {

// "0x" and the 40 hex digits of the account address of `publicKey` (the last 20 bytes of the
// Keccak-256 of the uncompressed point without its 0x04 lead byte), letters cased by the mixed-case
// checksum: a letter is upper-case where the Keccak-256 of the lower-case digits has a nibble of 8
// or more at the same place.
std::string checksummedAddress(const secp256k1_pubkey& publicKey);

}  // namespace sigproxy::signing
