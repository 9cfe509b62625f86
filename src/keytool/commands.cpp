/*
 * Runs one command of the key tool and turns its result into an exit status. runKeyTool picks a
 * handler by the first argument; the handler checks its arguments, gathers keys from the
 * environment or standard input, and has the signing code do the work. Apart from log-check, a
 * handler writes its result at the very end, so a failure before that leaves standard output
 * empty. Errors go through fail or usageError, which print the message and hand back the status to
 * return. The token commands share openConfiguredToken, and the commands that print an address or
 * cipher text from the settings share decipherSettings.
 */
#include "keytool/commands.hpp"

#include <fcntl.h>
#include <secp256k1.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "keytool/address.hpp"
#include "keytool/captured_reply.hpp"
#include "keytool/log_commands.hpp"
#include "keytool/random.hpp"
#include "keytool/settings_diagnosis.hpp"
#include "keytool/verify.hpp"
#include "platform/write_fully.hpp"
#include "signing/context.hpp"
#include "signing/context_settings.hpp"
#include "signing/hex.hpp"
#include "signing/key_settings.hpp"
#include "signing/key_text.hpp"
#include "signing/secret.hpp"
#include "signing/sign_reply.hpp"
#include "signing/signing_key.hpp"
#include "signing/token/token_key.hpp"
#include "signing/token/token_settings.hpp"

namespace sigproxy::keytool {

namespace {

using signing::SecretBytes;

// Rewrap needs two AES keys at once; the old one keeps its usual variable, so the new one has a
// name of its own.
constexpr std::string_view kNewAesKeyVariable = "NEW_KEY";
// The generated key's characters are used directly as key bytes, so 32 characters make a 32-byte
// AES key, the longest size AES takes.
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kMaxKeyTextInput = 4096;

constexpr std::string_view kUsage =
    "usage: sigproxy-key COMMAND [--help] [OPTIONS]\n"
    "\n"
    "Makes and checks the key settings of sigproxy (CipherPrivateKey and key).\n"
    "\n"
    "commands:\n"
    "  new       make a fresh signing key and AES key; print both settings and the address\n"
    "  encipher  encipher a key text read on standard input under the AES key in $key\n"
    "  rewrap    encipher the configured key again under the AES key in $NEW_KEY\n"
    "  address   print the address of the configured key\n"
    "  verify    check the signature of a reply captured with curl -si\n"
    "  log-check check a whole transparency log of the proxy, as a monitor does\n"
    "\n"
    "  token-new      make a fresh secp256k1 key in a PKCS#11 token; print its address\n"
    "  token-import   store an existing key in a PKCS#11 token; print its address\n"
    "  token-address  print the address of the key in a PKCS#11 token\n"
    "\n"
    "Run 'sigproxy-key COMMAND --help' for the details of a command.\n";

constexpr std::string_view kNewHelp =
    "usage: sigproxy-key new [--env-file] [--out FILE]\n"
    "\n"
    "Makes a fresh random signing key and a fresh random 32-character AES key, and prints\n"
    "  export CipherPrivateKey=...\n"
    "  export key='...'\n"
    "  # address 0x...\n"
    "The two export lines are the settings sigproxy reads; keep them secret.\n"
    "With --env-file the lines have no 'export', as a systemd EnvironmentFile wants them.\n"
    "With --out FILE the lines go to a new FILE, readable and writable by its owner only\n"
    "(mode 0600), and only the address line is printed. An existing FILE is never replaced,\n"
    "since it may hold the only copy of a signing key.\n";

constexpr std::string_view kEncipherHelp =
    "usage: key='AES key' sigproxy-key encipher < keytext\n"
    "\n"
    "Reads a key text (64 hex digits, 0x in front allowed, a line ending allowed) on standard\n"
    "input, enciphers it under the AES key in the environment variable key (16, 24 or 32\n"
    "bytes) and prints the CipherPrivateKey setting in lower-case hex.\n";

constexpr std::string_view kRewrapHelp =
    "usage: CipherPrivateKey=... key='old AES key' NEW_KEY='new AES key' sigproxy-key rewrap\n"
    "\n"
    "Deciphers the configured CipherPrivateKey with key, enciphers the same signing key under\n"
    "NEW_KEY and prints the new CipherPrivateKey in lower-case hex. The signing key and its\n"
    "address stay the same.\n";

constexpr std::string_view kAddressHelp =
    "usage: CipherPrivateKey=... key='AES key' sigproxy-key address\n"
    "\n"
    "Prints the checksummed address (0x...) of the signing key that the settings give.\n";

constexpr std::string_view kVerifyHelp =
    "usage: curl -si URL | sigproxy-key verify --address 0x... [CONTEXT OPTIONS]\n"
    "       sigproxy-key verify --address 0x... --headers FILE --body FILE [CONTEXT OPTIONS]\n"
    "\n"
    "Checks a reply relayed by sigproxy: the signature code is 200, X-Proxybodyhash is the hash\n"
    "of the body and the signature recovers to the given address. The reply is read on\n"
    "standard input (status line, headers, empty line, body), or from a header file (as curl -D\n"
    "writes it) and a body file. Prints 'ok 0x...' and exits 0, or says what did not match and\n"
    "exits 1.\n"
    "\n"
    "Context options check the reply's context signature (SIGPROXY_CONTEXT_SIGNATURE=on) as\n"
    "well: that the same key signed it for this request and status, and when:\n"
    "  --path PATH       the path the request asked for, without its query (required)\n"
    "  --method METHOD   the request's method (default GET)\n"
    "  --nonce TEXT      the X-Proxycontext-Nonce the request sent (default: none sent)\n"
    "  --max-age SECONDS the oldest reply to take, by this machine's clock\n"
    "A reply signed more than 60 s ahead of this machine's clock is refused, --max-age or not.\n"
    "The domain is the one the proxy signs in: SIGPROXY_CONTEXT_CHAIN_ID and\n"
    "SIGPROXY_CONTEXT_VERIFYING_CONTRACT as the proxy has them, unset when it has none.\n";

// Appended to the help of each token command, so the settings are described in one place.
constexpr std::string_view kTokenSettingsHelp =
    "The token is given by the proxy's own settings: SIGPROXY_PKCS11_MODULE (the module's\n"
    "path), SIGPROXY_PKCS11_TOKEN (the token's label) or SIGPROXY_PKCS11_SLOT, and\n"
    "SIGPROXY_PKCS11_KEY_LABEL and/or SIGPROXY_PKCS11_KEY_ID (hex) for the key;\n"
    "SIGPROXY_PKCS11_PIN_FILE names the file that holds the user PIN.\n";

constexpr std::string_view kTokenNewHelp =
    "usage: SIGPROXY_PKCS11_...=... sigproxy-key token-new\n"
    "\n"
    "Makes a fresh secp256k1 key pair inside the token (the private key can never be read out\n"
    "of it) under the configured key label and id, and prints its address. A key of the same\n"
    "label or id in the token is left alone and the command fails.\n";

constexpr std::string_view kTokenImportHelp =
    "usage: SIGPROXY_PKCS11_...=... sigproxy-key token-import < keytext\n"
    "       CipherPrivateKey=... key='AES key' SIGPROXY_PKCS11_...=... sigproxy-key token-import "
    "--from-settings\n"
    "\n"
    "Stores an existing signing key in the token under the configured key label and id, so the\n"
    "proxy signs with the same address from the token. The key is a key text (64 hex digits, 0x\n"
    "in front allowed) on standard input, or with --from-settings the key that CipherPrivateKey\n"
    "and key give. Prints the address. Once it is in the token, delete the old settings.\n";

constexpr std::string_view kTokenAddressHelp =
    "usage: SIGPROXY_PKCS11_...=... sigproxy-key token-address\n"
    "\n"
    "Prints the checksummed address (0x...) of the configured key in the token.\n";

// Returns the status it was given, so that a handler can report and leave in one statement.
int fail(int status, std::string_view text) {
  platform::writeFully(STDERR_FILENO, {"sigproxy-key: ", text, "\n"});
  return status;
}

int usageError(std::string_view text) {
  return fail(kExitUsage, std::string(text) + " (see sigproxy-key --help)");
}

bool isHelp(std::string_view arg) {
  return arg == "--help" || arg == "-h";
}

int printHelp(std::string_view help) {
  platform::writeFully(STDOUT_FILENO, {help});
  return kExitOk;
}

// A command with no options: only --help.
std::optional<int> noOptions(std::span<const std::string_view> args, std::string_view help,
                             std::string_view command) {
  // An empty result tells the caller to go on; a value is the exit status to return at once,
  // whether help was printed or the arguments were refused.
  if (args.empty()) return std::nullopt;
  if (args.size() == 1 && isHelp(args[0])) return printHelp(help);
  return usageError(std::string(command) + " takes no arguments, got \"" + std::string(args[0]) +
                    "\"");
}

// Reads a descriptor to its end, appending to `out`.
bool readAll(int fd, std::string& out) {
  std::array<char, 65536> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal that arrives before any data makes read fail with EINTR; nothing was lost, so the
      // read is simply tried again.
      if (errno == EINTR) continue;
      // errno is left as read set it, and the callers build their message from it. What was read
      // before the failure stays in `out`.
      return false;
    }
    if (n == 0) return true;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::string> readFile(std::string_view path) {
  // open needs a terminating null byte, which a string_view does not promise; the copy supplies
  // it.
  const std::string name(path);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + name + ": " + std::strerror(errno));
  std::string contents;
  bool ok = readAll(fd, contents);
  // Saved before close, which may change errno.
  int error = errno;
  ::close(fd);
  if (!ok) return std::unexpected("cannot read " + name + ": " + std::strerror(error));
  return contents;
}

// Ethereum tools print keys with 0x in front; the key text itself has none.
std::string_view withoutHexPrefix(std::string_view keyText) {
  // The result is a view into the same storage, so the owner of the key text has to outlive it.
  if (keyText.starts_with("0x") || keyText.starts_with("0X")) keyText.remove_prefix(2);
  return keyText;
}

// Reads the key text from standard input straight into secret storage (no stream buffers that
// would keep a copy), dropping one trailing line ending.
std::expected<SecretBytes, std::string> readKeyTextFromStdin() {
  // One byte more than the limit tells a full input from one that is too long: 4096 bytes leave
  // the last place empty and pass, while a 4097th byte fills the buffer and is refused below.
  // Nothing past that is read.
  SecretBytes input(kMaxKeyTextInput + 1);
  std::size_t size = 0;
  // A pipe or terminal may deliver the text in several parts, so reading goes on until the end of
  // input or a full buffer.
  while (size < input.size()) {
    ssize_t n = ::read(STDIN_FILENO, input.data() + size, input.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxKeyTextInput) return std::unexpected("the key text on standard input is too long");
  // The order matters: LF is the last byte of a CR LF ending, so it goes first and uncovers the
  // CR. "ab\r\n" shrinks from 4 bytes to 2, while "ab\n\n" keeps one LF, which the key check then
  // sees.
  if (size > 0 && input.data()[size - 1] == '\n') --size;
  if (size > 0 && input.data()[size - 1] == '\r') --size;
  input.shrink(size);
  return input;
}

// A character of a generated AES key: printable ASCII that needs no escaping between single
// quotes on a shell line and reads unambiguously (no blank, quotes, backslash, $ or backtick).
constexpr std::string_view kAesKeyAlphabet =
    "!#%&()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}~";

SecretBytes randomAesKey() {
  SecretBytes key(kAesKeySize);
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - 256 % kAesKeyAlphabet.size();
  // About 7 bytes in 10 are accepted, so 64 random bytes usually fill the 32 places in one round;
  // the outer loop draws again when they do not.
  std::array<std::uint8_t, 64> pool;
  std::size_t filled = 0;
  while (filled < key.size()) {
    fillRandom(pool);
    for (std::uint8_t b : pool) {
      // The alphabet has 89 characters, so the limit is 256 - 78 = 178, twice 89. Byte 100 gives
      // index 11, '/'; byte 200 is dropped, since keeping it would favour the first 78 characters.
      // Once the key is full the rest of the pool is passed over, which keeps the write below
      // within bounds.
      if (b >= limit || filled == key.size()) continue;
      key.data()[filled++] = static_cast<std::uint8_t>(kAesKeyAlphabet[b % kAesKeyAlphabet.size()]);
    }
  }
  // The key's characters can be worked out from these bytes, so they must not stay on the stack.
  signing::wipe(pool.data(), pool.size());
  return key;
}

SecretBytes randomKeyText() {
  SecretBytes scalar(32);
  // A secp256k1 private key must be above zero and below the group order. Nearly every 32-byte
  // value is, but one that is not has to be drawn again, as no key can be made from it.
  do {
    fillRandom({scalar.data(), scalar.size()});
  } while (secp256k1_ec_seckey_verify(signing::signingContext(), scalar.data()) != 1);
  // Two hex digits for each of the 32 bytes, with no room for a terminating null byte.
  SecretBytes keyText(64);
  signing::hexEncodeTo(scalar.bytes(), reinterpret_cast<char*>(keyText.data()));
  return keyText;
}

// Creates `path` for key settings, readable and writable by its owner only whatever the umask.
// An existing file (or a symbolic link in its place) is never replaced: it may hold the only copy
// of a signing key.
std::expected<int, std::string> createSettingsFile(const std::string& path) {
  // O_EXCL makes the existence check and the creation one step, so a file that appears in between
  // cannot be overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST)
    return std::unexpected(path +
                           " exists already; it may hold the only copy of a signing key, so it is "
                           "left as it is: remove it first or choose another name");
  if (fd < 0) return std::unexpected("cannot create " + path + ": " + std::strerror(errno));
  // The umask can take bits away from the mode given to open: a umask of 0277 would leave 0400.
  // Setting the mode on the open descriptor makes it exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    // The text is built before close and unlink, since either may change errno.
    std::string error = "cannot set mode 0600 on " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  // The caller now owns the descriptor, and has to remove the file if it cannot fill it.
  return fd;
}

int runNew(std::span<const std::string_view> args) {
  bool envFile = false;
  std::optional<std::string> outFile;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Arguments are read from left to right, so help wins over a bad argument only when it comes
    // before it.
    if (isHelp(arg)) return printHelp(kNewHelp);
    if (arg == "--env-file") {
      envFile = true;
    } else if (arg.starts_with("--out=")) {
      // 6 is the length of "--out=". The rest may be empty, which the check after the loop catches
      // for both ways of writing the option.
      outFile = std::string(arg.substr(6));
    } else if (arg == "--out" && i + 1 < args.size()) {
      // Steps over the file name, so the loop does not take it for an option.
      outFile = std::string(args[++i]);
    } else if (arg == "--out") {
      return usageError("new: --out needs a file name");
    } else {
      return usageError("new: unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (outFile && outFile->empty()) return usageError("new: --out needs a file name");

  SecretBytes keyText = randomKeyText();
  SecretBytes aesKey = randomAesKey();
  // Parsing the fresh text gives the public key for the address line, and proves that the text is
  // one the signing code accepts before anything is handed out.
  auto key = signing::parseSigningKey(keyText.text());
  auto cipherPrivateKey = signing::encipherKeyText(keyText.text(), aesKey.text());
  if (!key || !cipherPrivateKey) return fail(kExitFailure, "cannot make a key");
  const std::string addressLine = "# address " + checksummedAddress(key->publicKey()) + "\n";
  std::string_view prefix = envFile ? "" : "export ";
  // These are views, not copies: the cipher text, the AES key and the address line must live until
  // the last write. The AES key can stand between single quotes as it is, because its alphabet
  // contains no quote.
  const std::initializer_list<std::string_view> settings = {
      prefix, "CipherPrivateKey=", *cipherPrivateKey, "\n", prefix, "key='", aesKey.text(),
      "'\n",  addressLine};
  if (!outFile) {
    platform::writeFully(STDOUT_FILENO, settings);
    return kExitOk;
  }

  // Made only now, so that a failure to make the keys leaves no empty file behind.
  auto fd = createSettingsFile(*outFile);
  if (!fd) return fail(kExitFailure, fd.error());
  // The file may become the only copy of the key, so success is reported only after fsync has
  // pushed it to the storage device.
  bool written = platform::writeFully(*fd, settings) && ::fsync(*fd) == 0;
  // Taken before close, so that a failed write or fsync is reported with its own reason.
  int error = errno;
  // A failing close also counts as a failed write, but its errno replaces the saved one only when
  // no earlier step failed.
  if (::close(*fd) != 0 && written) written = false, error = errno;
  // A partial file is removed; left in place it would hold useless settings, and make the next
  // attempt with this name fail as already existing.
  if (!written) {
    ::unlink(outFile->c_str());
    return fail(kExitFailure, "cannot write " + *outFile + ": " + std::strerror(error));
  }
  // The settings are in the file, so only the public address line is shown on the terminal.
  platform::writeFully(STDOUT_FILENO, {addressLine});
  return kExitOk;
}

// The key text the settings give, checked to be a signing key, or a plain account of what is wrong
// with them.
std::expected<SecretBytes, std::string> decipherSettings(const signing::KeySettings& settings) {
  // Used by rewrap and address. The two views point into `settings`, and the explanations below
  // look at the configured text again, so `settings` must stay alive throughout.
  const std::string_view cipherPrivateKey = settings.cipherPrivateKey.text();
  const std::string_view aesKey = settings.aesKey.text();
  auto keyText = signing::decipherKeyText(cipherPrivateKey, aesKey);
  if (!keyText) {
    // The AES key is checked first, so its error comes first.
    if (keyText.error().starts_with("invalid key size"))
      return std::unexpected(explainAesKeyError(signing::kAesKeyVariable, aesKey, keyText.error()));
    return std::unexpected(explainCipherPrivateKeyError(cipherPrivateKey, keyText.error()));
  }
  // Deciphering alone does not show that the result is a key, so it is parsed here. The parsed key
  // is dropped and the text returned, because rewrap has to encipher the text itself.
  if (auto key = signing::parseSigningKey(keyText->text()); !key)
    return std::unexpected(explainKeyTextError(cipherPrivateKey, key.error()));
  return keyText;
}

int runEncipher(std::span<const std::string_view> args) {
  if (auto done = noOptions(args, kEncipherHelp, "encipher")) return *done;
  // Taken before standard input is read, so a missing AES key is reported at once instead of after
  // the user has typed a key text.
  auto aesKey = signing::takeEnvironmentSecret(signing::kAesKeyVariable);
  if (!aesKey) return usageError(aesKey.error());
  auto keyText = readKeyTextFromStdin();
  if (!keyText) return fail(kExitFailure, keyText.error());
  // The digits are enciphered without 0x, the form in which the settings carry a key text. They
  // are a view into keyText, which therefore has to stay in scope.
  const std::string_view digits = withoutHexPrefix(keyText->text());
  // Parsed only as a check: a mistyped text is refused here instead of being enciphered into a
  // setting that cannot sign.
  if (auto key = signing::parseSigningKey(digits); !key)
    return fail(kExitFailure, "standard input is not a key text: " + key.error());
  auto cipherPrivateKey = signing::encipherKeyText(digits, aesKey->text());
  if (!cipherPrivateKey)
    return fail(kExitFailure, explainAesKeyError(signing::kAesKeyVariable, aesKey->text(),
                                                 cipherPrivateKey.error()));
  platform::writeFully(STDOUT_FILENO, {*cipherPrivateKey, "\n"});
  return kExitOk;
}

int runRewrap(std::span<const std::string_view> args) {
  if (auto done = noOptions(args, kRewrapHelp, "rewrap")) return *done;
  auto settings = signing::takeKeySettingsFromEnvironment();
  // Both secrets are taken before either result is looked at, so an error in the settings does not
  // leave the new key untaken.
  auto newAesKey = signing::takeEnvironmentSecret(kNewAesKeyVariable);
  if (!settings) return usageError(settings.error());
  if (!newAesKey) return usageError(newAesKey.error());
  // The text is checked to be a signing key before it is enciphered again, so wrong old settings
  // cannot be carried over into a new CipherPrivateKey.
  auto keyText = decipherSettings(*settings);
  if (!keyText) return fail(kExitFailure, keyText.error());
  auto cipherPrivateKey = signing::encipherKeyText(keyText->text(), newAesKey->text());
  // The old AES key has already worked by this point, so a failure is explained in terms of the
  // new one and its variable.
  if (!cipherPrivateKey)
    return fail(kExitFailure, explainAesKeyError(kNewAesKeyVariable, newAesKey->text(),
                                                 cipherPrivateKey.error()));
  platform::writeFully(STDOUT_FILENO, {*cipherPrivateKey, "\n"});
  return kExitOk;
}

int runAddress(std::span<const std::string_view> args) {
  if (auto done = noOptions(args, kAddressHelp, "address")) return *done;
  auto settings = signing::takeKeySettingsFromEnvironment();
  if (!settings) return usageError(settings.error());
  auto keyText = decipherSettings(*settings);
  if (!keyText) return fail(kExitFailure, keyText.error());
  auto key = signing::parseSigningKey(keyText->text());
  if (!key) return fail(kExitFailure, key.error());
  platform::writeFully(STDOUT_FILENO, {checksummedAddress(key->publicKey()), "\n"});
  return kExitOk;
}

// The context options of verify, or the usage error's text; nullopt when none was given.
std::expected<std::optional<ContextExpectations>, std::string> contextExpectations(
    std::optional<std::string_view> method, std::optional<std::string_view> path,
    std::optional<std::string_view> nonce, std::optional<std::string_view> maxAge) {
  // A success without a value: the reply is then checked without its context signature. A single
  // context option is enough to ask for that check, and then the path is required.
  if (!method && !path && !nonce && !maxAge) return std::nullopt;
  if (!path)
    return std::unexpected(
        "verify: --path is needed to check the context signature, which binds the path");
  ContextExpectations expected{.path = *path, .nonce = nonce};
  if (method) expected.method = *method;
  if (maxAge) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(maxAge->data(), maxAge->data() + maxAge->size(), seconds);
    // from_chars stops at the first character that is not a digit, so the end is compared as well:
    // "60s" stops at the "s" and is refused. "-5" and "+5" give no number at all, and a value too
    // large for 64 bits sets ec.
    if (maxAge->empty() || ec != std::errc() || end != maxAge->data() + maxAge->size())
      return std::unexpected("verify: --max-age must be a number of seconds, got \"" +
                             std::string(*maxAge) + "\"");
    expected.maxAge = seconds;
  }
  // Read only when the context is to be checked, so malformed context settings in the environment
  // do not stop a plain verify.
  auto settings = signing::readContextSettingsFromEnvironment();
  if (!settings) return std::unexpected(std::move(settings.error()));
  expected.domain = settings->domain;
  expected.now = signing::systemUnixSeconds();
  return expected;
}

int runVerify(std::span<const std::string_view> args) {
  std::optional<std::string_view> address, headersFile, bodyFile;
  std::optional<std::string_view> method, path, nonce, maxAge;
  std::optional<std::string_view> log, logKey;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (isHelp(arg)) return printHelp(std::string(kVerifyHelp) + std::string(kVerifyLogHelp));
    // Points at the variable the option fills, so both ways of giving a value share the code
    // below. An option given twice keeps its last value.
    std::optional<std::string_view>* target = nullptr;
    // Cuts at the first "=": "--path=/a=b" gives the name "--path" and the value "/a=b". Without a
    // "=", find returns npos and substr keeps the whole argument.
    std::string_view name = arg.substr(0, arg.find('='));
    if (name == "--address") target = &address;
    if (name == "--headers") target = &headersFile;
    if (name == "--body") target = &bodyFile;
    if (name == "--method") target = &method;
    if (name == "--path") target = &path;
    if (name == "--nonce") target = &nonce;
    if (name == "--max-age") target = &maxAge;
    if (name == "--log") target = &log;
    if (name == "--log-key") target = &logKey;
    if (target == nullptr) return usageError("verify: unknown option \"" + std::string(arg) + "\"");
    // The name is shorter than the argument exactly when there was a "=", so "--nonce=" gives an
    // empty value, which is not the same as no nonce. Otherwise the next argument is the value,
    // even if it begins with dashes.
    if (name.size() < arg.size()) {
      *target = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return usageError("verify: " + std::string(name) + " needs a value");
    }
  }
  // All checks on the options come before any input is read, so a usage error shows without
  // waiting for a reply on standard input.
  if (!address) return usageError("verify: --address is required");
  if (!isAddressText(*address))
    return usageError("verify: --address must be 0x and 40 hex digits, got \"" +
                      std::string(*address) + "\"");
  // One file without the other would leave half of the reply missing.
  if (headersFile.has_value() != bodyFile.has_value())
    return usageError("verify: --headers and --body go together");
  if (logKey && !log) return usageError("verify: --log-key goes with --log");
  auto context = contextExpectations(method, path, nonce, maxAge);
  if (!context) return usageError(context.error());

  std::expected<CapturedReply, std::string> reply;
  if (headersFile) {
    auto headerText = readFile(*headersFile);
    // Input that cannot be read gives the usage status; a reply that was read but does not parse
    // or verify gives the failure status. Scripts can tell the two apart.
    if (!headerText) return fail(kExitUsage, headerText.error());
    auto body = readFile(*bodyFile);
    if (!body) return fail(kExitUsage, body.error());
    auto block = parseHeaderBlock(*headerText);
    if (!block) return fail(kExitFailure, block.error());
    // With separate files the body is the whole body file, byte for byte, since the body hash is
    // taken over exactly these bytes.
    reply = CapturedReply{std::move(block->headers), std::move(*body), block->status};
  } else {
    std::string input;
    if (!readAll(STDIN_FILENO, input))
      return fail(kExitUsage, std::string("cannot read standard input: ") + std::strerror(errno));
    reply = parseCapturedReply(input);
    if (!reply) return fail(kExitFailure, reply.error());
  }
  // `context` holds an optional inside an expected: the first star reaches the optional, the
  // second its value. A null pointer means that no context check was asked for.
  auto signer = verifyCapturedReply(*reply, *address, *context ? &**context : nullptr);
  if (!signer) return fail(kExitFailure, signer.error());
  std::string included;
  if (log) {
    // Looked up only after the reply's own signature has passed. Its line is kept back, so "ok" is
    // printed only when this check has passed as well.
    auto inLog = verifyReplyInLog(*reply, *address, *log, logKey);
    if (!inLog) return fail(kExitFailure, inLog.error());
    included = *inLog + "\n";
  }
  platform::writeFully(STDOUT_FILENO, {"ok ", *signer, "\n", included});
  return kExitOk;
}

// The configured token, a session with it open and its user logged in.
struct ConfiguredToken {
  signing::TokenSettings settings;
  std::shared_ptr<signing::pkcs11::Module> module;
  // Declared after the module, so it is destroyed before it: the session ends while this struct
  // still holds the module it was opened on.
  std::optional<signing::pkcs11::Session> session;
};

// Exit status and text on failure: a setting that is missing or malformed is a usage error.
std::expected<ConfiguredToken, int> openConfiguredToken(bool readWrite) {
  auto settings = signing::readTokenSettingsFromEnvironment();
  if (!settings) return std::unexpected(usageError(settings.error()));
  auto module = signing::pkcs11::Module::load(settings->modulePath);
  if (!module) return std::unexpected(fail(kExitFailure, module.error()));
  auto slot = (*module)->findSlot(settings->token);
  if (!slot) return std::unexpected(fail(kExitFailure, slot.error()));
  auto session = signing::openTokenSession(*module, *slot, *settings, readWrite);
  if (!session) return std::unexpected(fail(kExitFailure, session.error()));
  // The slot is needed only to open the session and is not kept; settings stay because they name
  // the key to make, store or find.
  return ConfiguredToken{std::move(*settings), std::move(*module), std::move(*session)};
}

int runTokenNew(std::span<const std::string_view> args) {
  if (auto done = noOptions(
          args, std::string(kTokenNewHelp) + "\n" + std::string(kTokenSettingsHelp), "token-new"))
    return *done;
  // Making a key pair stores objects in the token, which needs a read-write session; token-address
  // asks for a read-only one.
  auto token = openConfiguredToken(true);
  if (!token) return token.error();
  auto publicKey = signing::generateTokenKey(*token->session, token->settings);
  if (!publicKey) return fail(kExitFailure, publicKey.error());
  platform::writeFully(STDOUT_FILENO, {checksummedAddress(*publicKey), "\n"});
  return kExitOk;
}

int runTokenImport(std::span<const std::string_view> args) {
  // Recognised only as the first argument and then cut off, so noOptions sees the rest:
  // "--from-settings --help" still prints help, and anything else left over is refused.
  const bool fromSettings = !args.empty() && args[0] == "--from-settings";
  if (fromSettings) args = args.subspan(1);
  if (auto done =
          noOptions(args, std::string(kTokenImportHelp) + "\n" + std::string(kTokenSettingsHelp),
                    "token-import"))
    return *done;
  // Starts as an error only to have a value; both branches below assign it or return.
  std::expected<signing::SigningKey, std::string> key = std::unexpected(std::string());
  if (fromSettings) {
    auto settings = signing::takeKeySettingsFromEnvironment();
    if (!settings) return usageError(settings.error());
    key = signing::signingKeyFromSettings(*settings);
    if (!key) return fail(kExitFailure, "the settings do not give a signing key: " + key.error());
  } else {
    auto keyText = readKeyTextFromStdin();
    if (!keyText) return fail(kExitFailure, keyText.error());
    key = signing::parseSigningKey(withoutHexPrefix(keyText->text()));
    if (!key) return fail(kExitFailure, "standard input is not a key text: " + key.error());
  }
  // Opened after the key has been read and checked, so a bad key text is reported without a login
  // to the token.
  auto token = openConfiguredToken(true);
  if (!token) return token.error();
  if (auto stored = signing::importTokenKey(*token->session, token->settings, *key); !stored)
    return fail(kExitFailure, stored.error());
  // Worked out from the key that was read, not fetched back from the token, so it can be compared
  // with the address in use before the old settings are deleted.
  platform::writeFully(STDOUT_FILENO, {checksummedAddress(key->publicKey()), "\n"});
  return kExitOk;
}

int runTokenAddress(std::span<const std::string_view> args) {
  if (auto done =
          noOptions(args, std::string(kTokenAddressHelp) + "\n" + std::string(kTokenSettingsHelp),
                    "token-address"))
    return *done;
  auto token = openConfiguredToken(false);
  if (!token) return token.error();
  // Needs the public key alone, so the private key is not asked for and stays in the token.
  auto key = signing::findTokenKey(*token->session, token->settings);
  if (!key) return fail(kExitFailure, key.error());
  platform::writeFully(STDOUT_FILENO, {checksummedAddress(key->publicKey), "\n"});
  return kExitOk;
}

}  // namespace

// `args` begins with the command, so the caller has to leave out the program's name. The result is
// the exit status for the process.
int runKeyTool(std::span<const std::string_view> args) {
  if (args.empty()) return usageError("no command given");
  std::string_view command = args[0];
  std::span<const std::string_view> rest = args.subspan(1);
  if (isHelp(command) || command == "help") return printHelp(kUsage);
  if (command == "new") return runNew(rest);
  if (command == "encipher") return runEncipher(rest);
  if (command == "rewrap") return runRewrap(rest);
  if (command == "address") return runAddress(rest);
  if (command == "verify") return runVerify(rest);
  if (command == "log-check") {
    const CommandOutcome outcome = runLogCheck(rest);
    // Unlike the other commands, log-check hands back its text instead of printing it. Its output
    // is written first, so whatever it found before an error still appears.
    platform::writeFully(STDOUT_FILENO, {outcome.out});
    // Tested before the general error, because usageError adds the pointer to the help and returns
    // the usage status in place of the outcome's own.
    if (outcome.usage) return usageError(outcome.error);
    if (!outcome.error.empty()) return fail(outcome.status, outcome.error);
    return outcome.status;
  }
  if (command == "token-new") return runTokenNew(rest);
  if (command == "token-import") return runTokenImport(rest);
  if (command == "token-address") return runTokenAddress(rest);
  return usageError("unknown command \"" + std::string(command) + "\"");
}

}  // namespace sigproxy::keytool
