/*
 * Checks command-line parsing in three layers: parseCommandLine turns arguments into ports or a
 * reason to stop, reportFor turns that reason into an exit status and a text, and readCommandLine
 * joins both for a real argv and writes the text to standard error. A table covers the parser,
 * with small builders that keep each row to its arguments and outcome. Messages and the usage text
 * are compared in full, so a change of wording in the parser has to be made here too.
 */
#include "startup/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "startup/command_line_report.hpp"

namespace sigproxy::startup {
namespace {

using Kind = CommandLineStop::Kind;

// `expected` holds either the ports or the stop, the same type the parser returns, so both
// outcomes fit one table.
struct ParseCase {
  std::vector<std::string_view> args;
  std::expected<Options, CommandLineStop> expected;
};

// The upstream port defaults to 5000, the parser's own default, so rows about the listen port
// leave it out; the listen port is given in each row, 6000 where it is not set.
ParseCase ports(std::vector<std::string_view> args, std::int64_t listen,
                std::int64_t upstream = 5000) {
  return {std::move(args), Options{listen, upstream}};
}
ParseCase error(std::vector<std::string_view> args, std::string message) {
  return {std::move(args), std::unexpected(CommandLineStop{Kind::invalid, std::move(message)})};
}
// A help stop carries an empty message, and the table checks that as well.
ParseCase help(std::vector<std::string_view> args) {
  return {std::move(args), std::unexpected(CommandLineStop{Kind::helpRequested, {}})};
}

// Quotes make empty and blank arguments visible in a failure: {""} prints as [ '' ].
std::string describe(const std::vector<std::string_view>& args) {
  std::string text = "[";
  for (auto arg : args) text += " '" + std::string(arg) + "'";
  return text + " ]";
}

// Arguments are taken from left to right and the first stop wins: "-h" before a bad value gives
// help, while a bad value before "-h" gives the error. A repeated option keeps its last value, and
// an option without "=" takes the next argument as its value even if that starts with a dash.
TEST(CommandLine, ParsesOptionsAndStopsWhereItShould) {
  // Numbers may carry a sign and a base prefix: 0x1B58 is 7000, 0b11 is 3, and both 0o17 and a
  // plain leading zero, as in 010, are octal. A single underscore may stand between digits or
  // after the prefix, but not twice in a row. The listen port takes the whole signed 64-bit range,
  // so -1 parses and 9223372036854775808 is one too many. The upstream port must be from 1 to
  // 65535, and 0x10000 is 65536.
  const ParseCase cases[] = {
      ports({}, 6000),
      ports({"-listenPort", "7000"}, 7000),
      ports({"-listenPort=7000"}, 7000),
      ports({"--listenPort", "7000"}, 7000),
      ports({"--listenPort=7000"}, 7000),
      ports({"-listenPort", "0x1B58"}, 7000),
      ports({"-listenPort", "7_000"}, 7000),
      ports({"-listenPort", "+7000"}, 7000),
      ports({"-listenPort", "010"}, 8),
      ports({"-listenPort", "0b11"}, 3),
      ports({"-listenPort", "0o17"}, 15),
      ports({"-listenPort", "0x_1"}, 1),
      ports({"-listenPort", "7000", "-listenPort", "8000"}, 8000),
      ports({"-upstreamPort", "65535"}, 6000, 65535),
      ports({"-upstreamPort", "0x1"}, 6000, 1),
      ports({"-upstreamPort=1", "--listenPort", "2"}, 2, 1),
      ports({"-listenPort", "-9223372036854775808"}, INT64_MIN),
      ports({"-listenPort", "-1"}, -1),
      // Left-over arguments end the options and are ignored.
      ports({"serve", "-listenPort", "7000"}, 6000),
      ports({"--", "-listenPort", "7000"}, 6000),
      ports({"-", "-listenPort", "7000"}, 6000),
      ports({"-listenPort", "7000", "--", "-nonsense"}, 7000),
      ports({"-listenPort", "7000", "rest", "-h"}, 7000),
      ports({""}, 6000),

      help({"-h"}),
      help({"-help"}),
      help({"--help"}),
      help({"--h"}),
      help({"-help=1"}),
      help({"-h", "-listenPort", "abc"}),
      help({"-listenPort", "7000", "-h"}),

      error({"-listenPort"}, "flag needs an argument: -listenPort"),
      error({"-upstreamPort", "1", "--upstreamPort"}, "flag needs an argument: -upstreamPort"),
      error({"-listenPort", "abc"}, "invalid value \"abc\" for flag -listenPort: parse error"),
      error({"-listenPort="}, "invalid value \"\" for flag -listenPort: parse error"),
      error({"-listenPort", " 1"}, "invalid value \" 1\" for flag -listenPort: parse error"),
      error({"-listenPort", "1__0"}, "invalid value \"1__0\" for flag -listenPort: parse error"),
      error({"-listenPort", "0x"}, "invalid value \"0x\" for flag -listenPort: parse error"),
      error({"-listenPort", "9223372036854775808"},
            "invalid value \"9223372036854775808\" for flag -listenPort: value out of range"),
      error({"-listenPort", "-upstreamPort", "7000"},
            "invalid value \"-upstreamPort\" for flag -listenPort: parse error"),
      error({"-upstreamPort=a\"b\n"},
            "invalid value \"a\\\"b\\n\" for flag -upstreamPort: parse error"),
      error({"-listenPort==1"}, "invalid value \"=1\" for flag -listenPort: parse error"),
      // An upstream port that could never be reached is refused, as written.
      error({"-upstreamPort", "70000"},
            "invalid value \"70000\" for flag -upstreamPort: not a port from 1 to 65535"),
      error({"-upstreamPort", "0"},
            "invalid value \"0\" for flag -upstreamPort: not a port from 1 to 65535"),
      error({"-upstreamPort=0x10000"},
            "invalid value \"0x10000\" for flag -upstreamPort: not a port from 1 to 65535"),
      error({"-upstreamPort", "-1", "-h"},
            "invalid value \"-1\" for flag -upstreamPort: not a port from 1 to 65535"),
      error({"-listenport", "7000"}, "flag provided but not defined: -listenport"),
      error({"-foo=1"}, "flag provided but not defined: -foo"),
      error({"-listenPort", "1", "-x"}, "flag provided but not defined: -x"),
      error({"---x"}, "bad flag syntax: ---x"),
      error({"-=5"}, "bad flag syntax: -=5"),
      error({"--=5"}, "bad flag syntax: --=5"),
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(describe(c.args));
    const auto result = parseCommandLine(c.args);
    // Has to stop the test on a mismatch, because the checks below read the value or the error
    // from both sides.
    ASSERT_EQ(result.has_value(), c.expected.has_value())
        << (result ? "parsed" : result.error().message);
    if (result) {
      EXPECT_EQ(result->listenPort, c.expected->listenPort);
      EXPECT_EQ(result->upstreamPort, c.expected->upstreamPort);
    } else {
      EXPECT_EQ(result.error().kind, c.expected.error().kind);
      EXPECT_EQ(result.error().message, c.expected.error().message);
    }
  }
}

// The program name appears as it was passed in, path included. The defaults in the text, 6000 and
// 5000, are the ones the empty argument list gives above.
TEST(CommandLine, UsageTextIsExact) {
  EXPECT_EQ(usageText("./sigproxy"),
            "Usage of ./sigproxy:\n"
            "  -listenPort int\n"
            "    \tproxy listen the port (default 6000)\n"
            "  -upstreamPort int\n"
            "    \tforwar the request to the upstream port with localhost (default 5000)\n");
}

// Asking for help is a success with status 0, a bad command line ends with 2. The usage text goes
// to standard error in both cases, after the message and a line break if there is one.
TEST(CommandLine, ReportsHelpWithUsageOnlyAndErrorsWithMessageFirst) {
  const StopReport helpReport = reportFor({Kind::helpRequested, {}}, "prog");
  EXPECT_EQ(helpReport.exitStatus, 0);
  EXPECT_EQ(helpReport.standardError, usageText("prog"));

  const StopReport errorReport =
      reportFor({Kind::invalid, "flag provided but not defined: -foo"}, "prog");
  EXPECT_EQ(errorReport.exitStatus, 2);
  EXPECT_EQ(errorReport.standardError, "flag provided but not defined: -foo\n" + usageText("prog"));
}

TEST(CommandLine, ReadsArgvAfterTheProgramName) {
  // Named, writable strings, because argv holds plain char pointers into them and they must live
  // as long as it does.
  std::string program = "prog", flag = "-listenPort=7", port = "-upstreamPort", value = "9";
  std::vector<char*> argv = {program.data(), flag.data(), port.data(), value.data()};
  // The first entry is skipped as the program name. The rest mixes the "=" form with a separate
  // value.
  const auto options = readCommandLine(argv);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->listenPort, 7);
  EXPECT_EQ(options->upstreamPort, 9);

  std::string bad = "-nope";
  std::vector<char*> badArgv = {program.data(), bad.data()};
  // Capture starts just before the call and ends before the checks, so it holds the output of
  // readCommandLine alone.
  testing::internal::CaptureStderr();
  const auto stopped = readCommandLine(badArgv);
  const std::string written = testing::internal::GetCapturedStderr();
  // On a stop the error is the exit status itself; the message has already been written by then.
  EXPECT_EQ(stopped, std::unexpected(2));
  EXPECT_EQ(written, "flag provided but not defined: -nope\n" + usageText("prog"));
}

}  // namespace
}  // namespace sigproxy::startup
