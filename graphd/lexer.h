// The lexer of graphd's Cypher: turns a statement text into tokens.
//
// Identifiers may be backtick-quoted (a doubled backtick stands for one); strings use ' or " with
// the escapes \' \" \\ \n \t \r \b \f and \uXXXX; keywords are identifiers compared
// case-insensitively by the parser. Comments (// to end of line, /* ... */) are skipped.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace graphd {

enum class TokenKind {
  kIdent,  // a name; `quoted` tells a backtick-quoted one (never a keyword)
  kInt,    // decimal, 0x hex or 0o octal integer literal
  kFloat,
  kString,
  kParam,        // $name: text holds the name
  kDollarParen,  // "$(" opening a dynamic label or type
  kSymbol,       // punctuation and operators: text holds it ("(", "<=", "+=", "::", ...)
  kEnd,
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;  // identifier name, decoded string, symbol, or parameter name
  bool quoted = false;
  int64_t int_value = 0;
  // The decimal literal 9223372036854775808 (int_value holds INT64_MIN): valid only after a minus.
  bool min_magnitude = false;
  double float_value = 0;
  size_t offset = 0;  // byte offset of the token's start in the statement
  size_t end = 0;     // byte offset just past the token
};

// Splits `text` into tokens ending with a kEnd token, or fails with a SyntaxError.
base::Result<std::vector<Token>> Lex(std::string_view text);

}  // namespace graphd
