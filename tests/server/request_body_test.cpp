/*
 * Drives RequestBodyReader through complete, cut, oversized and malformed bodies. A parsed head
 * decides the framing when the reader is built, then bytes are fed in while the status is
 * needMore, and the body or form lands in a request kept by the caller. The reader reports how
 * much of each feed it took, so bytes after the body are left for whoever reads next. Ending the
 * input, or reporting a failed read, turns an unfinished body into an error with an HTTP status.
 * Bodies with a length can also bypass feed: the caller appends to the body itself and then
 * reports the count.
 */
#include "server/request_body.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace sigproxy::server {
namespace {

using Status = RequestBodyReader::Status;

// A parsed head for `head` (a request line and header lines, without the final empty line).
RequestHead headOf(const std::string& head) {
  // The added empty line completes the head. EXPECT is used because ASSERT returns without a value
  // and so cannot stand in a function that returns one.
  HeadParseResult parsed = parseRequestHead(head + "\r\n");
  EXPECT_EQ(parsed.status, HeadParseResult::Status::complete) << head;
  return std::move(parsed.head);
}

// What reading `input` after `head` gives, fed in pieces of `piece` bytes (0: all at once),
// then ended if the reader still wants more.
struct Outcome {
  Status status;
  http::Request request;
  std::size_t consumed = 0;  // of `input`
  http::Error error;
};

// The reader gets its framing from the head, while the body is collected in a copy of the head's
// request. A body that is complete or refused at construction skips both the loop and endOfInput.
Outcome read(const std::string& head, std::string_view input, std::size_t piece = 0) {
  RequestHead parsed = headOf(head);
  Outcome out{Status::needMore, parsed.request, 0, {}};
  RequestBodyReader reader(parsed);
  std::size_t at = 0;
  while (reader.status() == Status::needMore && at < input.size()) {
    std::string_view next = input.substr(at, piece == 0 ? input.size() : piece);
    reader.feed(next, out.request);
    // While more is wanted the whole piece must have been taken, because the loop moves on by
    // consumed(). Once the body is complete a smaller count is right, as the rest lies behind the
    // body.
    if (reader.status() == Status::needMore) {
      EXPECT_EQ(reader.consumed(), next.size());
    }
    at += reader.consumed();
  }
  // Stands for the peer closing early, so a body that is still short ends as failed instead of
  // staying at needMore.
  if (reader.status() == Status::needMore) reader.endOfInput();
  out.status = reader.status();
  out.consumed = at;
  out.error = reader.error();
  return out;
}

TEST(BodyRules, LengthLimitAndEarlyEnd) {
  const std::string fourMiB(4'194'304, 'x');
  // 4194304 is 4 * 1024 * 1024, and a body of exactly that size is accepted. The four bytes of
  // "next" must remain unconsumed.
  Outcome full = read("POST / HTTP/1.1\r\nContent-Length: 4194304\r\n", fourMiB + "next");
  EXPECT_EQ(full.status, Status::complete);
  EXPECT_EQ(full.request.body.size(), fourMiB.size());
  EXPECT_EQ(full.consumed, fourMiB.size());

  // Refused before any byte of the body.
  RequestBodyReader tooLong(headOf("POST / HTTP/1.1\r\nContent-Length: 4194305\r\n"));
  EXPECT_EQ(tooLong.status(), Status::failed);
  EXPECT_EQ(tooLong.error().status, 413);
  EXPECT_EQ(tooLong.error().text, "Request Entity Too Large");

  // Five bytes are announced and three arrive, so endOfInput has to fail the body.
  Outcome cut = read("POST / HTTP/1.1\r\nContent-Length: 5\r\n", "abc");
  EXPECT_EQ(cut.status, Status::failed);
  EXPECT_EQ(cut.error.status, 400);
  EXPECT_EQ(cut.error.text, "unexpected EOF");
}

TEST(BodyRules, ChunkedRequestBodyUnderServerLimits) {
  auto decodeAll = [](const std::string& input) {
    Outcome out = read("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", input);
    return std::pair{out.status == Status::complete, out.error};
  };
  // 0x400000 is 4194304, so this single chunk fills the limit exactly. The size line and line ends
  // make the input longer than that, which shows that the limit counts decoded bytes.
  const std::string fourMiB = "400000\r\n" + std::string(4'194'304, 'x') + "\r\n";
  EXPECT_TRUE(decodeAll(fourMiB + "0\r\n\r\n").first);

  // The second chunk adds one byte to a full body, and that alone gives the 413.
  auto [ok, tooLong] = decodeAll(fourMiB + "1\r\ny\r\n0\r\n\r\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(tooLong.status, 413);
  EXPECT_EQ(tooLong.text, "Request Entity Too Large");

  // A trailer section has a limit of its own: this body is empty, yet a trailer value of 4096
  // bytes is refused, with 431 rather than 413.
  auto [ok2, bigTrailer] = decodeAll("0\r\nX: " + std::string(4096, 't') + "\r\n\r\n");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(bigTrailer.status, 431);
  EXPECT_EQ(bigTrailer.text, "Request Header Fields Too Large");

  // The chunk's three bytes are followed by X where its CR should be.
  auto [ok3, broken] = decodeAll("3\r\nabcX");
  EXPECT_FALSE(ok3);
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.text, "cannot find crlf at the end of chunk");
}

constexpr std::string_view kForm =
    "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n";

// Which bodies are held as a form, and which stay bytes; the same whatever the pieces.
TEST(RequestBodyReader, HoldsOnlyAQualifyingBodyAsItsForm) {
  const std::string length = "Content-Length: " + std::to_string(kForm.size()) + "\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", kForm.size());
  // The form is 63 bytes, so the chunk size is written as 3f. The parentheses build a std::string
  // first; without them the char array and the literal would be two pointers, which cannot be
  // added.
  const std::string chunkedForm = size + ("\r\n" + std::string(kForm)) + "\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string head;
    std::string input;
    bool form;
  } cases[] = {
      {"form with a length",
       "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n" + length,
       std::string(kForm), true},
      {"the last Content-Type counts",
       "POST / HTTP/1.1\r\nContent-Type: text/plain\r\n"
       "Content-Type: multipart/form-data; boundary=XyZ\r\n" +
           length,
       std::string(kForm), true},
      {"an earlier form type does not",
       "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
       "Content-Type: text/plain\r\n" +
           length,
       std::string(kForm), false},
      {"a coded body stays bytes",
       "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
       "Content-Encoding: gzip\r\n" +
           length,
       std::string(kForm), false},
      {"a chunked form stays bytes",
       "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
       "Transfer-Encoding: chunked\r\n",
       chunkedForm, false},
      {"an empty body is no form",
       "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: "
       "0\r\n",
       "", false},
  };
  for (const auto& c : cases) {
    // 0 feeds everything at once, while 1 and 7 split boundaries, header lines and chunk sizes at
    // different places. The outcome must not depend on the split.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      Outcome out = read(c.head, c.input, piece);
      ASSERT_EQ(out.status, Status::complete) << c.name << " " << out.error.text;
      EXPECT_EQ(out.request.form.has_value(), c.form) << c.name;
      // A held form leaves the body empty, so the content is not kept twice. A chunked form is
      // expected as its decoded 63 bytes, and the remaining rows as the input itself.
      EXPECT_EQ(out.request.body,
                c.form ? "" : (c.input == chunkedForm ? std::string(kForm) : c.input))
          << c.name;
      if (c.form) {
        EXPECT_EQ(out.request.form->values.size(), 1u) << c.name;
        EXPECT_EQ(out.request.form->values[0].second, std::vector<std::string>{"1"}) << c.name;
      }
    }
  }

  // All five announced bytes arrive, so the length is satisfied and the failure comes from the
  // content, which has no boundary. Only the start of the text is compared.
  Outcome broken = read(
      "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
      "Content-Length: 5\r\n",
      "hello");
  EXPECT_EQ(broken.status, Status::failed);
  EXPECT_EQ(broken.error.status, 400);
  EXPECT_TRUE(broken.error.text.starts_with("cannot read multipart/form-data body: "))
      << broken.error.text;
}

// The connection reads the owed bytes of a body with a length straight onto its end.
TEST(RequestBodyReader, OwedBytesReadDirectlyAndReadFailures) {
  // Four of ten bytes are fed, which leaves six owed. Reporting seven throws and must not change
  // the count, since the two reports of three that follow have to finish the body exactly. Each
  // time the bytes are appended first and reported afterwards.
  RequestHead head = headOf("PUT / HTTP/1.1\r\nContent-Length: 10\r\n");
  http::Request request = head.request;
  RequestBodyReader reader(head);
  reader.feed("0123", request);
  EXPECT_EQ(reader.bodyBytesOwed(), 6u);
  EXPECT_THROW(reader.bodyBytesRead(request, 7), std::logic_error);
  request.body += "456";
  EXPECT_EQ(reader.bodyBytesRead(request, 3), Status::needMore);
  request.body += "789";
  EXPECT_EQ(reader.bodyBytesRead(request, 3), Status::complete);
  EXPECT_EQ(request.body, "0123456789");
  EXPECT_EQ(reader.bodyBytesOwed(), 0u);
  // A complete reader takes nothing more, so bytes of a following request stay with the caller.
  EXPECT_EQ(reader.feed("more", request), Status::complete);
  EXPECT_EQ(reader.consumed(), 0u);

  RequestBodyReader chunked(headOf("PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"));
  // A chunked body owes no known number of bytes, so it cannot be read directly and has to go
  // through feed.
  EXPECT_EQ(chunked.bodyBytesOwed(), 0u);
  for (bool timedOut : {true, false}) {
    // A new reader for each pass, because a failed one has finished. A timeout becomes 408 and any
    // other read failure 502.
    RequestBodyReader failing(head);
    EXPECT_EQ(failing.readFailed(timedOut), Status::failed);
    EXPECT_EQ(failing.error().status, timedOut ? 408 : 502);
  }
  // Without a body the reader is complete from the start, so a caller must check the status before
  // waiting for input.
  RequestBodyReader none(headOf("GET / HTTP/1.1\r\n"));
  EXPECT_EQ(none.status(), Status::complete);
}

}  // namespace
}  // namespace sigproxy::server
