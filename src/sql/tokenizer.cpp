#include <algorithm>
#include <cstring>
#include <string>

#include "sql/text_util.hpp"
#include "sql/token.hpp"

namespace tessary::sql {

bool Token::is_word(std::string_view kw) const {
  if (kind != TokenKind::Word || text.size() != kw.size()) return false;
  for (std::size_t i = 0; i < kw.size(); ++i) {
    if (ascii_upper(text[i]) != kw[i]) return false;
  }
  return true;
}

namespace {

bool is_op_char_pg(char c) { return std::strchr("+-*/<>=~!@#%^&|`?", c) != nullptr && c != 0; }

class Lexer {
 public:
  Lexer(std::string_view text, Dialect d) : s_(text), d_(d), r_(rules(d)) {}

  Position error_position;

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    out.reserve(s_.size() / 3 + 4);
    while (i_ < s_.size()) {
      Token t;
      t.start = pos_;
      std::size_t begin = i_;
      if (auto err = next(t); !err.empty()) {
        error_position = error_at_;
        return fail(err);
      }
      t.text = s_.substr(begin, i_ - begin);
      advance_position(begin, i_);
      t.end = pos_;
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  std::string_view s_;
  Dialect d_;
  const DialectRules& r_;
  std::size_t i_ = 0;
  Position pos_;

  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  // Moves `p` over the bytes [from, to) of the text: lines, columns in characters, byte offset.
  void move_over(Position& p, std::size_t from, std::size_t to) const {
    for (std::size_t k = from; k < to; ++k) {
      unsigned char c = static_cast<unsigned char>(s_[k]);
      if (c == '\n') {
        ++p.line;
        p.column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++p.column;
      }
    }
    p.offset = to;
  }

  void advance_position(std::size_t from, std::size_t to) { move_over(pos_, from, to); }

  mutable Position error_at_;

  // Position of byte offset `k` (k >= i_), for error messages.
  std::string where(std::size_t k) const {
    Position p = pos_;
    move_over(p, i_, std::min(k, s_.size()));
    p.offset = k;
    error_at_ = p;
    return " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ".";
  }

  bool ident_start(std::size_t k) const {
    char c = at(k);
    if (is_ascii_alpha(c) || c == '_') return true;
    if (static_cast<unsigned char>(c) >= 0x80 && r_.unicode_identifiers) {
      std::size_t len = 0;
      char32_t cp = decode_utf8(s_, k, len);
      return len > 0 && is_unicode_letter(cp);
    }
    return false;
  }

  bool ident_part(std::size_t k) const {
    char c = at(k);
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_') return true;
    if (c == '$') return r_.dollar_in_identifiers;
    if (c == '#') return r_.hash_in_identifiers;
    if (c == '@') return d_ == Dialect::SqlServer;
    if (static_cast<unsigned char>(c) >= 0x80 && r_.unicode_identifiers) {
      std::size_t len = 0;
      char32_t cp = decode_utf8(s_, k, len);
      return len > 0 && (is_unicode_letter(cp) || is_unicode_digit(cp));
    }
    return false;
  }

  // Advances over one identifier character (a whole UTF-8 sequence).
  void skip_ident_char() {
    unsigned char c = static_cast<unsigned char>(at(i_));
    if (c < 0x80) {
      ++i_;
      return;
    }
    std::size_t len = 0;
    decode_utf8(s_, i_, len);
    i_ += len == 0 ? 1 : len;
  }

  void read_word() {
    skip_ident_char();
    while (i_ < s_.size() && ident_part(i_)) skip_ident_char();
  }

  std::string next(Token& t) {
    char c = s_[i_];
    char n = at(i_ + 1);
    // White space.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      t.kind = TokenKind::Whitespace;
      while (i_ < s_.size() && std::strchr(" \t\n\r\f\v", s_[i_]) && s_[i_] != 0) ++i_;
      return {};
    }
    // Comments.
    if (c == '-' && n == '-') {
      bool comment = true;
      if (r_.dash_dash_needs_space) {
        unsigned char a = static_cast<unsigned char>(at(i_ + 2));
        comment = i_ + 2 >= s_.size() || a <= 32 || a == 127;
      }
      if (comment) return line_comment(t);
    }
    if (c == '#' && r_.hash_comments) return line_comment(t);
    if (c == '/' && n == '/' && r_.double_slash_comments) return line_comment(t);
    if (c == '/' && n == '*') return block_comment(t);
    // Quoted identifiers.
    if (c == '"' && !r_.double_quoted_strings) return quoted_ident(t, '"', '"');
    if (c == '`' && r_.backtick_identifiers) return quoted_ident(t, '`', '`');
    if (c == '[' && r_.bracket_identifiers) return quoted_ident(t, '[', ']');
    // Strings with a prefix.
    if (is_ascii_alpha(c)) {
      char u = ascii_upper(c);
      if (n == '\'' || (n == '"' && (r_.double_quoted_strings || r_.raw_strings))) {
        if (u == 'N' && n == '\'') {
          ++i_;
          return quoted_string(t, '\'', StringStyle::National, r_.backslash_escapes);
        }
        if (u == 'X' && n == '\'') {
          ++i_;
          return quoted_string(t, '\'', StringStyle::Hex, false);
        }
        if (u == 'B') {
          ++i_;
          if (d_ == Dialect::BigQuery) return bigquery_string(t, StringStyle::Bytes);
          if (n == '\'') return quoted_string(t, '\'', StringStyle::Bit, false);
          --i_;
        }
        if (u == 'E' && n == '\'' && r_.escape_strings) {
          ++i_;
          return quoted_string(t, '\'', StringStyle::Escape, true);
        }
        if (u == 'R' && r_.raw_strings) {
          ++i_;
          return raw_string(t);
        }
        if (u == 'Q' && n == '\'' && r_.q_quoted_strings) return q_string(t);
      }
      if (u == 'U' && n == '&' && at(i_ + 2) == '\'' && r_.unicode_strings) {
        i_ += 2;
        return quoted_string(t, '\'', StringStyle::Unicode, false);
      }
      if (u == 'N' && (at(i_ + 1) == 'q' || at(i_ + 1) == 'Q') && at(i_ + 2) == '\'' &&
          r_.q_quoted_strings) {
        ++i_;
        return q_string(t);
      }
      if (d_ == Dialect::BigQuery && (u == 'R' || u == 'B')) {
        char u2 = ascii_upper(n);
        if ((u2 == 'R' || u2 == 'B') && u2 != u && (at(i_ + 2) == '\'' || at(i_ + 2) == '"')) {
          i_ += 2;
          return raw_string(t, StringStyle::Bytes);
        }
      }
    }
    if (ident_start(i_) || (c == '#' && d_ == Dialect::SqlServer && ident_part(i_ + 1))) {
      t.kind = TokenKind::Word;
      read_word();
      return {};
    }
    if (c == '\'') {
      if (d_ == Dialect::BigQuery) return bigquery_string(t, StringStyle::Single);
      return quoted_string(t, '\'', StringStyle::Single, r_.backslash_escapes);
    }
    if (c == '"' && r_.double_quoted_strings) {
      if (d_ == Dialect::BigQuery) return bigquery_string(t, StringStyle::Double);
      return quoted_string(t, '"', StringStyle::Double, r_.backslash_escapes);
    }
    // Numbers.
    if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(n))) return number(t);
    // Dollar forms.
    if (c == '$') {
      if (r_.dollar_quoted_strings) {
        std::size_t k = i_ + 1;
        if (!r_.dollar_dollar_only && (is_ascii_alpha(at(k)) || at(k) == '_' ||
                                       static_cast<unsigned char>(at(k)) >= 0x80)) {
          while (k < s_.size() && (is_ascii_alpha(s_[k]) || is_ascii_digit(s_[k]) ||
                                   s_[k] == '_' || static_cast<unsigned char>(s_[k]) >= 0x80)) {
            ++k;
          }
        }
        if (at(k) == '$') return dollar_string(t, k);
      }
      if (is_ascii_digit(n) && (r_.dollar_placeholder || d_ == Dialect::Snowflake ||
                                d_ == Dialect::Redshift)) {
        t.kind = TokenKind::Placeholder;
        ++i_;
        while (is_ascii_digit(at(i_))) ++i_;
        return {};
      }
      if (r_.dollar_placeholder && ident_start(i_ + 1) && d_ != Dialect::PostgreSql) {
        t.kind = TokenKind::Placeholder;
        ++i_;
        read_word();
        return {};
      }
    }
    if (c == '?' && r_.question_placeholder) {
      t.kind = TokenKind::Placeholder;
      ++i_;
      while (is_ascii_digit(at(i_))) ++i_;
      return {};
    }
    if (c == ':' && r_.colon_placeholder && n != ':' && n != '=' &&
        (ident_start(i_ + 1) || is_ascii_digit(n))) {
      t.kind = TokenKind::Placeholder;
      ++i_;
      while (i_ < s_.size() && ident_part(i_)) skip_ident_char();
      return {};
    }
    if (c == '@' && r_.at_variables) {
      std::size_t k = i_ + 1;
      if (at(k) == '@') ++k;
      if (ident_start(k) || (is_ascii_digit(at(k)) && d_ == Dialect::SqlServer)) {
        t.kind = TokenKind::Placeholder;
        i_ = k;
        read_word();
        return {};
      }
      if (r_.backtick_identifiers && at(k) == '`') {
        t.kind = TokenKind::Placeholder;
        i_ = k;
        Token q;
        return quoted_ident(q, '`', '`');
      }
    }
    if (c == ';') {
      t.kind = TokenKind::Semicolon;
      ++i_;
      return {};
    }
    return op(t);
  }

  std::string line_comment(Token& t) {
    t.kind = TokenKind::LineComment;
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    return {};
  }

  std::string block_comment(Token& t) {
    std::size_t begin = i_;
    t.kind = TokenKind::BlockComment;
    if (r_.executable_comments &&
        (at(i_ + 2) == '!' || (at(i_ + 2) == 'M' && at(i_ + 3) == '!'))) {
      t.kind = TokenKind::ExecutableComment;
    }
    i_ += 2;
    int depth = 1;
    while (i_ < s_.size()) {
      if (s_[i_] == '*' && at(i_ + 1) == '/') {
        i_ += 2;
        if (--depth == 0) return {};
        continue;
      }
      if (r_.nested_block_comments && s_[i_] == '/' && at(i_ + 1) == '*') {
        i_ += 2;
        ++depth;
        continue;
      }
      ++i_;
    }
    i_ = begin;
    return "Unterminated comment" + where(begin);
  }

  std::string quoted_ident(Token& t, char open, char close) {
    std::size_t begin = i_;
    t.kind = TokenKind::QuotedIdentifier;
    t.quote = open;
    ++i_;
    std::string v;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == close) {
        if (at(i_ + 1) == close) {
          v.push_back(close);
          i_ += 2;
          continue;
        }
        ++i_;
        t.value = std::move(v);
        return {};
      }
      if (c == '\\' && r_.backslash_in_names && i_ + 1 < s_.size()) {
        if (!decode_backslash(s_[i_ + 1], v)) v.push_back(s_[i_ + 1]);
        i_ += 2;
        continue;
      }
      v.push_back(c);
      ++i_;
    }
    i_ = begin;
    return "Unterminated quoted identifier" + where(begin);
  }

  static bool decode_backslash(char e, std::string& v) {
    switch (e) {
      case 'n': v.push_back('\n'); return true;
      case 't': v.push_back('\t'); return true;
      case 'r': v.push_back('\r'); return true;
      case 'b': v.push_back('\b'); return true;
      case '0': v.push_back('\0'); return true;
      case 'Z': v.push_back('\x1a'); return true;
      case 'f': v.push_back('\f'); return true;
      default: return false;
    }
  }

  // '...' with doubled quotes, and backslash escapes when `backslash` is set. `i_` is at the
  // opening quote.
  std::string quoted_string(Token& t, char q, StringStyle style, bool backslash) {
    std::size_t begin = i_;
    t.kind = TokenKind::String;
    t.style = style;
    t.quote = q;
    ++i_;
    std::string v;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == q) {
        // Databricks reads 'a''b' as two literals side by side (joined by the parser).
        if (at(i_ + 1) == q && d_ != Dialect::Databricks) {
          v.push_back(q);
          i_ += 2;
          continue;
        }
        ++i_;
        t.value = std::move(v);
        return {};
      }
      if (c == '\\' && backslash && i_ + 1 < s_.size()) {
        char e = s_[i_ + 1];
        if (!decode_backslash(e, v)) {
          if (d_ == Dialect::MySql && (e == '%' || e == '_')) v.push_back('\\');
          v.push_back(e);
        }
        i_ += 2;
        continue;
      }
      v.push_back(c);
      ++i_;
    }
    i_ = begin;
    return "Unterminated string literal" + where(begin);
  }

  // BigQuery '...', "...", '''...''', """...""" with backslash escapes; `i_` at the quote.
  std::string bigquery_string(Token& t, StringStyle style) {
    char q = at(i_);
    if (q != '\'' && q != '"') return "Unexpected character" + where(i_);
    if (at(i_ + 1) == q && at(i_ + 2) == q) {
      std::size_t begin = i_;
      t.kind = TokenKind::String;
      t.style = style == StringStyle::Bytes ? StringStyle::Bytes : StringStyle::Triple;
      t.quote = q;
      i_ += 3;
      std::string v;
      while (i_ < s_.size()) {
        if (s_[i_] == q && at(i_ + 1) == q && at(i_ + 2) == q) {
          i_ += 3;
          t.value = std::move(v);
          t.tag = std::string(3, q);
          return {};
        }
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
          if (!decode_backslash(s_[i_ + 1], v)) v.push_back(s_[i_ + 1]);
          i_ += 2;
          continue;
        }
        v.push_back(s_[i_++]);
      }
      i_ = begin;
      return "Unterminated string literal" + where(begin);
    }
    std::size_t begin = i_;
    t.kind = TokenKind::String;
    t.style = style;
    t.quote = q;
    ++i_;
    std::string v;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == q) {
        ++i_;
        t.value = std::move(v);
        return {};
      }
      if (c == '\n') break;
      if (c == '\\' && i_ + 1 < s_.size()) {
        if (!decode_backslash(s_[i_ + 1], v)) v.push_back(s_[i_ + 1]);
        i_ += 2;
        continue;
      }
      v.push_back(c);
      ++i_;
    }
    i_ = begin;
    return "Unterminated string literal" + where(begin);
  }

  // r'...', r"...", r'''...''' (BigQuery, Databricks): the body is kept as written; a
  // backslash keeps the next character from ending the string, so a raw string cannot end in
  // an odd number of backslashes. `i_` is at the quote.
  std::string raw_string(Token& t, StringStyle bytes_style = StringStyle::Raw) {
    char q = at(i_);
    if (q != '\'' && q != '"') return "Unexpected character" + where(i_);
    std::size_t begin = i_;
    t.kind = TokenKind::String;
    t.quote = q;
    bool triple = at(i_ + 1) == q && at(i_ + 2) == q;
    t.style = bytes_style == StringStyle::Bytes ? StringStyle::Bytes
              : triple                           ? StringStyle::RawTriple
                                                 : StringStyle::Raw;
    if (bytes_style == StringStyle::Bytes) t.tag = "rb";
    std::size_t body = i_ + (triple ? 3 : 1);
    std::size_t k = body;
    while (k < s_.size()) {
      if (s_[k] == '\\' && k + 1 < s_.size()) {
        k += 2;
        continue;
      }
      if (s_[k] == q && (!triple || (at(k + 1) == q && at(k + 2) == q))) {
        t.value = std::string(s_.substr(body, k - body));
        if (triple) t.tag += std::string(3, q);
        i_ = k + (triple ? 3 : 1);
        return {};
      }
      if (!triple && s_[k] == '\n') break;
      ++k;
    }
    i_ = begin;
    return "Unterminated string literal" + where(begin);
  }

  // Oracle q'<d>...<d>'; `i_` at the q.
  std::string q_string(Token& t) {
    std::size_t begin = i_;
    char open = at(i_ + 2);
    if (open == '\0' || open == ' ' || open == '\t' || open == '\n' || open == '\r') {
      return "Invalid quoted string delimiter" + where(begin);
    }
    char close = open == '[' ? ']' : open == '{' ? '}' : open == '(' ? ')' : open == '<' ? '>'
                                                                                          : open;
    t.kind = TokenKind::String;
    t.style = StringStyle::QQuote;
    t.tag = std::string(1, open);
    std::size_t body = i_ + 3;
    for (std::size_t k = body; k + 1 < s_.size(); ++k) {
      if (s_[k] == close && s_[k + 1] == '\'') {
        t.value = std::string(s_.substr(body, k - body));
        i_ = k + 2;
        return {};
      }
    }
    return "Unterminated string literal" + where(begin);
  }

  // $tag$...$tag$; `close` is the offset of the tag's closing '$'.
  std::string dollar_string(Token& t, std::size_t close) {
    std::size_t begin = i_;
    std::string_view delim = s_.substr(i_, close + 1 - i_);
    std::size_t end = s_.find(delim, close + 1);
    if (end == std::string_view::npos) return "Unterminated dollar-quoted string" + where(begin);
    t.kind = TokenKind::String;
    t.style = StringStyle::Dollar;
    t.tag = std::string(delim.substr(1, delim.size() - 2));
    t.value = std::string(s_.substr(close + 1, end - close - 1));
    i_ = end + delim.size();
    return {};
  }

  std::string number(Token& t) {
    t.kind = TokenKind::Number;
    if (s_[i_] == '0' && (at(i_ + 1) == 'x' || at(i_ + 1) == 'X') && is_hex(at(i_ + 2))) {
      i_ += 2;
      while (is_hex(at(i_))) ++i_;
      return {};
    }
    while (is_ascii_digit(at(i_))) ++i_;
    if (at(i_) == '.' && at(i_ + 1) != '.') {
      ++i_;
      while (is_ascii_digit(at(i_))) ++i_;
    }
    if ((at(i_) == 'e' || at(i_) == 'E') &&
        (is_ascii_digit(at(i_ + 1)) ||
         ((at(i_ + 1) == '+' || at(i_ + 1) == '-') && is_ascii_digit(at(i_ + 2))))) {
      i_ += 2;
      while (is_ascii_digit(at(i_))) ++i_;
    }
    return {};
  }

  static bool is_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string op(Token& t) {
    t.kind = TokenKind::Operator;
    char c = s_[i_];
    if (c == '\0') return "Unexpected character" + where(i_);
    if (std::strchr("(),[]{}", c) != nullptr) {
      ++i_;
      return {};
    }
    if (c == ':') {
      i_ += (at(i_ + 1) == ':' || at(i_ + 1) == '=') ? 2 : 1;
      return {};
    }
    if (c == '.') {
      ++i_;
      return {};
    }
    if (r_.pipe_syntax && c == '|' && at(i_ + 1) == '>') {
      i_ += 2;
      return {};
    }
    if (r_.free_operators && is_op_char_pg(c)) {
      std::size_t k = i_;
      while (k < s_.size() && is_op_char_pg(s_[k])) {
        if (k > i_ && ((s_[k] == '-' && at(k + 1) == '-') || (s_[k] == '/' && at(k + 1) == '*'))) {
          break;
        }
        ++k;
      }
      std::size_t len = k - i_;
      if (len > 1) {
        bool special = false;
        for (std::size_t m = i_; m < k; ++m) {
          if (std::strchr("~!@#%^&|`?", s_[m]) != nullptr) special = true;
        }
        if (!special) {
          while (len > 1 && (s_[i_ + len - 1] == '+' || s_[i_ + len - 1] == '-')) --len;
        }
      }
      i_ += len;
      return {};
    }
    static constexpr std::string_view kOps[] = {
        "->>", "#>>", "<=>", "!~*", "->",  "#>", "<>", "<=", ">=", "!=", "==", "||", "<<",
        ">>",  "=>",  "@>",  "<@",  "&&",  "!~", "~*", "**", "?|", "?&", "^@"};
    for (std::string_view o : kOps) {
      if (s_.substr(i_, o.size()) == o) {
        i_ += o.size();
        return {};
      }
    }
    if (std::strchr("+-*/%<>=~!@&|^?#$\\", c) != nullptr) {
      ++i_;
      return {};
    }
    return "Unexpected character" + where(i_);
  }
};

}  // namespace

Result<std::vector<Token>> tokenize(std::string_view text, Dialect dialect) {
  return Lexer(text, dialect).run();
}

Result<std::vector<Token>> tokenize_at(std::string_view text, Dialect dialect,
                                       Position& error_position) {
  Lexer lexer(text, dialect);
  auto r = lexer.run();
  if (!r) error_position = lexer.error_position;
  return r;
}

}  // namespace tessary::sql
