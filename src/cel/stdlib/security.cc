// Helpers for security rules: path.clean, and Kubernetes-style url(), ip()
// and cidr() with their accessors. Parsing lives in netaddr.cc; this file
// wraps the results as opaque values ("kubernetes.URL", "net.IP",
// "net.CIDR") and charges the budget for the text each call reads or
// builds, as the string functions do.
#include <memory>
#include <string>
#include <vector>

#include "cel/budget.h"
#include "cel/stdlib/netaddr.h"
#include "cel/stdlib/stdlib.h"

namespace tarnwell::cel::stdlib {

namespace {

// Each name serves both as the TypeName() of a value class and as the declared Type::Opaque in the
// registrations, so the two cannot drift apart. The arrays have static storage, which keeps the
// string_view that TypeName() returns valid.
constexpr char kUrlType[] = "kubernetes.URL";
constexpr char kIpType[] = "net.IP";
constexpr char kCidrType[] = "net.CIDR";

// The v4 flag is compared along with the bytes, so an IPv4 address never equals an IPv6 one, even
// if their last four bytes match.
class IpValue final : public OpaqueValue {
 public:
  explicit IpValue(netaddr::IpAddr a) : addr(a) {}
  std::string_view TypeName() const override { return kIpType; }
  // The cast is unchecked: callers must have matched TypeName() on both sides first. The same
  // holds for the two classes below.
  bool Equals(const OpaqueValue& other) const override {
    return addr == static_cast<const IpValue&>(other).addr;
  }
  std::string Text() const override { return addr.Text(); }
  netaddr::IpAddr addr;
};

class CidrValue final : public OpaqueValue {
 public:
  explicit CidrValue(netaddr::IpPrefix p) : prefix(p) {}
  std::string_view TypeName() const override { return kCidrType; }
  bool Equals(const OpaqueValue& other) const override {
    return prefix == static_cast<const CidrValue&>(other).prefix;
  }
  std::string Text() const override { return prefix.Text(); }
  netaddr::IpPrefix prefix;
};

class UrlValue final : public OpaqueValue {
 public:
  explicit UrlValue(netaddr::Url u, std::string text) : url(std::move(u)), given(std::move(text)) {}
  std::string_view TypeName() const override { return kUrlType; }
  bool Equals(const OpaqueValue& other) const override { return given == static_cast<const UrlValue&>(other).given; }
  // Without the userinfo: a password in a URL must not reach a log line.
  std::string Text() const override { return url.Text(); }
  netaddr::Url url;
  std::string given;
};

// Checked downcast: null unless v is opaque and carries the given type name. The kind test must
// come first, since AsOpaque() is only meaningful for opaque values. T and type must belong
// together, because the static_cast relies on the name alone. The pointer is borrowed from v and
// must not outlive it.
template <class T>
const T* OpaqueAs(const Value& v, std::string_view type) {
  if (v.kind() != ValueKind::kOpaque || v.AsOpaque().TypeName() != type) return nullptr;
  return static_cast<const T*>(&v.AsOpaque());
}

const IpValue* AsIp(const Value& v) { return OpaqueAs<IpValue>(v, kIpType); }
const CidrValue* AsCidr(const Value& v) { return OpaqueAs<CidrValue>(v, kCidrType); }
const UrlValue* AsUrl(const Value& v) { return OpaqueAs<UrlValue>(v, kUrlType); }

// Parsing reads the whole argument: one unit per kBytesPerUnit bytes, at
// least one, since each call builds a value.
bool ChargeParse(const Value& text) { return internal::ChargeBytes(text.AsString().size()); }

// Charges before parsing, so an exhausted budget stops the work before it starts. The result is
// either an error value or an opaque IpValue, which lets callers test IsError() and then use
// AsIp() without a null check.
Value ParseIpValue(const Value& text) {
  if (!ChargeParse(text)) return internal::CostExceededError();
  std::string error;
  std::optional<netaddr::IpAddr> a = netaddr::ParseIp(text.AsString(), &error);
  if (!a) return Value::Error(std::move(error));
  return Value::Opaque(std::make_shared<IpValue>(*a));
}

Value ParseCidrValue(const Value& text) {
  if (!ChargeParse(text)) return internal::CostExceededError();
  std::string error;
  std::optional<netaddr::IpPrefix> p = netaddr::ParsePrefix(text.AsString(), &error);
  if (!p) return Value::Error(std::move(error));
  return Value::Opaque(std::make_shared<CidrValue>(*p));
}

Value ParseUrlValue(const Value& text) {
  if (!ChargeParse(text)) return internal::CostExceededError();
  std::string error;
  std::optional<netaddr::Url> u = netaddr::ParseUrl(text.AsString(), &error);
  if (!u) return Value::Error(std::move(error));
  return Value::Opaque(std::make_shared<UrlValue>(std::move(*u), text.AsString()));
}

// Charges for a string that already exists, by its final length. ChargeBuild returns null when the
// charge succeeds; otherwise the pointer may refer to the local error, so the value is copied out
// before returning.
Value BuiltString(std::string s) {
  Value error;
  if (const Value* e = internal::ChargeBuild(s.size(), &error)) return *e;
  return Value::String(std::move(s));
}

// Adapts a test on an address to a registered implementation. The receiver is checked again at run
// time because a declared opaque parameter also lets other library values through. Nothing is
// charged, as an address has a fixed size.
template <class Fn>
CallImpl IpPredicate(Fn fn) {
  return [fn](Args a) {
    const IpValue* ip = AsIp(a[0]);
    if (ip == nullptr) return NoSuchOverload();
    return Value::Bool(fn(ip->addr));
  };
}

// Like IpPredicate, but for accessors that return text: the part is built first and then charged
// by its own length, not by that of the whole URL.
template <class Fn>
CallImpl UrlPart(Fn fn) {
  return [fn](Args a) {
    const UrlValue* u = AsUrl(a[0]);
    if (u == nullptr) return NoSuchOverload();
    return BuiltString(fn(u->url));
  };
}

}  // namespace

// The declared types describe each overload, while the bodies still check their opaque arguments
// and answer NoSuchOverload() on a mismatch. Functions with several overloads need a distinct id
// for each.
void RegisterSecurityHelpers(FunctionRegistry& r) {
  using S = Args;
  const Type str = Type::String();
  const Type url = Type::Opaque(kUrlType);
  const Type ip = Type::Opaque(kIpType);
  const Type cidr = Type::Opaque(kCidrType);

  // Only the input is charged, since cleaning does not lengthen a path, except that empty becomes
  // ".". For example, the 24 bytes of "/a/./b/../../etc//passwd" shrink to the 11 of
  // "/etc/passwd".
  Global(r, "path.clean", "path_clean_string", {str}, str, [](S a) {
    if (!ChargeParse(a[0])) return internal::CostExceededError();
    return Value::String(netaddr::CleanPath(a[0].AsString()));
  });

  // URLs.
  Global(r, "url", "string_to_url", {str}, url, [](S a) { return ParseUrlValue(a[0]); });
  // Text that does not parse gives false and its message is dropped; only a spent budget gives an
  // error. An absolute path such as "/a/b" counts as a URL here.
  Global(r, "isURL", "is_url_string", {str}, Type::Bool(), [](S a) {
    if (!ChargeParse(a[0])) return internal::CostExceededError();
    std::string error;
    return Value::Bool(netaddr::ParseUrl(a[0].AsString(), &error).has_value());
  });
  Member(r, "getScheme", "url_get_scheme", {url}, str, UrlPart([](const netaddr::Url& u) { return u.scheme; }));
  Member(r, "getHost", "url_get_host", {url}, str, UrlPart([](const netaddr::Url& u) { return u.host; }));
  Member(r, "getHostname", "url_get_hostname", {url}, str, UrlPart([](const netaddr::Url& u) { return u.Hostname(); }));
  // Returns text, not an int: "8443", or "" when the URL names no port.
  Member(r, "getPort", "url_get_port", {url}, str, UrlPart([](const netaddr::Url& u) { return u.Port(); }));
  Member(r, "getEscapedPath", "url_get_escaped_path", {url}, str,
         UrlPart([](const netaddr::Url& u) { return u.EscapedPath(); }));
  // Charged by the raw query's length before Query() unescapes and splits it, so the cost is
  // settled before the map is built. "a=1&b=2&a=3" costs as 11 bytes and gives a: ["1", "3"] and
  // b: ["2"].
  Member(r, "getQuery", "url_get_query", {url}, Type::Map(str, Type::List(str)), [](S a) {
    const UrlValue* u = AsUrl(a[0]);
    if (u == nullptr) return NoSuchOverload();
    Value error;
    if (const Value* e = internal::ChargeBuild(u->url.raw_query.size(), &error)) return *e;
    std::vector<std::pair<Value, Value>> entries;
    // Query() returns a temporary that lives for the whole loop, so its values can be moved out.
    // The keys are const inside a std::map and have to be copied; they are also unique, so no
    // entry is added twice.
    for (auto& [k, values] : u->url.Query()) {
      std::vector<Value> list;
      list.reserve(values.size());
      for (std::string& v : values) list.push_back(Value::String(std::move(v)));
      entries.emplace_back(Value::String(k), Value::List(std::move(list)));
    }
    return Value::Map(std::move(entries));
  });

  // IP addresses.
  Global(r, "ip", "string_to_ip", {str}, ip, [](S a) { return ParseIpValue(a[0]); });
  Global(r, "isIP", "is_ip_string", {str}, Type::Bool(), [](S a) {
    if (!ChargeParse(a[0])) return internal::CostExceededError();
    std::string error;
    return Value::Bool(netaddr::ParseIp(a[0].AsString(), &error).has_value());
  });
  // Parses the text, prints it again and compares the two: "2001:DB8::1" prints as "2001:db8::1"
  // and so gives false. Unlike isIP, text that is no address at all gives an error rather than
  // false.
  Global(r, "ip.isCanonical", "ip_is_canonical_string", {str}, Type::Bool(), [](S a) {
    Value v = ParseIpValue(a[0]);
    if (v.IsError()) return v;
    return Value::Bool(AsIp(v)->addr.Text() == a[0].AsString());
  });
  Member(r, "family", "ip_family", {ip}, Type::Int(), [](S a) {
    const IpValue* v = AsIp(a[0]);
    return v == nullptr ? NoSuchOverload() : Value::Int(v->addr.Family());
  });
  Member(r, "isUnspecified", "ip_is_unspecified", {ip}, Type::Bool(),
         IpPredicate([](const netaddr::IpAddr& x) { return x.IsUnspecified(); }));
  Member(r, "isLoopback", "ip_is_loopback", {ip}, Type::Bool(),
         IpPredicate([](const netaddr::IpAddr& x) { return x.IsLoopback(); }));
  Member(r, "isLinkLocalMulticast", "ip_is_link_local_multicast", {ip}, Type::Bool(),
         IpPredicate([](const netaddr::IpAddr& x) { return x.IsLinkLocalMulticast(); }));
  Member(r, "isLinkLocalUnicast", "ip_is_link_local_unicast", {ip}, Type::Bool(),
         IpPredicate([](const netaddr::IpAddr& x) { return x.IsLinkLocalUnicast(); }));
  Member(r, "isGlobalUnicast", "ip_is_global_unicast", {ip}, Type::Bool(),
         IpPredicate([](const netaddr::IpAddr& x) { return x.IsGlobalUnicast(); }));
  Member(r, "isPrivate", "ip_is_private", {ip}, Type::Bool(),
         IpPredicate([](const netaddr::IpAddr& x) { return x.IsPrivate(); }));

  // CIDR ranges.
  Global(r, "cidr", "string_to_cidr", {str}, cidr, [](S a) { return ParseCidrValue(a[0]); });
  Global(r, "isCIDR", "is_cidr_string", {str}, Type::Bool(), [](S a) {
    if (!ChargeParse(a[0])) return internal::CostExceededError();
    std::string error;
    return Value::Bool(netaddr::ParsePrefix(a[0].AsString(), &error).has_value());
  });
  // One body serves both overloads and picks the path by the argument's kind. A string that is no
  // address gives the parse error, not false, so a malformed argument is not mistaken for one
  // outside the range. Only the string form is charged.
  auto contains_ip = [](S a) {
    const CidrValue* c = AsCidr(a[0]);
    if (c == nullptr) return NoSuchOverload();
    // Declared outside the if because arg may point to it until the end of the call.
    Value parsed;
    const Value* arg = &a[1];
    if (arg->kind() == ValueKind::kString) {
      parsed = ParseIpValue(*arg);
      if (parsed.IsError()) return parsed;
      arg = &parsed;
    }
    const IpValue* x = AsIp(*arg);
    return x == nullptr ? NoSuchOverload() : Value::Bool(c->prefix.Contains(x->addr));
  };
  Member(r, "containsIP", "cidr_contains_ip_ip", {cidr, ip}, Type::Bool(), contains_ip);
  Member(r, "containsIP", "cidr_contains_ip_string", {cidr, str}, Type::Bool(), contains_ip);
  auto contains_cidr = [](S a) {
    const CidrValue* c = AsCidr(a[0]);
    if (c == nullptr) return NoSuchOverload();
    Value parsed;
    const Value* arg = &a[1];
    if (arg->kind() == ValueKind::kString) {
      parsed = ParseCidrValue(*arg);
      if (parsed.IsError()) return parsed;
      arg = &parsed;
    }
    const CidrValue* x = AsCidr(*arg);
    return x == nullptr ? NoSuchOverload() : Value::Bool(c->prefix.ContainsPrefix(x->prefix));
  };
  Member(r, "containsCIDR", "cidr_contains_cidr", {cidr, cidr}, Type::Bool(), contains_cidr);
  Member(r, "containsCIDR", "cidr_contains_cidr_string", {cidr, str}, Type::Bool(), contains_cidr);
  Member(r, "ip", "cidr_ip", {cidr}, ip, [](S a) {
    const CidrValue* c = AsCidr(a[0]);
    return c == nullptr ? NoSuchOverload() : Value::Opaque(std::make_shared<IpValue>(c->prefix.addr));
  });
  // Builds a new value and leaves the receiver unchanged, as values may be shared.
  Member(r, "masked", "cidr_masked", {cidr}, cidr, [](S a) {
    const CidrValue* c = AsCidr(a[0]);
    return c == nullptr ? NoSuchOverload() : Value::Opaque(std::make_shared<CidrValue>(c->prefix.Masked()));
  });
  Member(r, "prefixLength", "cidr_prefix_length", {cidr}, Type::Int(), [](S a) {
    const CidrValue* c = AsCidr(a[0]);
    return c == nullptr ? NoSuchOverload() : Value::Int(c->prefix.bits);
  });

  // string() of each: the canonical text (a URL without its userinfo).
  // Opaque parameters accept any library value at run time; an optional
  // (or another library's value) reaching string() through dyn is refused.
  auto text = [](S a) {
    // Reads the argument as opaque without testing its kind, so this body may only be registered
    // for opaque parameters.
    std::string_view type = a[0].AsOpaque().TypeName();
    // type is a string_view, so these compare the characters of the names, not pointers.
    if (type != kIpType && type != kCidrType && type != kUrlType) return NoSuchOverload();
    return BuiltString(a[0].AsOpaque().Text());
  };
  // The overloads share one body because Text() is virtual and picks the right form for each type.
  Global(r, "string", "ip_to_string", {ip}, str, text);
  Global(r, "string", "cidr_to_string", {cidr}, str, text);
  Global(r, "string", "url_to_string", {url}, str, text);
}

}  // namespace tarnwell::cel::stdlib
