/*
 * Derives an account's printable address from its public key by hashing twice: once over the point
 * to get the digits, once over those digits to decide their case.
 */
#include "signing/address.hpp"

#include <array>
#include <cstdint>

#include "signing/context.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"

namespace sigproxy::signing {

std::string checksummedAddress(const secp256k1_pubkey& publicKey) {
  std::array<std::uint8_t, 65> point;
  std::size_t pointSize = point.size();
  secp256k1_ec_pubkey_serialize(signingContext(), point.data(), &pointSize, &publicKey,
                                SECP256K1_EC_UNCOMPRESSED);
  const Hash32 pointHash = keccak256(
      std::string_view(reinterpret_cast<const char*>(point.data()) + 1, point.size() - 1));
  const std::string digits = hexEncode(std::span(pointHash).last(20));

  const Hash32 checksum = keccak256(digits);
  std::string address = "0x";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Even places take the high half of a checksum byte, odd places the low half: i = 5 reads the
    // low four bits of byte 2.
    const unsigned nibble = (checksum[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0x0F;
    char c = digits[i];
    if (c >= 'a' && c <= 'f' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    address += c;
  }
  return address;
}

}  // namespace sigproxy::signing
