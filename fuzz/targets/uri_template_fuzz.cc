// Fuzzes RFC 6570 URI templates: parsing template text, expanding it with
// generated variables, and matching URIs against it (its own expansion and
// arbitrary bytes). The input is the template, a NUL byte, and bytes that
// choose the variables' values and a URI.
//
// Properties: a refused template fails with kInvalidUriTemplate and a reason;
// expansion never produces a raw control byte the template did not hold;
// matching ends quickly for any URI; with no variables defined, the template
// matches its expansion and binds nothing. For a template with one expression of
// one variable and no modifier, expanding a non-empty string value and
// matching the result gives the value back, where that round trip is exact:
// a reserved expansion ("+" "#") passes "%HH" through unencoded, so values
// with "%" are left out there, as are "#" for "{#var}" and "." for
// "{.var}" (a dot starts a new label).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_util.h"
#include "mcp/uri_template/uri_template.h"

namespace {

using tarnwell::fuzz::Check;
using tarnwell::mcp::UriTemplate;

UriTemplate::Value GenerateValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return std::monostate{};
    case 1: return in.ConsumeRandomLengthString(48);
    case 2: {
      UriTemplate::List list;
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
      for (size_t i = 0; i < n; ++i) list.push_back(in.ConsumeRandomLengthString(16));
      return list;
    }
    default: {
      UriTemplate::Pairs pairs;
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
      for (size_t i = 0; i < n; ++i) {
        std::string k = in.ConsumeRandomLengthString(8);
        pairs.emplace_back(std::move(k), in.ConsumeRandomLengthString(16));
      }
      return pairs;
    }
  }
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The operator of a template made of one expression with one variable and
// no modifier, or nullopt for any other template. '\0' stands for none.
std::optional<char> SingleExpressionOperator(const UriTemplate& t) {
  const std::string& text = t.Text();
  const size_t open = text.find('{');
  if (open == std::string::npos || text.find('{', open + 1) != std::string::npos) return std::nullopt;
  if (t.VariableNames().size() != 1) return std::nullopt;
  const size_t close = text.find('}', open);
  const std::string_view body = std::string_view(text).substr(open + 1, close - open - 1);
  if (body.find_first_of(",:*") != std::string_view::npos) return std::nullopt;
  const char first = body.empty() ? '\0' : body.front();
  if (std::string_view("+#./;?&").find(first) != std::string_view::npos) return first;
  return '\0';
}

// For a template that is a literal prefix and then only expressions of one
// distinct variable each, all with the "/" operator, or all named (";", or
// "?" then "&"), and no modifier: the operators the expressions start with
// are encoded in values, so every value comes back. Returns the names.
std::optional<std::vector<std::string>> DelimitedExpressions(const UriTemplate& t) {
  const std::string& text = t.Text();
  size_t pos = text.find('{');
  if (pos == std::string::npos) return std::nullopt;
  std::vector<std::string> names;
  std::string ops;
  while (pos < text.size()) {
    if (text[pos] != '{') return std::nullopt;
    const size_t close = text.find('}', pos);
    const std::string_view body = std::string_view(text).substr(pos + 1, close - pos - 1);
    if (body.size() < 2 || body.find_first_of(",:*") != std::string_view::npos) return std::nullopt;
    ops += body.front();
    names.emplace_back(body.substr(1));
    pos = close + 1;
  }
  const bool slashes = ops.find_first_not_of('/') == std::string::npos;
  const bool semis = ops.find_first_not_of(';') == std::string::npos;
  const bool query = ops[0] == '?' && ops.find_first_not_of('&', 1) == std::string::npos;
  if (!slashes && !semis && !query) return std::nullopt;
  if (t.VariableNames().size() != names.size()) return std::nullopt;  // a repeated name
  return names;
}

void CheckDelimitedRoundTrip(const UriTemplate& t, FuzzedDataProvider& in) {
  const std::optional<std::vector<std::string>> names = DelimitedExpressions(t);
  if (!names || names->size() < 2) return;
  UriTemplate::Variables vars;
  UriTemplate::Bindings want;
  for (const std::string& name : *names) {
    std::string value = in.ConsumeRandomLengthString(16);
    if (value.empty()) value = "v";
    vars[name] = value;
    want[name] = {value};
  }
  const std::string uri = t.Expand(vars);
  const std::optional<UriTemplate::Bindings> got = t.Match(uri);
  if (got != want) {
    std::fprintf(stderr, "template %s\nuri      %s\nmatched  %s\n", t.Text().c_str(), uri.c_str(),
                 got ? "with other values" : "no");
    Check(false, "expanding delimited expressions and matching the URI does not give the values back");
  }
}

void CheckRoundTrip(const UriTemplate& t, FuzzedDataProvider& in) {
  const std::optional<char> op = SingleExpressionOperator(t);
  if (!op) return;
  std::string value = in.ConsumeRandomLengthString(64);
  if (value.empty()) return;
  if ((*op == '+' || *op == '#') && value.find('%') != std::string::npos) return;
  if (*op == '#' && value.find('#') != std::string::npos) return;
  if (*op == '.' && value.find('.') != std::string::npos) return;

  const std::string& name = t.VariableNames().front();
  const std::string uri = t.Expand({{name, value}});
  const std::optional<UriTemplate::Bindings> got = t.Match(uri);
  if (!got || got->size() != 1 || got->begin()->first != name || got->begin()->second != std::vector{value}) {
    std::fprintf(stderr, "template %s\nvalue    %s\nuri      %s\nmatched  %s\n", t.Text().c_str(), value.c_str(),
                 uri.c_str(), got ? "with other values" : "no");
    if (got) {
      for (const auto& [k, vs] : *got) {
        for (const std::string& v : vs) std::fprintf(stderr, "  %s = %s\n", k.c_str(), v.c_str());
      }
    }
    Check(false, "expanding a value and matching the URI does not give the value back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view rest = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  tarnwell::Result<UriTemplate> parsed = UriTemplate::Parse(text);
  if (!parsed.ok()) {
    Check(parsed.error().Is(tarnwell::mcp::kInvalidUriTemplate), "a parse error of another kind");
    Check(!parsed.error().Text().empty(), "a parse error without text");
    return 0;
  }
  const UriTemplate& t = *parsed;
  Check(t.Text() == text, "Text() is not the parsed text");

  // With every variable undefined the expansion is the literal text alone,
  // which the template matches without binding anything.
  const std::optional<UriTemplate::Bindings> bare = t.Match(t.Expand({}));
  Check(bare.has_value() && bare->empty(), "the template does not match its expansion without variables");

  FuzzedDataProvider in(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  UriTemplate::Variables vars;
  for (const std::string& name : t.VariableNames()) vars[name] = GenerateValue(in);
  const std::string uri = t.Expand(vars);
  // Values are percent-encoded, so control bytes come only from the
  // template's literal text (which refuses them) or not at all.
  Check(!HasControlByte(uri), "expansion produced a raw control byte");
  (void)t.Match(uri);

  CheckRoundTrip(t, in);
  CheckDelimitedRoundTrip(t, in);

  // Whatever is left is a URI from outside.
  (void)t.Match(in.ConsumeRemainingBytesAsString());
  return 0;
}
