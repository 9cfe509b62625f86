// The harness: the binaries, test data and the test key.

#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "harness_support.hpp"

namespace sigproxy::blackbox {

using namespace detail;

// Supplies what the tests need around the proxy: where its binary and the test data lie,
// environment settings for starting it, fixed key values, and a check that a text contains none of
// those values. The binary and data locations are macros set at build time. The check draws on the
// key constants through a list that is built once, on first use.
std::string proxyBinary() {
  return SIGPROXY_BINARY;
}

// Returns the first executable match in PATH order, or an empty string if there is none or PATH is
// unset. Empty entries are skipped.
std::string onPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

EnvOverrides onEventLoops(unsigned count) {
  EnvOverrides env{{"LD_PRELOAD", SIGPROXY_CPU_PRELOAD},
                   {"SIGPROXY_TEST_CPU_COUNT", std::to_string(count)}};
  // An address-sanitized proxy insists on its runtime coming first among the loaded libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept and this one goes last, after a colon: "a=1" becomes
  // "a=1:verify_asan_link_order=0". With nothing set there is no leading colon.
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                        (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0";
  return env;
}

std::string testDataPath(std::string_view name) {
  return std::string(SIGPROXY_TEST_DATA) + "/" + std::string(name);
}

const std::string& TestKey::keyText() {
  // The parentheses matter: with braces this would be a string of two characters instead of 64
  // ones.
  static const std::string text(64, '1');
  return text;
}

const std::string& TestKey::aesKey() {
  static const std::string text = "0123456789abcdef0123456789abcdef";
  return text;
}

const std::string& TestKey::cipherPrivateKey() {
  static const std::string text =
      "4c8cb9161e836806581b0ab03176704435da3328a476cd9aeb392c1a1b5c47a3"
      "ff42903023326e69de1cb0b929a861636795753b648dbf3df9a0f43984ceb16b";
  return text;
}

// Each pair of digits gives one byte, so "11" gives the value 17. A last digit without a partner
// is ignored, and stoi throws on a pair that does not start with a hex digit.
std::string bytesOfHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

namespace {

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The order matters to readers of a failure, which names a form by its index here: 2 is the key as
// raw bytes, 5 the AES key.
const std::vector<std::string>& keyMaterialForms() {
  static const std::vector<std::string> forms = {TestKey::keyText(),
                                                 upperCase(TestKey::keyText()),
                                                 bytesOfHex(TestKey::keyText()),
                                                 TestKey::cipherPrivateKey(),
                                                 upperCase(TestKey::cipherPrivateKey()),
                                                 TestKey::aesKey()};
  return forms;
}

}  // namespace

::testing::AssertionResult holdsNoKeyMaterial(std::string_view where, std::string_view text) {
  const std::vector<std::string>& forms = keyMaterialForms();
  for (std::size_t i = 0; i < forms.size(); ++i) {
    // The message gives the index and not the text found, which keeps the key out of the test
    // output.
    if (text.find(forms[i]) != std::string_view::npos)
      return ::testing::AssertionFailure() << where << " holds key material (form " << i << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace sigproxy::blackbox
