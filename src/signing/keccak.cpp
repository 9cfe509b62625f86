#include "signing/keccak.hpp"

#include <charconv>
#include <string>

#if SIGPROXY_KECCAK_OPENSSL
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#else
#include <cryptopp/config_ver.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/keccak.h>
#endif

namespace sigproxy::signing {

namespace {

#if SIGPROXY_KECCAK_OPENSSL
// OpenSSL 3.2 and later: its default provider's KECCAK-256, a little faster than Crypto++'s on
// long bodies. The build checked that the provider has it, so a failure here is a broken install.
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

const EVP_MD* keccakDigest() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "KECCAK-256", nullptr);
  if (digest == nullptr) std::abort();
  return digest;
}

class Engine {
 public:
  Engine() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) std::abort();
    restart();
  }
  void restart() {
    if (EVP_DigestInit_ex2(context_.get(), keccakDigest(), nullptr) != 1) std::abort();
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) std::abort();
  }
  // The hash of what was taken; the engine starts again.
  Hash32 finish() {
    Hash32 digest;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), nullptr) != 1) std::abort();
    restart();
    return digest;
  }

 private:
  Context context_;
};

// One context a thread for the one-shot hashes, so none of them allocates.
Engine& threadEngine() {
  thread_local Engine engine;
  return engine;
}

std::string libraryName() {
  return std::string("OpenSSL ") + OpenSSL_version(OPENSSL_VERSION_STRING);
}
#else
class Engine {
 public:
  void restart() { hash_.Restart(); }
  void update(std::string_view bytes) {
    hash_.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
  }
  Hash32 finish() {
    Hash32 digest;
    hash_.Final(digest.data());  // also restarts it
    return digest;
  }

 private:
  CryptoPP::Keccak_256 hash_;
};

Engine& threadEngine() {
  thread_local Engine engine;
  return engine;
}

// Crypto++ gives its version as one number: 890 is 8.9.0.
std::string libraryName() {
  const int version = CryptoPP::LibraryVersion();
  return "Crypto++ " + std::to_string(version / 100) + "." + std::to_string(version / 10 % 10) +
         "." + std::to_string(version % 10);
}
#endif

// The part of a signed message before the body: its prefix and the body's length in decimal.
void beginSignedMessage(Engine& engine, std::size_t length) {
  static constexpr std::string_view kPrefix =
      "\x19"
      "Ethereum Signed Message:\n";
  char digits[20];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), length);
  (void)ec;  // 20 digits hold any size_t
  engine.update(kPrefix);
  engine.update(std::string_view(digits, end));
}

}  // namespace

Hash32 keccak256(std::string_view bytes) {
  Engine& engine = threadEngine();
  engine.update(bytes);
  return engine.finish();
}

Hash32 signedMessageHash(std::string_view body) {
  Engine& engine = threadEngine();
  beginSignedMessage(engine, body.size());
  engine.update(body);
  return engine.finish();
}

const std::string& keccakLibrary() {
  static const std::string name = libraryName();
  return name;
}

struct SignedMessageHasher::State {
  Engine engine;
};

SignedMessageHasher::SignedMessageHasher() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, as the unique_ptr needs to delete it.
SignedMessageHasher::~SignedMessageHasher() = default;

void SignedMessageHasher::begin(std::size_t length) {
  state_->engine.restart();
  beginSignedMessage(state_->engine, length);
}

void SignedMessageHasher::update(std::string_view bytes) {
  state_->engine.update(bytes);
}

Hash32 SignedMessageHasher::finish() {
  return state_->engine.finish();
}

}  // namespace sigproxy::signing
