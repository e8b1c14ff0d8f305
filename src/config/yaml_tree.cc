#include "config/yaml_tree.h"

#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace tarnwell::config::yaml {
namespace {

// Limits for documents whose aliases fan out: a configuration file is a few
// hundred nodes, so these only ever stop hostile or broken input.
constexpr size_t kMaxNodes = 200000;
constexpr int kMaxDepth = 256;

class Builder {
 public:
  explicit Builder(ParseOptions options) : options_(options) {}

  Result<Value> Build(const YAML::Node& node) {
    Value out;
    if (auto r = build(node, 0, out); !r) return r.error();
    return out;
  }

 private:
  static int lineOf(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    return mark.is_null() ? 0 : mark.line + 1;
  }

  static std::string where(int line) {
    return line > 0 ? "line " + std::to_string(line) + ": " : std::string();
  }

  Result<void> build(const YAML::Node& node, int depth, Value& out) {
    if (++nodes_ > kMaxNodes) return Error("yaml: document contains excessive aliasing");
    if (depth > kMaxDepth) return Error("yaml: document nesting is too deep");
    out.line = lineOf(node);
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = Value::Kind::kNull;
        return Ok();
      case YAML::NodeType::Scalar:
        out.kind = Value::Kind::kScalar;
        out.text = node.Scalar();
        // "!" marks a quoted scalar; an explicit !!str tag means the same.
        out.quoted = node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str";
        return Ok();
      case YAML::NodeType::Sequence:
        out.kind = Value::Kind::kSequence;
        out.items.reserve(node.size());
        for (const auto& item : node) {
          Value v;
          if (auto r = build(item, depth + 1, v); !r) return r;
          out.items.push_back(std::move(v));
        }
        return Ok();
      case YAML::NodeType::Map: {
        out.kind = Value::Kind::kMapping;
        // Hash lookups keep a hostile mapping with many keys linear.
        std::unordered_map<std::string, int> seen;       // raw key -> line
        std::unordered_map<std::string, size_t> index;   // stored key -> entry
        std::vector<Value> merged;                       // sources of "<<", in order
        for (const auto& kv : node) {
          const YAML::Node& key = kv.first;
          if (!key.IsScalar()) {
            return Error("yaml: " + where(lineOf(key)) + "mapping keys must be scalars");
          }
          std::string raw = key.Scalar();
          auto [it, inserted] = seen.emplace(raw, lineOf(key));
          if (!inserted) {
            return Error("yaml: " + where(lineOf(key)) + "mapping key \"" + raw +
                         "\" already defined at line " + std::to_string(it->second));
          }
          Value v;
          if (auto r = build(kv.second, depth + 1, v); !r) return r;
          if (raw == "<<" && key.Tag() != "!") {
            if (auto r = collectMerge(std::move(v), lineOf(key), merged); !r) return r;
            continue;
          }
          std::string stored = options_.lower_case_keys ? ToLowerASCII(raw) : std::move(raw);
          if (auto pos = index.find(stored); pos != index.end()) {
            out.entries[pos->second].second = std::move(v);
          } else {
            index.emplace(stored, out.entries.size());
            out.entries.emplace_back(std::move(stored), std::move(v));
          }
        }
        // Merge keys: keys written in this mapping win over merged ones, and
        // an earlier source in a "<<" list wins over a later one.
        for (Value& source : merged) {
          for (auto& [k, v] : source.entries) {
            if (index.contains(k)) continue;
            index.emplace(k, out.entries.size());
            out.entries.emplace_back(k, std::move(v));
          }
        }
        return Ok();
      }
    }
    return Ok();
  }

  // The value of a "<<" key is a mapping or a list of mappings (usually
  // aliases); each becomes a merge source. The sources were built by this
  // builder, so their keys are already lower-cased when that is asked for.
  static Result<void> collectMerge(Value v, int line, std::vector<Value>& merged) {
    const std::string bad = "yaml: " + where(line) + "map merge requires map or list of maps as the value";
    if (v.IsMapping()) {
      merged.push_back(std::move(v));
      return Ok();
    }
    if (!v.IsSequence()) return Error(bad);
    for (Value& item : v.items) {
      if (!item.IsMapping()) return Error(bad);
      merged.push_back(std::move(item));
    }
    return Ok();
  }

  ParseOptions options_;
  size_t nodes_ = 0;
};

}  // namespace

const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Value::Set(std::string key, Value value) {
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(value));
}

std::string_view Value::KindName() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kScalar: return "string";
    case Kind::kSequence: return "list";
    case Kind::kMapping: return "map";
  }
  return "unknown";
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<Value> ParseYaml(std::string_view text, ParseOptions options) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    std::string msg = "yaml: ";
    if (!e.mark.is_null()) {
      msg += "line " + std::to_string(e.mark.line + 1) + ", column " +
             std::to_string(e.mark.column + 1) + ": ";
    }
    return Error(msg + e.msg);
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
  try {
    return Builder(options).Build(root);
  } catch (const std::exception& e) {
    // yaml-cpp can still throw while walking a parsed document (bad
    // conversions, invalidated nodes); no exception leaves this module.
    return Error(std::string("yaml: ") + e.what());
  }
}

}  // namespace tarnwell::config::yaml
