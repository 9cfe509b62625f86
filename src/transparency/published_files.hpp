#pragma once

#include <string>
#include <string_view>

#include "transparency/log_writer.hpp"

namespace sigproxy::transparency {

// An answer to a GET below the log's prefix.
struct LogAnswer {
  int status;
  std::string_view contentType;
  std::string_view cacheControl;
  std::string body;
};

// What the log serves at `path` (below "/log/"): "checkpoint" (the latest, from memory), a tile
// or bundle of the layout (from the directory), or "proof/<index>" (the entry's proof against the
// latest checkpoint). Anything else is a 4xx with a short text; nothing outside the layout is
// ever read.
LogAnswer answerLogRequest(const LogWriter& log, std::string_view path);

}  // namespace sigproxy::transparency
