#include "mcp/uri_template/uri_template.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

#include "base/gofmt.h"

namespace tarnwell::mcp {

const ErrorKind kInvalidUriTemplate{"invalid URI template"};

namespace {

// How one operator expands (RFC 6570 appendix A), plus what matching needs.
struct OpInfo {
  char op;             // '\0' for simple string expansion
  std::string_view first;
  char sep;
  bool named;
  std::string_view ifemp;
  bool allow_reserved;
};

constexpr OpInfo kOps[] = {
    {'\0', "", ',', false, "", false}, {'+', "", ',', false, "", true},
    {'#', "#", ',', false, "", true},  {'.', ".", '.', false, "", false},
    {'/', "/", '/', false, "", false}, {';', ";", ';', true, "", false},
    {'?', "?", '&', true, "=", false}, {'&', "&", '&', true, "=", false},
};

const OpInfo* FindOp(char c) {
  for (const OpInfo& op : kOps) {
    if (op.op != '\0' && op.op == c) return &op;
  }
  return nullptr;
}

bool IsAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsUnreserved(unsigned char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr std::string_view kReservedChars = ":/?#[]@!$&'()*+,;=";
bool IsReserved(unsigned char c) { return c != 0 && kReservedChars.find(static_cast<char>(c)) != std::string_view::npos; }

// ASCII printable characters that are never valid in a URI.
constexpr std::string_view kNonUriChars = " \"<>\\^`{|}";

// Whether s holds a %HH triplet at i.
bool TripletAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && IsHex(s[i + 1]) && IsHex(s[i + 2]);
}

void AppendPct(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Encodes a value with the allowed set U (unreserved) or U+R (unreserved,
// reserved and existing %HH triplets).
void AppendEncoded(std::string& out, std::string_view value, bool allow_reserved) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (IsUnreserved(c) || (allow_reserved && IsReserved(c))) {
      out += static_cast<char>(c);
    } else if (allow_reserved && TripletAt(value, i)) {
      out.append(value.substr(i, 3));
      i += 2;
    } else {
      AppendPct(out, c);
    }
  }
}

// The first max_chars code points of a UTF-8 string.
std::string_view Prefix(std::string_view s, int max_chars) {
  int count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == max_chars) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (TripletAt(s, i)) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// --- regular-expression pieces for matching ---------------------------------

std::string HexByte(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", c);
  return buf;
}

// A hex digit of a %HH triplet, in either case.
std::string HexDigitClass(unsigned char c) {
  if (IsDigit(c)) return std::string(1, static_cast<char>(c));
  const char upper = static_cast<char>(c & ~0x20);
  return std::string("[") + upper + static_cast<char>(upper | 0x20) + "]";
}

// One character of a value: unreserved (the dot unless told otherwise),
// tolerated non-URI characters, the extra characters given, or a %HH triplet.
std::string ValueAtom(std::string_view extra, bool dot = true) {
  std::string re = dot ? "(?:[A-Za-z0-9\\-._~\\x80-\\xFF" : "(?:[A-Za-z0-9\\-_~\\x80-\\xFF";
  for (char c : kNonUriChars) re += HexByte(static_cast<unsigned char>(c));
  for (char c : extra) re += HexByte(static_cast<unsigned char>(c));
  // Spelled out rather than "{2}": RE2 multiplies nested repeat counts, so
  // "{2}" inside a "{0,n}" group would halve the largest usable n.
  re += "]|%[0-9A-Fa-f][0-9A-Fa-f])";
  return re;
}

struct VarSpec {
  std::string name;
  int prefix = 0;  // 0: no prefix modifier
  bool explode = false;
};

struct Part {
  std::string literal;         // literal text, when op is null
  const OpInfo* op = nullptr;  // the expression's operator
  std::vector<VarSpec> vars;
};

}  // namespace

struct UriTemplate::Impl {
  std::string text;
  std::vector<Part> parts;
  std::vector<std::string> names;
  // One capture group per expression in each. loose is null when it would be
  // the same automaton as strict.
  std::unique_ptr<RE2> strict;
  std::unique_ptr<RE2> loose;
  int expressions = 0;
  // Whether a variable occurs in more than one expression.
  bool repeated = false;
  // For a repeated variable, the automaton's one split of the URI may give its
  // occurrences different values where another split agrees ("{+a}/{+a}"
  // against "p/q/p/q"). head matches the parts up to and including the
  // variable's first expression, tail the rest; Match then tries other cut
  // points between them.
  std::unique_ptr<RE2> head;
  std::unique_ptr<RE2> tail;
  int head_expressions = 0;
  char tail_lead = '\0';  // the tail's first literal character, if it has one
};

namespace {

// The pattern for one literal part.
std::string LiteralPattern(std::string_view lit) {
  std::string re;
  for (std::size_t i = 0; i < lit.size(); ++i) {
    const auto c = static_cast<unsigned char>(lit[i]);
    if (TripletAt(lit, i)) {
      re += "%" + HexDigitClass(lit[i + 1]) + HexDigitClass(lit[i + 2]);
      i += 2;
    } else if (c >= 0x80) {
      // Expansion percent-encodes it; a client may send either form.
      std::string pct;
      AppendPct(pct, c);
      re += "(?:" + HexByte(c) + "|%" + HexDigitClass(pct[1]) + HexDigitClass(pct[2]) + ")";
    } else {
      re += HexByte(c);
    }
  }
  return re;
}

// Where in the URI an expression sits: a "?" starts the query and a "#" the
// fragment, which decides which delimiters a value may carry unencoded.
enum class Section { kPath, kQuery, kFragment };

// How a pattern is built. The strict form is tried first: it keeps "?" and "#"
// out of values where they would start the query or fragment, and lets an
// expression that is directly followed by another one take the shortest span,
// so the next expression keeps its leading "." "?" "&" "#" and what follows.
// The loose form is the plain inverse of expansion (a {+var} may hold "?" and
// "#"), still shortest-first before another expression, and only decides URIs
// the strict form refuses.
struct PatternStyle {
  bool strict = false;
  bool lazy = false;         // shortest span first
  char next_lead = '\0';     // the leading character of a directly following expression
  Section section = Section::kPath;
};

// Sub-delimiters and the other characters RFC 3986 allows raw in a path
// segment. Expansion percent-encodes them in most expressions, but servers and
// clients that build URIs themselves leave them as they are ("it's", "a(1)",
// "a.b@c.com"); a value's own separator is left out by each caller.
const std::string kPathExtras = "!$&'()*+;=:@";

std::string Without(std::string_view chars, std::string_view drop) {
  std::string out;
  for (char c : chars) {
    if (drop.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

// The pattern for one expression, capturing its whole span. The pattern
// carries as much of the expression's structure as a regular language can
// (how many labels or segments, which parameter names), so that the automaton
// shares a URI among expressions in a way BindExpression accepts.
std::string ExpressionPattern(const Part& part, const PatternStyle& style) {
  bool exploded = false;
  for (const VarSpec& v : part.vars) exploded = exploded || v.explode;
  // Without an exploded variable, each variable yields at most one label or
  // segment. The automaton caps counted repeats at 1000; beyond that the
  // bound is dropped and BindExpression alone rejects surplus segments.
  const bool bounded = !exploded && part.vars.size() < 1000;
  const std::string lazy = style.lazy ? "?" : "";
  const std::string star = "*" + lazy;
  const std::string bounded_repeat =
      bounded ? "{0," + std::to_string(part.vars.size()) + "}" : std::string("*");
  const char op = part.op->op;
  const bool in_query = style.section == Section::kQuery;
  const bool in_fragment = style.section == Section::kFragment;
  if (op == '\0') {
    // "/" "?" may stand raw in a query or fragment; "&" separates parameters.
    std::string extra = std::string(",") + (in_query ? Without(kPathExtras, "&") : std::string(kPathExtras));
    if (in_query || in_fragment) extra += "/?";
    return "((?:" + ValueAtom(extra) + ")" + star + ")";
  }
  if (op == '+' || op == '#') {
    std::string drop;
    if (style.strict) {
      if (op == '#' || in_fragment) {
        drop = "#";
      } else if (in_query) {
        drop = "#";
      } else {
        drop = "?#";
      }
    }
    const std::string atom = ValueAtom(Without(kReservedChars, drop));
    if (op == '+') return "((?:" + atom + ")" + star + ")";
    return "((?:#(?:" + atom + ")" + star + ")?)";
  }
  // Labels and segments are counted rather than shortest-first; a following
  // expression's leading character ends them instead ("{.fmt}{;p}").
  const std::string own_extras = "," + Without(kPathExtras, std::string_view(&style.next_lead, 1));
  if (op == '.') {
    return "((?:\\.(?:" + ValueAtom(own_extras, /*dot=*/false) + ")*)" + bounded_repeat + ")";
  }
  if (op == '/') return "((?:/(?:" + ValueAtom(own_extras) + ")*)" + bounded_repeat + ")";

  // Named operators: "name" or "name=value" items. Without an exploded
  // variable (an associative array) only the expression's own names appear.
  const std::string sep = HexByte(static_cast<unsigned char>(part.op->sep));
  const std::string value_extra =
      op == ';' ? "," + Without(kPathExtras, ";") : ",/?" + Without(kPathExtras, "&");
  std::string name;
  if (exploded) {
    name = "(?:" + ValueAtom(op == ';' ? "," + Without(kPathExtras, ";=") : ",/?" + Without(kPathExtras, "&=")) +
           ")+";
  } else {
    name = "(?:";
    for (std::size_t i = 0; i < part.vars.size(); ++i) {
      if (i > 0) name += '|';
      for (char c : part.vars[i].name) name += HexByte(static_cast<unsigned char>(c));
    }
    name += ')';
  }
  const std::string item = name + "(?:=(?:" + ValueAtom(value_extra) + ")*)?";
  if (op == '?') return "((?:\\?" + item + "(?:&" + item + ")" + star + ")?)";
  return "((?:" + sep + item + ")" + star + ")";
}

Error ParseError(std::string_view text, std::string_view what, std::size_t pos) {
  return Error("invalid URI template " + gofmt::Quote(text) + ": " + std::string(what) +
                   " at position " + std::to_string(pos),
               kInvalidUriTemplate);
}

// Size errors quote only the start of what may be a very long text.
Error SizeError(std::string_view text, std::string_view what) {
  constexpr std::size_t kShown = 64;
  std::string shown = gofmt::Quote(text.substr(0, kShown));
  if (text.size() > kShown) shown.insert(shown.size() - 1, "...");
  return Error("invalid URI template " + shown + ": " + std::string(what), kInvalidUriTemplate);
}

bool IsLiteralByte(unsigned char c) {
  if (c >= 0x80) return true;
  if (c < 0x20 || c == 0x7F) return false;
  return kNonUriChars.find(static_cast<char>(c)) == std::string_view::npos;
}

// Parses the body of an expression, text[begin, end), where text[begin - 1]
// is its "{".
Result<Part> ParseExpression(std::string_view text, std::size_t begin, std::size_t end) {
  Part part;
  part.op = &kOps[0];
  std::size_t i = begin;
  if (i == end) return ParseError(text, "empty expression", begin - 1);
  const char c0 = text[i];
  if (const OpInfo* op = FindOp(c0)) {
    part.op = op;
    ++i;
  } else if (std::string_view("=,!@|").find(c0) != std::string_view::npos) {
    return ParseError(text, std::string("reserved operator \"") + c0 + "\"", i);
  }
  auto varchar_len = [&](std::size_t at) -> std::size_t {
    if (at >= end) return 0;
    const auto c = static_cast<unsigned char>(text[at]);
    if (IsAlpha(c) || IsDigit(c) || c == '_') return 1;
    if (at + 2 < end && TripletAt(text, at)) return 3;
    return 0;
  };
  while (true) {
    VarSpec spec;
    const std::size_t name_start = i;
    std::size_t n = varchar_len(i);
    if (n == 0) return ParseError(text, "invalid variable name", i);
    while (n != 0) {
      i += n;
      if (i < end && text[i] == '.') {
        n = varchar_len(i + 1);
        if (n == 0) return ParseError(text, "invalid variable name", i);
        ++i;
      } else {
        n = varchar_len(i);
      }
    }
    spec.name = std::string(text.substr(name_start, i - name_start));
    if (i < end && text[i] == ':') {
      const std::size_t digits = ++i;
      int length = 0;
      while (i < end && IsDigit(text[i]) && i - digits < 4) {
        if (i == digits && text[i] == '0') break;
        length = length * 10 + (text[i] - '0');
        ++i;
      }
      if (i == digits) return ParseError(text, "invalid modifier", i);
      spec.prefix = length;
      if (i < end && text[i] != ',') return ParseError(text, "invalid modifier", i);
    } else if (i < end && text[i] == '*') {
      spec.explode = true;
      ++i;
      if (i < end && text[i] != ',') return ParseError(text, "invalid modifier", i);
    } else if (i < end && text[i] != ',') {
      return ParseError(text, "invalid variable name", i);
    }
    part.vars.push_back(std::move(spec));
    if (i == end) return part;
    ++i;  // the comma
  }
}

// Binds the variables of one expression from its span. Returns false when the
// span cannot have come from the expression.
bool BindExpression(const Part& part, std::string_view span,
                    std::vector<std::optional<std::vector<std::string>>>& values) {
  const OpInfo& op = *part.op;
  const auto& vars = part.vars;
  values.assign(vars.size(), std::nullopt);
  if (span.empty()) return true;
  const std::string_view rest = span.substr(op.first.size());
  int exploded = -1;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (vars[i].explode) {
      exploded = static_cast<int>(i);
      break;
    }
  }
  auto split_decoded = [](std::string_view s, char sep) {
    std::vector<std::string> out;
    for (std::string_view piece : Split(s, sep)) out.push_back(Decode(piece));
    return out;
  };

  if (op.named) {
    for (std::string_view item : Split(rest, op.sep)) {
      const std::size_t eq = item.find('=');
      const std::string_view name = item.substr(0, eq);
      if (name.empty()) return false;
      const std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
      int target = -1;
      for (std::size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].name == name) {
          target = static_cast<int>(i);
          break;
        }
      }
      std::vector<std::string> got;
      if (target >= 0 && vars[target].explode) {
        got.push_back(Decode(value));
      } else if (target >= 0) {
        got = split_decoded(value, ',');
      } else if (exploded >= 0) {
        target = exploded;
        got.push_back(Decode(item));
      } else {
        return false;
      }
      auto& slot = values[target];
      if (!slot) slot.emplace();
      slot->insert(slot->end(), got.begin(), got.end());
    }
    return true;
  }

  if (vars.size() == 1 && !vars[0].explode && op.allow_reserved) {
    values[0] = std::vector<std::string>{Decode(rest)};
    return true;
  }
  const std::vector<std::string_view> items = Split(rest, op.sep);
  const std::size_t n = vars.size();
  const std::size_t k = items.size();
  std::size_t absorber = n;  // the variable that takes surplus items
  if (k > n) {
    if (exploded >= 0) {
      absorber = static_cast<std::size_t>(exploded);
    } else if (op.sep == ',') {
      absorber = n - 1;
    } else {
      return false;
    }
  }
  std::size_t next = 0;
  for (std::size_t v = 0; v < n && next < k; ++v) {
    const std::size_t take = v == absorber ? k - (n - 1) : 1;
    std::vector<std::string> got;
    for (std::size_t j = 0; j < take; ++j) {
      const std::string_view item = items[next++];
      if (vars[v].explode || op.sep == ',') {
        got.push_back(Decode(item));
      } else {
        for (std::string& s : split_decoded(item, ',')) got.push_back(std::move(s));
      }
    }
    values[v] = std::move(got);
  }
  return true;
}

}  // namespace

Result<UriTemplate> UriTemplate::Parse(std::string_view text) {
  if (text.size() > kMaxTemplateLength) {
    return SizeError(text, std::to_string(text.size()) + " bytes, over the limit of " +
                               std::to_string(kMaxTemplateLength));
  }
  auto impl = std::make_shared<Impl>();
  impl->text = std::string(text);
  std::string literal;
  auto flush_literal = [&] {
    if (literal.empty()) return;
    Part part;
    part.literal = std::move(literal);
    impl->parts.push_back(std::move(part));
    literal.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '{') {
      const std::size_t close = text.find_first_of("{}", i + 1);
      if (close == std::string_view::npos || text[close] == '{') {
        return ParseError(text, "unclosed \"{\"", i);
      }
      flush_literal();
      Result<Part> part = ParseExpression(text, i + 1, close);
      if (!part) return part.error();
      impl->parts.push_back(std::move(*part));
      i = close + 1;
    } else if (c == '}') {
      return ParseError(text, "unmatched \"}\"", i);
    } else if (c == '%') {
      if (!TripletAt(text, i)) return ParseError(text, "invalid percent-encoding", i);
      literal.append(text.substr(i, 3));
      i += 3;
    } else if (!IsLiteralByte(c)) {
      return ParseError(text, "invalid character " + gofmt::Quote(text.substr(i, 1)), i);
    } else {
      literal += static_cast<char>(c);
      ++i;
    }
  }
  flush_literal();

  if (impl->parts.size() > 0) {
    std::size_t expressions = 0;
    std::size_t variables = 0;
    for (const Part& part : impl->parts) {
      if (part.op == nullptr) continue;
      ++expressions;
      variables += part.vars.size();
    }
    if (expressions > kMaxExpressions) {
      return SizeError(text, std::to_string(expressions) + " expressions, over the limit of " +
                                 std::to_string(kMaxExpressions));
    }
    if (variables > kMaxVariables) {
      return SizeError(text, std::to_string(variables) + " variables, over the limit of " +
                                 std::to_string(kMaxVariables));
    }
  }

  std::string strict;
  std::string loose;
  std::vector<std::string> strict_parts;
  Section section = Section::kPath;
  for (std::size_t p = 0; p < impl->parts.size(); ++p) {
    const Part& part = impl->parts[p];
    if (part.op == nullptr) {
      const std::string re = LiteralPattern(part.literal);
      strict += re;
      loose += re;
      strict_parts.push_back(re);
      if (part.literal.find('#') != std::string::npos) {
        section = Section::kFragment;
      } else if (part.literal.find('?') != std::string::npos && section == Section::kPath) {
        section = Section::kQuery;
      }
      continue;
    }
    PatternStyle style;
    style.section = section;
    style.lazy = p + 1 < impl->parts.size() && impl->parts[p + 1].op != nullptr &&
                 !impl->parts[p + 1].op->first.empty();
    loose += ExpressionPattern(part, style);
    style.strict = true;
    if (style.lazy) style.next_lead = impl->parts[p + 1].op->first[0];
    strict_parts.push_back(ExpressionPattern(part, style));
    strict += strict_parts.back();
    const char op = part.op->op;
    if (op == '#') {
      section = Section::kFragment;
    } else if ((op == '?' || op == '&') && section == Section::kPath) {
      section = Section::kQuery;
    }
    ++impl->expressions;
    for (const VarSpec& v : part.vars) {
      bool seen = false;
      for (const std::string& name : impl->names) seen = seen || name == v.name;
      if (!seen) impl->names.push_back(v.name);
    }
  }
  std::size_t occurrences = 0;
  for (const Part& part : impl->parts) occurrences += part.op == nullptr ? 0 : part.vars.size();
  impl->repeated = occurrences != impl->names.size();
  // The first expression holding an unprefixed variable that occurs again
  // unprefixed later on.
  std::size_t cut = impl->parts.size();
  for (std::size_t p = 0; p < impl->parts.size() && cut == impl->parts.size() && impl->repeated; ++p) {
    if (impl->parts[p].op == nullptr) continue;
    for (const VarSpec& v : impl->parts[p].vars) {
      for (std::size_t q = p + 1; q < impl->parts.size() && v.prefix == 0; ++q) {
        if (impl->parts[q].op == nullptr) continue;
        for (const VarSpec& w : impl->parts[q].vars) {
          if (w.name == v.name && w.prefix == 0) cut = p;
        }
      }
    }
  }

  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  impl->strict = std::make_unique<RE2>(strict, options);
  if (loose != strict) impl->loose = std::make_unique<RE2>(loose, options);
  if (cut < impl->parts.size()) {
    std::string head;
    std::string tail;
    for (std::size_t p = 0; p < impl->parts.size(); ++p) {
      (p <= cut ? head : tail) += strict_parts[p];
      if (p <= cut && impl->parts[p].op != nullptr) ++impl->head_expressions;
    }
    if (cut + 1 < impl->parts.size() && impl->parts[cut + 1].op == nullptr) {
      impl->tail_lead = impl->parts[cut + 1].literal[0];
    }
    impl->head = std::make_unique<RE2>(head, options);
    impl->tail = std::make_unique<RE2>(tail, options);
  }
  for (const RE2* re : {impl->strict.get(), impl->loose.get(), impl->head.get(), impl->tail.get()}) {
    if (re != nullptr && !re->ok()) {
      // The size limits keep every accepted template far inside the
      // automaton's memory budget; this guards the budget itself.
      return SizeError(text, "too large to match: " + re->error());
    }
  }
  return UriTemplate(std::move(impl));
}

const std::string& UriTemplate::Text() const { return impl_->text; }

const std::vector<std::string>& UriTemplate::VariableNames() const { return impl_->names; }

std::string UriTemplate::Expand(const Variables& variables) const {
  std::string out;
  for (const Part& part : impl_->parts) {
    if (part.op == nullptr) {
      // Literal characters outside the URI character set are percent-encoded;
      // %HH triplets were validated by Parse and pass through.
      for (unsigned char c : part.literal) {
        if (c >= 0x80) {
          AppendPct(out, c);
        } else {
          out += static_cast<char>(c);
        }
      }
      continue;
    }
    const OpInfo& op = *part.op;
    bool first = true;
    auto begin_item = [&] {
      out += first ? op.first : std::string_view(&op.sep, 1);
      first = false;
    };
    for (const VarSpec& spec : part.vars) {
      auto it = variables.find(spec.name);
      if (it == variables.end()) continue;
      const Value& value = it->second;
      if (const auto* s = std::get_if<std::string>(&value)) {
        begin_item();
        if (op.named) {
          out += spec.name;
          if (s->empty()) {
            out += op.ifemp;
            continue;
          }
          out += '=';
        }
        AppendEncoded(out, spec.prefix > 0 ? Prefix(*s, spec.prefix) : std::string_view(*s),
                      op.allow_reserved);
      } else if (const auto* list = std::get_if<List>(&value)) {
        if (list->empty()) continue;
        begin_item();
        if (!spec.explode) {
          if (op.named) out += spec.name + "=";
          for (std::size_t j = 0; j < list->size(); ++j) {
            if (j > 0) out += ',';
            AppendEncoded(out, (*list)[j], op.allow_reserved);
          }
          continue;
        }
        for (std::size_t j = 0; j < list->size(); ++j) {
          if (j > 0) out += op.sep;
          const std::string& member = (*list)[j];
          if (op.named) {
            out += spec.name;
            if (member.empty()) {
              out += op.ifemp;
              continue;
            }
            out += '=';
          }
          AppendEncoded(out, member, op.allow_reserved);
        }
      } else if (const auto* pairs = std::get_if<Pairs>(&value)) {
        if (pairs->empty()) continue;
        begin_item();
        if (!spec.explode) {
          if (op.named) out += spec.name + "=";
          for (std::size_t j = 0; j < pairs->size(); ++j) {
            if (j > 0) out += ',';
            AppendEncoded(out, (*pairs)[j].first, op.allow_reserved);
            out += ',';
            AppendEncoded(out, (*pairs)[j].second, op.allow_reserved);
          }
          continue;
        }
        for (std::size_t j = 0; j < pairs->size(); ++j) {
          if (j > 0) out += op.sep;
          const auto& [key, val] = (*pairs)[j];
          AppendEncoded(out, key, op.allow_reserved);
          if (op.named && val.empty()) {
            out += op.ifemp;
            continue;
          }
          out += '=';
          AppendEncoded(out, val, op.allow_reserved);
        }
      }
    }
  }
  return out;
}

namespace {

// The variables bound by the expressions' spans, or nullopt when the spans
// cannot come from one expansion.
std::optional<UriTemplate::Bindings> BindSpans(const std::vector<Part>& parts,
                                               const std::vector<re2::StringPiece>& spans) {
  UriTemplate::Bindings result;
  std::map<std::string, bool, std::less<>> from_full;  // bound by an unprefixed occurrence
  // Unprefixed occurrences that produced nothing, and whether their operator
  // writes nothing for an empty string (none and +), so that [""] bound
  // elsewhere still fits.
  std::vector<std::pair<std::string_view, bool>> unbound;
  std::vector<std::optional<std::vector<std::string>>> values;
  std::size_t expr = 0;
  for (const Part& part : parts) {
    if (part.op == nullptr) continue;
    const re2::StringPiece& sp = spans[++expr];
    if (!BindExpression(part, std::string_view(sp.data(), sp.size()), values)) return std::nullopt;
    for (std::size_t v = 0; v < part.vars.size(); ++v) {
      const VarSpec& spec = part.vars[v];
      const bool full = spec.prefix == 0;
      if (!values[v]) {
        if (full) unbound.emplace_back(spec.name, part.op->first.empty() && !part.op->named);
        continue;
      }
      auto [it, inserted] = from_full.try_emplace(spec.name, full);
      if (inserted) {
        result[spec.name] = std::move(*values[v]);
      } else if (full && it->second) {
        if (result[spec.name] != *values[v]) return std::nullopt;
      } else if (full) {
        it->second = true;
        result[spec.name] = std::move(*values[v]);
      }
    }
  }
  // Every occurrence expands the same value: one that produced nothing while
  // another bound a value is only possible for an empty string there.
  for (const auto& [name, empty_writes_nothing] : unbound) {
    auto it = from_full.find(name);
    if (it == from_full.end() || !it->second) continue;
    if (!empty_writes_nothing || result[std::string(name)] != std::vector<std::string>{""}) {
      return std::nullopt;
    }
  }
  return result;
}

std::optional<UriTemplate::Bindings> MatchWith(const RE2& re, const std::vector<Part>& parts,
                                               int expressions, std::string_view uri) {
  std::vector<re2::StringPiece> spans(static_cast<std::size_t>(expressions) + 1);
  if (!re.Match(re2::StringPiece(uri.data(), uri.size()), 0, uri.size(), RE2::ANCHOR_BOTH, spans.data(),
                static_cast<int>(spans.size()))) {
    return std::nullopt;
  }
  return BindSpans(parts, spans);
}

}  // namespace

std::optional<UriTemplate::Bindings> UriTemplate::Match(std::string_view uri) const {
  if (uri.size() > kMaxMatchLength) return std::nullopt;
  const Impl& impl = *impl_;
  if (auto got = MatchWith(*impl.strict, impl.parts, impl.expressions, uri)) return got;
  if (impl.loose) {
    if (auto got = MatchWith(*impl.loose, impl.parts, impl.expressions, uri)) return got;
  }
  if (!impl.head) return std::nullopt;
  // Other cut points between the first occurrence of a repeated variable and
  // the rest, longest head first. Only points where the tail's leading literal
  // stands are tried, at most kMaxCuts of them, each first checked by the
  // automata without captures.
  constexpr int kMaxCuts = 64;
  const re2::StringPiece text(uri.data(), uri.size());
  std::vector<re2::StringPiece> spans(static_cast<std::size_t>(impl.expressions) + 1);
  int tried = 0;
  for (std::size_t c = uri.size() + 1; c-- > 0 && tried < kMaxCuts;) {
    if (impl.tail_lead != '\0' && (c == uri.size() || uri[c] != impl.tail_lead)) continue;
    ++tried;
    if (!impl.head->Match(text, 0, c, RE2::ANCHOR_BOTH, nullptr, 0) ||
        !impl.tail->Match(text, c, uri.size(), RE2::ANCHOR_BOTH, nullptr, 0)) {
      continue;
    }
    // Each call's slot 0 is its whole match; the groups follow.
    std::vector<re2::StringPiece> head(static_cast<std::size_t>(impl.head_expressions) + 1);
    std::vector<re2::StringPiece> tail(spans.size() - head.size() + 1);
    impl.head->Match(text, 0, c, RE2::ANCHOR_BOTH, head.data(), static_cast<int>(head.size()));
    impl.tail->Match(text, c, uri.size(), RE2::ANCHOR_BOTH, tail.data(), static_cast<int>(tail.size()));
    std::copy(head.begin() + 1, head.end(), spans.begin() + 1);
    std::copy(tail.begin() + 1, tail.end(), spans.begin() + static_cast<std::ptrdiff_t>(head.size()));
    if (auto got = BindSpans(impl.parts, spans)) return got;
  }
  return std::nullopt;
}

}  // namespace tarnwell::mcp
