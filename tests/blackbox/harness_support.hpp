#pragma once

// Helpers the sections of the harness share; not for the tests themselves.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "harness.hpp"

namespace sigproxy::blackbox::detail {

inline constexpr Duration kPollSlice{50};

// The framing facts of a message head that a reader needs.
struct HeadFacts {
  std::optional<std::size_t> contentLength;
  bool chunked = false;
};

struct Chunked {
  std::size_t end;  // offset just past the trailer section
  std::string decoded;
};

int remainingMs(Clock::time_point deadline);

void setNonBlocking(int fd);

sockaddr_in loopbackAddress(int port);

void closeWithReset(int fd);

// Sends everything or fails; the socket is non-blocking, so a stalled reader cannot hang us.
bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline,
             const std::atomic<bool>* stopping = nullptr);

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix);

std::string trim(std::string_view text);

HeadFacts readHeadFacts(std::string_view head);

// Decodes a chunked body that starts at `start`; nullopt while it is incomplete or broken.
std::optional<Chunked> parseChunked(std::string_view data, std::size_t start);

// A line as `visible` shows it, cut short after 300 bytes.
std::string clipped(std::string_view line);

}  // namespace sigproxy::blackbox::detail
