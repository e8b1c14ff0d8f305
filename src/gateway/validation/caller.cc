/*
 * Carries the caller's identity through a request context as a shared pointer and renders it for
 * the audit record.
 */
#include "gateway/validation/caller.h"

namespace tarnwell::gateway {

const auth::Identity* CallerOf(const Context& ctx) {
  const auto* caller = ctx.ValueAs<std::shared_ptr<const auth::Identity>>(kCallerKey);
  // The raw pointer shares no ownership; it stays valid only while an owner of the identity lives.
  return caller == nullptr ? nullptr : caller->get();
}

Context WithCaller(const Context& ctx, std::shared_ptr<const auth::Identity> caller) {
  return ctx.WithValue(kCallerKey, std::move(caller));
}

mcp::Json CallerAuditJson(const auth::Identity& caller) {
  mcp::Json out = mcp::Json::object();
  out["method"] = std::string(auth::Identity::MethodName(caller.method));
  out["name"] = caller.name;
  out["subject"] = caller.subject;
  return out;
}

}  // namespace tarnwell::gateway
