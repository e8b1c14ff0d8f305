/*
 * Splits expression source into tokens, one per call to Next, which skips blanks and comments and
 * then chooses a rule by the first character. Numbers and string literals go to LexNumber and
 * LexString. Successful tokens are built by Make, which also moves pos_ past them, so pos_ is the
 * only progress carried between calls. Error moves pos_ to the end instead, so the call after an
 * error yields kEof. Numbers are delivered as source text, strings as decoded bytes in the token's
 * value.
 */
#include "cel/lexer.h"

#include <algorithm>
#include <cctype>

namespace tarnwell::cel {

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The cast matters: the <cctype> functions are undefined for negative values, which a plain char
// holding a UTF-8 byte can have.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a character IsHex accepted; anything outside 0-9 and a-f is computed as an upper-case
// digit.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

// Sets the text to [start, end) and resumes lexing at end. Callers that drop a suffix from the
// text do so afterwards, which leaves pos_ past the suffix.
Token Lexer::Make(TokenKind kind, size_t start, size_t end) {
  Token t;
  t.kind = kind;
  t.offset = static_cast<int32_t>(start);
  t.text = src_.substr(start, end - start);
  pos_ = end;
  return t;
}

Token Lexer::Error(size_t at, std::string message) {
  Token t;
  t.kind = TokenKind::kError;
  t.offset = static_cast<int32_t>(at);
  t.value = std::move(message);
  // Nothing after an error is lexed, so one bad literal cannot set off a run of follow-on errors.
  pos_ = src_.size();
  return t;
}

Token Lexer::Next() {
  // Skip whitespace and comments.
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++pos_;
    } else if (c == '/' && Peek(1, '/')) {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
    } else {
      break;
    }
  }
  size_t start = pos_;
  if (pos_ >= src_.size()) return Make(TokenKind::kEof, start, start);
  char c = src_[pos_];

  if (IsIdentStart(c)) {
    // String prefixes: r, b, rb, br in either case.
    size_t p = pos_;
    bool raw = false, bytes = false;
    // Takes each prefix letter at most once: "rb" and "BR" set both flags, while "rr" stops at the
    // second r. Without a quote right behind, the letters are lexed again as an identifier.
    for (int k = 0; k < 2 && p < src_.size(); ++k) {
      char l = static_cast<char>(std::tolower(static_cast<unsigned char>(src_[p])));
      if (l == 'r' && !raw) {
        raw = true;
        ++p;
      } else if (l == 'b' && !bytes) {
        bytes = true;
        ++p;
      } else {
        break;
      }
    }
    if ((raw || bytes) && p < src_.size() && (src_[p] == '"' || src_[p] == '\'')) {
      // LexString reads its quote character at pos_, while start stays on the prefix so that the
      // token covers it.
      pos_ = p;
      return LexString(start, raw, bytes);
    }
    size_t end = pos_;
    while (end < src_.size() && IsIdentChar(src_[end])) ++end;
    std::string_view word = src_.substr(start, end - start);
    TokenKind kind = TokenKind::kIdent;
    if (word == "true") kind = TokenKind::kTrue;
    else if (word == "false") kind = TokenKind::kFalse;
    else if (word == "null") kind = TokenKind::kNull;
    else if (word == "in") kind = TokenKind::kIn;
    return Make(kind, start, end);
  }
  // A dot starts a number only when a digit follows, so ".5" is a double and ".a" starts with
  // kDot.
  if (IsDigit(c) || (c == '.' && pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) {
    return LexNumber(start);
  }
  if (c == '"' || c == '\'') return LexString(start, false, false);
  if (c == '`') {
    // A quoted field name: letters, digits and _ . - / and space.
    size_t p = start + 1;
    while (p < src_.size() && (IsIdentChar(src_[p]) || src_[p] == '.' || src_[p] == '-' || src_[p] == '/' ||
                               src_[p] == ' ')) {
      ++p;
    }
    // Rejects an empty name, a missing closing backquote and any character outside the allowed
    // set; the message runs up to and including the character that stopped the scan.
    if (p == start + 1 || p >= src_.size() || src_[p] != '`') {
      return Error(start, "Syntax error: token recognition error at: '" +
                              std::string(src_.substr(start, std::min(p + 1, src_.size()) - start)) + "'");
    }
    Token t = Make(TokenKind::kQuotedIdent, start, p + 1);
    t.value = std::string(src_.substr(start + 1, p - start - 1));
    return t;
  }

  auto two = [&](char next) { return Peek(1, next); };
  switch (c) {
    case '(': return Make(TokenKind::kLParen, start, start + 1);
    case ')': return Make(TokenKind::kRParen, start, start + 1);
    case '[': return Make(TokenKind::kLBracket, start, start + 1);
    case ']': return Make(TokenKind::kRBracket, start, start + 1);
    case '{': return Make(TokenKind::kLBrace, start, start + 1);
    case '}': return Make(TokenKind::kRBrace, start, start + 1);
    case '.': return Make(TokenKind::kDot, start, start + 1);
    case ',': return Make(TokenKind::kComma, start, start + 1);
    case ':': return Make(TokenKind::kColon, start, start + 1);
    case '?': return Make(TokenKind::kQuestion, start, start + 1);
    case '+': return Make(TokenKind::kPlus, start, start + 1);
    case '-': return Make(TokenKind::kMinus, start, start + 1);
    case '*': return Make(TokenKind::kStar, start, start + 1);
    case '/': return Make(TokenKind::kSlash, start, start + 1);
    case '%': return Make(TokenKind::kPercent, start, start + 1);
    case '!':
      if (two('=')) return Make(TokenKind::kNe, start, start + 2);
      return Make(TokenKind::kNot, start, start + 1);
    case '=':
      if (two('=')) return Make(TokenKind::kEq, start, start + 2);
      // A single '=' has no token, nor does a single '&' or '|'; they leave the switch for the
      // error at the end.
      break;
    case '<':
      if (two('=')) return Make(TokenKind::kLe, start, start + 2);
      return Make(TokenKind::kLt, start, start + 1);
    case '>':
      if (two('=')) return Make(TokenKind::kGe, start, start + 2);
      return Make(TokenKind::kGt, start, start + 1);
    case '&':
      if (two('&')) return Make(TokenKind::kAnd, start, start + 2);
      break;
    case '|':
      if (two('|')) return Make(TokenKind::kOr, start, start + 2);
      break;
    default:
      break;
  }
  // Takes in the UTF-8 continuation bytes too, so the message quotes a whole character and not a
  // fragment of one.
  size_t len = 1;
  while (start + len < src_.size() && (static_cast<unsigned char>(src_[start + len]) & 0xC0) == 0x80) ++len;
  return Error(start, "Syntax error: token recognition error at: '" + std::string(src_.substr(start, len)) + "'");
}

// Scans an unsigned literal; a leading minus is a separate kMinus token. The value is neither
// converted nor checked for range here.
Token Lexer::LexNumber(size_t start) {
  size_t p = start;
  if (src_[p] == '0' && p + 1 < src_.size() && (src_[p + 1] == 'x' || src_[p + 1] == 'X')) {
    p += 2;
    size_t digits = p;
    while (p < src_.size() && IsHex(src_[p])) ++p;
    if (p == digits) return Error(start, "Syntax error: invalid hex literal");
    if (p < src_.size() && (src_[p] == 'u' || src_[p] == 'U')) {
      Token t = Make(TokenKind::kUint, start, p + 1);
      // The text loses its suffix: "0x1Fu" gives kUint with "0x1F".
      t.text = src_.substr(start, p - start);
      return t;
    }
    return Make(TokenKind::kInt, start, p);
  }
  bool is_double = false;
  while (p < src_.size() && IsDigit(src_[p])) ++p;
  // The dot belongs to the number only if a digit follows it, so "1.size" gives kInt, kDot,
  // kIdent.
  if (p + 1 < src_.size() && src_[p] == '.' && IsDigit(src_[p + 1])) {
    is_double = true;
    ++p;
    while (p < src_.size() && IsDigit(src_[p])) ++p;
  }
  if (p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
    // Looks ahead with q and commits only once a digit is found: "1e5" is a double, but "1e" is
    // kInt "1" followed by the identifier "e".
    size_t q = p + 1;
    if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
    if (q < src_.size() && IsDigit(src_[q])) {
      is_double = true;
      p = q;
      while (p < src_.size() && IsDigit(src_[p])) ++p;
    }
  }
  if (is_double) return Make(TokenKind::kDouble, start, p);
  if (p < src_.size() && (src_[p] == 'u' || src_[p] == 'U')) {
    Token t = Make(TokenKind::kUint, start, p + 1);
    t.text = src_.substr(start, p - start);
    return t;
  }
  return Make(TokenKind::kInt, start, p);
}

// Decodes a literal whose opening quote is at pos_; start may lie earlier, on a prefix.
Token Lexer::LexString(size_t start, bool raw, bool bytes) {
  char quote = src_[pos_];
  // Three quotes in a row open a triple-quoted string; two followed by something else are an empty
  // string.
  bool triple = pos_ + 2 < src_.size() && src_[pos_ + 1] == quote && src_[pos_ + 2] == quote;
  size_t p = pos_ + (triple ? 3 : 1);
  std::string out;
  auto bad = [&](size_t at) {
    size_t end = std::min(src_.size(), at + 1);
    return Error(start, "Syntax error: token recognition error at: '" +
                            std::string(src_.substr(start, end - start)) + "'");
  };
  while (true) {
    if (p >= src_.size()) return Error(start, "Syntax error: unterminated string literal");
    char c = src_[p];
    if (c == quote) {
      if (!triple) {
        ++p;
        break;
      }
      // Inside a triple-quoted string, a quote that does not begin a run of three is ordinary
      // content.
      if (p + 2 < src_.size() && src_[p + 1] == quote && src_[p + 2] == quote) {
        p += 3;
        break;
      }
    }
    if (!triple && (c == '\n' || c == '\r')) return Error(start, "Syntax error: unterminated string literal");
    // In a raw literal the backslash is plain content and does not protect a quote, so r"\" is a
    // complete one-character string.
    if (c != '\\' || raw) {
      out.push_back(c);
      ++p;
      continue;
    }
    // An escape sequence.
    if (p + 1 >= src_.size()) return bad(p);
    char e = src_[p + 1];
    p += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case '`': out.push_back('`'); break;
      case '?': out.push_back('?'); break;
      case 'u':
      // p is already past the escape letter, so p - 2 points at the backslash.
      case 'U':
        // Code-point escapes name characters, which bytes do not have.
        if (bytes) return Error(p - 2, "invalid escape sequence in bytes literal: \\" + std::string(1, e));
        [[fallthrough]];
      case 'x':
      case 'X': {
        int n = (e == 'x' || e == 'X') ? 2 : (e == 'u' ? 4 : 8);
        uint32_t cp = 0;
        for (int k = 0; k < n; ++k) {
          if (p >= src_.size() || !IsHex(src_[p])) return bad(p);
          cp = cp * 16 + static_cast<uint32_t>(HexVal(src_[p]));
          ++p;
        }
        if (n == 2) {
          // In bytes \xff is the single byte FF; in a string it is code point U+00FF, stored as C3
          // BF.
          if (bytes) {
            out.push_back(static_cast<char>(cp));
          } else {
            AppendUtf8(&out, cp);
          }
          break;
        }
        // Surrogates and values above 0x10FFFF are not valid code points and have no UTF-8 form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          return Error(start, "invalid unicode code point");
        }
        AppendUtf8(&out, cp);
        break;
      }
      default:
        // Octal escapes have exactly three digits, and a first digit of at most 3 keeps the value
        // within a byte: \377 is 255, and \101 is (1*8+0)*8+1 = 65, "A".
        if (e >= '0' && e <= '3') {
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int k = 0; k < 2; ++k) {
            if (p >= src_.size() || src_[p] < '0' || src_[p] > '7') return bad(p);
            v = v * 8 + static_cast<uint32_t>(src_[p] - '0');
            ++p;
          }
          if (bytes) {
            out.push_back(static_cast<char>(v));
          } else {
            AppendUtf8(&out, v);
          }
          break;
        }
        return bad(p - 1);
    }
  }
  // The text keeps the literal as written, prefix and quotes included; the value holds the decoded
  // content.
  Token t = Make(bytes ? TokenKind::kBytes : TokenKind::kString, start, p);
  t.value = std::move(out);
  return t;
}

}  // namespace tarnwell::cel
