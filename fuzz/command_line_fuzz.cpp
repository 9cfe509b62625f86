// The option parser, on the input split at NUL bytes into arguments (the first is the program
// name, which only the usage text sees).
//
// Properties: what follows the point where parsing stopped does not matter, so arguments
// appended to a command line that parsed (or asked for help) change nothing; options that parsed
// give the same options when written back as "-name=value".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "startup/command_line.hpp"

namespace {

using namespace sigproxy;
using Parsed = std::expected<startup::Options, startup::CommandLineStop>;

bool sameResult(const Parsed& a, const Parsed& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return a->listenPort == b->listenPort && a->upstreamPort == b->upstreamPort;
  return a.error().kind == b.error().kind && a.error().message == b.error().message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    args.push_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::string_view programName = args.front();
  const std::span<const std::string_view> options(args.data() + 1, args.size() - 1);

  fuzz::require(!startup::usageText(programName).empty(), "command line: empty usage text");
  const Parsed parsed = startup::parseCommandLine(options);

  using Kind = startup::CommandLineStop::Kind;
  if (!parsed) {
    const auto& stop = parsed.error();
    fuzz::require((stop.kind == Kind::helpRequested) == stop.message.empty(),
                  "command line: message set exactly when invalid");
    if (stop.kind == Kind::invalid) return 0;
  }

  std::vector<std::string_view> extended(options.begin(), options.end());
  for (std::string_view extra : {"serve", "-listenPort=1", "-nosuchflag"})
    extended.push_back(extra);
  fuzz::require(sameResult(startup::parseCommandLine(extended), parsed),
                "command line: arguments after the end changed the result");

  if (parsed) {
    const std::string listen = "-listenPort=" + std::to_string(parsed->listenPort);
    const std::string upstream = "--upstreamPort=" + std::to_string(parsed->upstreamPort);
    const std::string_view written[] = {listen, upstream};
    fuzz::require(sameResult(startup::parseCommandLine(written), parsed),
                  "command line: options written back parse differently");
  }
  return 0;
}
