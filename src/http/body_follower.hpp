#pragma once

#include <cstddef>
#include <string_view>

namespace sigproxy::http {

// Sees a reply body while it arrives, when its length is announced before it. Work over the whole
// body (its hash) then runs on each slice just after it was read, while it is still in the
// processor's cache, rather than on the whole body read back from memory once it is complete.
class BodyFollower {
 public:
  virtual ~BodyFollower() = default;

  // A body of `length` bytes begins; whatever was seen before is forgotten.
  virtual void begin(std::size_t length) = 0;
  // Its next bytes, in order.
  virtual void take(std::string_view bytes) = 0;
  // What was seen is not the body that will be kept (another attempt starts).
  virtual void forget() = 0;
};

}  // namespace sigproxy::http
