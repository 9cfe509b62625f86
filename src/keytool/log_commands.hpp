/*
 * Offers the key tool's two uses of a transparency log: proving that one captured reply is in it,
 * and checking the log as a whole. Both return text for the caller to print. The proof yields a
 * single line or an error, while the whole check also needs an exit status and separate output and
 * error texts, which CommandOutcome carries.
 */
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keytool/captured_reply.hpp"

namespace sigproxy::keytool {

// The verify options that prove a checked reply in the transparency log.
inline constexpr std::string_view kVerifyLogHelp =
    "\n"
    "Log options prove the reply is in the proxy's transparency log (SIGPROXY_TRANSPARENCY_LOG):\n"
    "  --log DIR|URL     the log's directory, or the http:// prefix it is served under (the\n"
    "                    operators' listener's http://HOST:PORT/log); https is not spoken\n"
    "  --log-key VKEY    the log's Ed25519 verifier key (the proxy prints it at start-up):\n"
    "                    the checkpoint must carry its signature as well as --address's\n"
    "The entry named by X-Proxylog-Index must hold this reply's hash and signatures, and be\n"
    "included in a checkpoint signed by the address (and the verifier key when given). Prints a\n"
    "second line 'included <index> of <size> in <origin>, signed at <Unix seconds>'.\n";

// The second line of a verify --log that proved the reply included, or the failed step.
std::expected<std::string, std::string> verifyReplyInLog(const CapturedReply& reply,
                                                         std::string_view address,
                                                         std::string_view log,
                                                         std::optional<std::string_view> logKey);

// The defaults stand for success with nothing to print. runLogCheck fills either `out` or `error`,
// not both. It sets `usage` together with kExitUsage; a check that broke off has an error with
// `usage` left false.
struct CommandOutcome {
  int status = 0;
  std::string out;     // for standard output
  std::string error;   // for standard error, one line without the program's name
  bool usage = false;  // the error is a usage error
};

// Returned whole as soon as parsing meets `--help` or `-h`, even if required arguments are
// missing. The options and exit statuses named here mirror runLogCheck, so change both together.
inline constexpr std::string_view kLogCheckHelp =
    "usage: sigproxy-key log-check DIR|URL --address 0x... [--log-key VKEY] [CHECKPOINT...]\n"
    "\n"
    "Monitors a transparency log of sigproxy: reads every entry bundle of the log's current\n"
    "checkpoint, recomputes the whole tree from the entries alone and checks that\n"
    "  - the checkpoint is signed by --address (and by the Ed25519 --log-key when given) and\n"
    "    its root is the root of the entries' tree;\n"
    "  - every published tile is the tile of that tree;\n"
    "  - every entry's body signature (and context signature) recovers to --address;\n"
    "  - every CHECKPOINT file (a checkpoint saved earlier) is signed the same way, has the\n"
    "    tree's root at its size, and is consistent, by proof, with the current checkpoint and\n"
    "    the next smaller one given.\n"
    "DIR is the log's directory; URL its http:// prefix (https is not spoken). Prints the counts\n"
    "and the first problems found; exits 0 when nothing is bad, 1 otherwise, 2 on a bad command\n"
    "line.\n";

// `args` must start after the command's own name, since the first argument that is not an option
// is taken as the log. Blocks until the whole log has been read and checked.
CommandOutcome runLogCheck(std::span<const std::string_view> args);

}  // namespace sigproxy::keytool
