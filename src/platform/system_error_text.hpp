#pragma once

#include <string>

namespace sigproxy::platform {

// The system's description of an errno value in the lower-case form error texts use
// ("connection refused", "address already in use", "connection reset by peer").
std::string systemErrorText(int errorNumber);

}  // namespace sigproxy::platform
