#include "base/json.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwell {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at p, or -1 when one is not hex.
int CodeUnit(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = HexDigit(p[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Rewrites every lone surrogate escape to "\ufffd", which has the same length,
// so positions in later error messages still match the caller's text. The
// text is copied into storage only when something needs rewriting.
//
// Only backslashes need looking at: in valid JSON a backslash appears nowhere
// but inside a string, where escapes pair up from left to right ("\\" is one
// escape), exactly as this scan pairs them. Outside a string the parser
// rejects the backslash whatever follows it.
std::string_view RepairLoneSurrogates(std::string_view text, std::string& storage) {
  const char* data = text.data();
  const size_t n = text.size();
  bool copied = false;
  size_t i = 0;
  while (i < n) {
    const void* hit = std::memchr(data + i, '\\', n - i);
    if (hit == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - data);
    if (i + 1 >= n) break;
    if (data[i + 1] != 'u' || i + 6 > n) {
      i += 2;
      continue;
    }
    const int unit = CodeUnit(data + i + 2);
    if (!IsHigh(unit) && !IsLow(unit)) {
      i += unit < 0 ? 2 : 6;
      continue;
    }
    if (IsHigh(unit) && i + 12 <= n && data[i + 6] == '\\' && data[i + 7] == 'u' && IsLow(CodeUnit(data + i + 8))) {
      i += 12;  // a proper pair
      continue;
    }
    if (!copied) {
      storage.assign(text);
      copied = true;
    }
    std::memcpy(storage.data() + i + 2, "fffd", 4);
    i += 6;
  }
  return copied ? std::string_view(storage) : text;
}

// nlohmann's messages end in "; last read: '<token>'", where the token is the
// peer's bytes as they came. Bytes outside printable ASCII are shown as \xNN
// and a long token is cut, so the message is valid UTF-8 of bounded size and
// can go into a JSON-RPC error or a log line as it is.
std::string CleanParseMessage(std::string_view what) {
  constexpr std::string_view kPrefix = "[json.exception.";
  if (what.starts_with(kPrefix)) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  constexpr size_t kMaxBytes = 160;
  std::string out;
  for (size_t i = 0; i < what.size(); ++i) {
    if (out.size() >= kMaxBytes) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(what[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A DOM builder for nlohmann's SAX parser that refuses to open a container
// beyond the depth limit, so the parse stops there and nothing deeper exists.
// Containers are tracked on a heap stack; nothing here recurses.
template <class J>
class BoundedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedBuilder(J& root, int max_depth) : root_(root), max_depth_(static_cast<size_t>(max_depth < 0 ? 0 : max_depth)) {}

  bool null() { return Put(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return Put(J(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return Put(J(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Put(J(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) { return Put(J(v)) != nullptr; }
  bool string(string_t& v) { return Put(J(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return Put(J::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t /*elements*/) { return Open(J::object()); }
  bool key(string_t& k) {
    key_slot_ = Slot(stack_.back(), k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) { return Open(J::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const typename J::exception& ex) {
    error_ = CleanParseMessage(ex.what());
    return false;
  }

  // Set when the parse stopped; empty after success.
  const std::string& error() const { return error_; }

 private:
  bool Open(J container) {
    if (stack_.size() >= max_depth_) {
      error_ = "JSON nesting exceeds " + std::to_string(max_depth_) + " levels";
      return false;
    }
    J* placed = Put(std::move(container));
    stack_.push_back(Frame{placed, nullptr});
    return true;
  }

  // Places a value where the parse currently is and returns its address. An
  // address stays valid while it is on the stack: a container's parent gets
  // its next element only after the container has closed.
  J* Put(J value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J* top = stack_.back().container;
    if (top->is_array()) {
      top->push_back(std::move(value));
      return &top->back();
    }
    *key_slot_ = std::move(value);
    return key_slot_;
  }

  J& root_;
  const size_t max_depth_;
  // An open container, and for a large object of the order-keeping kind an
  // index of its keys.
  struct Frame {
    J* container;
    std::unique_ptr<std::unordered_map<string_t, size_t>> index;
  };

  // The member `k` of the innermost open object, created as null when new.
  // A repeated key keeps its first place and takes the last value, as
  // nlohmann's own parser does.
  J* Slot(Frame& frame, string_t& k) {
    if constexpr (kKeepsOrder) {
      // The order-keeping object is a vector searched from the start, which
      // would make an object of n keys cost n*n/2 string comparisons (40,000
      // keys in 430 KB took 9 s of CPU). Past a few keys, an index of
      // positions in the vector underneath answers instead.
      using Members = typename J::object_t::Container;
      Members& members = frame.container->template get_ref<typename J::object_t&>();
      if (frame.index) {
        auto [at, added] = frame.index->try_emplace(k, members.size());
        if (!added) return &members[at->second].second;
        members.emplace_back(std::move(k), nullptr);
        return &members.back().second;
      }
      J* slot = &(*frame.container)[k];
      if (members.size() >= kIndexFrom) {
        frame.index = std::make_unique<std::unordered_map<string_t, size_t>>();
        frame.index->reserve(members.size() * 2);
        for (size_t i = 0; i < members.size(); ++i) frame.index->emplace(members[i].first, i);
      }
      return slot;
    } else {
      return &(*frame.container)[k];
    }
  }

  static constexpr bool kKeepsOrder = std::is_same_v<J, nlohmann::ordered_json>;
  static constexpr size_t kIndexFrom = 32;

  std::vector<Frame> stack_;
  J* key_slot_ = nullptr;
  std::string error_;
};

}  // namespace

template <class J>
Result<J> ParseJson(std::string_view text, int max_depth) {
  // nlohmann's lexer takes a NUL byte for the end of the input and would
  // accept `{}` followed by a NUL and anything at all. No JSON text holds a
  // raw NUL (inside a string it must be escaped), so one is an error here.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    const size_t column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return Error("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                 ": a NUL byte is not allowed in JSON text");
  }
  std::string repaired;
  const std::string_view input = RepairLoneSurrogates(text, repaired);
  J out;
  BoundedBuilder<J> builder(out, max_depth);
  const char* begin = input.data();
  const bool ok = J::sax_parse(begin, begin + input.size(), &builder, J::input_format_t::json, /*strict=*/true,
                               /*ignore_comments=*/false);
  if (!ok) {
    // A refused text leaves a partial value behind; it is at most max_depth
    // deep and its destructor does not recurse.
    return Error(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return out;
}

template Result<nlohmann::json> ParseJson<nlohmann::json>(std::string_view, int);
template Result<nlohmann::ordered_json> ParseJson<nlohmann::ordered_json>(std::string_view, int);

}  // namespace tarnwell
