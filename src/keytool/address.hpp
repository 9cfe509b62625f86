#pragma once

#include "signing/address.hpp"

namespace sigproxy::keytool {

using signing::checksummedAddress;

}  // namespace sigproxy::keytool
