// The caller of a request, as inbound authentication established it.
//
// The HTTP front ends (and the stdio front end) put the caller's identity in
// the request context under kCallerKey, only when `inbound_auth` is
// configured; without it no request carries a caller, and nothing that reads
// one (rules, audit, listing rules) changes its behaviour.
//
// Thread-safety: pure functions over immutable values.
#pragma once

#include <memory>

#include "auth/authenticator.h"
#include "base/context.h"
#include "mcp/jsonrpc.h"

namespace tarnwell::gateway {

// Value: std::shared_ptr<const auth::Identity>.
inline constexpr ContextKey kCallerKey{"caller"};

// The caller in ctx, or null.
const auth::Identity* CallerOf(const Context& ctx);

// ctx with the caller added.
Context WithCaller(const Context& ctx, std::shared_ptr<const auth::Identity> caller);

// The audit record's "caller" object: method, subject, name; never a
// credential, never claims.
mcp::Json CallerAuditJson(const auth::Identity& caller);

}  // namespace tarnwell::gateway
