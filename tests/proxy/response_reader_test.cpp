/*
 * Drives ResponseReader, an incremental parser of upstream HTTP/1 answers, with literal wire bytes
 * and an ending for the connection, and checks the verdict, the reply and the bytes left over.
 * feed takes pieces until the status leaves needMore; endOfInput or readFailed then settles an
 * answer that is still open. Two tables, kAnswers and kFailures, serve twice: once against their
 * expected values, and again as inputs that must give the same result however they are cut,
 * including when body bytes bypass feed and are only reported through bodyBytesRead.
 */
#include "proxy/response_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace sigproxy::proxy {
namespace {

using Status = ResponseReader::Status;
using Kind = ResponseReader::FailureKind;
using http::LengthKind;

// Handed to readFailed as the system's text and expected back: bare when the body is cut short,
// wrapped with the buffer's contents when the head is.
constexpr std::string_view kReset = "connection reset by peer";
// Expected when nothing at all arrived, for a plain close as well as for a reset, whose own text
// is then not shown.
constexpr std::string_view kFirstByte =
    "the server closed connection before returning the first response byte. Make sure the server "
    "returns 'Connection: close' response header before closing the connection";

// How the connection behaves once the bytes of a case are sent.
enum class Ending { staysOpen, closes, resets, failsOtherwise };

// What one run produced, in a form that the feeding helpers share so that describe can compare
// them. The initial needMore is what lets the first piece in.
struct Outcome {
  Status status = Status::needMore;
  Kind kind = Kind::none;
  std::string error;
  http::Reply reply;
  bool closeAfter = false;
  std::size_t leftover = 0;  // bytes fed but not part of the answer
};

// Ends the input as `ending` says when the answer is still incomplete, and records the verdict.
Outcome finish(ResponseReader& reader, Outcome out, Ending ending) {
  // A complete or failed answer is not told how the connection ended: the verdict already stands.
  // An answer with neither a length nor chunks is the case that needs the ending, since only the
  // end of the connection completes it.
  if (out.status == Status::needMore) {
    switch (ending) {
      case Ending::staysOpen:
        break;
      case Ending::closes:
        out.status = reader.endOfInput();
        break;
      case Ending::resets:
        // The flag marks a reset. The reader treats it like a close for a body that runs until the
        // close, while another error there is a failure.
        out.status = reader.readFailed(kReset, true);
        break;
      case Ending::failsOtherwise:
        out.status = reader.readFailed("bad file descriptor", false);
        break;
    }
  }
  // Read after the ending is applied, because endOfInput and readFailed can change the verdict and
  // its text.
  out.kind = reader.failureKind();
  out.error = reader.errorText();
  out.closeAfter = reader.closeAfter();
  return out;
}

// Feeds `pieces` in order the way the connection code does: once the answer is complete, what
// was not consumed counts as left over and nothing more is fed; after a failure the rest is
// irrelevant.
Outcome run(const std::vector<std::string_view>& pieces, bool requestWasHead, Ending ending) {
  // The reader has to know of a HEAD request beforehand: the answer's own bytes cannot tell that
  // the announced body will not follow.
  ResponseReader reader(requestWasHead);
  Outcome out;
  for (std::string_view piece : pieces) {
    if (out.status != Status::needMore) {
      // A failure leaves leftover at 0 wherever the input was cut, which keeps failed runs
      // comparable.
      if (out.status == Status::complete) out.leftover += piece.size();
      continue;
    }
    out.status = reader.feed(piece, out.reply);
    // needMore means the piece was used up; the reader keeps an unfinished head itself, so the
    // caller does not offer the same bytes again.
    if (out.status == Status::needMore) {
      EXPECT_EQ(reader.consumed(), piece.size());
    }
    // With a length of 2 and "okEXTRA" after the head, 5 bytes stay unconsumed and count here.
    if (out.status == Status::complete) out.leftover += piece.size() - reader.consumed();
  }
  return finish(reader, std::move(out), ending);
}

Outcome runWhole(std::string_view wire, bool head, Ending ending) {
  return run({wire}, head, ending);
}

// Everything the reader decides, as one comparable text.
std::string describe(const Outcome& o) {
  std::string d = "status=" + std::to_string(static_cast<int>(o.status)) +
                  " kind=" + std::to_string(static_cast<int>(o.kind)) + " error=" + o.error +
                  " close=" + std::to_string(o.closeAfter) +
                  " leftover=" + std::to_string(o.leftover);
  // The reply is compared only once complete; before that, or after a failure, just the verdict
  // counts.
  if (o.status != Status::complete) return d;
  const http::Reply& r = o.reply;
  d += " code=" + std::to_string(r.status) + " reason=[" + r.reason + "]";
  d += " length=" + std::to_string(static_cast<int>(r.lengthKind)) + ":" +
       std::to_string(r.contentLength);
  d += " server=" + r.server.value_or("-") + " type=" + r.contentType.value_or("-") +
       " encoding=" + r.contentEncoding.value_or("-");
  for (const auto& h : r.headers) d += " [" + h.name + ": " + h.value + "]";
  for (const auto& c : r.setCookies) d += " cookie=" + c;
  d += " body=" + r.body;
  return d;
}

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// ---- Successful answers ----------------------------------------------------------------------

struct AnswerCase {
  // Also part of the test's name, so it must be unique and hold only letters, digits and
  // underscores, as googletest demands.
  const char* name;
  std::string wire;
  bool requestWasHead;
  Ending ending;
  int code;
  std::string reason;
  std::string body;
  LengthKind lengthKind;
  // Compared only when lengthKind is bytes; other rows carry a 0 that is not checked.
  std::int64_t contentLength;
  // Expected true for an answer that ends with the connection, for Connection: close, for a 101
  // and for HTTP/1.0 without keep-alive.
  bool closeAfter;
  std::size_t leftover;
};

// The rows cover how the end of an answer is found. Chunked framing wins over a length: the body
// is ab although 99 was announced, and the Z behind the last chunk is left over. Chunk extensions
// and trailers are consumed without reaching the body. Answers to HEAD, 204 and 304 keep the
// announced length but take no body. The last row fills the head limit exactly: 17 bytes of status
// line, 7 of "X-Pad: ", limit - 28 of padding and 4 of line ends.
const AnswerCase kAnswers[] = {
    {"ContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Ending::staysOpen,
     200, "OK", "hello", LengthKind::bytes, 5, false, 0},
    {"ContentLengthZero", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false,
     Ending::staysOpen, 201, "Created", "", LengthKind::bytes, 0, false, 0},
    {"BytesBeyondContentLengthAreLeftOver", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
     false, Ending::staysOpen, 200, "OK", "ok", LengthKind::bytes, 2, false, 5},
    {"SecondAnswerIsLeftOver",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 200 OK\r\n\r\n", false,
     Ending::staysOpen, 200, "OK", "a", LengthKind::bytes, 1, false, 19},
    {"Chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n"
     "0\r\nX-Trailer: t\r\n\r\n",
     false, Ending::staysOpen, 200, "OK", "hello world", LengthKind::chunked, 0, false, 0},
    {"ChunkedWinsOverContentLength",
     "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
     "2\r\nab\r\n0\r\n\r\nZ",
     false, Ending::staysOpen, 200, "OK", "ab", LengthKind::chunked, 0, false, 1},
    {"IdentityTransferEncodingIsNoFraming",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", false,
     Ending::staysOpen, 200, "OK", "abc", LengthKind::bytes, 3, false, 0},
    {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nread to the end", false, Ending::closes, 200, "OK",
     "read to the end", LengthKind::untilClose, 0, true, 0},
    {"UntilCloseEndedByReset", "HTTP/1.1 200 OK\r\n\r\npartial", false, Ending::resets, 200, "OK",
     "partial", LengthKind::untilClose, 0, true, 0},
    {"UntilCloseEmpty", "HTTP/1.1 200 OK\r\n\r\n", false, Ending::closes, 200, "OK", "",
     LengthKind::untilClose, 0, true, 0},
    {"HeadKeepsTheAnnouncedLength", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", true,
     Ending::staysOpen, 200, "OK", "", LengthKind::bytes, 1234, false, 0},
    {"HeadBodyIsLeftOver", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true,
     Ending::staysOpen, 200, "OK", "", LengthKind::bytes, 3, false, 3},
    {"HeadKeepsChunkedFraming", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true,
     Ending::staysOpen, 200, "OK", "", LengthKind::chunked, 0, false, 0},
    {"HeadWithoutLength", "HTTP/1.1 200 OK\r\n\r\n", true, Ending::staysOpen, 200, "OK", "",
     LengthKind::none, 0, false, 0},
    {"NotModifiedKeepsLengthWithoutBody",
     "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n", false, Ending::staysOpen, 304,
     "Not Modified", "", LengthKind::bytes, 1234, false, 0},
    {"NoContentBodyIsLeftOver", "HTTP/1.1 204 No Content\r\nContent-Length: 1234\r\n\r\nxy", false,
     Ending::staysOpen, 204, "No Content", "", LengthKind::bytes, 1234, false, 2},
    {"ReasonKeptUnchanged", "HTTP/1.1 200 Fine\r\nContent-Length: 0\r\n\r\n", false,
     Ending::staysOpen, 200, "Fine", "", LengthKind::bytes, 0, false, 0},
    {"ReasonWithATabKept", "HTTP/1.1 200 A\tB\r\nContent-Length: 0\r\n\r\n", false,
     Ending::staysOpen, 200, "A\tB", "", LengthKind::bytes, 0, false, 0},
    {"ReasonWithBlanksKept", "HTTP/1.1 599 Not  quite fine \r\nContent-Length: 0\r\n\r\n", false,
     Ending::staysOpen, 599, "Not  quite fine ", "", LengthKind::bytes, 0, false, 0},
    {"MissingReason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", false, Ending::staysOpen, 404,
     "", "", LengthKind::bytes, 0, false, 0},
    {"EmptyReason", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", false, Ending::staysOpen, 404, "",
     "", LengthKind::bytes, 0, false, 0},
    {"ContinueDropped",
     "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     false, Ending::staysOpen, 200, "OK", "ok", LengthKind::bytes, 2, false, 0},
    {"SeveralInterimAnswersDropped",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
     "Link: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
     false, Ending::staysOpen, 200, "OK", "z", LengthKind::bytes, 1, false, 0},
    {"ContinueBeforeHeadAnswer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true,
     Ending::staysOpen, 200, "OK", "", LengthKind::none, 0, false, 0},
    {"SwitchingProtocolsIsFinal",
     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x05hello", false,
     Ending::staysOpen, 101, "Switching Protocols", "", LengthKind::none, 0, true, 7},
    {"ConnectionCloseOnlyMarks",
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, Ending::staysOpen,
     200, "OK", "", LengthKind::bytes, 0, true, 0},
    {"OldProtocolCloses", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, Ending::staysOpen,
     200, "OK", "x", LengthKind::bytes, 1, true, 0},
    {"OldProtocolWithKeepAliveStays",
     "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false,
     Ending::staysOpen, 200, "OK", "x", LengthKind::bytes, 1, false, 0},
    {"BareLineFeedsAndLeadingEmptyLine", "\r\nHTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false,
     Ending::staysOpen, 200, "OK", "hi", LengthKind::bytes, 2, false, 0},
    {"HeadOfExactlyTheLimit",
     "HTTP/1.1 200 OK\r\nX-Pad: " + repeat('p', ResponseReader::kHeadLimit - 28) + "\r\n\r\n", true,
     Ending::staysOpen, 200, "OK", "", LengthKind::none, 0, false, 0},
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// A row must complete by itself or through its ending. Interim answers (100, 103) are skipped on
// the way, so the checked status is the final one; 101 counts as final, and the 7 bytes after it
// are left over.
TEST_P(AnswerTest, ReadsTheAnswer) {
  const AnswerCase& c = GetParam();
  Outcome o = runWhole(c.wire, c.requestWasHead, c.ending);
  ASSERT_EQ(o.status, Status::complete) << o.error;
  EXPECT_EQ(o.kind, Kind::none);
  EXPECT_EQ(o.reply.status, c.code);
  EXPECT_EQ(o.reply.reason, c.reason);
  EXPECT_EQ(o.reply.body, c.body);
  EXPECT_EQ(o.reply.lengthKind, c.lengthKind);
  if (c.lengthKind == LengthKind::bytes) {
    EXPECT_EQ(o.reply.contentLength, c.contentLength);
  }
  EXPECT_EQ(o.closeAfter, c.closeAfter);
  EXPECT_EQ(o.leftover, c.leftover);
  EXPECT_FALSE(o.reply.closeConnection);  // the caller's connection is not the reader's business
}

INSTANTIATE_TEST_SUITE_P(Framings, AnswerTest, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseReaderTest, AnswerWithoutBodyCompletesWithoutWaitingForClose) {
  ResponseReader reader(false);
  http::Reply reply;
  // A 204 has no body by definition, so the missing length must not be read as a body that runs
  // until the close; the reader would then wait on an open connection.
  EXPECT_EQ(reader.feed("HTTP/1.1 204 No Content\r\n\r\n", reply), Status::complete);
  EXPECT_EQ(reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", reply), Status::complete);
  EXPECT_EQ(reader.consumed(), 0u);  // nothing more is taken after a complete answer
  EXPECT_EQ(reply.status, 204);
}

// Server, Content-Type and Content-Encoding have fields of their own in the reply, where a second
// Server replaces the first, and cookies gather in order. Other fields go to the list in arrival
// order with names in a canonical case: ETag becomes Etag. The four x-proxybodyhash fields are
// dropped however their letters are cased.
TEST(ResponseReaderTest, RoutesHeadersIntoTheReply) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\n"
      "server: first\r\n"
      "x-request-id: 7\r\n"
      "ETag: \"v1\"\r\n"
      "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
      "Set-Cookie: a=1\r\n"
      "Content-Type: text/html\r\n"
      "Server: second\r\n"
      "Connection: keep-alive, Upgrade\r\n"
      "SET-COOKIE: b=2\r\n"
      "Content-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\n"
      "X-Dup: 1\r\n"
      "x-proxybodyhash: 00\r\n"
      "X-Dup: 2\r\n"
      "X-ProxyBodyHash-Signature: 11\r\n"
      "X-Proxybodyhash-Signaturecode: 200\r\n"
      "X-PROXYBODYHASH-SIGNATUREERR: none\r\n"
      "\r\n"
      "0\r\n\r\n";
  Outcome o = runWhole(wire, false, Ending::staysOpen);
  ASSERT_EQ(o.status, Status::complete) << o.error;
  EXPECT_EQ(o.reply.server, "second");
  EXPECT_EQ(o.reply.contentType, "text/html");
  EXPECT_EQ(o.reply.contentEncoding, "gzip");
  EXPECT_EQ(o.reply.setCookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(o.reply.headers, (http::HeaderList{{"X-Request-Id", "7"},
                                               {"Etag", "\"v1\""},
                                               {"Connection", "keep-alive, Upgrade"},
                                               {"Transfer-Encoding", "chunked"},
                                               {"X-Dup", "1"},
                                               {"X-Dup", "2"}}));
  EXPECT_FALSE(o.closeAfter);
}

TEST(ResponseReaderTest, FinalAnswerReplacesWhateverTheReplyHeld) {
  http::Reply reply;
  reply.add("Access-Control-Allow-Origin", "*");
  reply.body = "stale";
  ResponseReader reader(false);
  ASSERT_EQ(reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nn", reply), Status::complete);
  // Headers set before the read are gone, so whatever is to be added to a reply must be added
  // after the answer's head has been read. Content-Length does not appear either: it goes into
  // contentLength.
  EXPECT_TRUE(reply.headers.empty());
  EXPECT_EQ(reply.body, "n");
}

// ---- Failures --------------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::string wire;
  Ending ending;
  // Where the input stopped decides it: before any byte, a close and a reset are both
  // closedBeforeFirstByte; inside the head a close is malformedHead but a reset resetInHead;
  // inside a body with a length or chunks both are bodyCutShort.
  Kind kind;
  std::string error;
};

// Must stay above kFailures: both are initialised at run time, in the order they are written, and
// the table copies this string.
const std::string kBigHead = "HTTP/1.1 200 OK\r\nX-Big: " + repeat('a', 5000) + "\r\n\r\n";

// Head errors quote the buffer with escapes, its size in raw bytes and, past 400 bytes, only 200
// from each end. The head one byte over the limit shows it: 24 bytes of status line and field name
// plus 176 p make the first 200, and 197 p plus CR LF CR the last 200, as the final LF is the byte
// that did not fit. After an interim answer the buffer starts anew, hence size 0 when the
// connection closes right behind a 100.
const FailureCase kFailures[] = {
    {"ClosedBeforeFirstByte", "", Ending::closes, Kind::closedBeforeFirstByte,
     std::string(kFirstByte)},
    {"ResetBeforeFirstByte", "", Ending::resets, Kind::closedBeforeFirstByte,
     std::string(kFirstByte)},
    {"OtherReadErrorBeforeFirstByte", "", Ending::failsOtherwise, Kind::readError,
     "bad file descriptor"},
    {"HeadTooLarge", kBigHead, Ending::staysOpen, Kind::headTooLarge,
     "error when reading response headers: small read buffer. Increase ReadBufferSize. Buffer "
     "size=4096, contents: \"HTTP/1.1 200 OK\\r\\nX-Big: " +
         repeat('a', 176) + "\"...\"" + repeat('a', 200) + "\""},
    {"HeadOneByteOverTheLimit",
     "HTTP/1.1 200 OK\r\nX-Pad: " + repeat('p', ResponseReader::kHeadLimit - 27) + "\r\n\r\n",
     Ending::staysOpen, Kind::headTooLarge,
     "error when reading response headers: small read buffer. Increase ReadBufferSize. Buffer "
     "size=4096, contents: \"HTTP/1.1 200 OK\\r\\nX-Pad: " +
         repeat('p', 176) + "\"...\"" + repeat('p', 197) + "\\r\\n\\r\""},
    // The phrase reaches the caller's status line, so it may hold no byte that ends a line there.
    {"NulInReasonPhrase", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), Ending::staysOpen,
     Kind::malformedHead,
     "error when reading response headers: invalid char in the reason phrase. Response "
     "\"HTTP/1.1 200 O\\x00K\". Buffer size=20, contents: \"HTTP/1.1 200 O\\x00K\\r\\n\\r\\n\""},
    {"BareCrInReasonPhrase", "HTTP/1.1 200 O\rK\r\n\r\n", Ending::staysOpen, Kind::malformedHead,
     "error when reading response headers: invalid char in the reason phrase. Response "
     "\"HTTP/1.1 200 O\\rK\". Buffer size=20, contents: \"HTTP/1.1 200 O\\rK\\r\\n\\r\\n\""},
    {"NoWhitespaceInStatusLine", "garbage\r\n\r\n", Ending::staysOpen, Kind::malformedHead,
     "error when reading response headers: cannot find whitespace in the first line of response "
     "\"garbage\". Buffer size=11, contents: \"garbage\\r\\n\\r\\n\""},
    {"UnexpectedCharAfterStatusCode", "HTTP/1.1 200x OK\r\n\r\n", Ending::staysOpen,
     Kind::malformedHead,
     "error when reading response headers: unexpected char at the end of status code. Response "
     "\"HTTP/1.1 200x OK\". Buffer size=20, contents: \"HTTP/1.1 200x OK\\r\\n\\r\\n\""},
    {"StatusCodeNotThreeDigits", "HTTP/1.1 2000 OK\r\n\r\n", Ending::staysOpen, Kind::malformedHead,
     "error when reading response headers: cannot parse response status code. Response "
     "\"HTTP/1.1 2000 OK\". Buffer size=20, contents: \"HTTP/1.1 2000 OK\\r\\n\\r\\n\""},
    {"StatusCodeMissing", "HTTP/1.1 OK\r\n\r\n", Ending::staysOpen, Kind::malformedHead,
     "error when reading response headers: cannot parse response status code. Response "
     "\"HTTP/1.1 OK\". Buffer size=15, contents: \"HTTP/1.1 OK\\r\\n\\r\\n\""},
    {"HeaderWithoutName", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", Ending::staysOpen, Kind::malformedHead,
     "error when reading response headers: invalid header name. Buffer size=24, contents: "
     "\"HTTP/1.1 200 OK\\r\\n: x\\r\\n\\r\\n\""},
    {"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", Ending::staysOpen,
     Kind::malformedHead,
     "error when reading response headers: invalid header name. Buffer size=28, contents: "
     "\"HTTP/1.1 200 OK\\r\\nnocolon\\r\\n\\r\\n\""},
    {"ControlByteInHeaderName", "HTTP/1.1 200 OK\r\nX\x01Y: v\r\n\r\n", Ending::staysOpen,
     Kind::malformedHead,
     "error when reading response headers: invalid header name. Buffer size=27, contents: "
     "\"HTTP/1.1 200 OK\\r\\nX\\x01Y: v\\r\\n\\r\\n\""},
    {"BareCarriageReturnInValue", "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", Ending::staysOpen,
     Kind::malformedHead,
     "error when reading response headers: invalid header value. Buffer size=27, contents: "
     "\"HTTP/1.1 200 OK\\r\\nX: a\\rb\\r\\n\\r\\n\""},
    {"BadContentLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Ending::staysOpen,
     Kind::malformedHead,
     "error when reading response headers: invalid Content-Length \"-1\". Buffer size=39, "
     "contents: \"HTTP/1.1 200 OK\\r\\nContent-Length: -1\\r\\n\\r\\n\""},
    {"ConflictingContentLengths",
     "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", Ending::staysOpen,
     Kind::malformedHead,
     "error when reading response headers: conflicting Content-Length values. Buffer size=57, "
     "contents: \"HTTP/1.1 200 OK\\r\\nContent-Length: 1\\r\\nContent-Length: 2\\r\\n\\r\\n\""},
    {"BadHeaderInInterimAnswer", "HTTP/1.1 100 Continue\r\nbad\r\n\r\n", Ending::staysOpen,
     Kind::malformedHead,
     "error when reading response headers: invalid header name. Buffer size=30, contents: "
     "\"HTTP/1.1 100 Continue\\r\\nbad\\r\\n\\r\\n\""},
    {"ClosedInsideHead", "HTTP/1.1 200 OK\r\nX-A: 1", Ending::closes, Kind::malformedHead,
     "error when reading response headers: unexpected EOF. Buffer size=23, contents: "
     "\"HTTP/1.1 200 OK\\r\\nX-A: 1\""},
    {"ResetInsideHead", "HTTP/1.1 2", Ending::resets, Kind::resetInHead,
     "error when reading response headers: connection reset by peer. Buffer size=10, contents: "
     "\"HTTP/1.1 2\""},
    {"ClosedAfterInterimAnswer", "HTTP/1.1 100 Continue\r\n\r\n", Ending::closes,
     Kind::malformedHead,
     "error when reading response headers: unexpected EOF. Buffer size=0, contents: \"\""},
    {"ContentLengthCutByClose", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
     Ending::closes, Kind::bodyCutShort, "unexpected EOF"},
    {"ContentLengthCutByReset", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
     Ending::resets, Kind::bodyCutShort, std::string(kReset)},
    {"ContentLengthCutByOtherError", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
     Ending::failsOtherwise, Kind::readError, "bad file descriptor"},
    {"ChunkedCutByClose", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
     Ending::closes, Kind::bodyCutShort, "unexpected EOF"},
    {"ChunkedCutByReset", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
     Ending::resets, Kind::bodyCutShort, std::string(kReset)},
    {"ChunkedBrokenFraming", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX",
     Ending::staysOpen, Kind::brokenChunked, "cannot find crlf at the end of chunk"},
    {"UntilCloseEndedByOtherError", "HTTP/1.1 200 OK\r\n\r\nabc", Ending::failsOtherwise,
     Kind::readError, "bad file descriptor"},
};

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, FailsWithTheExactText) {
  const FailureCase& c = GetParam();
  // No row answers a HEAD request; splitInputs passes the same false, so both read these bytes
  // alike.
  Outcome o = runWhole(c.wire, false, c.ending);
  ASSERT_EQ(o.status, Status::failed);
  EXPECT_EQ(o.kind, c.kind);
  EXPECT_EQ(o.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Texts, FailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseReaderTest, SawFirstByteTellsClosedFromCutShort) {
  ResponseReader untouched(false);
  http::Reply reply;
  EXPECT_FALSE(untouched.sawFirstByte());
  ResponseReader started(false);
  (void)started.feed("H", reply);
  // A single byte is enough: the close that gives closedBeforeFirstByte on an untouched reader now
  // means an answer cut inside its head.
  EXPECT_TRUE(started.sawFirstByte());
  EXPECT_EQ(started.endOfInput(), Status::failed);
  EXPECT_EQ(started.failureKind(), Kind::malformedHead);
}

// ---- Any split of the input gives the same result ---------------------------------------------

struct SplitInput {
  // What both tables have in common, without the expected values: the reference is the reader's
  // own result on the uncut input.
  std::string wire;
  bool requestWasHead;
  Ending ending;
};

std::vector<SplitInput> splitInputs() {
  std::vector<SplitInput> inputs;
  for (const auto& c : kAnswers) inputs.push_back({c.wire, c.requestWasHead, c.ending});
  for (const auto& c : kFailures) inputs.push_back({c.wire, false, c.ending});
  return inputs;
}

TEST(ResponseReaderTest, SplitAtEveryOffsetGivesTheSameResult) {
  for (const SplitInput& in : splitInputs()) {
    SCOPED_TRACE(in.wire.substr(0, 60));
    const std::string whole = describe(runWhole(in.wire, in.requestWasHead, in.ending));
    // At 0 and at the full size one of the pieces is empty. An empty piece must change nothing;
    // above all it must not count as a first byte.
    for (std::size_t at = 0; at <= in.wire.size(); ++at) {
      std::string_view wire = in.wire;
      Outcome split = run({wire.substr(0, at), wire.substr(at)}, in.requestWasHead, in.ending);
      // Stops at the first bad offset, as a long input could otherwise report thousands.
      ASSERT_EQ(describe(split), whole) << "split at " << at;
    }
  }
}

TEST(ResponseReaderTest, ByteAtATimeGivesTheSameResult) {
  for (const SplitInput& in : splitInputs()) {
    SCOPED_TRACE(in.wire.substr(0, 60));
    // The views point into in.wire; substr on the std::string itself would return temporaries and
    // leave them dangling.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < in.wire.size(); ++i)
      bytes.push_back(std::string_view(in.wire).substr(i, 1));
    // Reaches states that two pieces cannot, such as a line end, a chunk size and a chunk's tail
    // all cut in the same run.
    EXPECT_EQ(describe(run(bytes, in.requestWasHead, in.ending)),
              describe(runWhole(in.wire, in.requestWasHead, in.ending)));
  }
}

// ---- Body bytes read straight into the reply ---------------------------------------------------

// Reads `wire`, delivered in two pieces split at `at`, the way the connection code does: while
// body bytes are owed it appends at most that many straight to the body, otherwise it feeds what
// it has. Bytes not taken once the answer is complete are left over.
Outcome runDirect(std::string_view wire, std::size_t at, bool requestWasHead, Ending ending) {
  ResponseReader reader(requestWasHead);
  Outcome out;
  const std::string_view pieces[] = {wire.substr(0, at), wire.substr(at)};
  for (std::string_view piece : pieces) {
    // With needMore either route uses up what it is given, so a second turn comes only after
    // completion, to count what is left of the piece. Empty pieces are skipped, so feed is not
    // called for them.
    while (!piece.empty()) {
      if (out.status != Status::needMore) {
        if (out.status == Status::complete) out.leftover += piece.size();
        break;
      }
      std::size_t taken;
      // Asked afresh each time, as the answer moves from head to body between pieces. For the body
      // "hello" cut after "he", feed takes the head and 2 bytes, 3 are owed, and the second piece
      // goes straight to the body.
      if (const std::size_t owed = reader.bodyBytesOwed(); owed > 0) {
        // Taking more than is owed would put bytes beyond the answer into the body; they must
        // remain in the piece to be counted. A body that runs until the close owes kUnbounded, so
        // there the whole piece is taken.
        taken = std::min(owed, piece.size());
        out.reply.body.append(piece.substr(0, taken));
        // The reader is told just the number and does no copying, so appending is the caller's
        // task.
        out.status = reader.bodyBytesRead(taken);
        EXPECT_EQ(reader.consumed(), taken);
      } else {
        out.status = reader.feed(piece, out.reply);
        // After a failure the rest of the piece is dropped whole, so the loop ends whatever
        // consumed() reports.
        taken = out.status == Status::failed ? piece.size() : reader.consumed();
        if (out.status == Status::needMore) {
          EXPECT_EQ(taken, piece.size());
        }
      }
      piece.remove_prefix(taken);
    }
  }
  return finish(reader, std::move(out), ending);
}

TEST(ResponseReaderTest, BodyReadStraightIntoTheReplyGivesTheSameResult) {
  for (const SplitInput& in : splitInputs()) {
    SCOPED_TRACE(in.wire.substr(0, 60));
    // The reference comes from feeding alone, so the two routes are checked against each other and
    // not just each with itself.
    const std::string whole = describe(runWhole(in.wire, in.requestWasHead, in.ending));
    for (std::size_t at = 0; at <= in.wire.size(); ++at) {
      ASSERT_EQ(describe(runDirect(in.wire, at, in.requestWasHead, in.ending)), whole)
          << "split at " << at;
    }
  }
}

TEST(ResponseReaderTest, BodyBytesOwedFollowTheFraming) {
  struct Case {
    const char* name;
    std::string_view wire;
    bool requestWasHead;
    // What may be read directly next; 0 sends the caller to feed, which is needed inside a head
    // and for chunked framing, and is also the value once there is a verdict.
    std::size_t owed;
  };
  // The length row counts 10 - 3 = 7 because feed has already taken abc. A chunked answer owes 0
  // even inside a chunk, as its framing has to be parsed out, and a length beyond 32 bits comes
  // back in full.
  const Case cases[] = {
      {"InsideTheHead", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", false, 0},
      {"LengthBodyAfterTheHead", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 7},
      {"LengthBeyondTheReserveCap", "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n",
       false, 100000000000},
      {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nabc", false, ResponseReader::kUnbounded},
      {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, 0},
      {"HeadRequest", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, 0},
      {"CompleteAnswer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", false, 0},
      {"FailedAnswer", "garbage\r\n\r\n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseReader reader(c.requestWasHead);
    http::Reply reply;
    (void)reader.feed(c.wire, reply);
    EXPECT_EQ(reader.bodyBytesOwed(), c.owed);
  }
}

TEST(ResponseReaderTest, DirectBodyCountsDownToCompletionAndRefusesMore) {
  ResponseReader reader(false);
  http::Reply reply;
  ASSERT_EQ(reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab", reply), Status::needMore);
  // Six were announced and ab came with the head, so 4 are owed and 5 is a caller's error. The
  // refusal must not change the count: the two reports of 2 below still complete the answer.
  EXPECT_THROW((void)reader.bodyBytesRead(5), std::logic_error);
  reply.body += "cd";
  EXPECT_EQ(reader.bodyBytesRead(2), Status::needMore);
  EXPECT_EQ(reader.bodyBytesOwed(), 2u);
  reply.body += "ef";
  EXPECT_EQ(reader.bodyBytesRead(2), Status::complete);
  EXPECT_EQ(reader.bodyBytesOwed(), 0u);
  EXPECT_EQ(reply.body, "abcdef");
}

}  // namespace
}  // namespace sigproxy::proxy
