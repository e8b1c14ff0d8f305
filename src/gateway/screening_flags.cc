#include "gateway/screening_flags.h"

#include <utility>

#include "gateway/pinning/canonical.h"
#include "gateway/prefixed_name.h"
#include "log/field.h"

namespace tarnwell::gateway {

ListingRules::FlagHandler ScreeningFlags::Handler(std::shared_ptr<ScreeningFlags> flags) {
  return [flags = std::move(flags)](const std::string& rule, std::string_view kind, const std::string& key,
                                    const mcp::Json& item) { (void)flags->Report(rule, kind, key, item); };
}

bool ScreeningFlags::Report(const std::string& rule, std::string_view kind, const std::string& key,
                            const mcp::Json& item) {
  // The key is "<server>__<item>"; the record the agent is offered carries
  // the prefix in its name (tools, prompts) or its URI (templates,
  // resources). The digest is taken of the server's own definition, as
  // pinning takes it, so that a finding and a pin of the same definition
  // name the same digest.
  auto split = ParsePrefixedName(key);
  const std::string server = split ? split->server : std::string();
  mcp::Json own = item;
  const char* prefixed = kind == "resourceTemplates" ? "uriTemplate" : kind == "resources" ? "uri" : "name";
  if (split && own.is_object() && own.contains(prefixed) && own[prefixed].is_string()) own[prefixed] = split->name;
  const std::string digest = pinning::DefinitionDigest(pinning::PinnedDefinition(own));
  std::string id(kind);
  for (const std::string* part : {&key, &rule, &digest}) {
    id.push_back('\0');
    id.append(*part);
  }
  {
    std::lock_guard lock(mu_);
    if (reported_.size() >= kMaxRemembered) reported_.clear();
    if (!reported_.insert(std::move(id)).second) return false;
  }
  std::string name;
  if (own.is_object() && own.contains("name") && own["name"].is_string()) name = own["name"].get<std::string>();
  logger_.Warn(Context::Background(), "Screening rule flagged an item",
               {log::Str("rule", rule), log::Str("kind", std::string(kind)), log::Str("item", key),
                log::Str("digest", digest)});
  mcp::Json record = mcp::Json::object();
  record["digest"] = digest;
  record["kind"] = std::string(kind);
  record["offered_as"] = key;
  record["rule"] = rule;
  record["server"] = server;
  record["status"] = "definition_flagged";
  record["tool"] = name;
  audit_logger_.Warn(Context::Background(), "Definition flagged audit", {log::JsonRef("audit", record)});
  return true;
}

}  // namespace tarnwell::gateway
