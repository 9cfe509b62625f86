// The command line as a user meets it: usage text, option errors, listen failures and the
// start-up summary, compared byte for byte.

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace sigproxy::blackbox {
namespace {

// The program name goes in as given because the proxy prints the name it was started under:
// callers pass proxyBinary() by default and the short name when they override it. Callers compare
// the result with sameBytes, so each space, tab and letter here has to match the proxy's own text.
std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -listenPort int\n"
         "    \tproxy listen the port (default 6000)\n"
         "  -upstreamPort int\n"
         "    \tforwar the request to the upstream port with localhost (default 5000)\n";
}

// Labels a failed case in a loop. Each argument gets its own brackets, so an empty one or one
// holding a space stays recognisable: {"-listenPort", "7000"} becomes " [-listenPort] [7000]".
std::string describeArgs(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += " [" + visible(arg) + "]";
  return text;
}

TEST(CommandLine, HelpWritesOnlyTheUsageText) {
  // The last entry puts a valid option before -h: help still wins, and the proxy exits instead of
  // listening on 7000. Asking for help is a success, status 0, yet the text goes to standard error
  // and standard output stays empty.
  const std::vector<std::vector<std::string>> requests = {
      {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=1"}, {"-listenPort", "7000", "-h"},
  };
  for (const auto& args : requests) {
    ExitResult result = runToExit(args);
    EXPECT_EQ(result.status, 0) << describeArgs(args);
    EXPECT_FALSE(result.signalled) << describeArgs(args);
    EXPECT_EQ(result.out, "") << describeArgs(args);
    EXPECT_TRUE(sameBytes(result.err, usageText(proxyBinary()))) << describeArgs(args);
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  // The third argument replaces the name the proxy is started under, so the usage must begin
  // "Usage of sigproxy:" and not with the binary's path. Option names are case-sensitive: the
  // lower-case p is what makes this one undefined and brings up the usage.
  ExitResult result = runToExit({"-listenport", "7000"}, {}, "sigproxy");
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(sameBytes(result.err,
                        "flag provided but not defined: -listenport\n" + usageText("sigproxy")));
}

TEST(CommandLine, ErrorsWriteTheMessageThenTheUsage) {
  // The table fixes several rules of the parser. An option takes the next word as its value even
  // if that word looks like an option; messages name the option with one dash though two were
  // typed; values are quoted with escapes. The two out-of-range listen ports lie one past either
  // end of a signed 64-bit integer, whose largest value is 9223372036854775807.
  struct Case {
    std::vector<std::string> args;
    // Only the first line of standard error, without its newline; the check below adds the newline
    // and the usage text.
    std::string message;
  } cases[] = {
      {{"-listenPort", "abc"}, R"(invalid value "abc" for flag -listenPort: parse error)"},
      {{"-listenPort="}, R"(invalid value "" for flag -listenPort: parse error)"},
      {{"--listenPort=abc"}, R"(invalid value "abc" for flag -listenPort: parse error)"},
      {{"-listenPort", "a\"b\\c\t"},
       R"(invalid value "a\"b\\c\t" for flag -listenPort: parse error)"},
      {{"-upstreamPort", "1__0"}, R"(invalid value "1__0" for flag -upstreamPort: parse error)"},
      {{"-upstreamPort", "0x"}, R"(invalid value "0x" for flag -upstreamPort: parse error)"},
      {{"-listenPort", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -listenPort: value out of range)"},
      {{"-listenPort", "-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -listenPort: value out of range)"},
      {{"-listenPort", "-upstreamPort", "7000"},
       R"(invalid value "-upstreamPort" for flag -listenPort: parse error)"},
      {{"-upstreamPort", "70000"},
       R"(invalid value "70000" for flag -upstreamPort: not a port from 1 to 65535)"},
      {{"-upstreamPort", "-7"},
       R"(invalid value "-7" for flag -upstreamPort: not a port from 1 to 65535)"},
      {{"-listenPort"}, "flag needs an argument: -listenPort"},
      {{"-listenPort", "7000", "-upstreamPort"}, "flag needs an argument: -upstreamPort"},
      {{"-listenport", "7000"}, "flag provided but not defined: -listenport"},
      {{"-foo=1"}, "flag provided but not defined: -foo"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=5"}, "bad flag syntax: -=5"},
  };
  for (const auto& c : cases) {
    ExitResult result = runToExit(c.args);
    EXPECT_EQ(result.status, 2) << describeArgs(c.args);
    EXPECT_EQ(result.out, "") << describeArgs(c.args);
    EXPECT_TRUE(sameBytes(result.err, c.message + "\n" + usageText(proxyBinary())))
        << describeArgs(c.args);
  }
}

// A listen failure is logged and ends the process with status 1, so a service manager that
// restarts failed services tries again.
TEST(CommandLine, InvalidListenPortIsALogLine) {
  // All of these parse as 64-bit integers, so they get past the options and fail only when the
  // proxy tries to listen: status 1 and a line on standard output, not status 2 and the usage on
  // standard error. An upstream port of 70000 is refused earlier, as an option error. 65536 is the
  // first number above the valid range, and the lowest 64-bit value must come back in the message
  // with all its digits.
  for (std::string port : {"70000", "65536", "-1", "-9223372036854775808"}) {
    ExitResult result = runToExit({"-listenPort", port});
    EXPECT_EQ(result.status, 1) << port;
    EXPECT_FALSE(result.signalled) << port;
    EXPECT_TRUE(sameBytes(result.out, " app.Listen failed to listen: listen tcp4: address " + port +
                                          ": invalid port\n"))
        << port;
    EXPECT_EQ(result.err, "") << port;
  }
}

TEST(CommandLine, PortInUseIsALogLine) {
  // The holder has to outlive the run below, since the bind fails only while the port is taken.
  // The message has another form than for an invalid port: here the number follows "listen tcp4 :"
  // and the failing step, bind, is named.
  PortHolder holder;
  ASSERT_GT(holder.port(), 0);
  const std::string port = std::to_string(holder.port());
  ExitResult result = runToExit({"-listenPort", port});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(sameBytes(result.out, " app.Listen failed to listen: listen tcp4 :" + port +
                                        ": bind: address already in use\n"));
  EXPECT_EQ(result.err, "");
}

// The format must hold exactly one integer conversion. The longest result for a port is 0o177777,
// well within the buffer; snprintf would cut a longer text short, not write past the end.
std::string inBase(int value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Remainders come out lowest digit first, so each is inserted at the front: 6 yields 0, 1, 1 and
// becomes "0b110". The value must be positive, as zero would leave "0b" with no digits; the test
// asserts that before it builds the arguments.
std::string inBinary(int value) {
  std::string digits;
  for (; value > 0; value /= 2) digits.insert(digits.begin(), static_cast<char>('0' + value % 2));
  return "0b" + digits;
}

// Turns each word into a std::string of its own, so that literals and computed strings can be
// mixed in one call.
template <typename... Word>
std::vector<std::string> words(Word&&... word) {
  return {std::string(std::forward<Word>(word))...};
}

// Each spelling must make the proxy listen on the port it names; the summary shows the port.
TEST(CommandLine, OptionSpellingsAndNotations) {
  struct Case {
    const char* name;
    // A function and not a fixed list, because the port is known only once an attempt has picked
    // one, and a retry needs the same spelling with another port.
    std::function<std::vector<std::string>(int)> args;
  } cases[] = {
      {"-name value", [](int p) { return words("-listenPort", std::to_string(p)); }},
      {"-name=value",
       [](int p) { return std::vector<std::string>{"-listenPort=" + std::to_string(p)}; }},
      {"--name value", [](int p) { return words("--listenPort", std::to_string(p)); }},
      {"--name=value",
       [](int p) { return std::vector<std::string>{"--listenPort=" + std::to_string(p)}; }},
      {"hex", [](int p) { return words("-listenPort", inBase(p, "0x%x")); }},
      {"HEX", [](int p) { return words("-listenPort", inBase(p, "0X%X")); }},
      {"0o octal", [](int p) { return words("-listenPort", inBase(p, "0o%o")); }},
      {"leading-zero octal", [](int p) { return words("-listenPort", inBase(p, "0%o")); }},
      {"binary", [](int p) { return words("-listenPort", inBinary(p)); }},
      {"plus sign",
       [](int p) {
         // Appended rather than `"+" + ...`, over which GCC 12 at -O3 warns of a memcpy
         // overlap that cannot happen (-Wrestrict).
         return std::vector<std::string>{"-listenPort", std::string("+").append(std::to_string(p))};
       }},
      {"underscore",
       [](int p) {
         // Puts the underscore after the first digit, so 40123 is passed as 4_0123. One underscore
         // between digits is accepted, while the doubled one in 1__0 is a parse error in the table
         // of errors above. The port needs at least two digits, or the underscore would end the
         // value.
         std::string digits = std::to_string(p);
         return std::vector<std::string>{"-listenPort",
                                         digits.substr(0, 1) + "_" + digits.substr(1)};
       }},
      {"last wins",
       [](int p) { return words("-listenPort", "1", "-listenPort", std::to_string(p)); }},
      {"word ends options",
       [](int p) {
         // The trailing -listenPort 1 is there to be ignored. As the last value wins, a parser
         // that went on past "serve" would end up with port 1, and the port check below would
         // fail.
         return std::vector<std::string>{"-listenPort", std::to_string(p), "serve", "-listenPort",
                                         "1"};
       }},
      {"-- ends options",
       [](int p) {
         // Here too the second -listenPort would win with 1 if "--" did not stop the parsing.
         return std::vector<std::string>{"-listenPort", std::to_string(p), "--", "-listenPort",
                                         "1"};
       }},
      {"- ends options",
       [](int p) { return words("-listenPort", std::to_string(p), "-", "-listenPort", "1"); }},
      {"value may look like an option",
       [](int p) { return words("-listenPort", "-7", "-listenPort", std::to_string(p)); }},
  };
  for (const auto& c : cases) {
    // A free port can still be taken by another test between the check and the proxy's bind;
    // only that failure is tried again, on another port.
    for (int attempt = 1;; ++attempt) {
      int port = unusedLoopbackPort();
      ASSERT_GT(port, 0);
      ProcessOptions options;
      options.args = c.args(port);
      ProxyProcess proxy(std::move(options));
      // The third attempt is never retried: it falls through to the checks, so a port that stays
      // taken is reported as a failure and the loop cannot run forever. Any other start-up failure
      // falls through at once.
      if (!proxy.ready() && attempt < 3 &&
          proxy.stdoutText().find("address already in use") != std::string::npos)
        continue;
      EXPECT_TRUE(proxy.ready()) << c.name << "\n" << proxy.describe();
      EXPECT_EQ(proxy.port(), port) << c.name;
      EXPECT_EQ(proxy.stderrText(), "") << c.name;
      break;
    }
  }
}

// An upstream port that is the port the proxy is bound to would have every request relayed back
// to the proxy itself: start-up stops before anything is served, whatever the notation.
TEST(CommandLine, UpstreamPortEqualToTheListenPortIsAFatalError) {
  // The second spelling swaps the order of the options and writes the upstream port in hex. It is
  // caught only if the two ports are compared as numbers after all options are read, not as text.
  const std::vector<std::function<std::vector<std::string>(int)>> spellings = {
      [](int p) {
        return std::vector<std::string>{"-listenPort", std::to_string(p), "-upstreamPort",
                                        std::to_string(p)};
      },
      [](int p) {
        return std::vector<std::string>{"-upstreamPort=" + inBase(p, "0x%x"), "-listenPort",
                                        std::to_string(p)};
      },
  };
  for (const auto& spelling : spellings) {
    // A free port can still be taken by another test before the proxy binds it; only that
    // failure is tried again, on another port.
    for (int attempt = 1;; ++attempt) {
      const int port = unusedLoopbackPort();
      ASSERT_GT(port, 0);
      const std::vector<std::string> args = spelling(port);
      ExitResult result = runToExit(args);
      // Status 1 marks a listen failure, while the error under test ends with status 2, so a retry
      // cannot hide a wrong result of the check itself.
      if (result.status == 1 && attempt < 3 &&
          result.out.find("address already in use") != std::string::npos)
        continue;
      EXPECT_EQ(result.status, 2) << describeArgs(args);
      EXPECT_FALSE(result.signalled) << describeArgs(args);
      EXPECT_EQ(result.out, "") << describeArgs(args);
      // The whole of standard error is compared, so this message must stand alone: unlike the
      // option errors, which also end with status 2, it is not followed by the usage text.
      EXPECT_TRUE(sameBytes(result.err, "sigproxy: the upstream port " + std::to_string(port) +
                                            " is the port this proxy listens on: every request "
                                            "would be relayed back to the proxy itself\n"))
          << describeArgs(args);
      break;
    }
  }
}

TEST(CommandLine, SummaryShowsTheBoundPortAndNoKeyMaterial) {
  ScriptedUpstream upstream;
  auto proxy = ProxyProcess::forUpstream(upstream.port());
  ASSERT_TRUE(proxy->ready()) << proxy->describe();
  const std::string port = std::to_string(proxy->port());
  std::string summary = proxy->stdoutText();
  EXPECT_TRUE(summary.starts_with("\n")) << visible(summary);
  EXPECT_NE(summary.find("http://127.0.0.1:" + port), std::string::npos) << summary;
  EXPECT_NE(summary.find("(bound on host 0.0.0.0 and port " + port + ")"), std::string::npos)
      << summary;
  EXPECT_NE(summary.find(std::to_string(proxy->pid())), std::string::npos) << summary;
  EXPECT_NE(summary.find("Disabled"), std::string::npos) << summary;

  // A request is sent before the search for key material so that it covers what the proxy writes
  // while serving, and the raw reply, as well as the start-up summary.
  Response response = exchange(proxy->port(), "GET /k HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(response.status, 200);
  // The log line may arrive after the reply. Without this wait the output gathered next could lack
  // what was logged for the request.
  ASSERT_TRUE(proxy->waitForLogLine("path /k"));
  const std::string outputs = proxy->stdoutText() + proxy->stderrText() + response.raw;
  // Only whether they occur is reported, never the values.
  EXPECT_EQ(outputs.find(TestKey::keyText()), std::string::npos) << "key text leaked";
  EXPECT_EQ(outputs.find(TestKey::aesKey()), std::string::npos) << "AES key leaked";
  EXPECT_EQ(outputs.find(TestKey::cipherPrivateKey()), std::string::npos)
      << "enciphered key leaked";
  EXPECT_EQ(proxy->stderrText(), "");
}

}  // namespace
}  // namespace sigproxy::blackbox
