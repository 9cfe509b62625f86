#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "io/task.hpp"
#include "transparency/entry.hpp"

namespace sigproxy::transparency {

// What the reply path asks of the log: the index of the reply's entry once it is durable, or the
// text of why it cannot be made so (the reply is then sent as a failed signature).
class EntryLog {
 public:
  virtual ~EntryLog() = default;
  [[nodiscard]] virtual io::Task<std::expected<std::uint64_t, std::string>> append(
      const Entry& entry) = 0;
};

}  // namespace sigproxy::transparency
