#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/body_follower.hpp"
#include "signing/keccak.hpp"

namespace sigproxy::signing {

// The signed-message hash of a reply body, taken while the body arrives.
class FollowedHash final : public http::BodyFollower {
 public:
  void begin(std::size_t length) override;
  void take(std::string_view bytes) override;
  void forget() override;

  // The hash of `body` when it is exactly the body followed, whole; nothing otherwise (nothing
  // was followed, another body was, or it was followed only in part). Either way the follower is
  // left empty for the next body.
  [[nodiscard]] std::optional<Hash32> hashOf(std::string_view body);

 private:
  SignedMessageHasher hasher_;
  std::optional<std::size_t> length_;  // of the body being followed
  std::size_t taken_ = 0;
};

// The signed-message hash of `body`: the one `followed` took while it arrived when that covers
// this very body, else one computed now. The server hands a follower back as the BodyFollower
// it keeps; whoever made it a FollowedHash turns it back into one.
[[nodiscard]] Hash32 replyBodyHash(std::string_view body, FollowedHash* followed);

}  // namespace sigproxy::signing
