#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/signature_headers.hpp"
#include "keytool/captured_reply.hpp"
#include "keytool/checkpoint_trust.hpp"
#include "keytool/log_source.hpp"

namespace sigproxy::keytool {

struct LogInclusion {
  std::uint64_t index = 0;
  std::uint64_t signedAt = 0;  // from the entry: a reply without the context signature has none
  transparency::Checkpoint checkpoint;
};

// Proves a reply whose signatures were checked already to be in the log: its entry, found by the
// reply's X-Proxylog-Index, holds the reply's own body hash and signatures (and signing time when
// the reply carries one), and is included in a checkpoint signed by `keys`. Over http:// the
// log's proof of the entry is taken when it answers one; else the proof is made from the tiles.
// The text starts with the failed step: "log index", "checkpoint", "checkpoint signature",
// "entry", "inclusion".
std::expected<LogInclusion, std::string> proveReplyInLog(const CapturedReply& reply,
                                                         const LogSource& log,
                                                         const CheckpointKeys& keys);

}  // namespace sigproxy::keytool
