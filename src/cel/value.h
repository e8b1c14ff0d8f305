// Value: a CEL runtime value.
//
// A Value is one of null, bool, int (int64), uint (uint64), double, string
// (UTF-8), bytes, list, map, duration, timestamp, type, or error. Errors are
// values: an evaluation that fails yields an error Value ("no such key: x",
// "division by zero") instead of stopping the program, so that `&&`, `||` and
// the comprehension macros can absorb an error when the other side decides.
//
// Scalars are stored inline; strings, bytes, lists, maps, types and errors are
// immutable and shared by reference counting, so copying a Value is cheap and
// never copies a container. Values are immutable once built and safe to read
// and copy from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::cel {

enum class ValueKind : uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kList,
  kMap,
  kDuration,
  kTimestamp,
  kType,
  kError,
};

// The CEL name of a kind as `type()` reports it ("int", "list",
// "google.protobuf.Duration", ...).
std::string_view KindName(ValueKind kind);

// Seconds and nanoseconds. Durations and timestamps (seconds since the Unix
// epoch) both use it; nanos is always in [0, 1e9), so -1.5s is {-2, 5e8} and
// the pair orders lexicographically.
struct TimeParts {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend bool operator==(const TimeParts&, const TimeParts&) = default;
  friend auto operator<=>(const TimeParts&, const TimeParts&) = default;
};

class ListValue;
class MapValue;

class Value {
 public:
  Value() : kind_(ValueKind::kNull) {}
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  // A moved-from Value is null, never a container kind without its container.
  Value(Value&& other) noexcept : kind_(other.kind_), scalar_(other.scalar_), ptr_(std::move(other.ptr_)) {
    other.kind_ = ValueKind::kNull;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      kind_ = other.kind_;
      scalar_ = other.scalar_;
      ptr_ = std::move(other.ptr_);
      other.kind_ = ValueKind::kNull;
    }
    return *this;
  }

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Double(double d);
  static Value String(std::string s);
  static Value Bytes(std::string b);
  static Value List(std::vector<Value> elements);
  static Value Map(std::shared_ptr<const MapValue> map);
  static Value Duration(TimeParts d);
  static Value Timestamp(TimeParts t);
  // A type value, named as CEL names types ("int", "list", "type", ...).
  static Value Type(std::string_view name);
  static Value Error(std::string message);

  ValueKind kind() const { return kind_; }
  bool IsError() const { return kind_ == ValueKind::kError; }
  bool IsNull() const { return kind_ == ValueKind::kNull; }

  // Accessors; each asserts the kind in debug builds.
  bool AsBool() const { return scalar_.b; }
  int64_t AsInt() const { return scalar_.i; }
  uint64_t AsUint() const { return scalar_.u; }
  double AsDouble() const { return scalar_.d; }
  TimeParts AsTime() const { return scalar_.t; }
  // String and bytes contents; the type name of a type; the message of an error.
  const std::string& AsString() const;
  const ListValue& AsList() const;
  const MapValue& AsMap() const;
  // True when no other Value shares this value's container, so a builder
  // that owns the only reference may extend it in place.
  bool IsUniquelyOwned() const { return ptr_.use_count() == 1; }

  // The value's type as a type value.
  Value TypeOf() const;

  // Debug text: CEL literal syntax where there is one ("a", 1u, [1, 2]).
  std::string DebugString() const;

 private:
  union Scalar {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    TimeParts t;
  };
  ValueKind kind_;
  Scalar scalar_{.t = {}};
  std::shared_ptr<const void> ptr_;
};

class ListValue {
 public:
  // Appends in place. Only for a builder that holds the sole reference to a
  // list it is still building (see Value::IsUniquelyOwned).
  void AppendWhileBuilding(Value v) { elements_.push_back(std::move(v)); }

  explicit ListValue(std::vector<Value> elements) : elements_(std::move(elements)) {}
  size_t size() const { return elements_.size(); }
  const Value& operator[](size_t i) const { return elements_[i]; }
  const std::vector<Value>& elements() const { return elements_; }
  auto begin() const { return elements_.begin(); }
  auto end() const { return elements_.end(); }

 private:
  std::vector<Value> elements_;
};

// A map with keys of kind bool, int, uint or string. Keys compare with CEL's
// numeric equality, so int 1 and uint 1 are the same key and a double key that
// holds an integral value finds it too. Entries keep insertion order.
class MapValue {
 public:
  MapValue() = default;
  // Fails (returns the message) when a key has an unsupported kind or repeats.
  static std::optional<std::string> Build(std::vector<std::pair<Value, Value>> entries,
                                          std::shared_ptr<const MapValue>* out);

  size_t size() const { return entries_.size(); }
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }
  // The value under key, or nullptr.
  const Value* Find(const Value& key) const;
  const Value* FindString(std::string_view key) const;

 private:
  std::vector<std::pair<Value, Value>> entries_;
  // Hash of a normalised key -> entry index; only built for larger maps,
  // where a linear scan would cost more than hashing.
  std::vector<std::pair<size_t, uint32_t>> index_;
};

// True when a value may be a map key.
bool IsValidMapKey(const Value& v);

// CEL equality: heterogeneous across int, uint and double; NaN never equals
// itself; lists and maps compare element-wise; values of different kinds are
// unequal. Never errors.
bool Equal(const Value& a, const Value& b);

// CEL ordering for <, <=, >, >=: numbers across kinds, strings, bytes, bool,
// durations, timestamps. Returns -1, 0 or 1; kUnordered when a NaN is
// involved (every comparison is then false); nullopt when the kinds cannot be
// ordered against each other ("no such overload").
inline constexpr int kUnordered = 2;
std::optional<int> Compare(const Value& a, const Value& b);

}  // namespace tarnwell::cel
