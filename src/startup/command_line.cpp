#include "startup/command_line.hpp"

#include <limits>
#include <optional>

#include "platform/quote.hpp"
#include "startup/integer_value.hpp"

namespace sigproxy::startup {
namespace {

using OptionCell = std::int64_t Options::*;

struct OptionDefinition {
  std::string_view name;
  OptionCell cell;
  std::int64_t defaultValue;
  std::string_view help;
  // The values accepted, and why another is not; every integer when `outside` is empty.
  std::int64_t least = std::numeric_limits<std::int64_t>::min();
  std::int64_t most = std::numeric_limits<std::int64_t>::max();
  std::string_view outside = {};
};

// In byte order of the names, which is the order the usage text lists them in. A listen port
// out of range fails to listen, with a log line of its own; an upstream port out of range would
// start a proxy that can never relay, so it is refused here.
constexpr OptionDefinition optionDefinitions[] = {
    {"listenPort", &Options::listenPort, Options{}.listenPort, "proxy listen the port"},
    {"upstreamPort", &Options::upstreamPort, Options{}.upstreamPort,
     "forwar the request to the upstream port with localhost", 1, 65535,
     "not a port from 1 to 65535"},
};

const OptionDefinition* findOption(std::string_view name) {
  for (const OptionDefinition& option : optionDefinitions)
    if (option.name == name) return &option;
  return nullptr;
}

std::unexpected<CommandLineStop> invalid(std::string message) {
  return std::unexpected(CommandLineStop{CommandLineStop::Kind::invalid, std::move(message)});
}

std::string_view reasonText(IntegerError error) {
  return error == IntegerError::outOfRange ? "value out of range" : "parse error";
}

}  // namespace

std::expected<Options, CommandLineStop> parseCommandLine(std::span<const std::string_view> args) {
  Options options;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string_view argument = args[next];
    if (argument.size() < 2 || argument.front() != '-') break;
    if (argument == "--") {
      ++next;
      break;
    }
    const std::string_view rest = argument.substr(argument[1] == '-' ? 2 : 1);
    if (rest.empty() || rest.front() == '-' || rest.front() == '=')
      return invalid("bad flag syntax: " + std::string(argument));
    ++next;

    std::string_view name = rest;
    std::optional<std::string_view> value;
    if (const auto equals = rest.find('='); equals != std::string_view::npos) {
      name = rest.substr(0, equals);
      value = rest.substr(equals + 1);
    }

    const OptionDefinition* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help")
        return std::unexpected(CommandLineStop{CommandLineStop::Kind::helpRequested, {}});
      return invalid("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      // The next argument is the value whatever it looks like, even "-upstreamPort".
      if (next == args.size()) return invalid("flag needs an argument: -" + std::string(name));
      value = args[next++];
    }
    const auto number = parseIntegerValue(*value);
    const auto refuse = [&](std::string_view reason) {
      return invalid("invalid value " + platform::goQuote(*value) + " for flag -" +
                     std::string(name) + ": " + std::string(reason));
    };
    if (!number) return refuse(reasonText(number.error()));
    if (*number < option->least || *number > option->most) return refuse(option->outside);
    options.*(option->cell) = *number;
  }
  return options;
}

std::string usageText(std::string_view programName) {
  std::string text = "Usage of " + std::string(programName) + ":\n";
  for (const OptionDefinition& option : optionDefinitions) {
    text += "  -" + std::string(option.name) + " int\n";
    text += "    \t" + std::string(option.help) + " (default " +
            std::to_string(option.defaultValue) + ")\n";
  }
  return text;
}

}  // namespace sigproxy::startup
