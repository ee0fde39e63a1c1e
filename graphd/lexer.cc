/*
 * Turns a statement text into tokens in one forward pass. Run alternates SkipSpace, which drops
 * whitespace and comments, with Next, which looks at the first byte left and hands off to the
 * reader for names, quoted names, numbers, strings, parameters or symbols. Every reader moves the
 * shared cursor pos_ past what it consumed and fills in the Token. Run then stamps the token's end
 * from the cursor. The first failure ends the run with a SyntaxError carrying the cursor's offset
 * at the point of failure, which can differ from the token's start.
 */
#include "graphd/lexer.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "graphd/errors.h"
#include "libs/base/utf8.h"

namespace graphd {
namespace {

// Any byte from 0x80 up counts as a name byte, so a UTF-8 encoded non-ASCII name is taken whole
// without being decoded.
bool IsIdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsIdentPart(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  base::Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    // Only a capacity guess; the vector grows as needed.
    out.reserve(s_.size() / 4 + 4);
    while (true) {
      if (base::Error err = SkipSpace()) return err;
      Token t;
      t.offset = pos_;
      // At the end of input the default-constructed token, of kind kEnd, is appended with its
      // offset equal to the text size; its end stays 0.
      if (pos_ >= s_.size()) {
        out.push_back(std::move(t));
        return out;
      }
      base::Error err = Next(t);
      if (err) return err;
      // Set after Next returns, since every reader leaves pos_ just past its token.
      t.end = pos_;
      out.push_back(std::move(t));
    }
  }

 private:
  base::Error Fail(const std::string& what) const {
    return SyntaxError(fmt::format("{} (offset: {})", what, pos_));
  }

  base::Error SkipSpace() {
    while (pos_ < s_.size()) {
      unsigned char c = s_[pos_];
      // A line comment stops before its newline, which the next pass of this loop then takes as
      // space.
      if (std::isspace(c)) {
        ++pos_;
      } else if (s_.substr(pos_, 2) == "//") {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.substr(pos_, 2) == "/*") {
        size_t end = s_.find("*/", pos_ + 2);
        // An unterminated block comment fails with the offset where it starts, since pos_ still
        // points at its slash.
        if (end == std::string_view::npos) return Fail("Unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return base::Error();
  }

  base::Error Next(Token& t) {
    unsigned char c = s_[pos_];
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (pos_ < s_.size() && IsIdentPart(s_[pos_])) ++pos_;
      t.kind = TokenKind::kIdent;
      t.text = std::string(s_.substr(start, pos_ - start));
      return base::Error();
    }
    if (c == '`') {
      t.kind = TokenKind::kIdent;
      t.quoted = true;
      return Quoted(t.text);
    }
    // A dot starts a number only when a digit follows, so ".5" is a float while "n.x" and ".."
    // stay symbols.
    if (std::isdigit(c) || (c == '.' && pos_ + 1 < s_.size() && std::isdigit(s_[pos_ + 1]))) {
      return Number(t);
    }
    if (c == '\'' || c == '"') return String(t);
    if (c == '$') {
      ++pos_;
      // "$(" is checked before a name so that it becomes one token, opening a dynamic label or
      // type.
      if (pos_ < s_.size() && s_[pos_] == '(') {
        ++pos_;
        t.kind = TokenKind::kDollarParen;
        t.text = "$(";
        return base::Error();
      }
      t.kind = TokenKind::kParam;
      if (pos_ < s_.size() && s_[pos_] == '`') return Quoted(t.text);
      size_t start = pos_;
      while (pos_ < s_.size() && IsIdentPart(s_[pos_])) ++pos_;
      // Names here use IsIdentPart, so they may start with a digit: "$1" is parameter "1". A bare
      // "$" fails.
      if (start == pos_) return Fail("Invalid parameter name");
      t.text = std::string(s_.substr(start, pos_ - start));
      return base::Error();
    }
    // Two-character symbols are tried before single ones so that "<=" is not split into "<" and
    // "=". "!=" is stored as "<>", so the parser sees one spelling of inequality.
    static constexpr std::string_view kTwo[] = {"<=", ">=", "<>", "!=", "+=", "::", "=~", ".."};
    for (std::string_view two : kTwo) {
      if (s_.substr(pos_, 2) == two) {
        t.kind = TokenKind::kSymbol;
        t.text = two == "!=" ? "<>" : std::string(two);
        pos_ += 2;
        return base::Error();
      }
    }
    static constexpr std::string_view kOne = "()[]{},.:|=<>+-*/%^;";
    if (kOne.find(static_cast<char>(c)) != std::string_view::npos) {
      t.kind = TokenKind::kSymbol;
      t.text = std::string(1, static_cast<char>(c));
      ++pos_;
      return base::Error();
    }
    return Fail(fmt::format("Invalid input '{}'", static_cast<char>(c)));
  }

  // Reads a backtick-quoted name at pos_ into out.
  base::Error Quoted(std::string& out) {
    ++pos_;
    while (true) {
      if (pos_ >= s_.size()) return Fail("Unterminated quoted name");
      if (s_[pos_] == '`') {
        // A doubled backtick stands for one: `a``b` yields a`b.
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '`') {
          out += '`';
          pos_ += 2;
          continue;
        }
        ++pos_;
        return base::Error();
      }
      out += s_[pos_++];
    }
  }

  base::Error Number(Token& t) {
    size_t start = pos_;
    // Only lower-case prefixes are recognised. Digits are scanned with isxdigit for both bases,
    // and from_chars must then consume all of them: 0x1F gives 31 and 0o17 gives 15, while 0o19
    // fails because from_chars stops at 9, and a bare 0x fails with no digits.
    if (s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0o") {
      int base = s_[pos_ + 1] == 'x' ? 16 : 8;
      pos_ += 2;
      size_t digits = pos_;
      while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      auto [p, ec] = std::from_chars(s_.data() + digits, s_.data() + pos_, t.int_value, base);
      if (ec != std::errc() || p != s_.data() + pos_ || digits == pos_) {
        return Fail("Invalid integer literal");
      }
      t.kind = TokenKind::kInt;
      return base::Error();
    }
    bool is_float = false;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    // A dot makes a float only when a digit follows, so in "1..3" the 1 stays an integer and ".."
    // is lexed next.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' &&
        std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
      is_float = true;
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // An exponent counts only with digits: for "2e" pos_ goes back to the e, which the check below
    // then rejects as a letter glued to a number.
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t save = pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        is_float = true;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      } else {
        pos_ = save;
      }
    }
    // Rejects a number immediately followed by a name character, such as 12abc.
    if (pos_ < s_.size() && IsIdentStart(s_[pos_])) return Fail("Invalid number literal");
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (is_float) {
      auto [p, ec] = std::from_chars(first, last, t.float_value);
      if (ec != std::errc() || p != last) return Fail("Invalid float literal");
      t.kind = TokenKind::kFloat;
    } else {
      auto [p, ec] = std::from_chars(first, last, t.int_value);
      // 9223372036854775808 is one past the int64 maximum. It is kept as INT64_MIN with
      // min_magnitude set, so the parser can accept it only after a unary minus. Any larger value
      // fails.
      if (ec == std::errc::result_out_of_range &&
          std::string_view(first, last - first) == "9223372036854775808") {
        t.int_value = std::numeric_limits<int64_t>::min();
        t.min_magnitude = true;
        t.kind = TokenKind::kInt;
        return base::Error();
      }
      if (ec == std::errc::result_out_of_range) return Fail("Integer literal is too large");
      if (ec != std::errc() || p != last) return Fail("Invalid integer literal");
      t.kind = TokenKind::kInt;
    }
    return base::Error();
  }

  base::Error String(Token& t) {
    // Either quote kind opens a string, and only the same kind closes it, so 'say "hi"' needs no
    // escape. Other bytes, newlines included, are copied as they are.
    char quote = s_[pos_++];
    t.kind = TokenKind::kString;
    while (true) {
      if (pos_ >= s_.size()) return Fail("Unterminated string literal");
      char c = s_[pos_++];
      if (c == quote) return base::Error();
      if (c != '\\') {
        t.text += c;
        continue;
      }
      if (pos_ >= s_.size()) return Fail("Unterminated string literal");
      char e = s_[pos_++];
      switch (e) {
        case '\\':
          t.text += '\\';
          break;
        case '\'':
          t.text += '\'';
          break;
        case '"':
          t.text += '"';
          break;
        case 'n':
          t.text += '\n';
          break;
        case 't':
          t.text += '\t';
          break;
        case 'r':
          t.text += '\r';
          break;
        case 'b':
          t.text += '\b';
          break;
        case 'f':
          t.text += '\f';
          break;
        case 'u': {
          uint32_t code = 0;
          // Exactly four hex digits are required. The code point is appended through
          // base::AppendRune.
          if (pos_ + 4 > s_.size()) return Fail("Invalid unicode escape");
          auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, code, 16);
          if (ec != std::errc() || p != s_.data() + pos_ + 4) {
            return Fail("Invalid unicode escape");
          }
          pos_ += 4;
          base::AppendRune(t.text, static_cast<char32_t>(code));
          break;
        }
        default:
          return Fail(fmt::format("Invalid escape sequence '\\{}'", e));
      }
    }
  }

  // Token texts are copied out of this view, so the text only has to live while the lexer runs.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Each call lexes with a fresh Lexer, so no state carries from one statement to the next.
base::Result<std::vector<Token>> Lex(std::string_view text) { return Lexer(text).Run(); }

}  // namespace graphd
