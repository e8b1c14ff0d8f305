#include "config/yaml_tree.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace tarnwell::config::yaml {
namespace {

// Limits for documents whose aliases fan out: a configuration file is a few
// hundred nodes, so these only ever stop hostile or broken input.
constexpr size_t kMaxNodes = kMaxDocumentNodes;
constexpr int kMaxDepth = kMaxDocumentDepth;

// Ends the parse from inside an event: the tree being built broke a rule.
struct Stop {
  Error error;
};

// Builds the tree from yaml-cpp's parse events, as they come. yaml-cpp's own
// node tree is never built: it would hold the whole document, aliases
// shared, before any limit could be checked (about 250 bytes of memory per
// node, so a few megabytes of "[0,0,0,...]" cost gigabytes). Here the node
// and depth limits stop the parse at the first node past them.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(ParseOptions options) : options_(options) {}

  // The tree of the document, or null when there was none.
  Value TakeRoot() && { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Begin(mark);
    Done(Value{.kind = Value::Kind::kNull, .line = lineOf(mark)}, anchor, false, 1, 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    Begin(mark);
    // "!" marks a quoted scalar; an explicit !!str tag means the same.
    const bool bang = tag == "!";
    Value v{.kind = Value::Kind::kScalar,
            .text = text,
            .quoted = bang || tag == "tag:yaml.org,2002:str",
            .line = lineOf(mark)};
    Done(std::move(v), anchor, bang, 1, 0);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // The parser knows the anchor, so its node is still open: the alias
      // would make the document contain itself.
      throw Stop{Error("yaml: " + where(lineOf(mark)) + "an alias refers to a node that contains it")};
    }
    const Anchored& a = it->second;
    if (Depth() + a.height > kMaxDepth) throw Stop{Error("yaml: document nesting is too deep")};
    // A copy counts all its nodes, as if the document spelled them out.
    if (!NextIsKey()) {
      nodes_ += a.nodes;
      if (nodes_ > kMaxNodes) throw Stop{Error("yaml: document contains excessive aliasing")};
    }
    Done(Value(a.value), YAML::NullAnchor, a.bang, a.nodes, a.height);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Begin(mark);
    Open(Value{.kind = Value::Kind::kSequence, .line = lineOf(mark)}, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Begin(mark);
    Open(Value{.kind = Value::Kind::kMapping, .line = lineOf(mark)}, anchor);
  }

  void OnMapEnd() override {
    Frame& f = stack_.back();
    // Merge keys: keys written in this mapping win over merged ones, and
    // an earlier source in a "<<" list wins over a later one.
    for (Value& source : f.merged) {
      for (auto& entry : source.entries) {
        const std::string& k = f.keep_case ? entry.written : entry.first;
        if (f.index.contains(k)) continue;
        f.index.emplace(k, f.value.entries.size());
        f.value.entries.emplace_back(k, std::move(entry.second), entry.written);
      }
    }
    Close();
  }

 private:
  // A node being built: a sequence or a mapping whose end has not come yet.
  struct Frame {
    Value value;
    YAML::anchor_t anchor = YAML::NullAnchor;
    size_t nodes = 1;   // in this subtree, this node included
    int height = 0;     // of this subtree: 0 for a leaf
    // Mappings: the key waiting for its value, and what the keys so far were.
    bool has_key = false;
    std::string key;
    int key_line = 0;
    bool key_is_merge = false;
    std::unordered_map<std::string, int> seen;      // raw key -> line (hash lookups keep many keys linear)
    std::unordered_map<std::string, size_t> index;  // stored key -> entry
    std::vector<Value> merged;                      // sources of "<<", in order
    bool keep_case = false;  // a mapping whose keys are stored as written
  };
  // A finished node with an anchor, for the aliases that follow.
  struct Anchored {
    Value value;
    bool bang = false;
    size_t nodes = 1;
    int height = 0;
  };

  static int lineOf(const YAML::Mark& mark) { return mark.is_null() ? 0 : mark.line + 1; }

  static std::string where(int line) {
    return line > 0 ? "line " + std::to_string(line) + ": " : std::string();
  }

  int Depth() const { return static_cast<int>(stack_.size()); }

  // Whether the next node is the key of a mapping entry.
  bool NextIsKey() const {
    return !stack_.empty() && stack_.back().value.IsMapping() && !stack_.back().has_key;
  }

  // Checks the limits for a node about to be built. Keys are not counted:
  // each comes with a value that is.
  void Begin(const YAML::Mark&) {
    if (Depth() > kMaxDepth) throw Stop{Error("yaml: document nesting is too deep")};
    if (!NextIsKey() && ++nodes_ > kMaxNodes) {
      throw Stop{Error("yaml: document has more than " + std::to_string(kMaxNodes) + " nodes")};
    }
  }

  // The key under which a mapping key of `f` is stored.
  std::string storedKey(const Frame& f, const std::string& key) const {
    return options_.lower_case_keys && !f.keep_case ? ToLowerASCII(key) : key;
  }

  // Whether a node placed now (as the value of the open frames' pending
  // keys) sits at a path whose mapping keeps its keys as written. A path
  // through a sequence matches nothing.
  bool slotKeepsCase() const {
    if (options_.keep_key_case_at.empty() || stack_.empty()) return false;
    std::vector<std::string> path;
    for (const Frame& f : stack_) {
      if (!f.value.IsMapping() || !f.has_key) return false;
      path.push_back(storedKey(f, f.key));
    }
    for (const KeyPath& pattern : options_.keep_key_case_at) {
      if (MatchesKeyPath(path, pattern)) return true;
    }
    return false;
  }

  void Open(Value v, YAML::anchor_t anchor) {
    Frame f;
    f.keep_case = v.IsMapping() && slotKeepsCase();
    f.value = std::move(v);
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Done(std::move(f.value), f.anchor, false, f.nodes, f.height);
  }

  // A node is complete: keep it for aliases when anchored, and put it where
  // it belongs.
  void Done(Value v, YAML::anchor_t anchor, bool bang, size_t nodes, int height) {
    if (anchor != YAML::NullAnchor) {
      // Each anchor keeps a copy of its node; nested anchors would copy the
      // same nodes again at every level, so the copies share one budget.
      anchored_nodes_ += nodes;
      if (anchored_nodes_ > kMaxNodes) throw Stop{Error("yaml: document contains excessive aliasing")};
      anchors_[anchor] = Anchored{v, bang, nodes, height};
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& parent = stack_.back();
    parent.nodes += nodes;
    parent.height = std::max(parent.height, height + 1);
    if (parent.value.IsSequence()) {
      parent.value.items.push_back(std::move(v));
      return;
    }
    if (!parent.has_key) {
      if (!v.IsScalar()) throw Stop{Error("yaml: " + where(v.line) + "mapping keys must be scalars")};
      auto [it, inserted] = parent.seen.emplace(v.text, v.line);
      if (!inserted) {
        throw Stop{Error("yaml: " + where(v.line) + "mapping key \"" + v.text + "\" already defined at line " +
                         std::to_string(it->second))};
      }
      parent.has_key = true;
      parent.key_is_merge = v.text == "<<" && !bang;
      parent.key_line = v.line;
      parent.key = std::move(v.text);
      return;
    }
    // A mapping that an alias brings to a path that keeps its keys as
    // written gets them back (its anchor was built elsewhere).
    if (v.IsMapping() && !parent.key_is_merge && slotKeepsCase()) {
      for (auto& entry : v.entries) entry.first = entry.written;
    }
    parent.has_key = false;
    if (parent.key_is_merge) {
      collectMerge(std::move(v), parent.key_line, parent.merged);
      return;
    }
    std::string stored = storedKey(parent, parent.key);
    if (auto pos = parent.index.find(stored); pos != parent.index.end()) {
      v.key_line = parent.key_line;
      parent.value.entries[pos->second].second = std::move(v);
      parent.value.entries[pos->second].written = std::move(parent.key);
    } else {
      v.key_line = parent.key_line;
      parent.index.emplace(stored, parent.value.entries.size());
      parent.value.entries.emplace_back(std::move(stored), std::move(v), std::move(parent.key));
    }
  }

  // The value of a "<<" key is a mapping or a list of mappings (usually
  // aliases); each becomes a merge source. The sources were built by this
  // builder, so their keys are already lower-cased when that is asked for.
  static void collectMerge(Value v, int line, std::vector<Value>& merged) {
    auto bad = [&] { return Stop{Error("yaml: " + where(line) + "map merge requires map or list of maps as the value")}; };
    if (v.IsMapping()) {
      merged.push_back(std::move(v));
      return;
    }
    if (!v.IsSequence()) throw bad();
    for (Value& item : v.items) {
      if (!item.IsMapping()) throw bad();
      merged.push_back(std::move(item));
    }
  }

  ParseOptions options_;
  size_t nodes_ = 0;
  size_t anchored_nodes_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  Value root_;
};

}  // namespace

const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v, written] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Value::Set(std::string key, Value value) {
  for (auto& [k, v, written] : entries) {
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

bool MatchesKeyPath(const std::vector<std::string>& path, const KeyPath& pattern) {
  if (path.size() != pattern.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (pattern[i] != "*" && pattern[i] != path[i]) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<Value> ParseYaml(std::string_view text, ParseOptions options) {
  // yaml-cpp reads a whole flow collection ("[...]", "{...}") ahead before it
  // reports its first event, at about 150 bytes of memory per token; the size
  // limit bounds that look-ahead, the node limit everything else.
  if (text.size() > kMaxDocumentBytes) {
    return Error("yaml: document exceeds the size limit of " + std::to_string(kMaxDocumentBytes) + " bytes");
  }
  // Only the first document is read.
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder(options);
    parser.HandleNextDocument(builder);
    return std::move(builder).TakeRoot();
  } catch (const Stop& stop) {
    return stop.error;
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
}

namespace {

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string UnknownKeyHint(std::string_view key, const std::vector<std::string_view>& known) {
  std::string_view best;
  size_t best_distance = 0;
  for (std::string_view k : known) {
    const size_t d = EditDistance(key, k);
    if (best.empty() || d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  // A slip of a few characters, not a different word.
  if (!best.empty() && best_distance <= std::max<size_t>(1, std::max(key.size(), best.size()) / 4)) {
    return "; did you mean '" + std::string(best) + "'?";
  }
  std::string out = "; known keys: ";
  for (size_t i = 0; i < known.size(); ++i) {
    if (i > 0) out += ", ";
    out.append(known[i]);
  }
  return out;
}

}  // namespace tarnwell::config::yaml
