// Reloading the rules while the gateway runs (see gateway.h, "Rules").
//
// A reload reads the configuration file again and the rule files of its
// enabled rule sections, and builds a whole new rule set. Reading the files
// and compiling the rules (CEL checking and planning, which grow with the
// number of rules) happen on a thread of their own, never on the I/O
// thread; only the swap of the set and its log lines run there. A set that fails to
// build is dropped: the rules in force stay, and the log says which file (and
// line) to fix. The rest of the configuration (downstream servers, front
// end, authentication, audit, pinning) is not applied by a reload.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/files.h"
#include "config/loader.h"
#include "config/rules.h"
#include "config/yaml_tree.h"
#include "gateway/gateway.h"
#include "log/log.h"

namespace tarnwell::gateway {

namespace asio = boost::asio;

struct Gateway::RuleReloadOutcome {
  std::shared_ptr<const RuleSet> set;  // null when the reload was refused
  std::optional<Error> error;
  std::string file;  // the file at fault
  int line = 0;      // its line, 0 when unknown
  bool downstream_changed = false;
  std::vector<std::string> sources;  // of the new set
};

namespace {

// How often the watch looks at the rule sources.
constexpr std::chrono::milliseconds kRuleFilePoll{1000};

// A value tree written out without its line numbers, to compare two
// versions of a section for changes that matter.
void writeValue(const config::yaml::Value& value, std::string& out) {
  using Kind = config::yaml::Value::Kind;
  switch (value.kind) {
    case Kind::kNull:
      out += "~";
      return;
    case Kind::kScalar:
      out += (value.quoted ? "'" : "\"") + std::to_string(value.text.size()) + ":" + value.text;
      return;
    case Kind::kSequence:
      out += "[";
      for (const auto& item : value.items) {
        writeValue(item, out);
        out += ",";
      }
      out += "]";
      return;
    case Kind::kMapping:
      out += "{";
      for (const auto& entry : value.entries) {
        out += std::to_string(entry.first.size()) + ":" + entry.first + "=";
        writeValue(entry.second, out);
        out += ",";
      }
      out += "}";
      return;
  }
}

// The downstream server section of a configuration file's text (also when
// written with dotted keys), for noticing that it changed; empty when the
// text does not parse.
std::string downstreamSection(std::string_view text) {
  auto doc = config::yaml::ParseYaml(text, {.lower_case_keys = true});
  if (!doc || !doc->IsMapping()) return {};
  std::string out = "downstream:";
  constexpr std::string_view kKey = "downstream_mcp_servers";
  for (const auto& entry : doc->entries) {
    if (entry.first == kKey || (entry.first.size() > kKey.size() && entry.first.compare(0, kKey.size(), kKey) == 0 &&
                                entry.first[kKey.size()] == '.')) {
      out += entry.first + "=";
      writeValue(entry.second, out);
      out += ";";
    }
  }
  return out;
}

// The line a YAML error names ("yaml: line 7: ..."), or 0.
int lineInError(const Error& error) {
  static const std::regex kLine(R"(\bline ([0-9]{1,9})\b)");
  std::smatch match;
  const std::string& text = error.Text();
  if (!std::regex_search(text, match, kLine)) return 0;
  return std::stoi(match[1].str());
}

// The resolved rule file of a section, as the loader reads it.
std::string rulesFileOf(const config::Config& config, std::string_view section, const std::string& config_file) {
  std::string file;
  if (section == "policy_validation") file = config.policy_validation.rules_file;
  if (section == "ai_validation") file = config.ai_validation.rules_file;
  if (section == "response_validation") file = config.response_validation.rules_file;
  if (section == "ai_response_validation") file = config.ai_response_validation.rules_file;
  return config::resolveRulesFilePath(file, config::files::Dir(config_file));
}

// The files a rule set was read from: the configuration file and the rule
// files of the enabled sections.
std::vector<std::string> ruleSources(const config::Config& config, const std::string& config_file) {
  std::vector<std::string> files{config_file};
  auto add = [&](bool enabled, std::string_view section) {
    if (!enabled) return;
    std::string file = rulesFileOf(config, section, config_file);
    if (!file.empty() && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
  };
  add(config.policy_validation.enabled, "policy_validation");
  add(config.ai_validation.enabled, "ai_validation");
  add(config.response_validation.enabled, "response_validation");
  add(config.ai_response_validation.enabled, "ai_response_validation");
  return files;
}

// What the watch compares between two looks: identity, size and change time
// of each file (a save by rename changes the inode, an edit in place the
// time), or its absence.
std::string sourcesFingerprint(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& file : files) {
    struct stat st {};
    out += file;
    if (::stat(file.c_str(), &st) != 0) {
      out += ":missing;";
      continue;
    }
    out += ":" + std::to_string(st.st_dev) + "/" + std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) +
           "/" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + ";";
  }
  return out;
}

}  // namespace

void Gateway::EnableRuleReload(std::string config_file, std::string config_dir) {
  auto text = config::files::ReadFile(config_file);
  if (text) startup_downstream_ = downstreamSection(*text);
  {
    std::lock_guard lock(reload_mu_);
    rule_sources_ = ruleSources(config_, config_file);
    reload_config_file_ = std::move(config_file);
    reload_config_dir_ = std::move(config_dir);
  }
  name_rule_set_version_.store(true, std::memory_order_release);
  logger_.Info(Context::Background(), "Rules loaded", {log::Str("rule_set_version", ruleSet()->version)});
}

void Gateway::RequestRuleReload() {
  asio::post(*io_, [this] { startRuleReload(); });
}

void Gateway::startRuleReload() {
  std::lock_guard lock(reload_mu_);
  if (reload_closed_ || reload_config_file_.empty()) return;
  if (reload_running_) {
    // The reload under way may have read the files before this change:
    // one more after it, however many requests come meanwhile.
    reload_pending_ = true;
    return;
  }
  reload_running_ = spawnRuleReloadLocked();
}

bool Gateway::spawnRuleReloadLocked() {
  // The previous reload's thread has posted its outcome and is ending.
  if (reload_thread_.joinable()) reload_thread_.join();
  try {
    reload_thread_ = std::thread([this] {
      auto outcome = loadRuleSet();
      asio::post(*io_, [this, outcome = std::move(outcome)]() mutable { finishRuleReload(std::move(outcome)); });
    });
  } catch (const std::system_error& e) {
    // No thread to be had (the process is at its limit): the rules in force
    // stay, and the next request tries again.
    logger_.Error(Context::Background(), "Rules reload failed, keeping rules version " + ruleSet()->version,
                  {log::Str("error", std::string("cannot start the reload: ") + e.what())});
    return false;
  }
  return true;
}

std::shared_ptr<Gateway::RuleReloadOutcome> Gateway::loadRuleSet() const {
  auto out = std::make_shared<RuleReloadOutcome>();
  const Context ctx = Context::Background();
  auto text = config::files::ReadFile(reload_config_file_);
  if (!text) {
    out->error = Error::Wrap(text.error(), "error reading config file");
    out->file = reload_config_file_;
    return out;
  }
  std::string failed_rules_file;
  auto loaded = config::LoadConfigText(*text, reload_config_file_, reload_config_dir_, &failed_rules_file);
  if (!loaded) {
    out->error = loaded.error();
    out->file = failed_rules_file.empty() ? reload_config_file_ : failed_rules_file;
    out->line = lineInError(loaded.error());
    return out;
  }
  out->downstream_changed = !startup_downstream_.empty() && downstreamSection(*text) != startup_downstream_;
  // The four rule sections come from the file; everything else stays as the
  // gateway runs it (the response rules, say, see `caller` only when inbound
  // authentication was configured at start).
  config::Config rules_config = config_;
  rules_config.policy_validation = std::move(loaded->policy_validation);
  rules_config.ai_validation = std::move(loaded->ai_validation);
  rules_config.response_validation = std::move(loaded->response_validation);
  rules_config.ai_response_validation = std::move(loaded->ai_response_validation);

  RuleBuildFailure where;
  auto engines = BuildRuleEngines(ctx, rules_config, logger_, &where, telemetry_.get());
  if (!engines) {
    out->error = engines.error();
    out->file = where.section.empty() ? reload_config_file_
                                      : rulesFileOf(rules_config, where.section, reload_config_file_);
    out->line = lineInError(engines.error());
    if (where.rule_index >= 0 && !where.section.empty()) {
      // The engine refused a rule that parsed: point at that rule. The file
      // is read again for its lines; an edit in between moves them at worst.
      if (auto rules_text = config::files::ReadFile(out->file)) {
        const std::vector<int> lines = config::RuleLines(*rules_text);
        const auto index = static_cast<size_t>(where.rule_index);
        if (index < lines.size()) out->line = lines[index];
      }
    }
    return out;
  }
  out->set = WithChains(*engines, audit_logger_, logger_, /*log_steps=*/false, /*name_version=*/true,
                        telemetry_.get());
  out->sources = ruleSources(rules_config, reload_config_file_);
  return out;
}

void Gateway::finishRuleReload(std::shared_ptr<RuleReloadOutcome> outcome) {
  const Context ctx = Context::Background();
  {
    std::lock_guard lock(reload_mu_);
    const std::string old_version = ruleSet()->version;
    if (outcome->set) {
      rules_.store(outcome->set, std::memory_order_release);
      rule_sources_ = std::move(outcome->sources);
      logger_.Info(ctx, "Rules reloaded",
                   {log::Str("old_version", old_version), log::Str("new_version", outcome->set->version)});
    } else {
      std::vector<log::Field> fields{log::Str("file", outcome->file)};
      if (outcome->line > 0) fields.push_back(log::Int("line", outcome->line));
      fields.push_back(log::Err(*outcome->error));
      logger_.Error(ctx, "Rules reload failed, keeping rules version " + old_version, std::move(fields));
    }
    if (outcome->downstream_changed) {
      logger_.Warn(ctx, "The downstream servers in the configuration file changed; a reload does not apply them: "
                        "restart the gateway",
                   {log::Str("file", reload_config_file_)});
    }
  }
  rule_reloads_finished_.fetch_add(1, std::memory_order_acq_rel);

  std::lock_guard lock(reload_mu_);
  if (reload_pending_ && !reload_closed_) {
    reload_pending_ = false;
    reload_running_ = spawnRuleReloadLocked();
    return;
  }
  reload_running_ = false;
}

void Gateway::WatchRuleFiles() {
  // A stat of each rule source per second, on the I/O thread like the pin
  // files' watch. A change is reloaded once it has held for one look, so an
  // editor's save in several writes is one reload; a reload that fails is not
  // retried until the files change again.
  asio::co_spawn(
      *io_,
      [](Gateway* self, Context stop_ctx) -> mcp::Task<void> {
        auto sources = [self] {
          std::lock_guard lock(self->reload_mu_);
          return self->rule_sources_;
        };
        std::string loaded = sourcesFingerprint(sources());
        std::string seen = loaded;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!stop_ctx.Done()) {
          timer.expires_after(kRuleFilePoll);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (stop_ctx.Done()) break;
          std::string now = sourcesFingerprint(sources());
          if (now != loaded && now == seen) {
            loaded = now;
            self->startRuleReload();
          }
          seen = std::move(now);
        }
      }(this, stop_ctx_),
      asio::detached);
}

}  // namespace tarnwell::gateway
