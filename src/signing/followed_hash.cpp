/*
 * Keeps a running hash of a body as it arrives and gives it out only when the byte counts agree.
 * `length_` doubles as the flag for whether a body is being followed.
 */
#include "signing/followed_hash.hpp"

namespace sigproxy::signing {

void FollowedHash::begin(std::size_t length) {
  hasher_.begin(length);
  length_ = length;
  taken_ = 0;
}

void FollowedHash::take(std::string_view bytes) {
  if (!length_) return;
  taken_ += bytes.size();
  hasher_.update(bytes);
}

void FollowedHash::forget() {
  length_.reset();
}

std::optional<Hash32> FollowedHash::hashOf(std::string_view body) {
  const bool whole = length_ && *length_ == body.size() && taken_ == body.size();
  // `hasher_` needs no reset here, since begin() restarts it.
  length_.reset();
  if (!whole) return std::nullopt;
  return hasher_.finish();
}

Hash32 replyBodyHash(std::string_view body, FollowedHash* followed) {
  if (followed)
    if (std::optional<Hash32> taken = followed->hashOf(body)) return *taken;
  return signedMessageHash(body);
}

}  // namespace sigproxy::signing
