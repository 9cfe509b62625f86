/*
 * Builds the 32-byte digest that a context signature signs. The domain's struct hash is computed
 * apart and passed in, so one value can serve many replies; a reply's six members are hashed under
 * their own type and joined to it. Type strings and member lists must agree in order and count, or
 * a receiver computes another digest.
 */
#include "signing/context_signature.hpp"

#include <array>
#include <vector>

#include "platform/text.hpp"

namespace sigproxy::signing {

namespace {

constexpr std::string_view kDomainName = "sigproxy";
constexpr std::string_view kDomainVersion = "1";

constexpr std::string_view kSignedReplyType =
    "SignedReply(string method,string path,uint16 status,bytes32 bodyHash,uint64 signedAt,"
    "bytes32 nonce)";

// The domain type names only the members the domain has.
std::string domainType(const ContextDomain& domain) {
  // With only a chain id set, the result is "EIP712Domain(string name,string version,uint256
  // chainId)".
  std::string type = "EIP712Domain(string name,string version";
  if (domain.chainId) type += ",uint256 chainId";
  if (domain.verifyingContract) type += ",address verifyingContract";
  return type + ")";
}

}  // namespace

Hash32 domainSeparator(const ContextDomain& domain) {
  std::vector<typed_data::Word> members = {typed_data::stringWord(kDomainName),
                                           typed_data::stringWord(kDomainVersion)};
  // The optional members follow the order in which domainType names them, chain id before
  // contract.
  if (domain.chainId) members.push_back(*domain.chainId);
  if (domain.verifyingContract)
    members.push_back(typed_data::addressWord(*domain.verifyingContract));
  return typed_data::structHash(typed_data::typeHash(domainType(domain)), members);
}

bool isSignablePath(std::string_view path) {
  return platform::isUtf8(path);
}

Hash32 signedReplyDigest(const Hash32& domainSeparator, const SignedReply& reply) {
  // The same for every reply, so hashed once.
  static const typed_data::Word type = typed_data::typeHash(kSignedReplyType);
  // Same order as in kSignedReplyType; bodyHash and nonce are already full words and go in
  // unchanged.
  const std::array<typed_data::Word, 6> members = {
      typed_data::stringWord(reply.method), typed_data::stringWord(reply.path),
      typed_data::uintWord(reply.status),   reply.bodyHash,
      typed_data::uintWord(reply.signedAt), reply.nonce,
  };
  return typed_data::digest(domainSeparator, typed_data::structHash(type, members));
}

Hash32 contextNonce(const std::string* nonceHeader) {
  if (nonceHeader == nullptr) return Hash32{};
  return keccak256(*nonceHeader);
}

}  // namespace sigproxy::signing
