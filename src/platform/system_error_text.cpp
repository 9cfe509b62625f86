/*
 * Copies the strerror text and lower-cases its first letter, unless a second capital follows, as
 * at the start of an acronym.
 */
#include "platform/system_error_text.hpp"

#include <cstring>

namespace sigproxy::platform {

std::string systemErrorText(int errorNumber) {
  std::string text = ::strerror(errorNumber);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace sigproxy::platform
