/*
 * Turns a PKCS#11 library's function table into calls that return a value or a text naming the
 * failed function and its code. A module is loaded and initialised first, a slot is looked up in
 * it, and sessions opened on that slot do the logging in, searching, signing and key making. Each
 * session shares ownership of its module, so C_Finalize in the module's destructor cannot run
 * while a session still needs the function table. Results of unknown length go into a buffer that
 * is cut to the size the module reports.
 */
#include "signing/token/pkcs11.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace sigproxy::signing::pkcs11 {

namespace {

// `name` views a string literal, so it stays valid for the whole run.
struct NamedValue {
  CK_RV rv;
  std::string_view name;
};

// The codes a module is likely to return to the calls made here.
constexpr NamedValue kReturnValues[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {CKR_DOMAIN_PARAMS_INVALID, "CKR_DOMAIN_PARAMS_INVALID"},
    {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
};

// A label as a token holds it: 32 bytes, padded with blanks.
std::string_view paddedLabel(const CK_UTF8CHAR (&label)[32]) {
  // The parameter is a reference to the array, so sizeof gives 32 and not the size of a pointer;
  // the field need not hold a terminator. "main" followed by 28 blanks gives a view of 4
  // characters, and a field of blanks gives an empty one. The view points into the caller's struct
  // and must not outlive it.
  std::string_view text(reinterpret_cast<const char*>(label), sizeof label);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string returnValueName(CK_RV rv) {
  for (const NamedValue& value : kReturnValues)
    if (value.rv == rv) return std::string(value.name);
  // The longest text is "CKR_0x" and 16 hex digits, 22 characters and a terminator, so it fits and
  // `size` is the true length. A code 0x80000001 missing from the table becomes "CKR_0x80000001".
  std::array<char, 32> text;
  int size = std::snprintf(text.data(), text.size(), "CKR_0x%lx", static_cast<unsigned long>(rv));
  return std::string(text.data(), static_cast<std::size_t>(size));
}

std::string callError(std::string_view function, CK_RV rv) {
  return std::string(function) + ": " + returnValueName(rv);
}

Result<std::shared_ptr<Module>> Module::load(const std::string& path) {
  // RTLD_NOW resolves the library's symbols here, so an unresolved function fails the load and not
  // some later call. RTLD_LOCAL keeps its symbols from satisfying those of libraries loaded
  // afterwards.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror() clears its message once read, so it is called once and the pointer kept.
    const char* reason = ::dlerror();
    return std::unexpected("cannot load the PKCS#11 module " + path + ": " +
                           (reason != nullptr ? reason : "unknown error"));
  }
  auto getFunctionList =
      reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
  if (getFunctionList == nullptr)
    return std::unexpected(path + " is not a PKCS#11 module: it has no C_GetFunctionList");
  CK_FUNCTION_LIST* functions = nullptr;
  if (CK_RV rv = getFunctionList(&functions); rv != CKR_OK || functions == nullptr)
    return std::unexpected(callError("C_GetFunctionList", rv));

  // The flag starts false so that the early return below, after a failed C_Initialize, destroys
  // the object without calling C_Finalize on a module that never started. The constructor is
  // private, which rules out std::make_shared.
  std::shared_ptr<Module> module(new Module(functions, false));
  CK_RV rv = module->initialize();
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
    return std::unexpected(callError("C_Initialize", rv));
  // Another part of the process that initialised it first also finalises it.
  module->finalize_ = rv == CKR_OK;
  return module;
}

CK_RV Module::initialize() {
  // Signing runs on several threads at once, so the module must lock for itself.
  CK_C_INITIALIZE_ARGS args{};
  // The mutex callbacks stay null from `args{}`. With this flag that asks for the system's own
  // locks; without it, null callbacks would promise that only one thread calls the module.
  args.flags = CKF_OS_LOCKING_OK;
  return functions_->C_Initialize(&args);
}

Result<void> Module::restart() {
  // Skipped when another part of the process did the initialising, because finalising would void
  // that part's sessions as well.
  if (finalize_) functions_->C_Finalize(nullptr);
  CK_RV rv = initialize();
  // Set afresh from this attempt. If C_Initialize failed, the flag is now false, so neither the
  // destructor nor another restart() finalises a module that is not running, and restart() can
  // simply be tried again.
  finalize_ = rv == CKR_OK;
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
    return std::unexpected(callError("C_Initialize", rv));
  return {};
}

Module::~Module() {
  if (finalize_) functions_->C_Finalize(nullptr);
}

Result<CK_SLOT_ID> Module::findSlot(const TokenLocator& token) const {
  // A given slot wins, and the label is then only a check on it: slot 3 with label "main" passes
  // if the token in slot 3 bears that label, and slot 3 with an empty label accepts whatever token
  // is there.
  if (token.slot) {
    CK_TOKEN_INFO info{};
    if (CK_RV rv = functions_->C_GetTokenInfo(*token.slot, &info); rv != CKR_OK)
      return std::unexpected(callError("C_GetTokenInfo", rv) + " for slot " +
                             std::to_string(*token.slot));
    if (!token.label.empty() && paddedLabel(info.label) != token.label)
      return std::unexpected("the token in slot " + std::to_string(*token.slot) +
                             " is not labelled \"" + token.label + "\"");
    return *token.slot;
  }
  // A null list asks only for the number of slots; CK_TRUE limits the answer to slots with a token
  // present.
  CK_ULONG count = 0;
  if (CK_RV rv = functions_->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK)
    return std::unexpected(callError("C_GetSlotList", rv));
  std::vector<CK_SLOT_ID> slots(count);
  // `count` goes in as the room available and comes back as the number written. Tokens may come or
  // go between the two calls: with fewer, the resize below drops the unused entries; with more
  // than fit, the module reports CKR_BUFFER_TOO_SMALL, which is returned as an error.
  if (CK_RV rv = functions_->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK)
    return std::unexpected(callError("C_GetSlotList", rv));
  slots.resize(count);
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    // A token that cannot be read, perhaps pulled out since the listing, must not hide a good one
    // in a later slot.
    if (functions_->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    // A token not yet initialised has no label worth comparing. If two tokens share the label, the
    // first in the module's order is taken.
    if ((info.flags & CKF_TOKEN_INITIALIZED) != 0 && paddedLabel(info.label) == token.label)
      return slot;
  }
  return std::unexpected("no token labelled \"" + token.label + "\"");
}

Result<Session> Session::open(std::shared_ptr<const Module> module, CK_SLOT_ID slot,
                              bool readWrite) {
  // The standard requires CKF_SERIAL_SESSION in every open call. Without CKF_RW_SESSION the
  // session cannot create objects stored in the token, so making or importing a key needs
  // `readWrite`.
  CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  if (CK_RV rv = module->functions().C_OpenSession(slot, flags, nullptr, nullptr, &handle);
      rv != CKR_OK)
    return std::unexpected(callError("C_OpenSession", rv));
  return Session(std::move(module), handle);
}

// Taking the handle out of `other` turns its later close() into a no-op; otherwise its destructor
// would close the session that now belongs here, through a null module pointer.
Session::Session(Session&& other) noexcept
    : module_(std::move(other.module_)), handle_(std::exchange(other.handle_, CK_INVALID_HANDLE)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // The old session is closed before module_ is replaced, since its handle means something only
    // to the module that issued it.
    close();
    module_ = std::move(other.module_);
    handle_ = std::exchange(other.handle_, CK_INVALID_HANDLE);
  }
  return *this;
}

Session::~Session() {
  close();
}

void Session::close() {
  // The handle is tested first because a moved-from session has a null module_. The result is
  // dropped, as a destructor has nobody to report it to, and the reset below makes a second
  // close() harmless.
  if (handle_ != CK_INVALID_HANDLE) module_->functions().C_CloseSession(handle_);
  handle_ = CK_INVALID_HANDLE;
}

Result<void> Session::login(const SecretBytes& pin) {
  // The PIN goes by length, with no terminator. PKCS#11 keeps the login per token for the whole
  // application, not per session, so sessions after the first are told CKR_USER_ALREADY_LOGGED_IN,
  // which counts as success.
  CK_RV rv = module_->functions().C_Login(handle_, CKU_USER, const_cast<CK_UTF8CHAR*>(pin.data()),
                                          pin.size());
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
    return std::unexpected(callError("C_Login", rv));
  return {};
}

Result<std::vector<CK_OBJECT_HANDLE>> Session::find(std::span<CK_ATTRIBUTE> match,
                                                    std::size_t limit) {
  CK_FUNCTION_LIST& f = module_->functions();
  if (CK_RV rv = f.C_FindObjectsInit(handle_, match.data(), match.size()); rv != CKR_OK)
    return std::unexpected(callError("C_FindObjectsInit", rv));
  // Matches beyond `limit` are dropped without notice, so a caller that must detect duplicates
  // needs a limit of at least 2.
  std::vector<CK_OBJECT_HANDLE> objects(limit);
  CK_ULONG count = 0;
  CK_RV rv = f.C_FindObjects(handle_, objects.data(), objects.size(), &count);
  // Called before `rv` is examined, so a failed search is ended too. A search left open would make
  // the next C_FindObjectsInit on this session fail with CKR_OPERATION_ACTIVE.
  f.C_FindObjectsFinal(handle_);
  if (rv != CKR_OK) return std::unexpected(callError("C_FindObjects", rv));
  objects.resize(count);
  return objects;
}

Result<std::vector<std::uint8_t>> Session::attribute(CK_OBJECT_HANDLE object,
                                                     CK_ATTRIBUTE_TYPE type) {
  CK_FUNCTION_LIST& f = module_->functions();
  // With a null pointer the first call reports only the length. Its error must be returned before
  // that length is used, since for an attribute that is sensitive or absent the length field holds
  // a marker and not a size.
  CK_ATTRIBUTE query{type, nullptr, 0};
  if (CK_RV rv = f.C_GetAttributeValue(handle_, object, &query, 1); rv != CKR_OK)
    return std::unexpected(callError("C_GetAttributeValue", rv));
  std::vector<std::uint8_t> value(query.ulValueLen);
  query.pValue = value.data();
  if (CK_RV rv = f.C_GetAttributeValue(handle_, object, &query, 1); rv != CKR_OK)
    return std::unexpected(callError("C_GetAttributeValue", rv));
  value.resize(query.ulValueLen);
  return value;
}

Result<std::vector<std::uint8_t>> Session::sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                                                std::span<const std::uint8_t> data,
                                                std::size_t maxSize) {
  CK_FUNCTION_LIST& f = module_->functions();
  // No parameter is passed, so this suits only mechanisms that take none, such as CKM_ECDSA.
  CK_MECHANISM how{mechanism, nullptr, 0};
  if (CK_RV rv = f.C_SignInit(handle_, &how, key); rv != CKR_OK)
    return std::unexpected(callError("C_SignInit", rv));
  // `maxSize` must cover the longest signature of the mechanism, 64 bytes for CKM_ECDSA on a
  // 256-bit curve. By the standard CKR_BUFFER_TOO_SMALL leaves the signing operation active, and
  // the session could not begin another.
  std::vector<std::uint8_t> signature(maxSize);
  CK_ULONG size = signature.size();
  if (CK_RV rv = f.C_Sign(handle_, const_cast<CK_BYTE*>(data.data()), data.size(), signature.data(),
                          &size);
      rv != CKR_OK)
    return std::unexpected(callError("C_Sign", rv));
  signature.resize(size);
  return signature;
}

Result<CK_OBJECT_HANDLE> Session::create(std::span<CK_ATTRIBUTE> attributes) {
  // The attributes only point at their values, which must stay alive until this call returns.
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  if (CK_RV rv = module_->functions().C_CreateObject(handle_, attributes.data(), attributes.size(),
                                                     &object);
      rv != CKR_OK)
    return std::unexpected(callError("C_CreateObject", rv));
  return object;
}

Result<void> Session::generateKeyPair(CK_MECHANISM_TYPE mechanism,
                                      std::span<CK_ATTRIBUTE> publicPart,
                                      std::span<CK_ATTRIBUTE> privatePart) {
  CK_MECHANISM how{mechanism, nullptr, 0};
  // The module insists on returning both handles, but they are not passed on; generateTokenKey
  // finds the pair again by its names.
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
  if (CK_RV rv = module_->functions().C_GenerateKeyPair(
          handle_, &how, publicPart.data(), publicPart.size(), privatePart.data(),
          privatePart.size(), &publicKey, &privateKey);
      rv != CKR_OK)
    return std::unexpected(callError("C_GenerateKeyPair", rv));
  return {};
}

}  // namespace sigproxy::signing::pkcs11
