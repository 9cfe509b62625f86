#pragma once

// A thin layer over a PKCS#11 module loaded at run time: the calls the signer and the key tool
// make, each returning its result or a text such as "C_Login: CKR_PIN_INCORRECT".

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signing/secret.hpp"

namespace sigproxy::signing::pkcs11 {

template <typename T>
using Result = std::expected<T, std::string>;

// "CKR_PIN_INCORRECT", or "CKR_0x..." for a code this table does not name.
std::string returnValueName(CK_RV rv);

// "C_Sign: CKR_DEVICE_ERROR".
std::string callError(std::string_view function, CK_RV rv);

// Where the token sits: its label as the token reports it (up to 32 characters), or a slot id.
struct TokenLocator {
  std::string label;
  std::optional<CK_SLOT_ID> slot;
};

// One loaded and initialised module for the life of the object; thread-safe (the module is
// told to use the operating system's locks). The library stays mapped after the object goes:
// modules link other libraries that do not all survive being unloaded.
class Module {
 public:
  static Result<std::shared_ptr<Module>> load(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  CK_FUNCTION_LIST& functions() const { return *functions_; }
  // Finalises the module and initialises it again, so it reads its tokens afresh (a software
  // token whose files went away and came back, a device plugged in again). Every session opened
  // before is void afterwards: the caller abandons them all first, and no other thread may call
  // the module meanwhile.
  Result<void> restart();
  // The slot of a present token with that label, or the given slot when it holds a token.
  Result<CK_SLOT_ID> findSlot(const TokenLocator& token) const;

 private:
  Module(CK_FUNCTION_LIST* functions, bool finalize) : functions_(functions), finalize_(finalize) {}
  // C_Initialize for locking threads; CKR_CRYPTOKI_ALREADY_INITIALIZED passes.
  CK_RV initialize();
  CK_FUNCTION_LIST* functions_;
  bool finalize_;
};

// One session with a token. A session is used by one thread at a time; different sessions of
// one module may be used at the same time.
class Session {
 public:
  static Result<Session> open(std::shared_ptr<const Module> module, CK_SLOT_ID slot,
                              bool readWrite);
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  ~Session();

  // Forgets the session without closing it: for a session of a module restarted since, whose
  // handle may by now name another caller's session.
  void abandon() { handle_ = CK_INVALID_HANDLE; }

  // Logs the user in; a session of a module whose user is already logged in passes.
  Result<void> login(const SecretBytes& pin);
  // Every object matching the template (at most `limit`).
  Result<std::vector<CK_OBJECT_HANDLE>> find(std::span<CK_ATTRIBUTE> match, std::size_t limit = 8);
  Result<std::vector<std::uint8_t>> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
  // Signs `data` with the mechanism, into at most `maxSize` bytes.
  Result<std::vector<std::uint8_t>> sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                                         std::span<const std::uint8_t> data, std::size_t maxSize);
  Result<CK_OBJECT_HANDLE> create(std::span<CK_ATTRIBUTE> attributes);
  Result<void> generateKeyPair(CK_MECHANISM_TYPE mechanism, std::span<CK_ATTRIBUTE> publicPart,
                               std::span<CK_ATTRIBUTE> privatePart);

 private:
  Session(std::shared_ptr<const Module> module, CK_SESSION_HANDLE handle)
      : module_(std::move(module)), handle_(handle) {}
  void close();

  std::shared_ptr<const Module> module_;
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

// An attribute pointing at `value`, which must outlive the template it goes into.
template <typename T>
CK_ATTRIBUTE attributeOf(CK_ATTRIBUTE_TYPE type, T& value) {
  return CK_ATTRIBUTE{type, &value, sizeof value};
}
inline CK_ATTRIBUTE attributeOf(CK_ATTRIBUTE_TYPE type, std::span<const std::uint8_t> bytes) {
  return CK_ATTRIBUTE{type, const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
}
inline CK_ATTRIBUTE attributeOf(CK_ATTRIBUTE_TYPE type, std::string_view text) {
  return CK_ATTRIBUTE{type, const_cast<char*>(text.data()), text.size()};
}

}  // namespace sigproxy::signing::pkcs11
