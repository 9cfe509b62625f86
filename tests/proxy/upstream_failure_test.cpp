// Every place a relay fails, with the kind the metrics count it under and the text the caller
// is shown.

#include "proxy/upstream_failure.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace sigproxy::proxy {
namespace {

using metrics::RelayFailure;
using ReaderKind = ResponseReader::FailureKind;
namespace failure = upstream_failure;

// A row passes only if the factory it calls sets both halves of the failure, since a right text
// with a wrong kind would miscount the relay and a right kind with a wrong text would mislead the
// caller.
TEST(UpstreamFailure, EachSiteSetsItsKindBesideItsText) {
  // The factory's result sits beside the values expected of it, and the site is there only to name
  // the row when a check fails.
  struct Case {
    const char* site;
    UpstreamFailure made;
    RelayFailure kind;
    std::string text;
  };
  // Held in a variable because its row uses it twice, as the text handed to answerFailed and as
  // the text expected back, so the two cannot drift apart.
  const std::string closedEarly =
      "the server closed connection before returning the first response byte. Make sure the "
      "server returns 'Connection: close' response header before closing the connection";
  // The error number decides both kind and wording in dialFailed: with port 5000, ECONNREFUSED
  // gives connectRefused and "connection refused", while ENETUNREACH gives other and "network is
  // unreachable". Port 70000 exceeds 65535, the highest TCP port, and its text names no host.
  // These texts are compared byte for byte, so a change of case or punctuation fails the row.
  const Case cases[] = {
      {"pool full", failure::noFreeConnection(), RelayFailure::noFreeConnection,
       "no free connections available to host"},
      {"caller left", failure::cancelled(), RelayFailure::cancelled, "operation canceled"},
      {"connect time-out", failure::connectTimedOut(), RelayFailure::connectTimeout,
       "dialing to the given TCP address timed out"},
      {"port out of range", failure::invalidPort(70000), RelayFailure::other,
       "dial tcp4: address 70000: invalid port"},
      {"refused", failure::dialFailed(5000, ECONNREFUSED), RelayFailure::connectRefused,
       "dial tcp4 127.0.0.1:5000: connect: connection refused"},
      {"unreachable", failure::dialFailed(5000, ENETUNREACH), RelayFailure::other,
       "dial tcp4 127.0.0.1:5000: connect: network is unreachable"},
      {"send", failure::sendFailed("connection timed out"), RelayFailure::other,
       "connection timed out"},
      {"101", failure::switchedProtocols(), RelayFailure::other,
       "the upstream answered 101 Switching Protocols; this proxy does not relay switched "
       "protocols"},
      // The answer reader's kinds, each mapped once; the text is the reader's own.
      {"closed before answering",
       failure::answerFailed(ReaderKind::closedBeforeFirstByte, closedEarly), RelayFailure::reset,
       closedEarly},
      {"reset inside the head",
       failure::answerFailed(ReaderKind::resetInHead,
                             "error when reading response headers: connection reset by peer"),
       RelayFailure::reset, "error when reading response headers: connection reset by peer"},
      {"body cut short", failure::answerFailed(ReaderKind::bodyCutShort, "unexpected EOF"),
       RelayFailure::reset, "unexpected EOF"},
      // A chunked body cut short names the chunk, and is still a cut, not a malformed answer.
      {"chunked body cut short",
       failure::answerFailed(ReaderKind::bodyCutShort, "unexpected EOF in chunk data"),
       RelayFailure::reset, "unexpected EOF in chunk data"},
      {"head too large", failure::answerFailed(ReaderKind::headTooLarge, "small read buffer"),
       RelayFailure::malformed, "small read buffer"},
      {"malformed head", failure::answerFailed(ReaderKind::malformedHead, "cannot parse x"),
       RelayFailure::malformed, "cannot parse x"},
      {"broken chunked framing",
       failure::answerFailed(ReaderKind::brokenChunked, "cannot find crlf at the end of chunk"),
       RelayFailure::malformed, "cannot find crlf at the end of chunk"},
      {"other read error", failure::answerFailed(ReaderKind::readError, "bad file descriptor"),
       RelayFailure::other, "bad file descriptor"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows every
  // site that is off.
  for (const Case& c : cases) {
    EXPECT_EQ(c.made.kind, c.kind) << c.site;
    EXPECT_EQ(c.made.text, c.text) << c.site;
    // The text must also survive the conversion made by error(), not just sit in the failure
    // itself.
    EXPECT_EQ(c.made.error().text, c.text) << c.site;
    // The status does not vary with the kind: time-outs, cancellations and malformed answers all
    // give 500, so only the text tells them apart in the reply.
    EXPECT_EQ(c.made.error().replyStatus(), 500) << c.site;
  }
}

}  // namespace
}  // namespace sigproxy::proxy
