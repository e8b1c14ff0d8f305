// ListingRules: which items of the four lists (tools, prompts, resources,
// resource templates) each caller sees and may use.
//
// Each rule is a CEL expression over `tool` ({name, server, description,
// input_schema, annotations, kind, uri}; `kind` is "tools", "prompts",
// "resources" or "resourceTemplates", `uri` the resource's URI or the
// template's text) and `auth` (the caller, as request rules see it), with
// has() and get() as request rules have them, and the action "hide": an item is hidden from a caller when any rule matches it. A
// rule that fails to evaluate (or yields no boolean) hides the item too, and
// is logged: a broken rule must not reveal what it was written to hide.
//
// Screening rules may also "flag": a matching flag rule leaves the item
// offered and hands the finding to the loader's FlagHandler (which logs and
// audits it). An item that a hide rule hides is not reported as flagged.
//
// Decisions are cached per caller (its identity's cache_key) and item, so the
// rules run once per caller and item, not per list or call; the cache is
// bounded and emptied when full.
//
// Thread-safety: Visible may run from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/authenticator.h"
#include "base/result.h"
#include "cel/env.h"
#include "cel/program.h"
#include "config/config.h"
#include "log/session_logger.h"
#include "mcp/jsonrpc.h"

namespace tarnwell::gateway {

class ListingRules {
 public:
  // Told of each flag rule that matched an item left offered: the rule's
  // name, the list, the item's key and record. Called once per decision
  // (decisions are cached), outside any lock, from any thread.
  using FlagHandler =
      std::function<void(const std::string& rule, std::string_view kind, const std::string& key, const mcp::Json& item)>;

  // Compiles the rules; the first that does not compile ("failed to compile
  // listing rule NAME: ...") or whose action is not "hide" (or, given an
  // `on_flag`, "flag") fails loading. With `log_hidden`, every item a rule
  // hides is logged (once per decision) with the rule's name: screening
  // rules say what they caught.
  static Result<std::shared_ptr<ListingRules>> Load(const std::vector<config::CELPolicy>& rules,
                                                    log::SessionLogger logger, bool log_hidden = false,
                                                    FlagHandler on_flag = nullptr);

  // Forgets the cached decisions: items were registered again, and a
  // definition under a known key may have changed.
  void ClearCache() const;

  // Whether `caller` (null: none known, and every rule reading `auth` fails)
  // sees the item of list `kind` with this key and record.
  bool Visible(const auth::Identity* caller, std::string_view kind, const std::string& key,
               const mcp::Json& item) const;

  size_t size() const { return rules_.size(); }
  // Rule evaluations so far (decisions not served from the cache), for tests.
  size_t evaluations() const;

  // The `tool` value the rules see for an item.
  static cel::Value ItemValue(std::string_view kind, const std::string& key, const mcp::Json& item);

 private:
  struct Rule {
    std::string name;
    cel::Program program;
    bool flag = false;  // action flag: report, do not hide
  };
  ListingRules(log::SessionLogger logger, std::shared_ptr<const cel::Env> env, std::vector<Rule> rules, bool log_hidden,
               FlagHandler on_flag)
      : logger_(std::move(logger)),
        env_(std::move(env)),
        rules_(std::move(rules)),
        log_hidden_(log_hidden),
        on_flag_(std::move(on_flag)) {}
  bool Evaluate(const auth::Identity* caller, std::string_view kind, const std::string& key,
                const mcp::Json& item) const;

  log::SessionLogger logger_;
  std::shared_ptr<const cel::Env> env_;
  std::vector<Rule> rules_;
  bool log_hidden_ = false;
  FlagHandler on_flag_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, bool> cache_;  // caller key \0 kind \0 item key
  mutable size_t evaluations_ = 0;
};

}  // namespace tarnwell::gateway
