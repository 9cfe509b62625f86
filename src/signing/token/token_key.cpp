/*
 * Finds, generates or imports a secp256k1 key pair held as two token objects, tied together only
 * by the label and id from the settings. Callers open a logged-in session first, because private
 * objects stay hidden until the user logs in. Searches and stores alike go through attribute
 * templates that point at the constants here and at the caller's settings, so both must outlive
 * the calls. Generating and importing begin by refusing a name already in use, and generating ends
 * with the ordinary lookup, so the key it returns is one that lookup can find.
 */
#include "signing/token/token_key.hpp"

#include <vector>

#include "signing/token/token_signature.hpp"

namespace sigproxy::signing {

namespace {

using pkcs11::attributeOf;
using pkcs11::Result;

// Constants the templates point at.
CK_BBOOL kTrue = CK_TRUE;
// Not const, because an attribute holds a plain void* and a const object's address does not
// convert to that.
CK_BBOOL kFalse = CK_FALSE;
CK_OBJECT_CLASS kPrivateKeyClass = CKO_PRIVATE_KEY;
CK_OBJECT_CLASS kPublicKeyClass = CKO_PUBLIC_KEY;
CK_KEY_TYPE kEcKeyType = CKK_EC;

// The label and id that the settings give, which name both halves of the key wherever they are
// looked for or stored.
void addNames(std::vector<CK_ATTRIBUTE>& attributes, const TokenSettings& settings) {
  // An empty name is left out, as it would otherwise match only objects whose label is itself
  // empty. At least one name must be set or the template would not narrow the search;
  // readTokenSettingsFromEnvironment insists on that.
  if (!settings.keyLabel.empty())
    attributes.push_back(attributeOf(CKA_LABEL, std::string_view(settings.keyLabel)));
  if (!settings.keyId.empty())
    attributes.push_back(attributeOf(CKA_ID, std::span<const std::uint8_t>(settings.keyId)));
}

// Class, key type, and the names.
std::vector<CK_ATTRIBUTE> keyTemplate(CK_OBJECT_CLASS& keyClass, const TokenSettings& settings) {
  // `keyClass` is taken by reference because the attribute stores its address; a parameter passed
  // by value would be gone when the template is used.
  std::vector<CK_ATTRIBUTE> match = {attributeOf(CKA_CLASS, keyClass),
                                     attributeOf(CKA_KEY_TYPE, kEcKeyType)};
  addNames(match, settings);
  return match;
}

// The one object of the class that the settings name.
Result<CK_OBJECT_HANDLE> findOne(pkcs11::Session& session, CK_OBJECT_CLASS& keyClass,
                                 std::string_view what, const TokenSettings& settings) {
  auto match = keyTemplate(keyClass, settings);
  // The default limit of 8 is enough to tell one match from several.
  auto objects = session.find(match);
  if (!objects) return std::unexpected(std::move(objects.error()));
  if (objects->empty())
    return std::unexpected("the token holds no EC " + std::string(what) + " " +
                           settings.keyDescription());
  // Several matches are an error and not a choice of the first, since the order in which a token
  // lists objects says nothing about which key is meant.
  if (objects->size() > 1)
    return std::unexpected("the token holds more than one EC " + std::string(what) + " " +
                           settings.keyDescription());
  return objects->front();
}

// Either half of a key of this label or id already in the token.
Result<void> refuseExisting(pkcs11::Session& session, const TokenSettings& settings) {
  for (CK_OBJECT_CLASS* keyClass : {&kPrivateKeyClass, &kPublicKeyClass}) {
    // The key type is left out on purpose of the match, so an RSA key bearing the names blocks
    // them too. One hit settles the question, hence the limit of 1 below.
    std::vector<CK_ATTRIBUTE> match = {attributeOf(CKA_CLASS, *keyClass)};
    addNames(match, settings);
    auto objects = session.find(match, 1);
    if (!objects) return std::unexpected(std::move(objects.error()));
    if (!objects->empty())
      return std::unexpected("the token already holds a key " + settings.keyDescription());
  }
  return {};
}

}  // namespace

Result<pkcs11::Session> openTokenSession(const std::shared_ptr<const pkcs11::Module>& module,
                                         CK_SLOT_ID slot, const TokenSettings& settings,
                                         bool readWrite) {
  auto session = pkcs11::Session::open(module, slot, readWrite);
  if (!session) return session;
  // When login fails, `session` goes out of scope and its destructor closes the handle just
  // opened.
  if (auto loggedIn = session->login(settings.pin); !loggedIn)
    return std::unexpected(std::move(loggedIn.error()));
  return session;
}

Result<TokenKey> findTokenKey(pkcs11::Session& session, const TokenSettings& settings) {
  auto privateKey = findOne(session, kPrivateKeyClass, "private key", settings);
  if (!privateKey) return std::unexpected(std::move(privateKey.error()));
  auto publicKeyObject = findOne(session, kPublicKeyClass, "public key", settings);
  if (!publicKeyObject) return std::unexpected(std::move(publicKeyObject.error()));

  // The curve is checked before the point is decoded, since points of other 256-bit curves have
  // the same length. The comparison is byte for byte, so a token that describes the curve in
  // another encoding is refused as well.
  auto params = session.attribute(*publicKeyObject, CKA_EC_PARAMS);
  if (!params) return std::unexpected(std::move(params.error()));
  if (!std::ranges::equal(*params, kSecp256k1Params))
    return std::unexpected("the key " + settings.keyDescription() +
                           " is not on the secp256k1 curve");
  // Read from the public object, as a private key object need not carry its point.
  auto point = session.attribute(*publicKeyObject, CKA_EC_POINT);
  if (!point) return std::unexpected(std::move(point.error()));
  auto publicKey = publicKeyFromEcPoint(*point);
  if (!publicKey) return std::unexpected(std::move(publicKey.error()));
  return TokenKey{*privateKey, *publicKey};
}

Result<secp256k1_pubkey> generateTokenKey(pkcs11::Session& session, const TokenSettings& settings) {
  if (auto free = refuseExisting(session, settings); !free)
    return std::unexpected(std::move(free.error()));
  // CKA_TOKEN makes the object permanent; without it the key would vanish with the session. Class
  // and key type are absent because the generation mechanism implies them.
  std::vector<CK_ATTRIBUTE> publicPart = {
      attributeOf(CKA_TOKEN, kTrue),
      attributeOf(CKA_VERIFY, kTrue),
      attributeOf(CKA_EC_PARAMS, std::span<const std::uint8_t>(kSecp256k1Params)),
  };
  // CKA_PRIVATE hides the object until login, CKA_SENSITIVE stops its value from being read in
  // plain form, and CKA_EXTRACTABLE false stops it from being wrapped for export.
  std::vector<CK_ATTRIBUTE> privatePart = {
      attributeOf(CKA_TOKEN, kTrue),     attributeOf(CKA_PRIVATE, kTrue),
      attributeOf(CKA_SENSITIVE, kTrue), attributeOf(CKA_EXTRACTABLE, kFalse),
      attributeOf(CKA_SIGN, kTrue),
  };
  addNames(publicPart, settings);
  addNames(privatePart, settings);
  if (auto made = session.generateKeyPair(CKM_EC_KEY_PAIR_GEN, publicPart, privatePart); !made)
    return std::unexpected(std::move(made.error()));
  // An error from this lookup does not undo the generation: the new pair stays in the token.
  auto key = findTokenKey(session, settings);
  if (!key) return std::unexpected(std::move(key.error()));
  return key->publicKey;
}

Result<void> importTokenKey(pkcs11::Session& session, const TokenSettings& settings,
                            const SigningKey& key) {
  if (auto free = refuseExisting(session, settings); !free) return free;
  // Held in a local because the template below stores only a pointer to these bytes, which must
  // last until the public object is created.
  const std::vector<std::uint8_t> ecPoint = ecPointOf(key.publicKey());
  std::vector<CK_ATTRIBUTE> publicPart = {
      attributeOf(CKA_CLASS, kPublicKeyClass),
      attributeOf(CKA_KEY_TYPE, kEcKeyType),
      attributeOf(CKA_TOKEN, kTrue),
      attributeOf(CKA_VERIFY, kTrue),
      attributeOf(CKA_EC_PARAMS, std::span<const std::uint8_t>(kSecp256k1Params)),
      attributeOf(CKA_EC_POINT, std::span<const std::uint8_t>(ecPoint)),
  };
  // No mechanism is involved in creating an object, so class, type and curve are spelled out.
  // CKA_VALUE points straight into the key's own storage, so no further copy of the scalar is made
  // here.
  std::vector<CK_ATTRIBUTE> privatePart = {
      attributeOf(CKA_CLASS, kPrivateKeyClass),
      attributeOf(CKA_KEY_TYPE, kEcKeyType),
      attributeOf(CKA_TOKEN, kTrue),
      attributeOf(CKA_PRIVATE, kTrue),
      attributeOf(CKA_SENSITIVE, kTrue),
      attributeOf(CKA_EXTRACTABLE, kFalse),
      attributeOf(CKA_SIGN, kTrue),
      attributeOf(CKA_EC_PARAMS, std::span<const std::uint8_t>(kSecp256k1Params)),
      attributeOf(CKA_VALUE, std::span<const std::uint8_t>(key.scalar())),
  };
  addNames(publicPart, settings);
  addNames(privatePart, settings);
  // The public half first: a private key left without it would not be usable by the signer.
  if (auto made = session.create(publicPart); !made)
    return std::unexpected(std::move(made.error()));
  // If this fails the public half remains, and since refuseExisting looks for both classes,
  // another import under the same names is refused until that object is removed.
  if (auto made = session.create(privatePart); !made)
    return std::unexpected(std::move(made.error()));
  return {};
}

}  // namespace sigproxy::signing
