/*
 * Turns verdict records into ordered JSON for the audit log, appending keys in the order they are
 * to appear. Two templates build the keys that request and response records share, and the
 * response forms add their own keys after them.
 */
#include "gateway/validation/results.h"

namespace tarnwell::gateway {
namespace {

using Json = nlohmann::ordered_json;

// The five keys every entry shares, in their order.
template <class Entry>
Json EntryJson(const Entry& e) {
  Json j = Json::object();
  j["policy_name"] = e.policy_name;
  j["policy_type"] = e.policy_type;
  j["allowed"] = e.allowed;
  if (!e.message.empty()) j["message"] = e.message;
  if (!e.error.empty()) j["error"] = e.error;
  return j;
}

// results, allowed, message?, error?, allow_count, deny_count.
template <class Verdict>
Json VerdictJson(const Verdict& v) {
  // An explicit array, since a default-constructed Json would be written as null when there are no
  // entries.
  Json entries = Json::array();
  for (const auto& e : v.results) entries.push_back(e.ToJson());
  Json j = Json::object();
  j["results"] = std::move(entries);
  j["allowed"] = v.allowed;
  if (!v.message.empty()) j["message"] = v.message;
  if (!v.error.empty()) j["error"] = v.error;
  j["allow_count"] = v.allow_count;
  j["deny_count"] = v.deny_count;
  return j;
}

}  // namespace

Json ShadowVerdict::ToJson() const {
  Json j = Json::object();
  j["rule"] = rule;
  j["type"] = type;
  j["stage"] = stage;
  j["verdict"] = verdict;
  if (!message.empty()) j["message"] = message;
  if (!error.empty()) j["error"] = error;
  if (!redacted_content.empty()) j["redacted_content"] = redacted_content;
  return j;
}

Json ValidationResult::ToJson() const { return EntryJson(*this); }

Json ValidationResults::ToJson() const { return VerdictJson(*this); }

Json ResponseValidationResult::ToJson() const {
  Json j = EntryJson(*this);
  if (!redacted_content.empty()) j["redacted_content"] = redacted_content;
  return j;
}

Json ResponseValidationResults::ToJson() const {
  Json j = VerdictJson(*this);
  j["redact_count"] = redact_count;
  // Tests presence, not content: an empty replacement is still written as "", unlike an entry's
  // redacted_content, which is dropped when empty.
  if (redacted_content.has_value()) j["redacted_content"] = *redacted_content;
  return j;
}

}  // namespace tarnwell::gateway
