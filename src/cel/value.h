// Value: a CEL runtime value.
//
// A Value is one of null, bool, int (int64), uint (uint64), double, string
// (UTF-8), bytes, list, map, duration, timestamp, type, opaque (a library
// type such as an IP address or a URL), or error. Errors are
// values: an evaluation that fails yields an error Value ("no such key: x",
// "division by zero") instead of stopping the program, so that `&&`, `||` and
// the comprehension macros can absorb an error when the other side decides.
//
// Scalars are stored inline; strings, bytes, lists, maps, types and errors are
// immutable and shared by (atomic) reference counting, so copying a Value is
// cheap and never copies a container. Values are immutable once built and
// safe to read and copy from many threads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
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
  kOpaque,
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

// The contents of an opaque value: a type a library adds (an IP address, a
// CIDR range, a URL), immutable once built and safe to share across threads.
class OpaqueValue {
 public:
  virtual ~OpaqueValue() = default;
  // The CEL type name ("net.IP"), which type() reports.
  virtual std::string_view TypeName() const = 0;
  // Equality with another opaque value of the same type name.
  virtual bool Equals(const OpaqueValue& other) const = 0;
  // The canonical text (what string() of the value gives).
  virtual std::string Text() const = 0;
};

namespace internal {
// The shared, immutable part of a string, bytes, type, error, list or map
// value, with its reference count. Deleted by Value when the count drops to
// zero.
struct Boxed {
  mutable std::atomic<int32_t> refs{1};
};
struct StringBox;
struct ListBox;
struct MapBox;
struct OpaqueBox;
struct ValueAccess;

// A cheap digest of a string (its length and first three bytes), kept in
// string values so that map lookups and comparisons reject most unequal
// keys without reading the text.
inline uint32_t StringTag(std::string_view s) {
  uint32_t tag = static_cast<uint32_t>(std::min<size_t>(s.size(), 255)) << 24;
  for (size_t i = 0; i < 3 && i < s.size(); ++i) tag |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (16 - 8 * i);
  return tag;
}
}  // namespace internal

// 16 bytes: the kind, and a scalar or a pointer to a reference-counted box.
// Scalars never allocate; copying a container copies a pointer.
class Value {
 public:
  Value() noexcept : kind_(ValueKind::kNull), nanos_(0), u_{.i = 0} {}
  Value(const Value& other) noexcept : kind_(other.kind_), nanos_(other.nanos_), u_(other.u_) {
    if (IsBoxed()) u_.box->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // A moved-from Value is null, never a container kind without its container.
  Value(Value&& other) noexcept : kind_(other.kind_), nanos_(other.nanos_), u_(other.u_) {
    other.kind_ = ValueKind::kNull;
  }
  Value& operator=(const Value& other) noexcept {
    Value copy(other);
    Swap(copy);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    // Take other's value before letting go of ours: other may lie inside
    // the container this value releases.
    ValueKind kind = other.kind_;
    int32_t nanos = other.nanos_;
    Payload u = other.u_;
    other.kind_ = ValueKind::kNull;
    if (IsBoxed()) Release();
    kind_ = kind;
    nanos_ = nanos;
    u_ = u;
    return *this;
  }
  ~Value() {
    if (IsBoxed()) Release();
  }

  static Value Null() { return Value(); }
  static Value Bool(bool b) {
    Value v;
    v.kind_ = ValueKind::kBool;
    v.u_.b = b;
    return v;
  }
  static Value Int(int64_t i) {
    Value v;
    v.kind_ = ValueKind::kInt;
    v.u_.i = i;
    return v;
  }
  static Value Uint(uint64_t u) {
    Value v;
    v.kind_ = ValueKind::kUint;
    v.u_.u = u;
    return v;
  }
  static Value Double(double d) {
    Value v;
    v.kind_ = ValueKind::kDouble;
    v.u_.d = d;
    return v;
  }
  static Value String(std::string s);
  static Value Bytes(std::string b);
  static Value List(std::vector<Value> elements);
  // A map of the entries, in their order; an error value when a key has an
  // unsupported kind ("unsupported key type: list") or repeats ("Failed with
  // repeated key: 1").
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  static Value Duration(TimeParts d) { return Time(ValueKind::kDuration, d); }
  static Value Timestamp(TimeParts t) { return Time(ValueKind::kTimestamp, t); }
  // A type value, named as CEL names types ("int", "list", "type", ...).
  static Value Type(std::string_view name);
  static Value Opaque(std::shared_ptr<const OpaqueValue> value);
  static Value Error(std::string message);

  ValueKind kind() const { return kind_; }
  bool IsError() const { return kind_ == ValueKind::kError; }
  bool IsNull() const { return kind_ == ValueKind::kNull; }

  // Accessors; each asserts the kind in debug builds.
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return u_.u; }
  double AsDouble() const { return u_.d; }
  TimeParts AsTime() const { return TimeParts{u_.i, nanos_}; }
  // String and bytes contents; the type name of a type; the message of an error.
  const std::string& AsString() const;
  const ListValue& AsList() const;
  const MapValue& AsMap() const;
  const OpaqueValue& AsOpaque() const;
  // True when no other Value shares this value's container, so a builder
  // that owns the only reference may extend it in place.
  bool IsUniquelyOwned() const { return IsBoxed() && u_.box->refs.load(std::memory_order_acquire) == 1; }

  // The value's type as a type value.
  Value TypeOf() const;

  // Debug text: CEL literal syntax where there is one ("a", 1u, [1, 2]).
  std::string DebugString() const;

 private:
  friend struct internal::ValueAccess;
  static constexpr uint32_t kBoxedKinds =
      (1u << static_cast<int>(ValueKind::kString)) | (1u << static_cast<int>(ValueKind::kBytes)) |
      (1u << static_cast<int>(ValueKind::kList)) | (1u << static_cast<int>(ValueKind::kMap)) |
      (1u << static_cast<int>(ValueKind::kType)) | (1u << static_cast<int>(ValueKind::kOpaque)) |
      (1u << static_cast<int>(ValueKind::kError));

  static Value Time(ValueKind kind, TimeParts t) {
    Value v;
    v.kind_ = kind;
    v.u_.i = t.seconds;
    v.nanos_ = t.nanos;
    return v;
  }
  static Value FromBox(ValueKind kind, const internal::Boxed* box) {
    Value v;
    v.kind_ = kind;
    v.u_.box = box;
    return v;
  }
  bool IsBoxed() const { return (kBoxedKinds >> static_cast<int>(kind_)) & 1u; }
  void Release() noexcept {
    if (u_.box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
  }
  void Destroy() noexcept;
  void Swap(Value& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(nanos_, other.nanos_);
    std::swap(u_, other.u_);
  }

  union Payload {
    bool b;
    int64_t i;  // also the seconds of a duration or timestamp
    uint64_t u;
    double d;
    const internal::Boxed* box;
  };
  ValueKind kind_;
  int32_t nanos_;  // durations and timestamps; the StringTag of strings and bytes
  Payload u_;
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
// holds an integral value finds it too. Entries keep insertion order. Built
// by Value::Map.
class MapValue {
 public:
  MapValue() = default;

  size_t size() const { return entries_.size(); }
  const std::vector<std::pair<Value, Value>>& entries() const { return entries_; }
  // The value under key, or nullptr.
  const Value* Find(const Value& key) const;
  const Value* FindString(std::string_view key) const { return FindString(key, internal::StringTag(key)); }
  // The same with the key's StringTag computed ahead (at planning).
  const Value* FindString(std::string_view key, uint32_t tag) const;

 private:
  friend class Value;
  const Value* FindIndexed(std::string_view key) const;
  // Fails (returns the message) when a key has an unsupported kind or repeats.
  std::optional<std::string> Build(std::vector<std::pair<Value, Value>> entries);

  std::vector<std::pair<Value, Value>> entries_;
  // Hash of a normalised key -> entry index; only built for larger maps,
  // where a linear scan would cost more than hashing.
  std::vector<std::pair<size_t, uint32_t>> index_;
};

namespace internal {
struct StringBox : Boxed {
  explicit StringBox(std::string s) : text(std::move(s)) {}
  std::string text;
};
struct ListBox : Boxed {
  explicit ListBox(std::vector<Value> elements) : list(std::move(elements)) {}
  ListValue list;
};
struct MapBox : Boxed {
  MapValue map;
};
struct OpaqueBox : Boxed {
  explicit OpaqueBox(std::shared_ptr<const OpaqueValue> v) : value(std::move(v)) {}
  std::shared_ptr<const OpaqueValue> value;
};
}  // namespace internal

namespace internal {
struct ValueAccess {
  static uint32_t Tag(const Value& v) { return static_cast<uint32_t>(v.nanos_); }
};
}  // namespace internal

inline const std::string& Value::AsString() const {
  assert(kind_ == ValueKind::kString || kind_ == ValueKind::kBytes || kind_ == ValueKind::kType ||
         kind_ == ValueKind::kError);
  return static_cast<const internal::StringBox*>(u_.box)->text;
}

inline const ListValue& Value::AsList() const {
  assert(kind_ == ValueKind::kList);
  return static_cast<const internal::ListBox*>(u_.box)->list;
}

inline const MapValue& Value::AsMap() const {
  assert(kind_ == ValueKind::kMap);
  return static_cast<const internal::MapBox*>(u_.box)->map;
}

inline const OpaqueValue& Value::AsOpaque() const {
  assert(kind_ == ValueKind::kOpaque);
  return *static_cast<const internal::OpaqueBox*>(u_.box)->value;
}

// Byte equality, inlined for the short strings field names and rule
// constants are.
inline bool SameBytes(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    uint64_t x, y;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, p + i, 8);
      std::memcpy(&y, q + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, p + n - 8, 8);
    std::memcpy(&y, q + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x, y, z, w;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, q, 4);
    std::memcpy(&z, p + n - 4, 4);
    std::memcpy(&w, q + n - 4, 4);
    return x == y && z == w;
  }
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// Small maps are scanned in place; the scan is inlined into the callers
// (attribute walks) since it is most of what they do.
inline const Value* MapValue::FindString(std::string_view key, uint32_t tag) const {
  if (!index_.empty()) return FindIndexed(key);
  for (const auto& [k, v] : entries_) {
    if (k.kind() == ValueKind::kString && internal::ValueAccess::Tag(k) == tag && SameBytes(k.AsString(), key)) {
      return &v;
    }
  }
  return nullptr;
}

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
