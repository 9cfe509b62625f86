// Runs the built sigproxy-key binary the way an operator would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../signing/vectors.hpp"

namespace {

// Starts the key tool with a chosen argument list, environment and standard input, and collects
// its exit status and both output streams for the tests to compare. Input and output pass through
// in-memory files, which are read back once the child has ended. Known settings and signatures
// come from the shared vector files and belong to one fixed signing key, its address and an AES
// key. The tests cover making, enciphering and rewrapping keys, checking signed replies, and error
// texts that must stay on one line and reveal no key. Status 1 stands for a failed operation and 2
// for wrong usage.
struct Outcome {
  // Stays -1 when the tool could not be started or was ended by a signal, so it never equals an
  // expected exit status.
  int status = -1;
  std::string out;
  std::string err;
};

// The descriptor is close-on-exec, but the copies that dup2 makes in the child are not, so the
// child keeps just its three standard streams.
int memoryFile(std::string_view contents) {
  int fd = ::memfd_create("keytool-io", MFD_CLOEXEC);
  // An empty file needs no write: it reads as end of input at once, and it also serves to collect
  // output.
  if (fd >= 0 && !contents.empty()) {
    // The write leaves the offset at the end, and the child's copy shares that offset. Without the
    // seek back to 0 the tool would see empty input.
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::lseek(fd, 0, SEEK_SET);
  }
  return fd;
}

// Seeking to the end gives the size, and pread from position 0 does not depend on the offset the
// child left behind. Call it after the child has ended, or the text may be incomplete.
std::string contentsOf(int fd) {
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  return text;
}

// Runs the key tool with exactly `env` as its environment and `input` on standard input, and
// waits for it; one that hangs is killed by its id.
Outcome runKeyTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   std::string_view input = {}) {
  // Files rather than pipes: a tool that prints a lot cannot block on a full pipe while this
  // process is only polling for its exit.
  int in = memoryFile(input), out = memoryFile({}), err = memoryFile({});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);

  // argv and envp hold bare pointers into these strings, so the vectors must be complete before
  // the pointers are taken and must live until the spawn has returned.
  std::vector<std::string> argStrings = {SIGPROXY_KEY_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing of the test's own environment is added, so a CipherPrivateKey or key set in the
  // developer's shell cannot change a result.
  std::vector<std::string> envStrings = env;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  Outcome outcome;
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and 0 on success; pid is valid only in the latter
  // case.
  int spawned =
      ::posix_spawn(&pid, SIGPROXY_KEY_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int wstatus = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so leaving the loop with
    // done at 0 means the 30 seconds are over.
    while ((done = ::waitpid(pid, &wstatus, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "sigproxy-key did not finish";
    }
    // A child killed by a signal, including the kill above, has no exit code and is reported as
    // -1.
    outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  } else {
    ADD_FAILURE() << "cannot start " << SIGPROXY_KEY_BINARY;
  }
  outcome.out = contentsOf(out);
  outcome.err = contentsOf(err);
  ::close(in), ::close(out), ::close(err);
  return outcome;
}

// The signing key as 64 hex digits. It is the key behind kAddress and the enciphered settings, so
// these constants and the vector files must change together.
const std::string kKeyText(64, '1');
const std::string kAddress = "0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A";
// The tool uses the characters themselves as key bytes, not as hex, so this text is a 32-byte AES
// key.
const std::string kAesKey = "0123456789abcdef0123456789abcdef";

// Finds the CipherPrivateKey made under the given AES key. An unknown key gives an empty string
// rather than a failure, which shows up only in the test that uses it.
std::string settingFor(std::string_view aesKey) {
  for (const auto& v : sigproxy::testdata::readVectors("key-settings.json"))
    if (v.at("key") == aesKey) return v.at("CipherPrivateKey");
  return {};
}

class KeyTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string_view(SIGPROXY_KEY_BINARY).empty()) GTEST_SKIP() << "sigproxy-key not built";
  }
};

TEST_F(KeyTool, HelpOfEachCommandExitsZero) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"new", "--help"},
                                             {"encipher", "--help"},
                                             {"rewrap", "--help"},
                                             {"address", "--help"},
                                             {"verify", "--help"},
                                             {"token-new", "--help"},
                                             {"token-import", "--help"},
                                             {"token-address", "--help"}}) {
    Outcome run = runKeyTool(args);
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_NE(run.out.find("usage: "), std::string::npos) << args[0];
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(KeyTool, UsageErrorsAreOneLineAndExitTwo) {
  // The setting named key is left out on purpose: it is what makes the bare address and encipher
  // commands fail here.
  const std::vector<std::string> settings = {"CipherPrivateKey=" + settingFor(kAesKey)};
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{},
                                             {"bogus"},
                                             {"new", "extra"},
                                             {"verify"},
                                             {"verify", "--address", "0x12"},
                                             {"verify", "--address"},
                                             {"verify", "--address", kAddress, "--body", "x"},
                                             {"address"},
                                             {"encipher"}}) {
    // Valid key text is on standard input in each run, so encipher is refused for its missing
    // setting and not for its input.
    Outcome run = runKeyTool(args, settings, kKeyText);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(run.err.starts_with("sigproxy-key: "));
    // Counting line ends proves that the message is a single line and that it is terminated.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(KeyTool, NewSettingsGiveTheAddressTheyAnnounce) {
  Outcome first = runKeyTool({"new"});
  ASSERT_EQ(first.status, 0);
  std::istringstream lines(first.out);
  std::string cipherLine, keyLine, addressLine;
  // The order is fixed: the enciphered key, then the AES key, then the address as a comment, so
  // that a shell can take in the whole output.
  std::getline(lines, cipherLine), std::getline(lines, keyLine), std::getline(lines, addressLine);

  const std::string cipherLead = "export CipherPrivateKey=", keyLead = "export key='";
  ASSERT_TRUE(cipherLine.starts_with(cipherLead));
  ASSERT_TRUE(keyLine.starts_with(keyLead) && keyLine.ends_with("'"));
  ASSERT_TRUE(addressLine.starts_with("# address 0x"));
  const std::string cipher = cipherLine.substr(cipherLead.size());
  // Takes off the 12 characters of the lead and the closing quote: a line of 45 characters leaves
  // 45 - 12 - 1 = 32.
  const std::string aesKey = keyLine.substr(keyLead.size(), keyLine.size() - keyLead.size() - 1);
  EXPECT_EQ(cipher.size(), 128u);
  EXPECT_EQ(aesKey.size(), 32u);
  // None of these characters may occur, since a quote would end the quoted value early and the
  // others have a meaning in shells or settings files.
  EXPECT_EQ(aesKey.find_first_of(" '\"\\$`"), std::string::npos);

  // Feeds the new settings back without the quotes, as a shell would pass them on, and so proves
  // that they decipher to the key of the announced address.
  Outcome address = runKeyTool({"address"}, {"CipherPrivateKey=" + cipher, "key=" + aesKey});
  EXPECT_EQ(address.status, 0);
  // "# address " is 10 characters long, so what is left starts at 0x.
  EXPECT_EQ(address.out, addressLine.substr(10) + "\n");

  Outcome second = runKeyTool({"new"});
  // EXPECT_TRUE on a comparison reports no values when it fails, so generated keys do not end up
  // in the test log; EXPECT_NE would print both.
  EXPECT_TRUE(second.out != first.out) << "every key is fresh";
}

TEST_F(KeyTool, EncipherAndRewrapMatchTheKnownSettings) {
  // Text piped from echo or from a Windows file ends in a line break, which must not become part
  // of the key: the three forms give the same setting.
  for (const char* ending : {"", "\n", "\r\n"}) {
    Outcome run = runKeyTool({"encipher"}, {"key=" + kAesKey}, kKeyText + ending);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out == settingFor(kAesKey) + "\n");
  }
  // Rewrap deciphers with key and enciphers again under NEW_KEY. The result equals the known
  // setting for that 16-byte key, so the signing key came through unchanged.
  Outcome rewrap = runKeyTool({"rewrap"}, {"CipherPrivateKey=" + settingFor(kAesKey),
                                           "key=" + kAesKey, "NEW_KEY=0123456789abcdef"});
  EXPECT_EQ(rewrap.status, 0);
  EXPECT_TRUE(rewrap.out == settingFor("0123456789abcdef") + "\n");

  Outcome address =
      runKeyTool({"address"}, {"CipherPrivateKey=" + settingFor(kAesKey), "key=" + kAesKey});
  EXPECT_EQ(address.out, kAddress + "\n");
}

TEST_F(KeyTool, FailuresShowNoKeyMaterial) {
  // The length is right at 64 characters and only the last is not a hex digit, so the error
  // concerns the content.
  const std::string badKeyText = std::string(63, '1') + "z";
  Outcome encipher = runKeyTool({"encipher"}, {"key=" + kAesKey}, badKeyText);
  EXPECT_EQ(encipher.status, 1);
  EXPECT_EQ(encipher.out, "");
  EXPECT_TRUE(encipher.err.find(badKeyText) == std::string::npos);
  // Stricter than the check above, as not even the one bad character may be echoed. The message
  // therefore cannot contain the letter z at all, not even in a word such as "size".
  EXPECT_TRUE(encipher.err.find('z') == std::string::npos);
}

TEST_F(KeyTool, EncipherTakesAKeyTextWithAnEthereumPrefix) {
  for (const char* prefix : {"0x", "0X"}) {
    // The prefix is dropped before enciphering, so the output is the one for the bare 64 digits.
    Outcome run = runKeyTool({"encipher"}, {"key=" + kAesKey}, prefix + kKeyText + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == settingFor(kAesKey) + "\n");
  }
}

// Settings that do not give a key: each failure says what most likely went wrong, in one line
// that shows no character of the settings.
TEST_F(KeyTool, BadSettingsAreExplained) {
  const std::string cipher = settingFor(kAesKey);
  const std::string otherCipher = settingFor("0123456789abcdef");
  // Each case bends one good setting in one way, and the sizes in the texts follow from that: 32
  // characters plus two quotes give 34, with a carriage return 33, and with the first one cut off
  // 31. With 0x in front, the first invalid byte is the x, because 0 is itself a hex digit.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string cipherPrivateKey, aesKey;
    std::string saying;
  } cases[] = {
      {"other AES key",
       {"address"},
       cipher,
       std::string(32, 'w'),
       "the AES key in key does not decipher CipherPrivateKey"},
      {"settings of two keys",
       {"address"},
       otherCipher,
       kAesKey,
       "settings were most likely made under another AES key"},
      {"rewrap under another key",
       {"rewrap"},
       cipher,
       std::string(32, 'w'),
       "the AES key in key does not decipher CipherPrivateKey"},
      {"key in double quotes",
       {"address"},
       cipher,
       "\"" + kAesKey + "\"",
       "key: invalid key size 34; key is wrapped in quotes"},
      {"key in single quotes",
       {"rewrap"},
       cipher,
       "'" + kAesKey + "'",
       "key: invalid key size 34; key is wrapped in quotes"},
      {"key with a line ending",
       {"address"},
       cipher,
       kAesKey + "\r",
       "key: invalid key size 33; key begins or ends with a blank or a line ending"},
      {"key with a blank in front",
       {"address"},
       cipher,
       " " + kAesKey,
       "key begins or ends with a blank"},
      {"key just too short",
       {"address"},
       cipher,
       kAesKey.substr(1),
       "key: invalid key size 31 (the AES key is the raw bytes of the value: 16, 24 or 32"},
      {"cipher in quotes",
       {"address"},
       "\"" + cipher + "\"",
       kAesKey,
       "CipherPrivateKey: invalid byte: U+0022 '\"'; CipherPrivateKey is wrapped in quotes"},
      {"cipher with a line ending",
       {"address"},
       cipher + "\n",
       kAesKey,
       "CipherPrivateKey begins or ends with a blank or a line ending"},
      {"cipher with 0x",
       {"address"},
       "0x" + cipher,
       kAesKey,
       "invalid byte: U+0078 'x'; CipherPrivateKey takes its hex digits without a 0x prefix"},
      {"cipher cut short",
       {"address"},
       cipher.substr(0, 126),
       kAesKey,
       "CipherPrivateKey has 126 hex digits, but an enciphered signing key has 128"},
  };
  for (const auto& c : cases) {
    // NEW_KEY is good in each run, so a rewrap case can fail only over the two settings under
    // test.
    Outcome run = runKeyTool(c.args, {"CipherPrivateKey=" + c.cipherPrivateKey, "key=" + c.aesKey,
                                      "NEW_KEY=" + kAesKey});
    // Unusable settings count as a failed operation, with status 1, although a setting that is
    // absent altogether gives 2.
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_TRUE(run.err.starts_with("sigproxy-key: ")) << c.name;
    EXPECT_NE(run.err.find(c.saying), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.find(kAesKey), std::string::npos) << c.name;
    // The first 16 digits are enough to reveal a leak, and they also catch a message that quotes
    // only the beginning of the value.
    EXPECT_EQ(run.err.find(cipher.substr(0, 16)), std::string::npos) << c.name;
  }

  // Here both old settings are good, so the quoted NEW_KEY is the only fault and the message has
  // to name that variable instead of key.
  Outcome newKey = runKeyTool(
      {"rewrap"}, {"CipherPrivateKey=" + cipher, "key=" + kAesKey, "NEW_KEY=\"" + kAesKey + "\""});
  EXPECT_EQ(newKey.status, 1);
  EXPECT_TRUE(newKey.err.starts_with(
      "sigproxy-key: NEW_KEY: invalid key size 34; NEW_KEY is wrapped in quotes"))
      << newKey.err;
}

// A scratch folder of the test's own, removed with everything in it.
struct ScratchDir {
  // The process id keeps test processes that run at the same time out of each other's folder.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("sigproxy-keytool-new-" + std::to_string(::getpid()));
  ScratchDir() { std::filesystem::create_directories(path); }
  // Runs on an early return from a failed ASSERT as well, so no settings file stays behind.
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

// A file that cannot be opened gives an empty string, the same as an empty file, so compare the
// result with text known not to be empty.
std::string fileContents(const std::filesystem::path& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    std::fclose(file);
  }
  return text;
}

TEST_F(KeyTool, NewWritesAnOwnerOnlyFileAndNeverReplacesOne) {
  ScratchDir scratch;
  const auto settings = scratch.path / "proxy.env";
  // Whatever the umask lets through, the file is 0600.
  const mode_t previousMask = ::umask(0);
  // The child inherits the cleared mask, so the mode it asks for reaches the file unfiltered. The
  // mask belongs to the whole process and is put back before an ASSERT can leave the test.
  Outcome made = runKeyTool({"new", "--env-file", "--out", settings.string()});
  ::umask(previousMask);
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat info = {};
  ASSERT_EQ(::stat(settings.c_str(), &info), 0);
  // The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and
  // sticky, so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const std::string written = fileContents(settings);
  EXPECT_TRUE(written.starts_with("CipherPrivateKey=")) << "--env-file lines have no export";
  const std::size_t addressAt = written.find("# address 0x");
  ASSERT_NE(addressAt, std::string::npos);
  // Comparing with the rest of the file from the address on also shows that the address is its
  // last line.
  EXPECT_TRUE(made.out == written.substr(addressAt)) << "only the address line is printed";

  // The file's settings give the address it announces.
  std::vector<std::string> env;
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) {
    // Does what a shell does with the quotes: drops the 5 characters of key=' and the closing one.
    // A line of 38 characters leaves 38 - 6 = 32 for the key.
    if (line.starts_with("key='")) line = "key=" + line.substr(5, line.size() - 6);
    if (!line.starts_with("#")) env.push_back(line);
  }
  Outcome address = runKeyTool({"address"}, env);
  EXPECT_EQ(address.status, 0) << address.err;
  EXPECT_EQ("# address " + address.out, written.substr(addressAt));

  // An existing file, or a link that points elsewhere, is left alone.
  const auto target = scratch.path / "target";
  // The link's target does not exist, so a tool that followed the link would create it, and the
  // check on target below would notice.
  std::filesystem::create_symlink(target, scratch.path / "link");
  for (const auto& existing : {settings, scratch.path / "link"}) {
    // This is the joined form --out=FILE; the run above used two separate arguments, so both
    // spellings are covered.
    Outcome again = runKeyTool({"new", "--out=" + existing.string()});
    EXPECT_EQ(again.status, 1) << existing;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;
  }
  EXPECT_TRUE(fileContents(settings) == written);
  EXPECT_FALSE(std::filesystem::exists(target));

  // An option without its value is a usage error, unlike the refusal to overwrite, which is a
  // failure with status 1.
  Outcome noName = runKeyTool({"new", "--out"});
  EXPECT_EQ(noName.status, 2);
}

// Builds a whole reply, as curl -i prints it, from a vector's body, hash and signature. The code
// parameter changes only the signature code header; the HTTP status line stays at 200 and the
// signature stays valid.
std::string capturedReply(const sigproxy::testdata::Vector& v, std::string_view code = "200") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Proxybodyhash-Signaturecode: " +
         std::string(code) + "\r\nX-Proxybodyhash: " + v.at("hash") +
         "\r\nX-Proxybodyhash-Signature: " + v.at("signature") + "\r\n\r\n" +
         sigproxy::testdata::vectorBody(v);
}

TEST_F(KeyTool, VerifyAcceptsTheSignedBodyAndRefusesChanges) {
  const auto vectors = sigproxy::testdata::readVectors("signing-vectors.json");
  for (const auto& v : vectors) {
    // Vectors signed by other keys are passed over, since kAddress belongs to this one key.
    if (v.at("key") != kKeyText) continue;
    SCOPED_TRACE(v.at("body"));
    Outcome ok = runKeyTool({"verify", "--address", kAddress}, {}, capturedReply(v));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "ok " + kAddress + "\n");
  }

  const auto& abc = vectors[1];
  // The cases below rely on this vector's position and on its body being "abc", so a reordered
  // vector file stops the test here.
  ASSERT_EQ(abc.at("body"), "abc");
  const std::string reply = capturedReply(abc);
  // The address has mixed case as a checksum; written all in lower case it must still be accepted.
  std::string lower = kAddress;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(runKeyTool({"verify", "--address=" + lower}, {}, reply).status, 0);

  std::string highS = reply;
  // The signature is hex with the 64 digits of r first, so this leaves the 64 digits of s and the
  // two of the recovery id.
  const std::string lowSAndV = abc.at("signature").substr(64);
  highS.replace(highS.find(lowSAndV), lowSAndV.size(),
                "a24cc2932a6c629b8397c4b45ab3a6338dc90b043d3c8d5795b2237d42aaa74901");
  const struct {
    std::string name;
    std::string reply;
    std::string address;
  } refused[] = {
      {"tampered body", reply.substr(0, reply.size() - 1) + "d", kAddress},
      {"other signer", reply, "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
      {"unsigned", capturedReply(abc, "500"), kAddress},
      {"no headers", "HTTP/1.1 200 OK\r\n\r\nabc", kAddress},
      // The same signature with n - s and the other recovery id: valid, but the proxy never
      // sends the high s.
      {"high s", highS, kAddress},
  };
  for (const auto& c : refused) {
    Outcome run = runKeyTool({"verify", "--address", c.address}, {}, c.reply);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
  }
}

TEST_F(KeyTool, VerifyReadsHeaderAndBodyFiles) {
  const auto vectors = sigproxy::testdata::readVectors("signing-vectors.json");
  const auto& abc = vectors[1];
  const std::string reply = capturedReply(abc);
  // The four characters of the separator are added so that the blank line stays with the headers
  // and the body file starts at the first body byte.
  const std::size_t split = reply.find("\r\n\r\n") + 4;

  const auto dir =
      std::filesystem::temp_directory_path() / ("sigproxy-keytool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Closes the file before returning its path, so the contents are on disk when the tool opens it.
  const auto write = [&](const char* name, std::string_view contents) {
    FILE* file = std::fopen((dir / name).c_str(), "wb");
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::fclose(file);
    return (dir / name).string();
  };
  const std::string headers = write("headers", reply.substr(0, split));
  const std::string body = write("body", reply.substr(split));
  const std::string tampered = write("tampered", "abd");

  Outcome ok = runKeyTool({"verify", "--address", kAddress, "--headers", headers, "--body", body});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // The headers are the ones just accepted, and "abd" is as long as "abc", so the refusal is due
  // to the body's content alone.
  Outcome bad =
      runKeyTool({"verify", "--address", kAddress, "--headers", headers, "--body", tampered});
  EXPECT_EQ(bad.status, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
