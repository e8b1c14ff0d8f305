/*
 * Creates and frees the boxes behind run-time values, renders values for debugging, and defines
 * equality, ordering and map lookup. Numbers of different kinds compare by mathematical value, and
 * map keys follow the same rule, so 1, 1u and 1.0 all find the same entry. A map is usable once
 * MapValue::Build has checked its keys and, for larger maps, built the hash index that lookups
 * search. Equality recurses through lists and maps and charges the evaluation budget as it goes,
 * so its answer means something only while the budget lasts.
 */
#include "cel/value.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>

#include "base/gofmt.h"
#include "cel/budget.h"
#include "cel/optional.h"

namespace tarnwell::cel {

namespace {

// Type values for the built-in kinds are shared, so type() never allocates.
// The boxes live for the whole program: their count never drops to zero.
const internal::StringBox* SharedTypeName(std::string_view name) {
  // A function-local static is initialised once even when several threads arrive together, and the
  // table is not changed afterwards, so the search below needs no lock.
  static const auto* table = [] {
    auto* t = new std::vector<const internal::StringBox*>();
    for (const char* n : {"null_type", "bool", "int", "uint", "double", "string", "bytes", "list",
                          "map", "google.protobuf.Duration", "google.protobuf.Timestamp", "type"}) {
      t->push_back(new internal::StringBox(n));
    }
    return t;
  }();
  for (const internal::StringBox* p : *table) {
    if (p->text == name) return p;
  }
  return nullptr;
}

}  // namespace

// TypeOf passes these names to Type, so those of the built-in kinds have to match SharedTypeName's
// table; a name missing there still works but costs an allocation each time.
std::string_view KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull: return "null_type";
    case ValueKind::kBool: return "bool";
    case ValueKind::kInt: return "int";
    case ValueKind::kUint: return "uint";
    case ValueKind::kDouble: return "double";
    case ValueKind::kString: return "string";
    case ValueKind::kBytes: return "bytes";
    case ValueKind::kList: return "list";
    case ValueKind::kMap: return "map";
    case ValueKind::kDuration: return "google.protobuf.Duration";
    case ValueKind::kTimestamp: return "google.protobuf.Timestamp";
    case ValueKind::kType: return "type";
    case ValueKind::kOpaque: return "opaque";
    case ValueKind::kError: return "error";
  }
  return "unknown";
}

Value Value::String(std::string s) {
  Value v = FromBox(ValueKind::kString, new internal::StringBox(std::move(s)));
  // Strings and bytes keep a tag of their text in nanos_, the field that holds the nanoseconds of
  // a time value. It is computed from the box because s has been moved from by now.
  v.nanos_ = static_cast<int32_t>(internal::StringTag(v.AsString()));
  return v;
}

Value Value::Bytes(std::string b) {
  Value v = FromBox(ValueKind::kBytes, new internal::StringBox(std::move(b)));
  v.nanos_ = static_cast<int32_t>(internal::StringTag(v.AsString()));
  return v;
}

Value Value::List(std::vector<Value> elements) {
  // Created non-const: a comprehension that owns the only reference may
  // append to it while building its result.
  return FromBox(ValueKind::kList, new internal::ListBox(std::move(elements)));
}

Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  auto box = std::make_unique<internal::MapBox>();
  // A bad or repeated key turns the whole map into an error value. The unique_ptr frees the box on
  // that path and gives it up only after Build has succeeded.
  if (std::optional<std::string> err = box->map.Build(std::move(entries))) return Error(std::move(*err));
  return FromBox(ValueKind::kMap, box.release());
}

Value Value::Type(std::string_view name) {
  if (const internal::StringBox* shared = SharedTypeName(name)) {
    // The box is shared rather than new, so the reference this value will hold has to be added
    // here; otherwise releasing the value would use up the table's own reference. Relaxed order is
    // enough because the table keeps the box alive.
    shared->refs.fetch_add(1, std::memory_order_relaxed);
    return FromBox(ValueKind::kType, shared);
  }
  return FromBox(ValueKind::kType, new internal::StringBox(std::string(name)));
}

Value Value::Opaque(std::shared_ptr<const OpaqueValue> value) {
  return FromBox(ValueKind::kOpaque, new internal::OpaqueBox(std::move(value)));
}

Value Value::Error(std::string message) {
  return FromBox(ValueKind::kError, new internal::StringBox(std::move(message)));
}

// Deletes the box through its real type, which the kind tells. The default branch serves string,
// bytes, type and error, which all use StringBox; a kind that stores its value inline, such as
// int, must not get here.
void Value::Destroy() noexcept {
  switch (kind_) {
    case ValueKind::kList: delete static_cast<const internal::ListBox*>(u_.box); break;
    case ValueKind::kMap: delete static_cast<const internal::MapBox*>(u_.box); break;
    case ValueKind::kOpaque: delete static_cast<const internal::OpaqueBox*>(u_.box); break;
    default: delete static_cast<const internal::StringBox*>(u_.box); break;
  }
}

Value Value::TypeOf() const {
  // An opaque value reports its library type's own name instead of the general "opaque".
  return kind_ == ValueKind::kOpaque ? Type(AsOpaque().TypeName()) : Type(KindName(kind_));
}

namespace {

void AppendQuoted(std::string* out, const std::string& s, char prefix) {
  if (prefix) out->push_back(prefix);
  out->push_back('"');
  // Iterating as unsigned char keeps bytes from 0x80 up positive, which the comparisons and the
  // index c >> 4 depend on.
  for (unsigned char c : s) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        // Bytes escape everything from 0x7f up, so 0xC3 prints as \xc3. Strings let those bytes
        // through, which leaves UTF-8 text readable.
        if (c < 0x20 || (prefix == 'b' && c >= 0x7f)) {
          static const char* kHex = "0123456789abcdef";
          *out += "\\x";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

}  // namespace

std::string Value::DebugString() const {
  std::string out;
  switch (kind_) {
    case ValueKind::kNull: return "null";
    case ValueKind::kBool: return u_.b ? "true" : "false";
    case ValueKind::kInt: return std::to_string(u_.i);
    // The suffix tells a uint 1 from an int 1 in messages such as the one for a repeated key.
    case ValueKind::kUint: return std::to_string(u_.u) + "u";
    case ValueKind::kDouble: return gofmt::FormatFloat(u_.d);
    case ValueKind::kString: AppendQuoted(&out, AsString(), 0); return out;
    case ValueKind::kBytes: AppendQuoted(&out, AsString(), 'b'); return out;
    case ValueKind::kList: {
      out = "[";
      bool first = true;
      for (const Value& e : AsList()) {
        if (!first) out += ", ";
        first = false;
        out += e.DebugString();
      }
      return out + "]";
    }
    case ValueKind::kMap: {
      out = "{";
      bool first = true;
      for (const auto& [k, v] : AsMap().entries()) {
        if (!first) out += ", ";
        first = false;
        out += k.DebugString() + ": " + v.DebugString();
      }
      return out + "}";
    }
    // Prints the stored pair, not a decimal: -1.5s shows as duration(-2s+500000000ns).
    case ValueKind::kDuration:
      return "duration(" + std::to_string(u_.i) + "s+" + std::to_string(nanos_) +
             "ns)";
    case ValueKind::kTimestamp:
      return "timestamp(" + std::to_string(u_.i) + "s+" +
             std::to_string(nanos_) + "ns)";
    case ValueKind::kType: return AsString();
    case ValueKind::kOpaque: {
      const OpaqueValue& o = AsOpaque();
      // An optional's text is already literal syntax: optional.of(1).
      if (o.TypeName() == kOptionalTypeName) return o.Text();
      AppendQuoted(&out, o.Text(), 0);
      return std::string(o.TypeName()) + "(" + out + ")";
    }
    case ValueKind::kError: return "error(" + AsString() + ")";
  }
  return "?";
}

// A double cannot be stored as a key, though MapValue::Find accepts one for lookup.
bool IsValidMapKey(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kBool:
    case ValueKind::kInt:
    case ValueKind::kUint:
    case ValueKind::kString:
      return true;
    default:
      return false;
  }
}

namespace {

// Maps of up to this many entries are scanned in order and leave index_ empty, which is how Find
// recognises them.
constexpr size_t kIndexThreshold = 8;

// Numeric keys that denote the same number hash alike: every int and every
// uint that fits an int64 hash as that int64.
std::optional<size_t> KeyHash(const Value& k) {
  switch (k.kind()) {
    case ValueKind::kBool: return std::hash<bool>()(k.AsBool()) ^ 0x9e3779b9u;
    case ValueKind::kInt: return std::hash<int64_t>()(k.AsInt());
    case ValueKind::kUint:
      if (k.AsUint() <= static_cast<uint64_t>(INT64_MAX)) {
        return std::hash<int64_t>()(static_cast<int64_t>(k.AsUint()));
      }
      // No int can equal a uint above INT64_MAX, so its hash does not have to agree with any
      // int's.
      return std::hash<uint64_t>()(k.AsUint()) ^ 0x51ed27u;
    case ValueKind::kString: return std::hash<std::string_view>()(k.AsString());
    default: return std::nullopt;
  }
}

// A double lookup key finds an int or uint key of the same value: the key to
// look up instead, or nullopt when no key can equal it.
std::optional<Value> IntegralKey(double d) {
  // NaN, infinities and fractions such as 1.5 equal no integer key.
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  // Both bounds are exact doubles. The upper one is exclusive because 2^63 does not fit an int64;
  // values from there up to 2^64 become uint keys below. So 2.0 looks up int 2, which also matches
  // a stored 2u.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return Value::Int(static_cast<int64_t>(d));
  }
  if (d >= 0 && d < 18446744073709551616.0) return Value::Uint(static_cast<uint64_t>(d));
  return std::nullopt;
}

bool KeyEqual(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case ValueKind::kBool: return a.AsBool() == b.AsBool();
      case ValueKind::kInt: return a.AsInt() == b.AsInt();
      case ValueKind::kUint: return a.AsUint() == b.AsUint();
      case ValueKind::kString: return SameBytes(a.AsString(), b.AsString());
      default: return false;
    }
  }
  if (a.kind() == ValueKind::kInt && b.kind() == ValueKind::kUint) {
    // The sign is tested first, since -1 cast to uint64_t would equal 2^64 - 1.
    return a.AsInt() >= 0 && static_cast<uint64_t>(a.AsInt()) == b.AsUint();
  }
  if (a.kind() == ValueKind::kUint && b.kind() == ValueKind::kInt) return KeyEqual(b, a);
  return false;
}

}  // namespace

std::optional<std::string> MapValue::Build(std::vector<std::pair<Value, Value>> entries) {
  MapValue* map = this;
  // Keys are checked before anything else because the indexing below dereferences KeyHash, which
  // is empty for other kinds.
  for (const auto& [k, v] : entries) {
    if (!IsValidMapKey(k)) return "unsupported key type: " + std::string(KindName(k.kind()));
  }
  // Comparing each pair is cheap here: eight entries need at most 28 comparisons.
  if (entries.size() <= kIndexThreshold) {
    for (size_t i = 0; i < entries.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (KeyEqual(entries[i].first, entries[j].first)) {
          return "Failed with repeated key: " + entries[i].first.DebugString();
        }
      }
    }
  } else {
    map->index_.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      // The index pairs each hash with the entry's position, so the entries themselves keep the
      // order they were given in.
      map->index_.emplace_back(*KeyHash(entries[i].first), static_cast<uint32_t>(i));
    }
    std::sort(map->index_.begin(), map->index_.end());
    for (size_t i = 0; i < map->index_.size(); ++i) {
      // Sorting puts equal hashes side by side, but unequal keys can share a hash and sit between
      // two equal ones, so each pair in the run is compared and not just neighbours. Positions
      // rise within a run, so b is the later entry and the one the message names.
      for (size_t j = i + 1; j < map->index_.size() && map->index_[j].first == map->index_[i].first; ++j) {
        const Value& a = entries[map->index_[i].second].first;
        const Value& b = entries[map->index_[j].second].first;
        if (KeyEqual(a, b)) return "Failed with repeated key: " + b.DebugString();
      }
    }
  }
  // Entries move in only after the checks, with their order unchanged; the positions in index_
  // depend on that.
  map->entries_ = std::move(entries);
  return std::nullopt;
}

// Returns a pointer into the map's own entries, or nullptr when the key is absent or of a kind
// that cannot be a key. The caller must not use it after the map is gone.
const Value* MapValue::Find(const Value& key) const {
  if (key.kind() == ValueKind::kString) return FindString(key.AsString());
  if (key.kind() == ValueKind::kDouble) {
    std::optional<Value> integral = IntegralKey(key.AsDouble());
    // Recurses at most once, as IntegralKey yields an int or a uint.
    return integral ? Find(*integral) : nullptr;
  }
  if (index_.empty()) {
    for (const auto& [k, v] : entries_) {
      if (KeyEqual(k, key)) return &v;
    }
    return nullptr;
  }
  std::optional<size_t> h = KeyHash(key);
  if (!h) return nullptr;
  // Position 0 is the lowest possible, so the search lands on the first entry with this hash, and
  // the loop then walks through any collisions.
  auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(*h, uint32_t{0}));
  for (; it != index_.end() && it->first == *h; ++it) {
    const auto& entry = entries_[it->second];
    if (KeyEqual(entry.first, key)) return &entry.second;
  }
  return nullptr;
}

// Looks up a string without wrapping it in a Value. The hash has to be the one KeyHash uses for
// strings, or stored keys would be missed. It relies on index_ being filled: on a small map, whose
// index is empty, it finds nothing.
const Value* MapValue::FindIndexed(std::string_view key) const {
  size_t h = std::hash<std::string_view>()(key);
  auto it = std::lower_bound(index_.begin(), index_.end(), std::make_pair(h, uint32_t{0}));
  for (; it != index_.end() && it->first == h; ++it) {
    const auto& entry = entries_[it->second];
    if (entry.first.kind() == ValueKind::kString && SameBytes(entry.first.AsString(), key)) return &entry.second;
  }
  return nullptr;
}

namespace {

bool IsNumber(ValueKind k) {
  return k == ValueKind::kInt || k == ValueKind::kUint || k == ValueKind::kDouble;
}

int Sign(bool less, bool greater) { return less ? -1 : (greater ? 1 : 0); }

// Exact comparison of numbers of any two numeric kinds.
int CompareNumbers(const Value& a, const Value& b) {
  ValueKind ka = a.kind(), kb = b.kind();
  if (ka == ValueKind::kInt && kb == ValueKind::kInt) return Sign(a.AsInt() < b.AsInt(), a.AsInt() > b.AsInt());
  if (ka == ValueKind::kUint && kb == ValueKind::kUint) {
    return Sign(a.AsUint() < b.AsUint(), a.AsUint() > b.AsUint());
  }
  if (ka == ValueKind::kInt && kb == ValueKind::kUint) {
    // A negative int is below every uint, and testing that first keeps the cast from wrapping.
    if (a.AsInt() < 0) return -1;
    uint64_t ua = static_cast<uint64_t>(a.AsInt());
    return Sign(ua < b.AsUint(), ua > b.AsUint());
  }
  if (ka == ValueKind::kUint && kb == ValueKind::kInt) return -CompareNumbers(b, a);
  if (ka == ValueKind::kDouble && kb == ValueKind::kDouble) {
    double x = a.AsDouble(), y = b.AsDouble();
    if (std::isnan(x) || std::isnan(y)) return kUnordered;
    return Sign(x < y, x > y);
  }
  if (ka == ValueKind::kDouble) {
    // Swaps the operands and flips the sign, but passes kUnordered on unchanged, because negating
    // it would lose its meaning.
    int r = CompareNumbers(b, a);
    return r == kUnordered ? r : -r;
  }
  // a is int or uint, b is double: compared as the mathematical values, not
  // through the double nearest the integer (which would make 2^53 + 1 equal
  // 2^53 and 2^63 - 1 equal 2^63), as cel-go and cel-es do.
  double y = b.AsDouble();
  if (std::isnan(y)) return kUnordered;
  if (ka == ValueKind::kInt) {
    // Every double outside [-2^63, 2^63) lies beyond every int64.
    if (y >= 9223372036854775808.0) return -1;
    if (y < -9223372036854775808.0) return 1;
    double t = std::trunc(y);
    int64_t ti = static_cast<int64_t>(t);
    // Whole parts are compared as integers first. For 2 against 2.5 both are 2, and 2.0 < 2.5
    // gives -1; for -2 against -2.5, truncation gives -2.0, which is greater than -2.5, so the
    // result is 1.
    if (a.AsInt() != ti) return Sign(a.AsInt() < ti, a.AsInt() > ti);
    return Sign(t < y, t > y);  // the fraction decides; -0.0 has none
  }
  // Covers -0.5 as well, which would otherwise truncate to zero. With the next test it keeps the
  // cast to uint64_t in range.
  if (y < 0) return 1;
  if (y >= 18446744073709551616.0) return -1;
  double t = std::trunc(y);
  uint64_t tu = static_cast<uint64_t>(t);
  if (a.AsUint() != tu) return Sign(a.AsUint() < tu, a.AsUint() > tu);
  return Sign(t < y, t > y);
}

}  // namespace

bool Equal(const Value& a, const Value& b) {
  if (IsNumber(a.kind()) && IsNumber(b.kind())) return CompareNumbers(a, b) == 0;
  // Values of different kinds are unequal rather than an error, unless both are numbers.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::kNull: return true;
    case ValueKind::kBool: return a.AsBool() == b.AsBool();
    case ValueKind::kString:
    case ValueKind::kBytes:
    case ValueKind::kType:
      // Inside an evaluation a long comparison is charged; past the budget
      // the evaluation's result is its error, whatever this returns.
      if (a.AsString().size() == b.AsString().size() && !internal::ChargeScan(a.AsString().size())) return false;
      return a.AsString() == b.AsString();
    case ValueKind::kDuration:
    case ValueKind::kTimestamp:
      return a.AsTime() == b.AsTime();
    case ValueKind::kOpaque:
      // The type names are compared first, so Equals is called only on a value with the same type
      // name.
      return a.AsOpaque().TypeName() == b.AsOpaque().TypeName() && a.AsOpaque().Equals(b.AsOpaque());
    case ValueKind::kList: {
      const ListValue& x = a.AsList();
      const ListValue& y = b.AsList();
      if (x.size() != y.size()) return false;
      // Charged for the whole length before the loop; nested containers add their own charge when
      // the recursion reaches them.
      if (!internal::Charge(static_cast<int64_t>(x.size()))) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueKind::kMap: {
      const MapValue& x = a.AsMap();
      const MapValue& y = b.AsMap();
      // With equal sizes and no repeated keys in either map, finding each key of x in y is enough;
      // no second pass is needed. Entry order does not matter, and {1: 2} equals {1u: 2.0}.
      if (x.size() != y.size()) return false;
      if (!internal::Charge(static_cast<int64_t>(x.size()))) return false;
      for (const auto& [k, v] : x.entries()) {
        const Value* other = y.Find(k);
        if (other == nullptr || !Equal(v, *other)) return false;
      }
      return true;
    }
    default:
      // Errors end up here, so an error does not equal even itself.
      return false;
  }
}

// Returns nullopt where no order is defined: between different non-numeric kinds, and for null,
// lists, maps, types, opaque values and errors. NaN is a separate case, reported as kUnordered
// inside the optional, so callers have to check for both.
std::optional<int> Compare(const Value& a, const Value& b) {
  if (IsNumber(a.kind()) && IsNumber(b.kind())) return CompareNumbers(a, b);
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case ValueKind::kBool: return Sign(a.AsBool() < b.AsBool(), a.AsBool() > b.AsBool());
    case ValueKind::kString:
    case ValueKind::kBytes: {
      // Compares byte by byte as unsigned values, so "Z" sorts before "a", and a text sorts after
      // its own prefix. compare may return any positive or negative number, which Sign reduces to
      // 1 or -1.
      int c = a.AsString().compare(b.AsString());
      return Sign(c < 0, c > 0);
    }
    case ValueKind::kDuration:
    case ValueKind::kTimestamp:
      return Sign(a.AsTime() < b.AsTime(), a.AsTime() > b.AsTime());
    default:
      return std::nullopt;
  }
}

}  // namespace tarnwell::cel
