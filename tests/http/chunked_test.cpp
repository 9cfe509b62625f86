/*
 * Runs the chunked body decoder over whole inputs, two-piece splits and single bytes, and compares
 * everything a caller can see. A helper feeds one decoder a list of pieces, signals the end of
 * input if more was still wanted, and packs the result into a comparable struct. The tables of
 * valid and broken framing check the unsplit input first and then hold the split runs to the same
 * result. Further tests cover the body and trailer limits, the response side, and calls made after
 * the decoder has finished.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sigproxy::http {
namespace {

using Status = ChunkedDecoder::Status;
using Failure = ChunkedDecoder::Failure;

constexpr std::size_t kFourMiB = 4'194'304;

// Everything a caller can observe once the decoder has been fed pieces and, when it still
// wanted more, told that the input ended.
struct Outcome {
  Status status = Status::needMore;
  Failure failure = Failure::none;
  std::string text;
  std::string body;
  HeaderList trailers;
  std::size_t consumed = 0;  // bytes of all pieces taken

  // Two runs are equal only if status, failure, error text, body, trailers and byte count all
  // agree.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest calls this to print a failed comparison. Body and trailers appear only as sizes, so
// two outcomes that differ just in those bytes print alike.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "status " << static_cast<int>(o.status) << ", failure " << static_cast<int>(o.failure)
      << ", text \"" << o.text << "\", body of " << o.body.size() << ", " << o.trailers.size()
      << " trailers, consumed " << o.consumed;
}

// Runs one fresh decoder over the pieces in order. A `maxBody` of 0 means no limit. With no pieces
// at all the decoder goes straight to the end of input.
Outcome decode(const std::vector<std::string_view>& pieces, std::size_t maxBody = 0,
               std::size_t maxTrailer = 4096) {
  ChunkedDecoder decoder(maxBody, maxTrailer);
  Outcome out;
  for (std::string_view piece : pieces) {
    out.status = decoder.feed(piece, out.body);
    // `consumed()` counts the latest feed only, so the total is summed here: pieces of 3 and 4
    // bytes taken whole give 7.
    out.consumed += decoder.consumed();
    // A finished decoder gets no more pieces. Its last piece may be taken in part, as when the
    // next message follows the body, so the check below must not see it.
    if (out.status != Status::needMore) break;
    EXPECT_EQ(decoder.consumed(), piece.size()) << "needMore must take the whole piece";
  }
  // Must come before the reads below, because ending the input can turn needMore into a failure
  // with its own text.
  if (out.status == Status::needMore) out.status = decoder.endOfInput();
  out.failure = decoder.failure();
  out.text = decoder.errorText();
  out.trailers = decoder.trailers();
  return out;
}

// Cuts the input in two at each position, both ends included, so one piece may be empty, and then
// feeds it byte by byte. An input of 5 bytes gives 6 two-piece runs and one run of 5 pieces. This
// catches state lost between feeds, such as a CR and its LF arriving apart.
void expectSameAtEverySplit(std::string_view input, const Outcome& whole, std::size_t maxBody = 0,
                            std::size_t maxTrailer = 4096) {
  for (std::size_t at = 0; at <= input.size(); ++at) {
    EXPECT_EQ(decode({input.substr(0, at), input.substr(at)}, maxBody, maxTrailer), whole)
        << "split at " << at;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
  EXPECT_EQ(decode(bytes, maxBody, maxTrailer), whole) << "one byte at a time";
}

struct ValidCase {
  const char* name;
  std::string input;
  std::string body;
  HeaderList trailers;
  std::string next = "";  // bytes of the next message, which the decoder must leave alone
};

// Several cases sit on an edge: a size may have fifteen hex digits, leading zeros included, and a
// size line may hold 4096 bytes before its CRLF, here "5;" plus 4094 fillers. Trailer names come
// out normalised and values trimmed, and a folded line is joined with one space.
TEST(ChunkedDecoder, DecodesValidBodies) {
  const ValidCase cases[] = {
      {"empty", "0\r\n\r\n", "", {}},
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", {}},
      {"hex digits either case",
       "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n",
       "0123456789abcdefghij",
       {}},
      {"fifteen digits", "00000000000000f\r\n0123456789abcde\r\n0\r\n\r\n", "0123456789abcde", {}},
      {"extensions skipped", "3;name=\"v\\r\"\r\nabc\r\n0;last\r\n\r\n", "abc", {}},
      {"extension holding LF", "3 ;\n\r\nabc\r\n0\r\n\r\n", "abc", {}},
      {"data holding CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", {}},
      {"trailers",
       "1\r\nx\r\n0\r\nx-checksum: abc \r\nEXPIRES:\t1\r\n\r\n",
       "x",
       {{"X-Checksum", "abc"}, {"Expires", "1"}}},
      {"folded trailer, LF ends", "0\r\nA: b\n\tc\n\n", "", {{"A", "b c"}}},
      {"size line of the longest length",
       "5;" + std::string(4094, 'e') + "\r\nhello\r\n0\r\n\r\n",
       "hello",
       {}},
      {"next message follows", "1\r\nx\r\n0\r\n\r\n", "x", {}, "GET / HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = c.input + c.next;
    // The count stops at the end of this message: whatever `next` appends, it stays the length of
    // `c.input`.
    Outcome expected{Status::done, Failure::none, "", c.body, c.trailers, c.input.size()};
    EXPECT_EQ(decode({input}), expected);
    expectSameAtEverySplit(input, expected);
  }
}

struct ErrorCase {
  const char* name;
  std::string input;
  std::string text;
};

// The number of digits is judged, not the value: sixteen digits fail although they spell 1. Input
// that merely stops early must report `malformed` as well.
TEST(ChunkedDecoder, RejectsBrokenFraming) {
  const ErrorCase cases[] = {
      {"no digits", "\r\n", "empty hex number"},
      {"non-hex size", "x\r\n", "empty hex number"},
      {"sixteen digits", "0000000000000001\r\nx\r\n0\r\n\r\n", "too large hex number"},
      {"CR not followed by LF", "5\rhello",
       "unexpected char 'h' at the end of chunk size. Expected '\\n'"},
      {"CR then CR", "5\r\r\n", "unexpected char '\\r' at the end of chunk size. Expected '\\n'"},
      {"data too long", "3\r\nabcd\r\n0\r\n\r\n", "cannot find crlf at the end of chunk"},
      {"data then LF only", "3\r\nabc\n0\r\n\r\n", "cannot find crlf at the end of chunk"},
      {"data then CR only", "3\r\nabc\r0\r\n\r\n", "cannot find crlf at the end of chunk"},
      {"bad trailer line", "0\r\nno colon\r\n\r\n",
       "error when reading request headers: invalid header name. Buffer size=12, contents: "
       "\"no colon\\r\\n\\r\\n\""},
      {"space in trailer name", "0\r\nA b: c\r\n\r\n",
       "error when reading request headers: invalid header key \"A b\". Buffer size=10, "
       "contents: \"A b: c\\r\\n\\r\\n\""},
      {"size line past the longest length",
       "5;" + std::string(4095, 'e') + "\r\nhello\r\n0\r\n\r\n", "chunk size line too long"},
      // A request's trailer holds no byte a peer could take for a line end, as in its head.
      {"bare CR in a trailer value", "0\r\nA: b\rc\r\n\r\n",
       "error when reading request headers: invalid trailer value \"b\\rc\". Buffer size=10, "
       "contents: \"A: b\\rc\\r\\n\\r\\n\""},
      {"NUL in a trailer value", std::string("0\r\nA: \0\r\n\r\n", 12),
       "error when reading request headers: invalid trailer value \"\\x00\". Buffer size=8, "
       "contents: \"A: \\x00\\r\\n\\r\\n\""},
      // Where the input stops decides the text.
      {"nothing", "", "unexpected EOF"},
      {"inside digits", "1f", "cannot read '\r' char at the end of chunk size: unexpected EOF"},
      {"inside extension", "5;ext",
       "cannot read '\r' char at the end of chunk size: unexpected EOF"},
      {"after CR", "5\r", "cannot read '\\n' char at the end of chunk size: unexpected EOF"},
      {"inside data", "5\r\nhel", "unexpected EOF"},
      {"before data CRLF", "5\r\nhello", "unexpected EOF"},
      {"between CR and LF", "5\r\nhello\r", "unexpected EOF"},
      {"before next size", "5\r\nhello\r\n", "unexpected EOF"},
      {"before trailer", "0\r\n", "error when reading request trailer: unexpected EOF"},
      {"inside trailer", "0\r\nA: b\r\n", "error when reading request trailer: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = decode({c.input});
    EXPECT_EQ(got.status, Status::failed);
    EXPECT_EQ(got.failure, Failure::malformed);
    EXPECT_EQ(got.text, c.text);
    // The unsplit run is the reference, so the partial body and the bytes consumed at the point of
    // failure must not depend on the cuts either.
    expectSameAtEverySplit(c.input, got);
  }
}

TEST(ChunkedDecoder, BodyLimitCountsEveryChunk) {
  // Builds one chunk with its size in hex: 1048576 bytes get the size line "100000". The buffer
  // has room for the 16 digits a 64-bit size can need, the CRLF and the terminator.
  auto chunk = [](std::size_t size, char fill) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return line + std::string(size, fill) + "\r\n";
  };
  // 1 MiB plus 3 MiB lands exactly on the limit, which is still allowed.
  const std::string exact = chunk(kFourMiB / 4, 'a') + chunk(kFourMiB / 4 * 3, 'b') + "0\r\n\r\n";
  Outcome ok = decode({exact}, kFourMiB);
  EXPECT_EQ(ok.status, Status::done);
  EXPECT_EQ(ok.body.size(), kFourMiB);

  // One byte more is refused at its size line, before its data is taken.
  const std::string over = chunk(kFourMiB, 'a') + "1\r\nz\r\n0\r\n\r\n";
  Outcome refused = decode({over}, kFourMiB);
  EXPECT_EQ(refused.status, Status::failed);
  EXPECT_EQ(refused.failure, Failure::bodyTooLarge);
  EXPECT_EQ(refused.body.size(), kFourMiB);
  // The count ends after the "1" and its CR, so the refusal comes before the LF is taken.
  EXPECT_EQ(refused.consumed, over.find("1\r\nz") + 2);

  // A huge size line fails at once, without waiting for any data.
  Outcome huge = decode({"fffffffffffffff\r\n"}, kFourMiB);
  // Fifteen digits are still a valid size, so the body limit reports this and not the digit check.
  EXPECT_EQ(huge.failure, Failure::bodyTooLarge);

  // Without a limit the same body is fine.
  EXPECT_EQ(decode({over}).status, Status::done);
}

TEST(ChunkedDecoder, TrailerSectionLimit) {
  // "0\r\n" then a trailer section of exactly `limit` bytes: "A: " + filler + "\r\n\r\n".
  constexpr std::size_t kLimit = 64;
  // With 57 fillers the section is 3 + 57 + 4 = 64 bytes.
  const std::string fits = "0\r\nA: " + std::string(kLimit - 7, 'v') + "\r\n\r\n";
  Outcome ok = decode({fits}, 0, kLimit);
  EXPECT_EQ(ok.status, Status::done);
  ASSERT_EQ(ok.trailers.size(), 1u);
  EXPECT_EQ(ok.trailers[0].value.size(), kLimit - 7);

  // One filler more makes 65 bytes, one past the limit.
  const std::string tooLong = "0\r\nA: " + std::string(kLimit - 6, 'v') + "\r\n\r\n";
  Outcome refused = decode({tooLong}, 0, kLimit);
  EXPECT_EQ(refused.status, Status::failed);
  EXPECT_EQ(refused.failure, Failure::trailerTooLarge);
  EXPECT_TRUE(refused.text.starts_with(
      "error when reading request headers: small read buffer. Increase ReadBufferSize. Buffer "
      "size=64, contents: "));
  expectSameAtEverySplit(tooLong, refused, 0, kLimit);
}

// The side chooses the word in the error text. `decode` leaves it at the default, which speaks of
// a request.
TEST(ChunkedDecoder, ResponseSideWording) {
  ChunkedDecoder decoder(0, 4096, ChunkedDecoder::Side::response);
  std::string body;
  EXPECT_EQ(decoder.feed("0\r\n", body), Status::needMore);
  EXPECT_EQ(decoder.endOfInput(), Status::failed);
  EXPECT_EQ(decoder.errorText(), "error when reading response trailer: unexpected EOF");

  // An answer's trailer is read but never relayed, so odd bytes in it do not fail the answer.
  ChunkedDecoder answer(0, 4096, ChunkedDecoder::Side::response);
  // The same bytes fail on the request side, in the table of broken framing above.
  EXPECT_EQ(answer.feed("0\r\nA: b\rc\r\n\r\n", body), Status::done);
}

TEST(ChunkedDecoder, StaysFinishedOnceDone) {
  ChunkedDecoder decoder;
  std::string body;
  EXPECT_EQ(decoder.feed("0\r\n\r\n", body), Status::done);
  // Input after the end is left untouched: the call repeats done, takes nothing and adds nothing
  // to the body.
  EXPECT_EQ(decoder.feed("1\r\nx\r\n", body), Status::done);
  EXPECT_EQ(decoder.consumed(), 0u);
  EXPECT_EQ(decoder.endOfInput(), Status::done);
  EXPECT_EQ(body, "");
}

}  // namespace
}  // namespace sigproxy::http
