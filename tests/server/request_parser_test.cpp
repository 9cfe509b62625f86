/*
 * Feeds raw request heads to parseRequestHead and checks the status, the byte count, the parsed
 * facts or the exact error text. Valid rows compare a HeadFacts, which factsOf builds from the
 * parser's own head, while malformed rows compare a text that headError rebuilds from the reason
 * and the whole input. Both tables also replay every shorter prefix of the head, because bytes may
 * arrive in any split and the parser must wait for the closing blank line. Separate tests pin the
 * 4096-byte limit on a head and what headCutShort says when input ends early.
 */
#include "server/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/quote.hpp"

namespace sigproxy::server {
namespace {

using Status = HeadParseResult::Status;

// What a complete head is expected to yield.
struct HeadFacts {
  // The table rows and factsOf both fill these fields by position, so a field added or moved here
  // has to be matched in both. Two neighbouring bools swapped in only one of them would still
  // compile. A row ending in "none, 0, true, true" sets framing, contentLength, http11 and
  // closeAfterReply.
  std::string method, target, protocol;
  // Names are expected in canonical letter case ("user-agent" becomes "User-Agent"), in the order
  // sent and with repeats kept.
  http::HeaderList headers;
  // Tells a request without a body from one whose body has length zero: a GET without a length is
  // none, a POST without one is contentLength with 0.
  BodyFraming framing = BodyFraming::none;
  // Stays 0 under chunked framing even if a length was sent: "chunked before a length" carries
  // Content-Length: 5 and still expects 0 here, with the header itself left in the list.
  std::int64_t contentLength = 0;
  // True for exactly HTTP/1.1; a request naming HTTP/1.2 is accepted but expected to be false here
  // and to close.
  bool http11 = true;
  // Expected for "Connection: close", for a protocol other than 1.1 without an honoured
  // keep-alive, for chunked framing beside a length, and for chunked framing on 1.0.
  bool closeAfterReply = false;
  // Set when a 1.0 keep-alive is honoured. It stays false when something else forces the close, as
  // in the rows with chunked framing or a second Connection header saying close.
  bool keepAliveRequested = false;
  bool expectContinue = false;
  // Canonical names from the Trailer header with empty list items dropped: "x-sum, ,Expires" gives
  // X-Sum and Expires.
  std::vector<std::string> trailerNames = {};

  // Compares member by member, header order included, so a field added above is checked without
  // further work here.
  bool operator==(const HeadFacts&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeadFacts; without it a failed comparison would show raw bytes. Trailer names appear only as a
// count, so two different lists of equal length look the same in the message.
void PrintTo(const HeadFacts& f, std::ostream* os) {
  *os << f.method << " " << f.target << " " << f.protocol << " [";
  for (const auto& h : f.headers) *os << h.name << ": " << h.value << "; ";
  *os << "] framing " << static_cast<int>(f.framing) << "/" << f.contentLength << " http11 "
      << f.http11 << " close " << f.closeAfterReply << " keepAlive " << f.keepAliveRequested
      << " expect " << f.expectContinue << " trailers " << f.trailerNames.size();
}

// Leaves out the request's body, which the valid table checks separately.
HeadFacts factsOf(const RequestHead& h) {
  return {h.request.method,  h.request.target,  h.request.protocol,
          h.request.headers, h.framing,         h.contentLength,
          h.http11,          h.closeAfterReply, h.keepAliveRequested,
          h.expectContinue,  h.trailerNames};
}

// The 400 text for a malformed head, spelled out here rather than taken from the code.
std::string headError(std::string_view reason, std::string_view buffered) {
  // The size is that of the whole buffer, even where quotedSnippet shortens the contents. The
  // first malformed row writes its full text by hand ("GET\r\n\r\n" is 7 bytes), so the format
  // does not rest on this helper alone.
  return "error when reading request headers: " + std::string(reason) +
         ". Buffer size=" + std::to_string(buffered.size()) +
         ", contents: " + platform::quotedSnippet(buffered);
}

// Every prefix shorter than the head must ask for more, never fail or finish early.
void expectNeedMoreOnEveryPrefix(std::string_view input, std::size_t headSize) {
  // The bound is exclusive, since the full head is the first input that may finish, and starting
  // at 0 covers an empty buffer.
  for (std::size_t at = 0; at < headSize; ++at) {
    EXPECT_EQ(parseRequestHead(input.substr(0, at)).status, Status::needMore) << "prefix of " << at;
  }
}

// Head and body are kept apart because the size of the head alone is the expected consumed count.
struct ValidCase {
  const char* name;
  std::string head;
  HeadFacts facts;
  std::string body = "";  // bytes after the head, which the parser must not take
};

// Facts a row leaves out keep their defaults and are still compared, so "plain GET" also asserts
// no body, no close, no expectation and no trailers.
TEST(ParseRequestHead, ReadsValidHeads) {
  using enum BodyFraming;
  // In "folded value" the line breaks vanish and each blank that starts a continuation counts as
  // one space: the tab before b gives one, the space, tab and space before c give three, and the
  // end is trimmed, hence "a b   c". Repeated lengths are compared as numbers, so 3 and 003 agree.
  const ValidCase cases[] = {
      {"plain GET",
       "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nuser-agent: t\r\n\r\n",
       {"GET", "/a?b=1", "HTTP/1.1", {{"Host", "x"}, {"User-Agent", "t"}}}},
      {"empty lines before the request line",
       "\r\n\nGET / HTTP/1.1\r\n\r\n",
       {"GET", "/", "HTTP/1.1", {}}},
      {"LF line ends and a body",
       "POST /p HTTP/1.1\ncontent-length: 5\n\n",
       {"POST", "/p", "HTTP/1.1", {{"Content-Length", "5"}}, contentLength, 5},
       "hello"},
      // Methods are case-sensitive, so "get" is not GET and gets a zero length like POST.
      {"method kept as sent",
       "get / HTTP/1.1\r\n\r\n",
       {"get", "/", "HTTP/1.1", {}, contentLength, 0}},
      {"values trimmed",
       "GET / HTTP/1.1\r\nX-A:   v  w \t\r\nX-B:\r\n\r\n",
       {"GET", "/", "HTTP/1.1", {{"X-A", "v  w"}, {"X-B", ""}}}},
      {"folded value",
       "GET / HTTP/1.1\r\nX-F: a\r\n\tb\r\n \t c \r\nX-G: d\r\n\r\n",
       {"GET", "/", "HTTP/1.1", {{"X-F", "a b   c"}, {"X-G", "d"}}}},
      // Framing.
      {"bodiless POST", "POST / HTTP/1.1\r\n\r\n", {"POST", "/", "HTTP/1.1", {}, contentLength, 0}},
      {"bodiless DELETE",
       "DELETE / HTTP/1.1\r\n\r\n",
       {"DELETE", "/", "HTTP/1.1", {}, contentLength, 0}},
      {"HEAD has none", "HEAD / HTTP/1.1\r\n\r\n", {"HEAD", "/", "HTTP/1.1", {}, none}},
      {"GET with a length",
       "GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\n",
       {"GET", "/", "HTTP/1.1", {{"Content-Length", "4"}}, contentLength, 4},
       "abcd"},
      {"largest length",
       "PUT / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n",
       {"PUT",
        "/",
        "HTTP/1.1",
        {{"Content-Length", "9223372036854775807"}},
        contentLength,
        9223372036854775807}},
      // A length beside chunked framing is ignored for the body, and ends the connection.
      {"chunked beats a bad length",
       "POST / HTTP/1.1\r\nContent-Length: 12a\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"POST",
        "/",
        "HTTP/1.1",
        {{"Content-Length", "12a"}, {"Transfer-Encoding", "chunked"}},
        chunked,
        0,
        true,
        true}},
      {"chunked before a length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       {"POST",
        "/",
        "HTTP/1.1",
        {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
        chunked,
        0,
        true,
        true}},
      {"chunked in any letter case",
       "POST / HTTP/1.1\r\nTransfer-Encoding: ChUnKeD\r\n\r\n",
       {"POST", "/", "HTTP/1.1", {{"Transfer-Encoding", "ChUnKeD"}}, chunked}},
      {"equal lengths repeated",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 003\r\n\r\n",
       {"POST",
        "/",
        "HTTP/1.1",
        {{"Content-Length", "3"}, {"Content-Length", "003"}},
        contentLength,
        3},
       "abc"},
      {"identity is no coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n",
       {"POST",
        "/",
        "HTTP/1.1",
        {{"Transfer-Encoding", "identity"}, {"Content-Length", "3"}},
        contentLength,
        3},
       "abc"},
      {"trailer names",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, ,Expires\r\n\r\n",
       {"POST",
        "/",
        "HTTP/1.1",
        {{"Transfer-Encoding", "chunked"}, {"Trailer", "x-sum, ,Expires"}},
        chunked,
        0,
        true,
        false,
        false,
        false,
        {"X-Sum", "Expires"}}},
      // Connection and protocol.
      {"1.1 close",
       "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"GET", "/", "HTTP/1.1", {{"Connection", "close"}}, none, 0, true, true}},
      {"1.1 close must be exact",
       "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n",
       {"GET", "/", "HTTP/1.1", {{"Connection", "Close"}}, none, 0, true, false}},
      {"1.0 closes by default",
       "GET / HTTP/1.0\r\n\r\n",
       {"GET", "/", "HTTP/1.0", {}, none, 0, false, true}},
      {"no protocol is 1.0", "GET /x\r\n\r\n", {"GET", "/x", "HTTP/1.0", {}, none, 0, false, true}},
      {"unknown protocol",
       "GET / HTTP/1.2\r\n\r\n",
       {"GET", "/", "HTTP/1.2", {}, none, 0, false, true}},
      {"1.0 keep-alive in a list",
       "GET / HTTP/1.0\r\nConnection: foo, Keep-Alive\r\n\r\n",
       {"GET", "/", "HTTP/1.0", {{"Connection", "foo, Keep-Alive"}}, none, 0, false, false, true}},
      {"1.0 chunked closes despite keep-alive",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       {"POST",
        "/",
        "HTTP/1.0",
        {{"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
        chunked,
        0,
        false,
        true,
        false}},
      {"1.0 close wins",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       {"GET",
        "/",
        "HTTP/1.0",
        {{"Connection", "keep-alive"}, {"Connection", "close"}},
        none,
        0,
        false,
        true,
        false}},
      {"expect continue",
       "PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
       {"PUT",
        "/",
        "HTTP/1.1",
        {{"Expect", "100-continue"}, {"Content-Length", "1"}},
        contentLength,
        1,
        true,
        false,
        false,
        true}},
      {"expect must be exact",
       "PUT / HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n",
       {"PUT", "/", "HTTP/1.1", {{"Expect", "100-Continue"}}, contentLength, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = c.head + c.body;
    HeadParseResult result = parseRequestHead(input);
    // The facts mean nothing unless the head is complete, so a failure here leaves the whole test
    // and later rows do not run.
    ASSERT_EQ(result.status, Status::complete);
    // Leading empty lines and the closing blank line are counted, body bytes are not: "\r\n\nGET /
    // HTTP/1.1\r\n\r\n" consumes 3 + 14 + 4 = 21.
    EXPECT_EQ(result.consumed, c.head.size());
    EXPECT_EQ(factsOf(result.head), c.facts);
    // Body bytes already in the buffer stay there for the caller; the head only says how they are
    // framed.
    EXPECT_TRUE(result.head.request.body.empty());
    expectNeedMoreOnEveryPrefix(input, c.head.size());
    // The result must not depend on how much of the body has arrived. The "hello" row runs six
    // times, with 0 to 5 body bytes; a row without a body runs once.
    for (std::size_t at = c.head.size(); at <= input.size(); ++at) {
      HeadParseResult early = parseRequestHead(std::string_view(input).substr(0, at));
      EXPECT_EQ(early.consumed, result.consumed);
      EXPECT_EQ(factsOf(early.head), c.facts);
    }
  }
}

// A row gives either a reason, which headError wraps, or an empty reason with the complete text,
// as the 501 and 408 rows do.
struct MalformedCase {
  const char* name;
  std::string head;
  std::string reason;  // empty: the row gives the whole text and status itself
  int status = 400;
  std::string text = "";
};

TEST(ParseRequestHead, RejectsMalformedHeads) {
  // The line "Bad" has no colon and so causes the error after 500 bytes of filler. The reported
  // buffer size is 528, well under the head limit, so the row fails for its name and not for its
  // length.
  const std::string longHead = "GET / HTTP/1.1\r\nX: " + std::string(500, 'v') + "\r\nBad\r\n\r\n";
  // Rows with a NUL pass an explicit length, since the literal would otherwise end there, and
  // "\x7f" is split from "b" because the escape would swallow it. The target runs from the first
  // space to the last, so "GET  / HTTP/1.1" yields " /". Header names are quoted after their case
  // is made canonical: "X\rY" shows as "X\ry".
  const MalformedCase cases[] = {
      {"format spelled out", "GET\r\n\r\n", "", 400,
       "error when reading request headers: cannot find http request method in "
       "\"GET\\r\\n\\r\\n\". Buffer size=7, contents: \"GET\\r\\n\\r\\n\""},
      {"no space", "GET/\r\nHost: x\r\n\r\n",
       "cannot find http request method in \"GET/\\r\\nHost: x\\r\\n\\r\\n\""},
      {"leading space", " / HTTP/1.1\r\n\r\n",
       "cannot find http request method in \" / HTTP/1.1\\r\\n\\r\\n\""},
      {"empty target", "GET  HTTP/1.1\r\n\r\n",
       "requestURI cannot be empty in \"GET  HTTP/1.1\\r\\n\\r\\n\""},
      {"nothing after the space", "GET \r\n\r\n",
       "requestURI cannot be empty in \"GET \\r\\n\\r\\n\""},
      {"line without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "invalid header name"},
      {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", "invalid header name"},
      {"fold with nothing to continue", "GET / HTTP/1.1\r\n x: v\r\n\r\n", "invalid header name"},
      {"space in name", "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", "invalid header key \"Bad Name\""},
      {"tab in name", "GET / HTTP/1.1\r\nBad\t: v\r\n\r\n", "invalid header key \"Bad\\t\""},
      // Bytes the upstream could read as a line or name end are refused, not relayed.
      {"bare CR in name", "GET / HTTP/1.1\r\nX\rY: v\r\n\r\n", "invalid header key \"X\\ry\""},
      {"separator in name", "GET / HTTP/1.1\r\nX(a): v\r\n\r\n", "invalid header key \"X(a)\""},
      {"bare CR in value", "GET / HTTP/1.1\r\nX-A: b\rContent-Length: 4\r\n\r\n",
       "invalid header value \"b\\rContent-Length: 4\""},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28),
       "invalid header value \"a\\x00b\""},
      {"bare CR in request line", "POST / HTTP/1.1\rX-A: b\r\n\r\n",
       "invalid bare CR in the request line \"POST / HTTP/1.1\\rX-A: b\""},
      {"control byte in protocol", std::string("GET / HTTP/1.1\0\r\n\r\n", 19),
       "malformed HTTP version \"HTTP/1.1\\x00\""},
      // Versions other parsers could read as HTTP/0.9 or not at all.
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", "malformed HTTP version \"HTTP/0.9\""},
      {"version in lower case", "GET / http/1.1\r\n\r\n", "malformed HTTP version \"http/1.1\""},
      {"version without minor", "GET / HTTP/1\r\n\r\n", "malformed HTTP version \"HTTP/1\""},
      {"version with two digits", "GET / HTTP/1.10\r\n\r\n",
       "malformed HTTP version \"HTTP/1.10\""},
      {"not a version at all", "GET / junk\r\n\r\n", "malformed HTTP version \"junk\""},
      {"target holding a space", "GET /pub HTTP/1.1 /adm HTTP/1.1\r\n\r\n",
       "invalid space in the request target \"/pub HTTP/1.1 /adm\""},
      {"two spaces after the method", "GET  / HTTP/1.1\r\n\r\n",
       "invalid space in the request target \" /\""},
      // Control bytes in the target, as the error text quotes them; the wire cases are in the
      // smuggling table.
      {"tab in the path", "GET /t\ttab HTTP/1.1\r\n\r\n",
       "invalid control byte in the request target \"/t\\ttab\""},
      {"NUL in the query", std::string("GET /a?\0 HTTP/1.1\r\n\r\n", 21),
       "invalid control byte in the request target \"/a?\\x00\""},
      {"delete in the path",
       "GET /a\x7f"
       "b HTTP/1.1\r\n\r\n",
       "invalid control byte in the request target \"/a\\x7fb\""},
      {"differing lengths", "POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 5\r\n\r\n",
       "conflicting Content-Length values"},
      // Codings a front end may frame differently are not taken on.
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "", 501,
       "Not Implemented"},
      {"coding with a prefix", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", "", 501,
       "Not Implemented"},
      {"coding list", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "", 501,
       "Not Implemented"},
      {"two coding headers",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "",
       501, "Not Implemented"},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:  \r\n\r\n",
       "cannot parse Content-Length: empty integer"},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "cannot parse Content-Length: unexpected first char found. Expecting 0-9"},
      {"length past int64", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "cannot parse Content-Length: too long int"},
      {"length with letters", "POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n",
       "cannot parse Content-Length: non-numeric chars found"},
      {"last length counts", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1 2\r\n\r\n",
       "cannot parse Content-Length: non-numeric chars found"},
      {"forbidden trailer", "POST / HTTP/1.1\r\nTrailer: Content-Length\r\n\r\n",
       "contain forbidden trailer"},
      {"forbidden trailer in a list", "POST / HTTP/1.1\r\ntrailer: x-sum, host\r\n\r\n",
       "contain forbidden trailer"},
      {"long head is snipped", longHead, "invalid header name"},
      // The error mapping reads the whole text, quoted bytes included.
      {"text mentioning timeout", "GET / HTTP/1.1\r\ntimeout\r\n\r\n", "", 408, "Request Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadParseResult result = parseRequestHead(c.head);
    ASSERT_EQ(result.status, Status::error);
    EXPECT_EQ(result.error.status, c.status);
    EXPECT_EQ(result.error.text, c.reason.empty() ? c.text : headError(c.reason, c.head));
    // A fault in the very first byte is still not reported until the blank line arrives, so the
    // error quotes the whole head however the bytes were split.
    expectNeedMoreOnEveryPrefix(c.head, c.head.size());
  }
}

// The limit is inclusive: a head of 4096 bytes is served and one of 4097 is refused.
TEST(ParseRequestHead, HeadMustFitTheReadBuffer) {
  // The size must be at least 28, the length of the frame, because the subtraction is unsigned and
  // would wrap. For 4096 the value gets 4068 filler bytes.
  auto headOfSize = [](std::size_t size) {
    const std::string frame = "GET / HTTP/1.1\r\nX-Fill: \r\n\r\n";
    return "GET / HTTP/1.1\r\nX-Fill: " + std::string(size - frame.size(), 'f') + "\r\n\r\n";
  };
  const std::string exact = headOfSize(4096);
  HeadParseResult served = parseRequestHead(exact);
  EXPECT_EQ(served.status, Status::complete);
  EXPECT_EQ(served.consumed, 4096u);
  // Leading empty lines count towards the head.
  EXPECT_EQ(parseRequestHead("\r\n" + headOfSize(4094)).status, Status::complete);
  // Two bytes of empty line plus 4094 make 4096 and fit; with 4095 the total is 4097.
  EXPECT_EQ(parseRequestHead("\r\n" + headOfSize(4095)).status, Status::tooLarge);

  const std::string over = headOfSize(4097);
  // With 4095 bytes buffered there is still room for one more, so the parser cannot refuse yet.
  EXPECT_EQ(parseRequestHead(std::string_view(over).substr(0, 4095)).status, Status::needMore);
  // At 4096 bytes the buffer is full and the head unfinished. At 4097 the head is complete, and it
  // is refused all the same, so the verdict does not depend on how the bytes arrived.
  for (std::size_t buffered : {std::size_t{4096}, over.size()}) {
    HeadParseResult refused = parseRequestHead(std::string_view(over).substr(0, buffered));
    EXPECT_EQ(refused.status, Status::tooLarge);
    EXPECT_EQ(refused.error.status, 431);
    // A fixed text, without the reason and buffer contents that a 400 carries.
    EXPECT_EQ(refused.error.text, "Request Header Fields Too Large");
  }

  // A small head followed by a large body is complete however much is buffered.
  EXPECT_EQ(
      parseRequestHead("POST / HTTP/1.1\r\nContent-Length: 9000\r\n\r\n" + std::string(9000, 'b'))
          .status,
      Status::complete);
}

// Covers input that ends before a head is complete: line ends alone count as no request at all,
// while any other byte makes it a cut-off one.
TEST(HeadCutShort, OnlyARealPartialHeadIsAnError) {
  EXPECT_EQ(headCutShort(""), std::nullopt);
  // The last CR is half a line end and still does not count as the start of a request.
  EXPECT_EQ(headCutShort("\r\n\n\r"), std::nullopt);
  // One byte, full lines without the closing blank line, and a start after an empty line.
  for (std::string_view partial : {"G", "GET / HTTP/1.1\r\nHost: x\r\n", "\r\nGET"}) {
    auto error = headCutShort(partial);
    // Guards the dereferences below, which are undefined on an empty optional.
    ASSERT_TRUE(error.has_value()) << partial;
    EXPECT_EQ(error->status, 400);
    // The leading empty line is part of the reported buffer, so "\r\nGET" gives a size of 5.
    EXPECT_EQ(error->text, headError("EOF", partial));
  }
}

}  // namespace
}  // namespace sigproxy::server
