// Lexer: splits CEL source text into tokens.
//
// Literals are decoded here (escapes, raw and triple-quoted strings, bytes);
// integer literals keep their text so that the parser can apply a leading
// minus before range-checking (-9223372036854775808 is valid). The source must
// be valid UTF-8; the parser checks that before lexing.
//
// A Lexer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::cel {

enum class TokenKind : uint8_t {
  kEof,
  kError,   // text holds the message
  kIdent,
  kQuotedIdent,  // `name`: value holds the name without the backticks
  kInt,     // text is the literal without sign; hex when it starts with 0x
  kUint,    // text without the u suffix
  kDouble,  // text is the literal
  kString,  // value is the decoded text
  kBytes,   // value is the decoded octets
  kTrue,
  kFalse,
  kNull,
  kIn,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kDot,
  kComma,
  kColon,
  kQuestion,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kNot,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAnd,
  kOr,
};

struct Token {
  TokenKind kind = TokenKind::kEof;
  int32_t offset = 0;
  std::string_view text;
  std::string value;
};

class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}
  Token Next();

 private:
  Token Make(TokenKind kind, size_t start, size_t end);
  Token Error(size_t at, std::string message);
  Token LexNumber(size_t start);
  Token LexString(size_t start, bool raw, bool bytes);
  bool Peek(size_t i, char c) const { return pos_ + i < src_.size() && src_[pos_ + i] == c; }

  std::string_view src_;
  size_t pos_ = 0;
};

// Appends the UTF-8 encoding of a code point.
void AppendUtf8(std::string* out, uint32_t cp);

}  // namespace tarnwell::cel
