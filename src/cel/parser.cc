/*
 * Turns CEL source text into an expression tree, or into one located issue. Parse checks the size
 * and the UTF-8 of the source, then runs a Parser, whose rule methods call one another from the
 * loosest-binding operator down to primaries and share a single lookahead token, cur_. A rule
 * decides by looking at cur_, consumes with Advance or Expect, and passes finished operands to
 * helpers that build the larger node and hold it to the limits with Check. An error throws
 * ParseFailure past the pending rules, and Parse turns it into the issue with its line and column.
 */
#include "cel/parser.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/utf8.h"
#include "cel/lexer.h"
#include "cel/macros.h"

namespace tarnwell::cel {

namespace {

// Words CEL keeps for future use; they cannot name anything.
bool IsReserved(std::string_view w) {
  // The words `true`, `false`, `null` and `in` are absent because they arrive as token kinds of
  // their own. The views point at string literals, which live as long as the program, so the
  // static set may keep them.
  static const std::unordered_set<std::string_view> kReserved = {
      "as", "break", "const", "continue", "else", "for", "function", "if", "import",
      "let", "loop", "package", "namespace", "return", "var", "void", "while"};
  return kReserved.count(w) > 0;
}

std::string Describe(const Token& t) {
  if (t.kind == TokenKind::kEof) return "end of input";
  return "'" + std::string(t.text) + "'";
}

// Unwinds the parser at the first error; caught in Parse only, never leaves it.
struct ParseFailure {
  Issue issue;
};

// One instance parses one source, once: the constructor reads the first token and ParseAll
// consumes the rest. An operator rule such as ParseUnary starts with cur_ on the first token of
// its construct and returns with cur_ on the first token after it. After a ParseFailure the object
// is stuck in mid-parse and has to be discarded, as Parse does.
class Parser {
 public:
  // The first Advance can already throw, for example on `'abc`, so construction belongs inside the
  // try block too.
  Parser(std::string_view src, const ParseOptions& opts) : lexer_(src), opts_(opts) { Advance(); }

  ExprPtr ParseAll() {
    ExprPtr e = ParseExpr();
    // The rules stop quietly at the first token they cannot use. Without this test `1 + 2 3` would
    // be accepted as `1 + 2`.
    if (cur_.kind != TokenKind::kEof) Fail(cur_.offset, "Syntax error: unexpected " + Describe(cur_) + ", expecting end of input");
    return e;
  }

 private:
  [[noreturn]] void Fail(int32_t offset, std::string message) {
    // The 1, 1 are placeholders for line and column: Parse takes over the offset and the message
    // and locates the issue itself.
    throw ParseFailure{Issue{offset, 1, 1, std::move(message)}};
  }

  void Advance() {
    cur_ = lexer_.Next();
    // The lexer reports an error as a token whose value is the message. Raising it here spares the
    // rules from handling kError.
    if (cur_.kind == TokenKind::kError) Fail(cur_.offset, cur_.value);
  }

  void Expect(TokenKind kind, const char* what) {
    if (cur_.kind != kind) Fail(cur_.offset, std::string("Syntax error: unexpected ") + Describe(cur_) + ", expecting " + what);
    Advance();
  }

  // Both limits are inclusive, and depth is tested first, so a node that breaks both is reported
  // as nesting. Only the top node is examined; that suffices because composite nodes are checked
  // as they are built, before a parent takes them in. It also stops an overlong chain as soon as
  // it passes a limit, not after the whole source has been read.
  ExprPtr Check(ExprPtr e) {
    if (e->depth > opts_.max_depth) {
      Fail(e->offset, "expression nesting exceeds the limit of " + std::to_string(opts_.max_depth));
    }
    if (e->height > opts_.max_height) {
      Fail(e->offset, "expression height exceeds the limit of " + std::to_string(opts_.max_height));
    }
    return e;
  }

  // Each nested sub-expression (parentheses, elements, arguments) passes here,
  // which bounds the recursion of the parser itself.
  struct Nest {
    // The whole expression counts as the first level, so with max_depth 20 a constant can sit
    // inside 19 brackets but not 20. If this constructor throws, the destructor does not run and
    // nesting_ stays one too high, which has no effect because the failure ends the parse.
    explicit Nest(Parser* p) : p_(p) {
      if (++p_->nesting_ > p_->opts_.max_depth) {
        p_->Fail(p_->cur_.offset, "expression nesting exceeds the limit of " + std::to_string(p_->opts_.max_depth));
      }
    }
    ~Nest() { --p_->nesting_; }
    Parser* p_;
  };

  // The offset is that of the operator, not of the left operand, so a limit reported by Check
  // points at the operator.
  ExprPtr Binary(int32_t offset, const char* fn, ExprPtr a, ExprPtr b) {
    std::vector<ExprPtr> args;
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return Check(NewCall(offset, fn, nullptr, std::move(args)));
  }

  // The next link of a flat left-associative chain (`a + b + c`, `a < b <
  // c`): the chain so far is not nested inside the new node, so it adds no
  // depth; its height still grows and stays bounded by max_height.
  ExprPtr Chain(int32_t offset, const char* fn, ExprPtr lhs, ExprPtr rhs) {
    // Has to be worked out before the moves below empty lhs and rhs. Counting a leaf as depth 1,
    // `a + b + c` gives max(1, 2) = 2 for the first link and max(2, 2) = 2 for the second, while
    // `a + (b + c)` gives max(1, 3) = 3.
    int32_t depth = std::max(DepthOf(lhs), DepthOf(rhs) + 1);
    std::vector<ExprPtr> args;
    args.push_back(std::move(lhs));
    args.push_back(std::move(rhs));
    ExprPtr e = NewCall(offset, fn, nullptr, std::move(args));
    // Replaces the depth of the fresh node and leaves its height alone. This must come before
    // Check, or a long flat chain would be refused as nesting.
    e->depth = depth;
    return Check(std::move(e));
  }

  // A chain of `||` or `&&`: the operators are associative (errors included,
  // as either side may absorb the other's error), so the terms become a
  // balanced tree, whose height grows with the logarithm of their number. An
  // allow-list of hundreds of alternatives is then a shallow tree.
  ExprPtr Balanced(const char* fn, std::vector<ExprPtr>& terms, const std::vector<int32_t>& ops, size_t lo,
                   size_t hi) {
    // terms[lo..hi] joined by ops[lo..hi-1]; the middle operator becomes the root.
    if (lo == hi) return std::move(terms[lo]);
    // For five terms, lo = 0 and hi = 4 give mid = 2: terms 0 to 2 go left, terms 3 and 4 go
    // right, and ops[2] supplies the root's offset. The terms keep their source order. Each is
    // moved out once, so the vector is spent afterwards.
    size_t mid = lo + (hi - lo) / 2;  // ops[mid] joins terms[mid] and terms[mid + 1]
    ExprPtr left = Balanced(fn, terms, ops, lo, mid);
    ExprPtr right = Balanced(fn, terms, ops, mid + 1, hi);
    return Binary(ops[mid], fn, std::move(left), std::move(right));
  }

  // `next` is the member function that parses one term, the rule for the tighter-binding
  // operators. The terms are gathered in a loop, so a long chain costs no stack here, and ops ends
  // up one shorter than terms, as Balanced requires. A lone term is returned as it is, without a
  // wrapping node.
  template <class Next>
  ExprPtr LogicalChain(TokenKind op, const char* fn, Next next) {
    ExprPtr first = (this->*next)();
    if (cur_.kind != op) return first;
    std::vector<ExprPtr> terms;
    std::vector<int32_t> ops;
    terms.push_back(std::move(first));
    while (cur_.kind == op) {
      ops.push_back(cur_.offset);
      Advance();
      terms.push_back((this->*next)());
    }
    return Balanced(fn, terms, ops, 0, terms.size() - 1);
  }

  ExprPtr ParseExpr() {
    Nest nest(this);
    ExprPtr cond = ParseOr();
    if (cur_.kind != TokenKind::kQuestion) return cond;
    int32_t offset = cur_.offset;
    Advance();
    // The middle branch is parsed by ParseOr, so a conditional there needs parentheses: in `true ?
    // false ? 1 : 2 : 3` the second `?` stands where ':' is expected and is reported.
    ExprPtr then = ParseOr();
    Expect(TokenKind::kColon, "':'");
    // Recursing here groups `a ? b : c ? d : e` as `a ? b : (c ? d : e)`. Each further link passes
    // through Nest, so a chain of conditionals is bounded by max_depth, unlike a chain of `+`.
    ExprPtr otherwise = ParseExpr();
    std::vector<ExprPtr> args;
    args.push_back(std::move(cond));
    args.push_back(std::move(then));
    args.push_back(std::move(otherwise));
    return Check(NewCall(offset, "_?_:_", nullptr, std::move(args)));
  }

  ExprPtr ParseOr() { return LogicalChain(TokenKind::kOr, "_||_", &Parser::ParseAnd); }

  ExprPtr ParseAnd() { return LogicalChain(TokenKind::kAnd, "_&&_", &Parser::ParseRelation); }

  ExprPtr ParseRelation() {
    ExprPtr lhs = ParseAddition();
    // The relations share one precedence level and group to the left: `1 < 2 == true` is `(1 < 2)
    // == true`.
    while (true) {
      const char* fn = nullptr;
      switch (cur_.kind) {
        case TokenKind::kEq: fn = "_==_"; break;
        case TokenKind::kNe: fn = "_!=_"; break;
        case TokenKind::kLt: fn = "_<_"; break;
        case TokenKind::kLe: fn = "_<=_"; break;
        case TokenKind::kGt: fn = "_>_"; break;
        case TokenKind::kGe: fn = "_>=_"; break;
        case TokenKind::kIn: fn = "@in"; break;
        default: return lhs;
      }
      int32_t offset = cur_.offset;
      Advance();
      lhs = Chain(offset, fn, std::move(lhs), ParseAddition());
    }
  }

  ExprPtr ParseAddition() {
    ExprPtr lhs = ParseMultiplication();
    // A minus seen here follows a complete operand, so it is a subtraction, even in `1 -1`;
    // ParseUnary handles a minus that comes before an operand.
    while (cur_.kind == TokenKind::kPlus || cur_.kind == TokenKind::kMinus) {
      const char* fn = cur_.kind == TokenKind::kPlus ? "_+_" : "_-_";
      int32_t offset = cur_.offset;
      Advance();
      lhs = Chain(offset, fn, std::move(lhs), ParseMultiplication());
    }
    return lhs;
  }

  ExprPtr ParseMultiplication() {
    ExprPtr lhs = ParseUnary();
    // Equal precedence, grouped to the left: `4 / 2 % 3` is `(4 / 2) % 3`, which is 2.
    while (cur_.kind == TokenKind::kStar || cur_.kind == TokenKind::kSlash || cur_.kind == TokenKind::kPercent) {
      const char* fn = cur_.kind == TokenKind::kStar ? "_*_" : (cur_.kind == TokenKind::kSlash ? "_/_" : "_%_");
      int32_t offset = cur_.offset;
      Advance();
      lhs = Chain(offset, fn, std::move(lhs), ParseUnary());
    }
    return lhs;
  }

  // Takes a run of one operator, `!` or `-`, in a loop, so a source of 90000 `!` does not recurse.
  // The two cannot be mixed without parentheses: after the `!` of `!-x` the minus reaches
  // ParsePrimary, which rejects it.
  ExprPtr ParseUnary() {
    if (cur_.kind != TokenKind::kNot && cur_.kind != TokenKind::kMinus) return ParseMember();
    TokenKind op = cur_.kind;
    std::vector<int32_t> offsets;
    while (cur_.kind == op) {
      offsets.push_back(cur_.offset);
      Advance();
    }
    ExprPtr operand;
    // A minus directly before a number literal is part of the literal, so that
    // the most negative int can be written.
    if (op == TokenKind::kMinus && (cur_.kind == TokenKind::kInt || cur_.kind == TokenKind::kDouble)) {
      // The last minus moves into the literal and the others stay as calls: `--1` becomes `-_`
      // applied to the constant -1. Members then attach to the signed literal, whereas `-x.y`
      // negates `x.y`. A uint is not included, so `-1u` is a negation call.
      int32_t offset = offsets.back();
      offsets.pop_back();
      operand = ParseMemberFrom(ParseNumber(offset, true));
    } else {
      operand = ParseMember();
    }
    const char* fn = op == TokenKind::kNot ? "!_" : "-_";
    // Works from the operator nearest the operand outwards, so every node gets the offset of its
    // own sign and Check can stop the build at the limit.
    while (!offsets.empty()) {
      std::vector<ExprPtr> args;
      args.push_back(std::move(operand));
      operand = Check(NewCall(offsets.back(), fn, nullptr, std::move(args)));
      offsets.pop_back();
    }
    return operand;
  }

  // Expects cur_ to be the number itself, with the minus already consumed when negative is set;
  // offset then points at the minus. The text is copied first because Advance replaces cur_, and
  // because strtod and strtoull need a terminated string.
  ExprPtr ParseNumber(int32_t offset, bool negative) {
    std::string text(cur_.text);
    TokenKind kind = cur_.kind;
    Advance();
    if (kind == TokenKind::kDouble) {
      errno = 0;
      double d = std::strtod(text.c_str(), nullptr);
      // ERANGE can also signal underflow. Testing for infinity as well rejects `1e999` but lets a
      // literal too small to represent become zero or a denormal.
      if (errno == ERANGE && std::isinf(d)) Fail(offset, "invalid double literal");
      return NewConstant(offset, Value::Double(negative ? -d : d));
    }
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    errno = 0;
    uint64_t magnitude = std::strtoull(text.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10);
    bool overflow = errno == ERANGE;
    if (kind == TokenKind::kUint) {
      if (overflow) Fail(offset, "invalid uint literal");
      return NewConstant(offset, Value::Uint(magnitude));
    }
    // The negative range reaches one further: 9223372036854775808 passes with a minus and fails
    // without it.
    uint64_t limit = negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(INT64_MAX);
    if (overflow || magnitude > limit) Fail(offset, "invalid int literal");
    // The subtraction is done unsigned, where wrapping is defined: for a magnitude of 2^63 it
    // gives 2^63 again, whose bits are those of the most negative int64. Negating a signed value
    // would overflow there.
    int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return NewConstant(offset, Value::Int(v));
  }

  ExprPtr ParseMember() { return ParseMemberFrom(ParsePrimary()); }

  // True for an identifier or a chain of selections on one, which may name a
  // message type.
  static bool QualifiedName(const Expr& e, std::string* out) {
    // When the result is false, *out has not been written. The dot in front of a rooted name such
    // as `.a.B` is part of the identifier's name and so is kept.
    if (e.kind == ExprKind::kIdent) {
      *out = e.name;
      return true;
    }
    if (e.kind == ExprKind::kSelect && !e.test_only && QualifiedName(*e.operand, out)) {
      *out += "." + e.name;
      return true;
    }
    return false;
  }

  // Applies selections, calls, message braces and indexes to the operand for as long as they
  // follow. It loops with the result so far as the next operand, so `a.b.c` groups to the left and
  // a long chain does not recurse; Check bounds the tree it builds.
  ExprPtr ParseMemberFrom(ExprPtr operand) {
    while (true) {
      if (cur_.kind == TokenKind::kDot) {
        int32_t dot = cur_.offset;
        Advance();
        bool optional = cur_.kind == TokenKind::kQuestion;
        if (optional) {
          if (!opts_.enable_optional_syntax) Fail(dot, "unsupported syntax '.?'");
          Advance();
        }
        bool quoted = cur_.kind == TokenKind::kQuotedIdent;
        if (quoted && !opts_.enable_quoted_identifiers) Fail(cur_.offset, "unsupported syntax: '`'");
        // Reserved words are not refused after a dot, as IsReserved is consulted in ParsePrimary
        // alone. `self.true` still fails, because `true` is not a kIdent token.
        if (cur_.kind != TokenKind::kIdent && !quoted) {
          Fail(cur_.offset, "Syntax error: unexpected " + Describe(cur_) + ", expecting IDENTIFIER");
        }
        std::string field = quoted ? cur_.value : std::string(cur_.text);
        int32_t field_offset = cur_.offset;
        Advance();
        // Backquotes are for plain field selection: a quoted name can be neither a method nor the
        // last part of a message type.
        if (quoted && (cur_.kind == TokenKind::kLParen || cur_.kind == TokenKind::kLBrace)) {
          Fail(field_offset, "unsupported syntax: '`'");
        }
        if (optional) {
          // `a.?f` selects into an optional; it is not a method call or a
          // message type name.
          if (cur_.kind == TokenKind::kLParen || cur_.kind == TokenKind::kLBrace) {
            Fail(cur_.offset, "Syntax error: unexpected " + Describe(cur_));
          }
          // The field name travels as a string constant in the second argument, so this is an
          // ordinary call node and not a select.
          operand = Binary(dot, "_?._", std::move(operand), NewConstant(field_offset, Value::String(std::move(field))));
        } else if (cur_.kind == TokenKind::kLParen) {
          int32_t paren = cur_.offset;
          Advance();
          std::vector<ExprPtr> args = ParseArgs(TokenKind::kRParen, "')'");
          operand = MakeCall(paren, field, std::move(operand), std::move(args));
        } else if (cur_.kind == TokenKind::kLBrace) {
          std::string name;
          // In `a.b.C{` the operand is `a.b` and the field is `C`. Anything but a dotted name in
          // front, such as `f().C{`, is a syntax error at the brace.
          if (!QualifiedName(*operand, &name)) Fail(cur_.offset, "Syntax error: unexpected '{'");
          operand = ParseStruct(name + "." + field, operand->offset);
        } else {
          operand = Check(NewSelect(dot, std::move(operand), std::move(field), false));
          (void)field_offset;
        }
      } else if (cur_.kind == TokenKind::kLBracket) {
        int32_t offset = cur_.offset;
        Advance();
        bool optional = cur_.kind == TokenKind::kQuestion;
        if (optional) {
          if (!opts_.enable_optional_syntax) Fail(offset, "unsupported syntax '[?'");
          Advance();
        }
        ExprPtr index = ParseExpr();
        Expect(TokenKind::kRBracket, "']'");
        operand = Binary(offset, optional ? "_[?_]" : "_[_]", std::move(operand), std::move(index));
      } else {
        return operand;
      }
    }
  }

  // The arguments of a call, or (close `]`) the elements of a list, whose
  // indexes written `?e` go to *optional_indices.
  std::vector<ExprPtr> ParseArgs(TokenKind close, const char* what, std::vector<int32_t>* optional_indices = nullptr) {
    std::vector<ExprPtr> args;
    if (cur_.kind == close) {
      Advance();
      return args;
    }
    while (true) {
      if (close == TokenKind::kRBracket && cur_.kind == TokenKind::kQuestion) {
        if (!opts_.enable_optional_syntax || optional_indices == nullptr) Fail(cur_.offset, "unsupported syntax '?'");
        Advance();
        // Recorded before the element is pushed, so the current size is its index: in `[a, ?b]`
        // this stores 1.
        optional_indices->push_back(static_cast<int32_t>(args.size()));
      }
      args.push_back(ParseExpr());
      if (cur_.kind == TokenKind::kComma) {
        Advance();
        // A trailing comma is allowed in list literals only.
        if (close == TokenKind::kRBracket && cur_.kind == close) break;
        continue;
      }
      break;
    }
    Expect(close, what);
    return args;
  }

  // A `?` before a map or message entry: consumed, and true, when the
  // optional syntax is on.
  bool OptionalEntry() {
    if (cur_.kind != TokenKind::kQuestion) return false;
    if (!opts_.enable_optional_syntax) Fail(cur_.offset, "unsupported syntax '?'");
    Advance();
    return true;
  }

  // A null target marks a global call, a non-null one a method call. ExpandMacro has three
  // outcomes: an error, a replacement tree, or neither, in which case the same target and
  // arguments go into an ordinary call. An expansion passes Check too, so macros cannot get round
  // the limits.
  ExprPtr MakeCall(int32_t offset, const std::string& name, ExprPtr target, std::vector<ExprPtr> args) {
    std::optional<MacroError> error;
    std::optional<ExprPtr> expanded =
        ExpandMacro(offset, name, &target, &args, &error, opts_.enable_optional_syntax);
    if (error) Fail(error->offset, error->message);
    if (expanded) return Check(std::move(*expanded));
    return Check(NewCall(offset, name, std::move(target), std::move(args)));
  }

  // Entered with cur_ on the '{'. The loop tests for '}' again after a comma, so `T{}` and `T{a:
  // 1, }` are both accepted, while a missing comma ends the loop and fails in Expect.
  ExprPtr ParseStruct(std::string type_name, int32_t offset) {
    Expect(TokenKind::kLBrace, "'{'");
    std::vector<MapEntry> entries;
    while (cur_.kind != TokenKind::kRBrace) {
      bool optional = OptionalEntry();
      bool quoted = cur_.kind == TokenKind::kQuotedIdent;
      if (quoted && !opts_.enable_quoted_identifiers) Fail(cur_.offset, "unsupported syntax: '`'");
      if (cur_.kind != TokenKind::kIdent && !quoted) {
        Fail(cur_.offset, "Syntax error: unexpected " + Describe(cur_) + ", expecting a field name");
      }
      MapEntry entry;
      entry.optional = optional;
      entry.field = quoted ? cur_.value : std::string(cur_.text);
      Advance();
      Expect(TokenKind::kColon, "':'");
      entry.value = ParseExpr();
      entries.push_back(std::move(entry));
      if (cur_.kind != TokenKind::kComma) break;
      Advance();
    }
    Expect(TokenKind::kRBrace, "'}'");
    return Check(NewMap(offset, ExprKind::kStruct, std::move(type_name), std::move(entries)));
  }

  ExprPtr ParsePrimary() {
    int32_t offset = cur_.offset;
    switch (cur_.kind) {
      case TokenKind::kInt:
      case TokenKind::kDouble:
        return ParseNumber(offset, false);
      case TokenKind::kUint:
        return ParseNumber(offset, false);
      case TokenKind::kString: {
        // Moved out before Advance overwrites cur_.
        std::string v = std::move(cur_.value);
        Advance();
        // The value is checked apart from the source because it is the lexer's result, not the raw
        // text. Bytes literals below skip this check, as they may hold any byte.
        if (!IsValidUtf8(v)) Fail(offset, "invalid UTF-8 in string literal");
        return NewConstant(offset, Value::String(std::move(v)));
      }
      case TokenKind::kBytes: {
        std::string v = std::move(cur_.value);
        Advance();
        return NewConstant(offset, Value::Bytes(std::move(v)));
      }
      case TokenKind::kTrue:
        Advance();
        return NewConstant(offset, Value::Bool(true));
      case TokenKind::kFalse:
        Advance();
        return NewConstant(offset, Value::Bool(false));
      case TokenKind::kNull:
        Advance();
        return NewConstant(offset, Value::Null());
      case TokenKind::kLParen: {
        Advance();
        ExprPtr e = ParseExpr();
        Expect(TokenKind::kRParen, "')'");
        // Parentheses leave no node behind; they count towards nesting through ParseExpr.
        return e;
      }
      case TokenKind::kLBracket: {
        Advance();
        std::vector<int32_t> optional_indices;
        ExprPtr list = NewList(offset, ParseArgs(TokenKind::kRBracket, "']'", &optional_indices));
        list->optional_indices = std::move(optional_indices);
        return Check(std::move(list));
      }
      case TokenKind::kLBrace: {
        Advance();
        // Keys are full expressions here, unlike the field names in ParseStruct. A trailing comma
        // is accepted in the same way.
        std::vector<MapEntry> entries;
        while (cur_.kind != TokenKind::kRBrace) {
          MapEntry entry;
          entry.optional = OptionalEntry();
          entry.key = ParseExpr();
          Expect(TokenKind::kColon, "':'");
          entry.value = ParseExpr();
          entries.push_back(std::move(entry));
          if (cur_.kind != TokenKind::kComma) break;
          Advance();
        }
        Expect(TokenKind::kRBrace, "'}'");
        return Check(NewMap(offset, ExprKind::kMap, "", std::move(entries)));
      }
      case TokenKind::kDot:
      case TokenKind::kIdent: {
        bool leading_dot = cur_.kind == TokenKind::kDot;
        if (leading_dot) {
          Advance();
          if (cur_.kind != TokenKind::kIdent) {
            Fail(cur_.offset, "Syntax error: unexpected " + Describe(cur_) + ", expecting IDENTIFIER");
          }
        }
        std::string name(cur_.text);
        // Tested before the dot is put back, so `.var` is refused like `var`, and the error points
        // at the word and not at the dot.
        if (IsReserved(name)) Fail(cur_.offset, "reserved identifier: " + name);
        Advance();
        if (leading_dot) name = "." + name;
        if (cur_.kind == TokenKind::kLParen) {
          int32_t paren = cur_.offset;
          Advance();
          std::vector<ExprPtr> args = ParseArgs(TokenKind::kRParen, "')'");
          return MakeCall(paren, name, nullptr, std::move(args));
        }
        if (cur_.kind == TokenKind::kLBrace) return ParseStruct(name, offset);
        return NewIdent(offset, std::move(name));
      }
      default:
        if (cur_.kind == TokenKind::kIdent) break;
        Fail(offset, "Syntax error: unexpected " + Describe(cur_));
    }
    Fail(offset, "Syntax error: unexpected " + Describe(cur_));
  }

  Lexer lexer_;
  // Held by reference, so the options have to outlive the parser.
  const ParseOptions& opts_;
  // The one token of lookahead: read from the lexer but not yet consumed.
  Token cur_;
  int nesting_ = 0;
};

}  // namespace

ParseResult Parse(std::string_view source, const ParseOptions& options) {
  ParseResult result;
  // Moves `result` out, so it may be called once and its value must be returned straight away.
  auto fail = [&](int32_t offset, std::string message) {
    Issue issue{offset, 1, 1, std::move(message)};
    Locate(source, &issue);
    result.issues.push_back(std::move(issue));
    return std::move(result);
  };
  // Comes first so that an oversized source is turned away without being scanned.
  if (source.size() > options.max_source_bytes) {
    return fail(0, "expression exceeds the size limit of " + std::to_string(options.max_source_bytes) + " bytes");
  }
  // The length of the valid prefix is the offset of the first bad byte: a quote followed by a
  // broken sequence gives 1, reported as column 2.
  if (size_t valid = Utf8ValidPrefix(source); valid != source.size()) {
    return fail(static_cast<int32_t>(valid), "invalid UTF-8 in expression");
  }
  try {
    // Built inside the try because reading the first token can fail.
    Parser parser(source, options);
    result.expr = parser.ParseAll();
  } catch (ParseFailure& failure) {
    result.expr.reset();
    return fail(failure.issue.offset, std::move(failure.issue.message));
  }
  return result;
}

}  // namespace tarnwell::cel
