#pragma once

#include "http/reply.hpp"
#include "io/task.hpp"
#include "proxy/relay_metrics.hpp"
#include "signing/sign_reply.hpp"
#include "signing/signer.hpp"

namespace sigproxy::ops {

// Signs a relayed reply as the reply signer does, and tells what that asked of `signer`: whether
// it asked at all (a signature from the cache does not) and how the latest attempt ended, for the
// relay's counts and readiness.
io::Task<proxy::SigningAttempts> signWatched(const signing::Signer& signer, http::Reply& reply,
                                             signing::FollowedHash* followed,
                                             const signing::ContextSigning* context = nullptr,
                                             signing::AnsweredRequest request = {},
                                             transparency::EntryLog* entryLog = nullptr);

}  // namespace sigproxy::ops
