#pragma once

#include <string>

namespace sigproxy::http {

// A failure carried as a value. `text` is exactly what the caller is shown (the body of the
// error reply); `status` is set only by the server's own errors, everything else is answered 500.
struct Error {
  std::string text;
  int status = 0;

  int replyStatus() const { return status == 0 ? 500 : status; }
};

}  // namespace sigproxy::http
