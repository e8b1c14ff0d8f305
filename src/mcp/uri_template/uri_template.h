// UriTemplate: an RFC 6570 URI template (levels 1 to 4) that can be expanded
// with variables and matched against a URI to recover the variables.
//
// The MCP server keys resource templates by their text, matches each resource
// read against them in registration order, and hands the recovered variables to
// the template's handler; clients expand templates to build URIs.
//
// Thread-safety: a UriTemplate is immutable once parsed. Copies are cheap (the
// parsed form is shared) and every method may be called from many threads at
// once.
//
// Parsing
//   Parse accepts the full RFC 6570 syntax: the operators + # . / ; ? &, several
//   variables per expression, the explode modifier "*" and the prefix modifier
//   ":n" (1 to 9999). Variable names are letters, digits, "_" and %HH triplets,
//   with single dots between them. Literal text may hold any character allowed
//   in a URI, %HH triplets and non-ASCII characters. One deliberate widening:
//   the apostrophe is accepted in literal text, as RFC 3986 allows it in URIs.
//   Malformed text fails with an error of kind kInvalidUriTemplate that names
//   the zero-based byte position of the fault, for example
//     invalid URI template "notes:{id": unclosed "{" at position 6
//   Faults reported: unclosed "{", unmatched "}", empty expression, reserved
//   operator (= , ! @ |), invalid variable name, invalid modifier, invalid
//   percent-encoding, invalid character in literal text.
//
// Expansion follows RFC 6570 section 3 exactly, with these choices where the
// RFC leaves room: a prefix modifier on a list or an associative array is
// ignored (the whole value is expanded); strings are not Unicode-normalised;
// prefix lengths count code points of the UTF-8 value.
//
// Matching (the inverse of expansion, anchored to the whole URI)
//   Literal text must appear as written; a %HH triplet matches with either
//   case of hex digits, and a non-ASCII literal character matches raw or
//   percent-encoded.
//   Each expression takes the characters its expansion can produce, plus the
//   characters RFC 3986 allows raw where it sits, since servers and clients
//   that build URIs themselves leave "it's", "a(1)" or "a.b@c.com" unencoded:
//   unreserved characters and %HH triplets, and
//     {var}  "," and the sub-delimiters "!$&'()*+;=" with ":" "@"; in the
//            query "/" and "?" too but not "&"; in the fragment "/" and "?"
//     {+var} {#var}  every reserved character, except that in the path a
//            "?" or "#" is left to the query or fragment that follows, in the
//            query a "#" (and "{#var}" never holds a further "#")
//     {.var} {/var}  "," and the sub-delimiters with ":" "@" (in {.var} a dot
//            always starts a new label)
//     {;var}  the same without ";"
//     {?var} {&var}  the same without "&", and also "/" "?"
//   Characters that can never appear in a URI (space, "<", ">", "\"", "\\",
//   "^", "`", "{", "|", "}", non-ASCII bytes) are tolerated inside values and
//   returned as they are: clients often leave them unencoded. Control
//   characters and a "%" that does not start a triplet never match.
//   When a URI could be split among expressions in several ways, an
//   expression directly followed by another that starts with its own
//   character (". / ; ? & #") takes the shortest span that lets the rest
//   match, so "{name}{.format}" gives name "a" and format "json" for "a.json"
//   and "{+path}{?version}" keeps "?version=1" for version; other expressions
//   take the longest span, so "{+path}/here" gives path "/foo/bar" for
//   "/foo/bar/here". Only when no reading keeps "?" and "#" out of path
//   values is a "{+var}" allowed to hold them ("file:///{+path}" matches
//   "file:///a?b=1" with path "a?b=1", as reserved expansion can produce it).
//   Values are percent-decoded and returned as lists:
//   - An expression that produced nothing leaves its variables out of the
//     result ("{var}" matching "" does not bind var: empty and undefined look
//     the same there). Where the operator marks presence ("#", ".", "/" and the
//     named operators), an empty value is bound as [""].
//   - Positional operators (none, + # . /) assign items in order, one per
//     variable, where an item is a comma-separated piece for none + #, and a
//     label or segment for . and /. Surplus items go to the first exploded
//     variable, or else, for none + #, to the last variable (as a list).
//     Without an exploded variable a . or / expression takes at most one
//     label or segment per variable and leaves the rest of the URI to what
//     follows. Missing items leave the last variables unbound. A
//     non-exploded variable's label or segment is split at commas into list
//     members.
//   - {+var} and {#var} with one non-exploded variable keep commas inside the
//     value, since reserved expansion leaves a comma in a string unencoded.
//   - Named operators (; ? &) assign "name=value" items by name, in any order;
//     a repeated name appends; "name" alone and "name=" bind [""]; the value of
//     a non-exploded variable is split at commas. Names are compared as
//     written in the template. Without an exploded variable an expression
//     takes only items named after its variables (so "{?page}{&size}" splits
//     "?page=2&size=10" between them) and an empty item never matches. With
//     one, every other item goes to the first exploded variable as the decoded
//     text "name=value" (an exploded associative array). Exploded associative
//     arrays in positional operators likewise come back as "name=value"
//     strings.
//   - A variable that occurs in several expressions must get the same values
//     from every occurrence without a prefix modifier, or the URI does not
//     match; an occurrence that produced nothing fits only an empty string
//     ("{a}-{a}" does not match "x-"). Prefixed occurrences are used only when
//     no other one binds it. Prefix lengths are not checked. When the first
//     split gives the occurrences different values, other ends of the first
//     occurrence's span are tried (at most 64, longest first, only where the
//     literal after it stands), so "{+a}/{+a}" matches "p/q/p/q" with a
//     "p/q"; the rest of the URI is still split one way only, so
//     "{a}-{b}-{a}" does not match its own expansion "x-y-z-x-y".
//
// Size: Parse refuses a template over kMaxTemplateLength bytes, with more
// than kMaxExpressions expressions or more than kMaxVariables variables, with
// an error naming the figure and the limit. URIs longer than kMaxMatchLength
// bytes never match. Matching runs linear-time automata (RE2), so its cost
// grows with the URI length times the template size, never exponentially;
// within the limits one Match costs well under a microsecond for a typical
// template and URI and some milliseconds for the largest template against
// the longest URI (bench_uri_template).
//
// Where this differs from the MCP TypeScript SDK's UriTemplate, it follows
// RFC 6570/3986 (tests/interop/uri_template_diff.mjs lists each case with its
// reason): values are percent-decoded; the "#" of "{#var}" is the operator,
// not part of a value; query parameters may be missing, empty or in any
// order; expressions may expand to nothing; a comma separates list members;
// "{var}" never takes "?", "#" or a stray "%", and a query value never
// takes "#".
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tarnwell::mcp {

// The kind of every error Parse returns.
extern const ErrorKind kInvalidUriTemplate;

class UriTemplate {
 public:
  // A variable's value for expansion. std::monostate (or leaving the name out
  // of Variables) is undefined; an empty List or Pairs is undefined as well.
  using List = std::vector<std::string>;
  // An associative array, expanded in the order given.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  using Value = std::variant<std::monostate, std::string, List, Pairs>;
  using Variables = std::map<std::string, Value, std::less<>>;
  // Recovered values: each bound variable name to its list of values.
  using Bindings = std::map<std::string, std::vector<std::string>>;

  // Longest URI Match will consider.
  static constexpr std::size_t kMaxMatchLength = 16 * 1024;
  // Largest template Parse accepts: its text in bytes, its expressions and
  // its variables (counting every occurrence). Templates come from
  // downstream servers; these keep the matcher small enough that one Match
  // stays cheap for any accepted template.
  static constexpr std::size_t kMaxTemplateLength = 1024;
  static constexpr std::size_t kMaxExpressions = 16;
  static constexpr std::size_t kMaxVariables = 32;

  // Parses template text; on failure the error (kind kInvalidUriTemplate)
  // names the fault and its position.
  static Result<UriTemplate> Parse(std::string_view text);

  // The text as given to Parse.
  const std::string& Text() const;
  // The distinct variable names, in order of first appearance.
  const std::vector<std::string>& VariableNames() const;

  // The URI reference the template describes with these variables.
  std::string Expand(const Variables& variables) const;

  // The variables recovered from uri, or nullopt when the template does not
  // describe uri (see the header comment for exactly what is matched).
  std::optional<Bindings> Match(std::string_view uri) const;

 private:
  struct Impl;
  explicit UriTemplate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tarnwell::mcp
