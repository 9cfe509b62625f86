#pragma once

#include "server/request_context.hpp"

namespace sigproxy::server {

// The CORS layer with its fixed, permissive policy: any origin, the methods
// GET,POST,HEAD,PUT,DELETE,PATCH, whatever request headers a preflight asks for, no credentials,
// no exposed headers, no max age. It answers preflight requests itself and passes every other
// request on. It holds no state.
Middleware makeCorsLayer();

}  // namespace sigproxy::server
