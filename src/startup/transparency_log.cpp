/*
 * Turns the parsed settings and the proxy's signer into a running checkpoint log. It derives the
 * checkpoint key, opens the store, and compares a checkpoint already published there with the
 * origin and key now in use. Only when they agree is the writer built, taking over the store and a
 * closure that signs the text it is given with both keys.
 */
#include "startup/transparency_log.hpp"

#include <array>

#include "signing/address.hpp"
#include "signing/hex.hpp"
#include "signing/keccak.hpp"
#include "transparency/base64.hpp"
#include "transparency/checkpoint.hpp"
#include "transparency/checkpoint_key.hpp"
#include "transparency/log_store.hpp"
#include "transparency/note.hpp"

namespace sigproxy::startup {

namespace {

constexpr int kSettingStatus = 2;
constexpr int kDirectoryStatus = 1;

// Whether `note` carries a signature line of `name` whose key ID is `id`.
bool signedWithKey(std::string_view note, std::string_view name, const transparency::KeyId& id) {
  // The leading newline ties a match to the start of a line, and the trailing space keeps a name
  // from matching a longer one that begins with it.
  const std::string prefix = "\n\u2014 " + std::string(name) + " ";
  for (std::size_t at = note.find(prefix); at != std::string_view::npos;
       at = note.find(prefix, at + 1)) {
    const std::size_t start = at + prefix.size();
    const std::size_t end = note.find('\n', start);
    // Without a closing newline `end` is npos, and substr cuts the huge count to what is left of
    // the note.
    const auto bytes = transparency::base64Decode(note.substr(start, end - start));
    // The bytes are the key ID and then the signature; the size test keeps std::equal inside them
    // and refuses an ID with nothing after it.
    if (bytes && bytes->size() > id.size() && std::equal(id.begin(), id.end(), bytes->begin()))
      return true;
  }
  return false;
}

}  // namespace

std::expected<OpenedTransparencyLog, TransparencyFailure> openTransparencyLog(
    const TransparencySettings& settings, const signing::Signer& signer) {
  const auto* keySigner = dynamic_cast<const signing::KeySigner*>(&signer);
  if (keySigner == nullptr)
    return std::unexpected(TransparencyFailure{
        kSettingStatus,
        std::string(kTransparencyLogVariable) +
            " needs the key settings: the log's checkpoint key is derived from the signing key, "
            "which a token does not give out"});
  const std::string address = signing::checksummedAddress(signer.publicKey());
  std::array<std::uint8_t, 20> addressBytes{};
  [[maybe_unused]] auto decoded =
      signing::hexDecodeTo(std::string_view(address).substr(2), addressBytes);
  const std::string origin = settings.origin.value_or(transparency::defaultOrigin(address));

  // CheckpointKey can only be moved, so shared ownership lets the signing closure be copied and
  // keep the key after this function returns.
  auto key = std::make_shared<const transparency::CheckpointKey>(
      transparency::CheckpointKey::derivedFrom(keySigner->key().scalar()));
  const std::string verifierKey = transparency::ed25519VerifierKey(origin, key->publicKey());
  const transparency::KeyId ed25519Id =
      transparency::keyId(origin, transparency::kEd25519KeyType, key->publicKey());
  const transparency::KeyId eip191Id = transparency::eip191KeyId(origin, addressBytes);

  auto store = transparency::LogStore::open(settings.directory);
  if (!store)
    return std::unexpected(TransparencyFailure{
        kDirectoryStatus, std::string(kTransparencyLogVariable) + ": " + store.error()});
  if (const auto& published = (*store)->published()) {
    // The origin goes first because the key IDs are computed from it: with a changed origin the
    // signature check would fail too, and blame the key.
    if (published->origin != origin)
      return std::unexpected(TransparencyFailure{
          kSettingStatus, std::string(kTransparencyOriginVariable) + ": the log in " +
                              settings.directory + " has the origin " + published->origin +
                              ", not " + origin});
    if (!signedWithKey(published->note, origin, ed25519Id))
      return std::unexpected(TransparencyFailure{
          kDirectoryStatus,
          std::string(kTransparencyLogVariable) + ": the checkpoint in " + settings.directory +
              " is not signed by this signing key's checkpoint key " + verifierKey});
  }

  OpenedTransparencyLog opened;
  // Read before the store is moved into the writer below.
  for (const std::string& note : (*store)->recoveryNotes())
    opened.recoveryLines += "transparency log: " + note + "\n";
  // keySigner is a borrowed pointer, so the signer passed in must outlive the writer that holds
  // this closure.
  transparency::LogStore::NoteSigner sign = [key, keySigner, origin, ed25519Id,
                                             eip191Id](std::string_view text) {
    std::string lines = transparency::signatureLine(origin, ed25519Id, key->sign(text));
    // The signing key vouches for the same text as it does for a body: its EIP-191 hash.
    const signing::Hash32 hash = signing::signedMessageHash(text);
    // When signAtOnce gives no signature, the Ed25519 line stands alone.
    if (auto signature = keySigner->signAtOnce(hash); signature && *signature)
      lines += transparency::signatureLine(origin, eip191Id, **signature);
    return lines;
  };
  opened.writer = std::make_unique<transparency::LogWriter>(
      std::move(*store),
      transparency::LogWriter::Settings{
          .interval = settings.interval, .origin = origin, .sign = std::move(sign)});
  opened.origin = origin;
  opened.verifierKey = verifierKey;
  opened.startupLine = "transparency log: " + settings.directory + " origin " + origin + " key " +
                       verifierKey + "\n";
  return opened;
}

}  // namespace sigproxy::startup
