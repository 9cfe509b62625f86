#include "proxy/request_path.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace sigproxy::proxy {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s.front())) return false;
  return std::ranges::all_of(
      s, [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
}

std::string_view beforeQueryOrFragment(std::string_view s) {
  return s.substr(0, s.find_first_of("?#"));
}

}  // namespace

std::string requestPath(std::string_view target) {
  if (std::ranges::any_of(target, platform::isControlByte)) return {};
  if (target.starts_with('/')) return std::string(beforeQueryOrFragment(target));

  // Absolute form: scheme "://" authority [path]. The authority ends at the first "/", "?" or
  // "#"; only what follows it is the path.
  if (auto sep = target.find("://");
      sep != std::string_view::npos && isScheme(target.substr(0, sep))) {
    std::string_view afterScheme = target.substr(sep + 3);
    std::size_t authorityEnd = afterScheme.find_first_of("/?#");
    if (authorityEnd == std::string_view::npos || afterScheme[authorityEnd] != '/') return "/";
    return std::string(beforeQueryOrFragment(afterScheme.substr(authorityEnd)));
  }

  // "*", the host and port of a CONNECT request and the like pass as they are.
  return std::string(beforeQueryOrFragment(target));
}

}  // namespace sigproxy::proxy
