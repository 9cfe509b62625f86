#pragma once

#include <asio/awaitable.hpp>

#include "http/body_follower.hpp"
#include "http/reply.hpp"
#include "proxy/relay_metrics.hpp"
#include "signing/signer.hpp"

namespace sigproxy::ops {

// Signs a relayed reply as the reply signer does, and tells what that asked of `signer`: whether
// it asked at all (a signature from the cache does not) and how the latest attempt ended, for the
// relay's counts and readiness.
asio::awaitable<proxy::SigningAttempts> signWatched(const signing::Signer& signer,
                                                    http::Reply& reply,
                                                    http::BodyFollower* followed);

}  // namespace sigproxy::ops
