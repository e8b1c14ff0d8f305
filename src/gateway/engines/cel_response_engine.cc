#include "gateway/engines/cel_response_engine.h"

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <re2/re2.h>

#include "cel/activation.h"
#include "gateway/engines/cel_engine.h"
#include "gateway/validation/caller.h"
#include "gateway/validation/chains.h"
#include "log/field.h"
#include "log/level.h"

namespace tarnwell::gateway {
namespace {

constexpr char kRedacted[] = "[REDACTED]";

// A replacement template parsed against its pattern: literal text and group
// references, so that expanding it for a match is only appends. A reference to
// a group the pattern lacks is dropped here (it inserts nothing).
struct Template {
  struct Piece {
    std::string literal;
    int group = -1;  // >= 0: the text of this capture group
  };
  std::vector<Piece> pieces;
  int max_group = 0;
};

// Length of the longest run of letters, digits and underscores at the start
// of `s` (Unicode letters and decimal digits, as a group name may hold).
size_t NameLength(std::string_view s) {
  static const RE2 kName("[\\p{L}\\p{Nd}_]*");
  re2::StringPiece match;
  if (!kName.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::ANCHOR_START, &match, 1)) return 0;
  return match.size();
}

Template ParseTemplate(std::string_view text, const RE2& re) {
  Template t;
  auto literal = [&](std::string_view s) {
    if (s.empty()) return;
    if (t.pieces.empty() || t.pieces.back().group >= 0) t.pieces.push_back({});
    t.pieces.back().literal.append(s);
  };
  auto group = [&](int g) {
    t.pieces.push_back({"", g});
    t.max_group = std::max(t.max_group, g);
  };
  const std::map<std::string, int>& names = re.NamedCapturingGroups();
  while (!text.empty()) {
    size_t dollar = text.find('$');
    if (dollar == std::string_view::npos) {
      literal(text);
      break;
    }
    literal(text.substr(0, dollar));
    text.remove_prefix(dollar);
    if (text.size() > 1 && text[1] == '$') {
      literal("$");
      text.remove_prefix(2);
      continue;
    }
    // $name, ${name}: a name of digits only (no leading zero) is a number.
    std::string_view rest = text.substr(1);
    const bool brace = !rest.empty() && rest[0] == '{';
    if (brace) rest.remove_prefix(1);
    size_t n = NameLength(rest);
    if (n == 0 || (brace && (n >= rest.size() || rest[n] != '}'))) {
      // Not a reference: the dollar is plain text.
      literal("$");
      text.remove_prefix(1);
      continue;
    }
    std::string_view name = rest.substr(0, n);
    text = rest.substr(brace ? n + 1 : n);
    int64_t num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    if (name.size() > 1 && name[0] == '0') num = -1;
    if (num >= 0) {
      if (num <= re.NumberOfCapturingGroups()) group(static_cast<int>(num));
    } else {
      auto it = names.find(std::string(name));
      if (it != names.end()) group(it->second);
    }
  }
  return t;
}

// Byte length of the UTF-8 sequence at the start of s (1 for a bad one, 0
// at the end).
size_t RuneWidth(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::string ReplaceAll(std::string_view src, const RE2& re, const Template& tmpl) {
  const int nsub = tmpl.max_group + 1;
  std::vector<re2::StringPiece> m(static_cast<size_t>(nsub));
  const re2::StringPiece text(src.data(), src.size());
  std::string out;
  size_t last_end = 0;
  size_t pos = 0;
  while (pos <= src.size()) {
    if (!re.Match(text, pos, src.size(), RE2::UNANCHORED, m.data(), nsub)) break;
    const size_t a0 = static_cast<size_t>(m[0].data() - src.data());
    const size_t a1 = a0 + m[0].size();
    out.append(src.substr(last_end, a0 - last_end));
    // An empty match right after another match is not replaced again.
    if (a1 > last_end || a0 == 0) {
      for (const Template::Piece& p : tmpl.pieces) {
        if (p.group < 0) {
          out.append(p.literal);
        } else if (m[static_cast<size_t>(p.group)].data() != nullptr) {
          out.append(m[static_cast<size_t>(p.group)].data(), m[static_cast<size_t>(p.group)].size());
        }
      }
    }
    last_end = a1;
    // Step past the match, and at least one character.
    size_t width = RuneWidth(src.substr(pos));
    if (pos + width > a1) {
      pos += width;
    } else if (pos + 1 > a1) {
      pos += 1;
    } else {
      pos = a1;
    }
  }
  out.append(src.substr(last_end));
  return out;
}

RE2::Options PatternOptions() {
  RE2::Options o;  // UTF-8, Perl classes and flags, leftmost-first
  o.set_log_errors(false);
  return o;
}

void LogBadPattern(const Context& ctx, const log::SessionLogger& logger, std::string_view pattern,
                   const std::string& error) {
  logger.Error(ctx, "Failed to compile redaction pattern",
               {log::Str("pattern", std::string(pattern)), log::Str("error", error)});
}

bool DebugOn(const log::SessionLogger& logger) { return logger.Logger().Enabled(log::Level::kDebug); }

}  // namespace

// A loaded rule: its expression planned once and its redaction compiled once.
struct CELResponsePolicyEngine::Rule {
  config::CELResponsePolicy policy;
  Result<cel::Program> program;
  // Redact rules with a non-empty pattern: the compiled pattern (which may
  // hold a compile error) and the template parsed against it.
  std::shared_ptr<const RE2> pattern;
  Template replacement;
};

std::string ApplyCompiledRedaction(std::string_view content, const RE2& pattern, std::string_view replacement) {
  Template t = ParseTemplate(replacement.empty() ? std::string_view(kRedacted) : replacement, pattern);
  return ReplaceAll(content, pattern, t);
}

std::string applyRedaction(const Context& ctx, const log::SessionLogger& logger, std::string_view content,
                           std::string_view pattern, std::string_view replacement) {
  if (pattern.empty()) return kRedacted;
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), PatternOptions());
  if (!re.ok()) {
    LogBadPattern(ctx, logger, pattern, re.error());
    return std::string(content);
  }
  return ApplyCompiledRedaction(content, re, replacement);
}

cel::Value extractResponseData(const mcp::CallToolResult& result) {
  // Constant keys and kinds built once and shared (a copy allocates nothing).
  static const struct {
    cel::Value is_error = cel::Value::String("isError");
    cel::Value content = cel::Value::String("content");
    cel::Value meta = cel::Value::String("meta");
    cel::Value type = cel::Value::String("type");
    cel::Value text = cel::Value::String("text");
    cel::Value structured = cel::Value::String("structuredContent");
  } k;
  std::vector<std::pair<cel::Value, cel::Value>> top;
  top.emplace_back(k.is_error, cel::Value::Bool(result.IsError()));
  const mcp::Json& json = result.ToJson();
  if (!json.is_object()) return cel::Value::Map(std::move(top));
  auto str = [](const mcp::Json& item, const char* key) {
    auto it = item.find(key);
    return cel::Value::String(it != item.end() && it->is_string() ? it->get<std::string>() : std::string());
  };
  auto content = json.find("content");
  if (content != json.end() && content->is_array() && !content->empty()) {
    std::vector<cel::Value> items;
    for (const mcp::Json& item : *content) {
      if (!item.is_object()) continue;
      auto type_it = item.find("type");
      if (type_it == item.end() || !type_it->is_string()) continue;
      const std::string& type = type_it->get_ref<const std::string&>();
      std::vector<std::pair<cel::Value, cel::Value>> m;
      if (type == "text") {
        m.emplace_back(k.type, k.text);
        m.emplace_back(k.text, str(item, "text"));
      } else if (type == "image") {
        m.emplace_back(cel::Value::String("type"), cel::Value::String("image"));
        m.emplace_back(cel::Value::String("data"), str(item, "data"));
        m.emplace_back(cel::Value::String("mimeType"), str(item, "mimeType"));
      } else if (type == "resource") {
        auto res = item.find("resource");
        m.emplace_back(cel::Value::String("type"), cel::Value::String("resource"));
        m.emplace_back(cel::Value::String("resource"),
                       res != item.end() ? JsonToCelValue(*res) : cel::Value::Null());
      } else {
        continue;  // audio, resource links and unknown kinds are not shown to the rules
      }
      items.push_back(cel::Value::Map(std::move(m)));
    }
    top.emplace_back(k.content, cel::Value::List(std::move(items)));
  }
  // Structured output repeats the result's data: rules must be able to judge
  // it as they judge the text.
  auto structured = json.find("structuredContent");
  if (structured != json.end()) top.emplace_back(k.structured, JsonToCelValue(*structured));
  auto meta = json.find("_meta");
  if (meta != json.end() && meta->is_object()) {
    std::vector<std::pair<cel::Value, cel::Value>> m;
    for (auto it = meta->begin(); it != meta->end(); ++it) {
      if (it.key() == "progressToken") continue;
      m.emplace_back(cel::Value::String(it.key()), JsonToCelValue(it.value()));
    }
    top.emplace_back(k.meta, cel::Value::Map(std::move(m)));
  }
  return cel::Value::Map(std::move(top));
}

CELResponsePolicyEngine::CELResponsePolicyEngine(log::SessionLogger logger, std::shared_ptr<const cel::Env> env)
    : logger_(std::move(logger)), env_(std::move(env)), rules_(std::make_shared<const RuleSet>()) {}

Result<std::shared_ptr<CELResponsePolicyEngine>> NewCELResponsePolicyEngine(const Context& /*ctx*/,
                                                                           log::SessionLogger logger,
                                                                           bool declare_auth) {
  auto env = std::make_shared<cel::Env>();
  // path.clean, url(), ip(), cidr(): the same as in the request rules.
  env->AddExtensionLibraries();
  for (const char* name : {"request", "response", "auth"}) {
    if (std::string_view(name) == "auth" && !declare_auth) continue;
    Result<void> r = env->AddVariable(name, cel::Type::Dyn());
    if (!r) return Error::Wrap(r.error(), "failed to create CEL environment");
  }
  return std::shared_ptr<CELResponsePolicyEngine>(
      new CELResponsePolicyEngine(std::move(logger), std::shared_ptr<const cel::Env>(std::move(env))));
}

std::shared_ptr<const CELResponsePolicyEngine::RuleSet> CELResponsePolicyEngine::Snapshot() const {
  return rules_.load(std::memory_order_acquire);
}

size_t CELResponsePolicyEngine::PolicyCount() const { return Snapshot()->size(); }

Result<void> CELResponsePolicyEngine::LoadPolicies(const std::vector<config::CELResponsePolicy>& policies) {
  std::lock_guard<std::mutex> lock(load_mu_);
  const Context ctx = Context::Background();
  logger_.Info(ctx, "Loading CEL response policies", {log::Int("count", static_cast<int64_t>(policies.size()))});
  auto next = std::make_shared<RuleSet>(*Snapshot());
  auto publish = [&] { rules_.store(std::shared_ptr<const RuleSet>(next), std::memory_order_release); };
  for (const config::CELResponsePolicy& policy : policies) {
    logger_.Info(ctx, "Loading CEL response policy",
                 {log::Str("name", policy.name), log::Str("action", policy.action)});
    Result<cel::Ast> ast = env_->Compile(policy.expression);
    if (!ast) {
      publish();
      return Error::Wrap(ast.error(), "failed to compile response policy " + policy.name);
    }
    if (policy.action != "allow" && policy.action != "deny" && policy.action != "redact") {
      publish();
      return Error("invalid action " + policy.action + " for response policy " + policy.name);
    }
    Rule rule{policy, env_->Plan(*ast), nullptr, {}};
    if (policy.action == "redact" && !policy.redaction_pattern.empty()) {
      auto re = std::make_shared<const RE2>(policy.redaction_pattern, PatternOptions());
      if (re->ok()) {
        rule.replacement =
            ParseTemplate(policy.redaction_replacement.empty() ? std::string_view(kRedacted)
                                                               : std::string_view(policy.redaction_replacement),
                          *re);
      }
      rule.pattern = std::move(re);
    }
    next->push_back(std::move(rule));
  }
  publish();
  logger_.Info(ctx, "Loaded CEL response policies", {log::Int("count", static_cast<int64_t>(next->size()))});
  return Ok();
}

cel::Value CELResponsePolicyEngine::BuildRequestValue(const mcp::CallToolRequest& request) {
  // Constant keys built once and shared (a copy of a Value allocates nothing).
  static const struct {
    cel::Value name = cel::Value::String("name");
    cel::Value arguments = cel::Value::String("arguments");
    cel::Value method = cel::Value::String("method");
    cel::Value params = cel::Value::String("params");
  } k;
  std::vector<std::pair<cel::Value, cel::Value>> params;
  params.reserve(2);
  params.emplace_back(k.name, cel::Value::String(request.Name()));
  params.emplace_back(k.arguments, JsonToCelValue(request.Arguments()));
  std::vector<std::pair<cel::Value, cel::Value>> top;
  top.reserve(2);
  top.emplace_back(k.method, cel::Value::String(request.Method()));
  top.emplace_back(k.params, cel::Value::Map(std::move(params)));
  return cel::Value::Map(std::move(top));
}

namespace {

// Calls fn(std::string&) on every text the agent receives from a result:
// each text item's text, each embedded resource's text, and every string
// value inside structuredContent, at any depth (object keys are names, not
// data, and are left alone).
template <class JsonT, class Fn>
void ForEachStructuredString(JsonT& j, Fn& fn) {
  if (j.is_string()) {
    fn(j.template get_ref<std::conditional_t<std::is_const_v<JsonT>, const std::string&, std::string&>>());
  } else if (j.is_array() || j.is_object()) {
    for (auto& item : j) ForEachStructuredString(item, fn);
  }
}

template <class JsonT, class Fn>
void ForEachText(JsonT& json, Fn&& fn) {
  using StrRef = std::conditional_t<std::is_const_v<JsonT>, const std::string&, std::string&>;
  if (!json.is_object()) return;
  auto content = json.find("content");
  if (content != json.end() && content->is_array()) {
    for (auto& item : *content) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string()) continue;
      const std::string& kind = type->template get_ref<const std::string&>();
      auto* holder = &item;
      if (kind == "resource") {
        auto res = item.find("resource");
        if (res == item.end() || !res->is_object()) continue;
        holder = &*res;
      } else if (kind != "text") {
        continue;
      }
      auto text = holder->find("text");
      if (text != holder->end() && text->is_string()) fn(text->template get_ref<StrRef>());
    }
  }
  auto structured = json.find("structuredContent");
  if (structured != json.end()) ForEachStructuredString(*structured, fn);
}

bool HasText(const mcp::Json& json) {
  bool any = false;
  ForEachText(json, [&](const std::string& s) { any = any || !s.empty(); });
  return any;
}

}  // namespace

Result<ResponseValidationResults> CELResponsePolicyEngine::EvaluateResponse(const Context& ctx,
                                                                            const mcp::CallToolRequest& request,
                                                                            const mcp::CallToolResult& result) const {
  std::shared_ptr<const RuleSet> rules = Snapshot();
  // Fields are built only for the records the application log keeps.
  logger_.InfoWith(ctx, "Evaluating response with CEL policies", [&] {
    return std::vector<log::Field>{log::Str("tool", request.Name()),
                                   log::Int("policy_count", static_cast<int64_t>(rules->size()))};
  });
  cel::Activation activation;
  activation.Bind("request", BuildRequestValue(request));
  activation.Bind("response", extractResponseData(result));
  if (const auth::Identity* caller = CallerOf(ctx)) activation.Bind("auth", CallerCelValue(*caller));

  ResponseValidationResults out;
  out.allowed = true;
  const bool debug = DebugOn(logger_);
  // The result as the redact rules so far have left it: each matching redact
  // rule works on the one before's output, in file order, so that one rule
  // per kind of secret adds up. Copied when the first redact rule matches
  // (and only then is the result searched for text at all).
  std::optional<mcp::Json> redacting;
  const mcp::Json& arrived = result.ToJson();
  std::optional<bool> has_text;
  for (const Rule& rule : *rules) {
    const config::CELResponsePolicy& p = rule.policy;
    if (debug) {
      logger_.Debug(ctx, "Evaluating CEL response policy",
                    {log::Str("name", p.name), log::Str("action", p.action), log::Str("expression", p.expression)});
    }
    // A shadow rule that cannot be judged is recorded as such; it must not
    // fail the evaluation as an enforcing rule's failure does.
    const bool shadow = config::IsShadow(p);
    auto failed = [&](Error error) -> std::optional<Error> {
      if (!shadow) return error;
      out.shadow.push_back(ShadowVerdict{p.name, kPolicyTypeCEL, kShadowStageResponse, kShadowError, "", error.Text(), ""});
      return std::nullopt;
    };
    if (!rule.program) {
      if (auto e = failed(Error::Wrap(rule.program.error(), "failed to create program for response policy " + p.name))) {
        return *e;
      }
      continue;
    }
    cel::Value v = rule.program->Eval(activation);
    if (v.IsError()) {
      if (auto e = failed(Error::Wrap(Error(v.AsString()), "failed to evaluate response policy " + p.name))) return *e;
      continue;
    }
    if (v.kind() != cel::ValueKind::kBool) {
      if (auto e = failed(Error("response policy " + p.name + " did not return a boolean"))) return *e;
      continue;
    }
    const bool matched = v.AsBool();
    if (debug) {
      logger_.Debug(ctx, "CEL response policy evaluation result",
                    {log::Str("name", p.name), log::Bool("matched", matched), log::Str("action", p.action)});
    }
    if (!matched) continue;
    if (shadow) {
      if (p.action != "redact") {
        out.shadow.push_back(ShadowVerdict{p.name, kPolicyTypeCEL, kShadowStageResponse,
                                           p.action == "deny" ? kShadowDeny : kShadowAllow, p.message, "", ""});
        continue;
      }
      // What this rule alone would make of the text as it arrived; recorded
      // only when it would change something, as a redaction is reported.
      if (!p.redaction_pattern.empty() && !rule.pattern->ok()) {
        out.shadow.push_back(ShadowVerdict{p.name, kPolicyTypeCEL, kShadowStageResponse, kShadowError, p.message,
                                           "redaction pattern does not compile: " + rule.pattern->error(), ""});
        continue;
      }
      mcp::Json would = arrived;
      ForEachText(would, [&](std::string& text) {
        if (text.empty()) return;
        text = p.redaction_pattern.empty() ? std::string(kRedacted) : ReplaceAll(text, *rule.pattern, rule.replacement);
      });
      if (would != arrived) {
        const std::string* first = FirstText(would);
        out.shadow.push_back(ShadowVerdict{p.name, kPolicyTypeCEL, kShadowStageResponse, kShadowRedact, p.message, "",
                                           first ? *first : std::string()});
      }
      continue;
    }
    if (p.action == "allow") {
      out.results.push_back(ResponseValidationResult{p.name, kPolicyTypeCEL, true, p.message, "", ""});
      ++out.allow_count;
    } else if (p.action == "deny") {
      out.results.push_back(ResponseValidationResult{p.name, kPolicyTypeCEL, false, p.message, "", ""});
      ++out.deny_count;
      out.allowed = false;
      if (out.message.empty()) out.message = p.message;
    } else {
      if (!has_text) has_text = HasText(arrived);
      if (!*has_text) continue;
      if (!redacting) redacting = arrived;
      if (!p.redaction_pattern.empty() && !rule.pattern->ok()) {
        LogBadPattern(ctx, logger_, p.redaction_pattern, rule.pattern->error());
      } else {
        ForEachText(*redacting, [&](std::string& text) {
          if (text.empty()) return;
          text = p.redaction_pattern.empty() ? std::string(kRedacted)
                                             : ReplaceAll(text, *rule.pattern, rule.replacement);
        });
      }
      const std::string* first = FirstText(*redacting);
      out.results.push_back(
          ResponseValidationResult{p.name, kPolicyTypeCEL, true, p.message, "", first ? *first : std::string()});
      ++out.redact_count;
    }
  }
  // A redaction is reported only when it replaced something, so that the
  // audit's "redacted" means the agent got other text than the server sent.
  if (redacting && *redacting != arrived) {
    if (const std::string* first = FirstText(*redacting)) out.redacted_content = *first;
    out.redacted_result = std::move(redacting);
  }
  if (out.message.empty()) {
    if (out.deny_count > 0) {
      out.message = "Response denied by CEL policy";
    } else if (out.redact_count > 0) {
      out.message = "Response content redacted by CEL policy";
    } else {
      out.message = "No CEL response policies matched";
    }
  }
  logger_.InfoWith(ctx, "CEL response policy evaluation complete", [&] {
    return std::vector<log::Field>{log::Bool("allowed", out.allowed), log::Str("message", out.message),
                                   log::Int("deny_count", out.deny_count), log::Int("redact_count", out.redact_count)};
  });
  return out;
}

}  // namespace tarnwell::gateway
