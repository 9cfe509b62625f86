#include "http/chunked.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "http/read_failure_text.hpp"
#include "platform/quote.hpp"
#include "platform/text.hpp"

namespace sigproxy::http {

namespace {

// 15 hex digits are 60 bits, so the size cannot overflow its 64-bit counter. Leading zeros count
// as digits too.
constexpr std::size_t kMaxSizeDigits = 15;
// A size line, extensions included, is bounded like any line of a head.
constexpr std::size_t kMaxSizeLine = kHeadLimit;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view sideWord(ChunkedDecoder::Side side) {
  return side == ChunkedDecoder::Side::request ? "request" : "response";
}

}  // namespace

ChunkedDecoder::ChunkedDecoder(std::size_t maxBody, std::size_t maxTrailer, Side side)
    : maxBody_(maxBody), maxTrailer_(maxTrailer), side_(side) {}

bool ChunkedDecoder::reject(Failure failure, std::string text) {
  state_ = State::failed;
  failure_ = failure;
  errorText_ = std::move(text);
  return false;
}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view input, std::string& body) {
  consumed_ = 0;
  if (state_ == State::done) return Status::done;
  if (state_ == State::failed) return Status::failed;

  std::size_t i = 0;
  while (i < input.size()) {
    if (state_ == State::data) {
      // With 10 bytes due and 4 at hand, 4 are taken and chunkRemaining_ carries 6 over to the
      // next feed.
      std::size_t take = std::min(chunkRemaining_, input.size() - i);
      body.append(input.data() + i, take);
      i += take;
      chunkRemaining_ -= take;
      if (chunkRemaining_ == 0) state_ = State::dataCr;
      continue;
    }
    bool ok = step(input[i]);
    ++i;
    if (!ok) {
      // The offending byte counts as consumed.
      consumed_ = i;
      return Status::failed;
    }
    if (state_ == State::done) {
      consumed_ = i;
      return Status::done;
    }
  }
  consumed_ = i;
  return Status::needMore;
}

bool ChunkedDecoder::step(char c) {
  switch (state_) {
    case State::sizeStart: {
      int v = hexValue(c);
      if (v < 0) return reject(Failure::malformed, "empty hex number");
      chunkSize_ = static_cast<std::uint64_t>(v);
      sizeDigits_ = 1;
      sizeLineBytes_ = 1;
      state_ = State::sizeDigits;
      return true;
    }
    case State::sizeDigits: {
      int v = hexValue(c);
      if (v >= 0) {
        if (sizeDigits_ == kMaxSizeDigits)
          return reject(Failure::malformed, "too large hex number");
        // Size "1a" gives 1, then 1 * 16 + 10 = 26.
        chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(v);
        ++sizeDigits_;
        return true;
      }
      // The first byte that is no digit settles the size, so the limit is checked once per chunk.
      // That byte then falls through to be handled as the rest of the line, since it may already
      // be the CR.
      if (!endSizeDigits()) return false;
      state_ = State::sizeRest;
      [[fallthrough]];
    }
    case State::sizeRest:
      // Chunk extensions carry nothing we use: skip to the CR.
      if (c == '\r') {
        state_ = State::sizeLf;
      } else if (++sizeLineBytes_ > kMaxSizeLine) {
        return reject(Failure::malformed, "chunk size line too long");
      }
      return true;
    case State::sizeLf:
      if (c != '\n') {
        return reject(Failure::malformed,
                      "unexpected char " + platform::goQuoteRune(static_cast<unsigned char>(c)) +
                          " at the end of chunk size. Expected " + platform::goQuoteRune('\n'));
      }
      if (chunkSize_ == 0) {
        state_ = State::trailer;
      } else {
        chunkRemaining_ = static_cast<std::size_t>(chunkSize_);
        state_ = State::data;
      }
      return true;
    case State::dataCr:
    case State::dataLf: {
      char expected = state_ == State::dataCr ? '\r' : '\n';
      if (c != expected) return reject(Failure::malformed, "cannot find crlf at the end of chunk");
      state_ = state_ == State::dataCr ? State::dataLf : State::sizeStart;
      return true;
    }
    case State::trailer:
      return trailerByte(c);
    // feed handles these three itself and never calls step in them.
    case State::data:
    case State::done:
    case State::failed:
      break;
  }
  return true;
}

// Counts the whole chunk before its data arrives, so total_ runs ahead of the bytes in the body
// until the chunk ends. With maxBody_ 10 and total_ 8, a size of 2 passes and 3 is refused.
bool ChunkedDecoder::endSizeDigits() {
  // Refuse before any byte of the chunk is taken; the subtraction cannot wrap since total_
  // never passes maxBody_.
  if (maxBody_ != 0 && chunkSize_ > maxBody_ - total_) {
    return reject(Failure::bodyTooLarge, "body size exceeds the given limit");
  }
  total_ += static_cast<std::size_t>(chunkSize_);
  return true;
}

bool ChunkedDecoder::trailerByte(char c) {
  if (trailerBytes_.size() == maxTrailer_) {
    return reject(Failure::trailerTooLarge,
                  headersReadErrorText(sideWord(side_), kSmallReadBuffer, trailerBytes_));
  }
  trailerBytes_ += c;
  if (c != '\n') return true;

  const std::string_view line =
      std::string_view(trailerBytes_)
          .substr(trailerLineStart_, trailerBytes_.size() - trailerLineStart_ - 1);
  trailerLineStart_ = trailerBytes_.size();
  if (!platform::withoutTrailingCr(line).empty()) return true;

  auto parsed = parseHeaderLines(trailerBytes_);
  if (!parsed) {
    return reject(Failure::malformed,
                  headersReadErrorText(sideWord(side_), parsed.error(), trailerBytes_));
  }
  // A request's trailer is held to the rules of its head: no bare CR, NUL or the like that a
  // peer could read as the end of a line. An answer's trailer is never relayed.
  if (side_ == Side::request) {
    if (auto unsafe = findUnsafeHeader(*parsed)) {
      const Header& h = *unsafe->header;
      return reject(Failure::malformed,
                    headersReadErrorText(
                        sideWord(side_),
                        unsafe->inName ? "invalid trailer key " + platform::goQuote(h.name)
                                       : "invalid trailer value " + platform::goQuote(h.value),
                        trailerBytes_));
    }
  }
  trailers_ = std::move(*parsed);
  state_ = State::done;
  return true;
}

ChunkedDecoder::Status ChunkedDecoder::endOfInput() {
  consumed_ = 0;
  if (state_ == State::done) return Status::done;
  // The text is built before reject sets the failed state, because it depends on the state in
  // which the input stopped. An earlier failure keeps its own text.
  if (state_ != State::failed) reject(Failure::malformed, endOfInputText());
  return Status::failed;
}

std::string ChunkedDecoder::endOfInputText() const {
  switch (state_) {
    case State::sizeDigits:
    case State::sizeRest:
      // A raw CR inside the quotes, not an escape: callers compare this text byte for byte.
      return "cannot read '\r' char at the end of chunk size: " + std::string(kUnexpectedEof);
    case State::sizeLf:
      return "cannot read " + platform::goQuoteRune('\n') +
             " char at the end of chunk size: " + std::string(kUnexpectedEof);
    case State::trailer:
      return "error when reading " + std::string(sideWord(side_)) +
             " trailer: " + std::string(kUnexpectedEof);
    // Reached while a size was due, inside the data or at the CR LF after it.
    default:
      return std::string(kUnexpectedEof);
  }
}

}  // namespace sigproxy::http
