/*
 * Turns request failures into error replies and assembles the raw bytes sent to a connection past
 * the concurrency limit.
 */
#include "server/server_replies.hpp"

namespace sigproxy::server {

http::Error malformedRequest(std::string_view text) {
  if (text.find("timeout") != std::string_view::npos) return kReadTimedOut.error();
  return {std::string(text), 400};
}

http::Error readFailed(bool timedOut) {
  return timedOut ? kReadTimedOut.error() : kReadFailed.error();
}

std::string overLimitReply(std::string_view date) {
  std::string reply(kOverLimitHeadBeforeDate);
  reply.append(date);
  reply.append(kOverLimitHeadAfterDate);
  // The length is taken from the body itself, so the two cannot disagree when the text changes.
  reply.append(std::to_string(kOverLimitBody.size()));
  reply.append("\r\n\r\n");
  reply.append(kOverLimitBody);
  return reply;
}

}  // namespace sigproxy::server
