/*
 * Collects a request's body piece by piece until it is complete or has failed. The constructor
 * picks the framing; after that, bytes arrive through feed, or the caller puts them in the body
 * itself and reports them with bodyBytesRead. Both ways end in finish, which may turn the body
 * into a form. Once the status is no longer needMore, feed, endOfInput and readFailed just return
 * it.
 */
#include "server/request_body.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "http/multipart.hpp"
#include "server/server_replies.hpp"

namespace sigproxy::server {

namespace {

http::Error chunkedBodyError(const http::ChunkedDecoder& decoder) {
  switch (decoder.failure()) {
    case http::ChunkedDecoder::Failure::bodyTooLarge:
      return kBodyTooLarge.error();
    case http::ChunkedDecoder::Failure::trailerTooLarge:
      return kHeadTooLarge.error();
    // This is called only for a body already known to be bad, so a decoder with no failure
    // recorded still has to yield an error, the malformed one.
    case http::ChunkedDecoder::Failure::none:
    case http::ChunkedDecoder::Failure::malformed:
      break;
  }
  return malformedRequest(decoder.errorText());
}

}  // namespace

RequestBodyReader::RequestBodyReader(const RequestHead& head) : framing_(head.framing) {
  switch (framing_) {
    case BodyFraming::none:
      status_ = Status::complete;
      break;
    case BodyFraming::contentLength:
      // Checked on the length as declared, before it is narrowed to std::size_t and before any
      // body byte is read.
      if (head.contentLength > kMaxBodySize) {
        fail(kBodyTooLarge.error());
      } else {
        owed_ = static_cast<std::size_t>(head.contentLength);
        // An empty body is never a form.
        if (owed_ == 0) status_ = Status::complete;
      }
      break;
    case BodyFraming::chunked:
      chunked_.emplace(static_cast<std::size_t>(kMaxBodySize), kMaxTrailerSize,
                       http::ChunkedDecoder::Side::request);
      break;
  }
}

RequestBodyReader::Status RequestBodyReader::feed(std::string_view input, http::Request& request) {
  // Reset before the early return, so a call on a finished body reports that it took nothing from
  // the input.
  consumed_ = 0;
  if (status_ != Status::needMore) return status_;
  if (chunked_) {
    const auto decoded = chunked_->feed(input, request.body);
    consumed_ = chunked_->consumed();
    if (decoded == http::ChunkedDecoder::Status::failed) return fail(chunkedBodyError(*chunked_));
    if (decoded == http::ChunkedDecoder::Status::done) return finish(request);
    return status_;
  }
  // With 10 bytes owed and 25 in the input, 10 are taken and consumed_ says so; the other 15 are
  // not part of this body and stay with the caller.
  const std::size_t taken = std::min(owed_, input.size());
  request.body.append(input.substr(0, taken));
  return bodyBytesRead(request, taken);
}

std::size_t RequestBodyReader::bodyBytesOwed() const {
  return status_ == Status::needMore ? owed_ : 0;
}

RequestBodyReader::Status RequestBodyReader::bodyBytesRead(http::Request& request,
                                                           std::size_t count) {
  // Both numbers are unsigned: without this check, a count above what is owed would wrap owed_
  // round to a huge value.
  if (count > bodyBytesOwed()) throw std::logic_error("more body bytes read than the request owes");
  consumed_ = count;
  owed_ -= count;
  return owed_ == 0 ? finish(request) : status_;
}

RequestBodyReader::Status RequestBodyReader::endOfInput() {
  if (status_ != Status::needMore) return status_;
  if (!chunked_) return fail(malformedRequest("unexpected EOF"));
  // The decoder is told first, because its failure and error text are read right after.
  chunked_->endOfInput();
  return fail(chunkedBodyError(*chunked_));
}

RequestBodyReader::Status RequestBodyReader::readFailed(bool timedOut) {
  if (status_ != Status::needMore) return status_;
  // Qualified because the member function of the same name hides the free one here.
  return fail(server::readFailed(timedOut));
}

// A multipart/form-data body with a length, and no coding over it, is held as its form, which
// forwarding encodes again. Where Content-Type is repeated, the last one counts.
RequestBodyReader::Status RequestBodyReader::finish(http::Request& request) {
  status_ = Status::complete;
  // A chunked body stays in request.body even when its type is multipart.
  if (framing_ != BodyFraming::contentLength || request.header("Content-Encoding")) return status_;
  const std::string* contentType = request.lastHeader("Content-Type");
  if (!contentType) return status_;
  auto boundary = http::multipartBoundary(*contentType);
  if (!boundary) return status_;
  auto form = http::parseMultipartForm(request.body, *boundary);
  if (!form) return fail(malformedRequest("cannot read multipart/form-data body: " + form.error()));
  request.form = std::move(*form);
  // Cleared only once parsing has succeeded; from here the content is held as the form.
  request.body.clear();
  return status_;
}

RequestBodyReader::Status RequestBodyReader::fail(http::Error error) {
  status_ = Status::failed;
  error_ = std::move(error);
  return status_;
}

}  // namespace sigproxy::server
