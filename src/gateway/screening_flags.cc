#include "gateway/screening_flags.h"

#include <utility>

#include "gateway/pinning/canonical.h"
#include "log/field.h"

namespace tarnwell::gateway {

ListingRules::FlagHandler ScreeningFlags::Handler(std::shared_ptr<ScreeningFlags> flags) {
  return [flags = std::move(flags)](const std::string& rule, std::string_view kind, const std::string& key,
                                    const mcp::Json& item) { (void)flags->Report(rule, kind, key, item); };
}

bool ScreeningFlags::Report(const std::string& rule, std::string_view kind, const std::string& key,
                            const mcp::Json& item) {
  // The digest pinning uses, so that a flagged definition and its pin name
  // the same thing.
  const std::string digest = pinning::DefinitionDigest(pinning::PinnedDefinition(item));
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
  // Items are offered as <server>__<name>.
  std::string name;
  if (item.is_object() && item.contains("name") && item["name"].is_string()) name = item["name"].get<std::string>();
  const size_t sep = name.find("__");
  const std::string server = sep == std::string::npos ? std::string() : name.substr(0, sep);
  const std::string own = sep == std::string::npos ? name : name.substr(sep + 2);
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
  record["tool"] = own;
  audit_logger_.Warn(Context::Background(), "Definition flagged audit", {log::JsonRef("audit", record)});
  return true;
}

}  // namespace tarnwell::gateway
