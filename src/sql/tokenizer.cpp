/*
 * Turns SQL text into tokens in one pass from left to right, steered by the dialect's rules.
 * `next` reads one token by trying the forms in a fixed order, and that order settles starts that
 * several forms share. Two drivers sit on top of it: `run` builds full tokens with positions,
 * while `run_for_parser` builds compact lexemes, sets comments aside and takes shortcuts that must
 * agree with `next`. Words for the parser also get a keyword id from a hash table built at compile
 * time. A failure travels as message text, and its position waits in the lexer until the wrapper
 * functions copy it out.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "sql/parser_tokens.hpp"
#include "sql/text_util.hpp"
#include "sql/token.hpp"

namespace tessary::sql {

// Only the token's text is folded, so `kw` must already be upper case. A quoted name never
// matches, even when its letters do, because its kind is not Word.
bool Token::is_word(std::string_view kw) const {
  if (kind != TokenKind::Word || text.size() != kw.size()) return false;
  for (std::size_t i = 0; i < kw.size(); ++i) {
    if (ascii_upper(text[i]) != kw[i]) return false;
  }
  return true;
}

namespace {

// Moves `p` over the bytes [from, to) of `text`: lines, columns in characters, byte offset.
void move_position(std::string_view text, Position& p, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (c == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++p.column;
    }
  }
  p.offset = to;
}

// `strchr` also finds the terminating NUL of its list, so without the last test a NUL in the text
// would pass as an operator character.
bool is_op_char_pg(char c) { return std::strchr("+-*/<>=~!@#%^&|`?", c) != nullptr && c != 0; }

// Good for one pass over one text: the offset starts at 0 and no driver resets it. The tokens it
// hands out hold slices of `text`, so the text must outlive them.
class Lexer {
 public:
  Lexer(std::string_view text, Dialect d) : text_(text), dialect_(d), rules_(rules(d)) {}

  // Set only when a pass fails; after a success it still holds the default position.
  Position error_position;

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    // A guess of one token for three bytes: 60 bytes reserve 24 places. Denser text only makes the
    // vector grow.
    out.reserve(text_.size() / 3 + 4);
    if (auto err = scan([&](Token& t) { out.push_back(std::move(t)); }); !err.empty()) {
      return fail(err);
    }
    return out;
  }

  // The parser's tokens. Line and column are not tracked here (the parser works them out for
  // an error); white space and plain words, most of any text, take a short path.
  std::optional<std::string> run_for_parser(ParserTokens& out) {
    // Dense SQL averages under three bytes a token, white space excluded; pages of the
    // reservation that no token reaches are never touched.
    out.tokens.reserve(text_.size() / 2 + 4);
    while (offset_ < text_.size()) {
      const std::size_t begin = offset_;
      // Set before anything is read, because `where` counts the line and column of an error from
      // here.
      token_begin_ = begin;
      const char c = text_[offset_];
      if (is_space(c)) {
        while (offset_ < text_.size() && is_space(text_[offset_])) ++offset_;
        continue;
      }
      // These shortcuts must give the same token as `next` would. "N'x'" therefore goes the long
      // way, and so does "order", whose second letter could belong to a prefix; `next` still reads
      // it as a word.
      if (plain_word_ahead(c, at(offset_ + 1))) {
        read_word();
        Lexeme& l = out.tokens.emplace_back();
        l.text = text_.substr(begin, offset_ - begin);
        l.kind = TokenKind::Word;
        l.keyword = classify_keyword(l.text);
        continue;
      }
      // Numbers and single-character punctuation, the next most common tokens, are read here
      // too, without the general rules and their Token; the checks match where next() would
      // take them.
      if (is_ascii_digit(c)) {
        skip_number();
        Lexeme& l = out.tokens.emplace_back();
        l.text = text_.substr(begin, offset_ - begin);
        l.kind = TokenKind::Number;
        continue;
      }
      // A "{" may open a ClickHouse parameter, a "[" a bracketed name, and a "." before a digit a
      // number such as .5, so those cases are left to `next`. So is "<=", since the "<" has no
      // space after it.
      if (c == '(' || c == ')' || c == ',' || c == ']' || (c == '{' && dialect_ != Dialect::ClickHouse) ||
          c == '}' ||
          (c == '[' && !rules_.bracket_identifiers) ||
          (c == '.' && !is_ascii_digit(at(offset_ + 1))) ||
          // An operator character that no rule of next() takes first, with a space after it,
          // is a one-character operator under every dialect's operator rules.
          ((c == '=' || c == '<' || c == '>' || c == '*' || c == '+') && at(offset_ + 1) == ' ')) {
        ++offset_;
        Lexeme& l = out.tokens.emplace_back();
        l.text = text_.substr(begin, 1);
        l.kind = TokenKind::Operator;
        continue;
      }
      Token t;
      // Taken from the last stored lexeme. White space and comments are not stored, so they do not
      // hide the operand before them.
      after_operand_ = !out.tokens.empty() && ends_operand(out.tokens.back().kind, out.tokens.back().text);
      if (auto err = next(t); !err.empty()) {
        error_position = error_at_;
        return err;
      }
      t.text = text_.substr(begin, offset_ - begin);
      switch (t.kind) {
        case TokenKind::Whitespace:
          continue;
        case TokenKind::LineComment:
        case TokenKind::BlockComment:
          out.comments.emplace_back(out.tokens.size(), t.text);
          continue;
        case TokenKind::ExecutableComment:
          // Only the first offset is kept and no lexeme is made, so the scan goes on and it is for
          // the reader of `out` to refuse the text.
          if (!out.executable_comment) out.executable_comment = begin;
          continue;
        default:
          break;
      }
      Lexeme& l = out.tokens.emplace_back();
      l.text = t.text;
      l.kind = t.kind;
      l.style = t.style;
      l.quote = t.quote;
      if (t.kind == TokenKind::Word) l.keyword = classify_keyword(l.text);
      // Text is stored only when there is some, so an empty literal '' adds no entry and leaves
      // `decoded` unset. The lexeme keeps the address of the entry, so `out.decoded` must not move
      // its elements as it grows.
      if (!t.value.empty() || !t.tag.empty()) {
        l.decoded = &out.decoded.emplace_back(DecodedText{std::move(t.value), std::move(t.tag)});
      }
    }
    return std::nullopt;
  }

 private:
  // Calls `emit` with every token in order; the error message, or nothing.
  template <class Emit>
  std::string scan(Emit&& emit) {
    while (offset_ < text_.size()) {
      Token t;
      // `pos_` stands still while `next` runs and is moved only afterwards, over exactly the bytes
      // that were read. That makes the end of each token the start of the following one.
      t.start = pos_;
      std::size_t begin = offset_;
      token_begin_ = begin;
      if (auto err = next(t); !err.empty()) {
        error_position = error_at_;
        return err;
      }
      t.text = text_.substr(begin, offset_ - begin);
      advance_position(begin, offset_);
      t.end = pos_;
      if (!t.is_trivia()) after_operand_ = ends_operand(t.kind, t.text);
      emit(t);
    }
    return {};
  }

  // A name or a closing bracket: what ClickHouse reads a "." after as an operator (x.1 is the
  // tuple's first element, not x and .1).
  static bool ends_operand(TokenKind kind, std::string_view text) {
    return kind == TokenKind::Word || kind == TokenKind::QuotedIdentifier ||
           (kind == TokenKind::Operator && (text == ")" || text == "]"));
  }
  // Must be up to date before each call of `next`, which reads it only for a "." under ClickHouse.
  // Both drivers set it, one after each token and the other just before the call.
  bool after_operand_ = false;

  std::string_view text_;
  Dialect dialect_;
  const DialectRules& rules_;
  std::size_t offset_ = 0;
  std::size_t token_begin_ = 0;  // where the token being read starts
  Position pos_;

  // Gives NUL past the end, which lets the rules look ahead without bound checks. A NUL inside the
  // text looks the same, so loops that must run to the end compare the offset with the size
  // instead.
  char at(std::size_t k) const { return k < text_.size() ? text_[k] : '\0'; }

  void move_over(Position& p, std::size_t from, std::size_t to) const {
    move_position(text_, p, from, to);
  }

  void advance_position(std::size_t from, std::size_t to) { move_over(pos_, from, to); }

  // Mutable because `where` is const yet has to leave the position behind for the driver, which
  // copies it to `error_position`.
  mutable Position error_at_;

  // Position for an error at byte offset `k` of the current token, counted from the start of
  // the text (the parser's pass does not track positions): the token's start, moved over the
  // bytes from `offset_` to `k`.
  std::string where(std::size_t k) const {
    Position p;
    move_over(p, 0, token_begin_);
    move_over(p, offset_, std::min(k, text_.size()));
    p.offset = k;
    error_at_ = p;
    return " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ".";
  }

  // A malformed UTF-8 sequence has length 0 and so starts no word; it falls through to `op`, which
  // reports an unexpected character.
  bool ident_start(std::size_t k) const {
    char c = at(k);
    if (is_ascii_alpha(c) || c == '_') return true;
    if (static_cast<unsigned char>(c) >= 0x80 && rules_.unicode_identifiers) {
      std::size_t len = 0;
      char32_t cp = decode_utf8(text_, k, len);
      return len > 0 && is_unicode_letter(cp);
    }
    return false;
  }

  // Wider than `ident_start`: digits are allowed as well, and "$", "#" and "@" where the dialect
  // has them inside names.
  bool ident_part(std::size_t k) const {
    char c = at(k);
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_') return true;
    if (c == '$') return rules_.dollar_in_identifiers;
    if (c == '#') return rules_.hash_in_identifiers;
    if (c == '@') return dialect_ == Dialect::SqlServer;
    if (static_cast<unsigned char>(c) >= 0x80 && rules_.unicode_identifiers) {
      std::size_t len = 0;
      char32_t cp = decode_utf8(text_, k, len);
      return len > 0 && (is_unicode_letter(cp) || is_unicode_digit(cp));
    }
    return false;
  }

  // Advances over one identifier character (a whole UTF-8 sequence).
  void skip_ident_char() {
    unsigned char c = static_cast<unsigned char>(at(offset_));
    if (c < 0x80) {
      ++offset_;
      return;
    }
    std::size_t len = 0;
    decode_utf8(text_, offset_, len);
    // A malformed sequence counts as one byte, so that a loop calling this always moves forward.
    offset_ += len == 0 ? 1 : len;
  }

  void read_word() {
    // The first character is taken without a test because the caller has already accepted it. This
    // is how the "#" of a SQL Server name such as #tmp gets into the word although `ident_start`
    // refuses it.
    skip_ident_char();
    // ASCII letters, digits and underscores, most of any word, need none of ident_part's rules.
    while (offset_ < text_.size() &&
           (is_ascii_alpha(text_[offset_]) || is_ascii_digit(text_[offset_]) ||
            text_[offset_] == '_')) {
      ++offset_;
    }
    while (offset_ < text_.size() && ident_part(offset_)) skip_ident_char();
  }

  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  }

  // An ASCII letter or "_" that starts a word and no other token: no string prefix (N'', X'',
  // E'', U&'', q'', r'', b'' and their kin) can follow it, and no other rule of next() takes
  // it first.
  bool plain_word_ahead(char c, char n) const {
    // Errs on the side of false: a false answer costs only the longer way through `next`, while a
    // wrong true would cut a prefixed literal in two. A new string prefix whose second character
    // is not listed below must be added there.
    if (!is_ascii_alpha(c) && c != '_') return false;
    switch (n) {
      case '\'':
      case '"':
      case '&':
      case 'q':
      case 'Q':
      case 'r':
      case 'R':
      case 'b':
      case 'B':
        return false;
      default:
        return true;
    }
  }

  // Expects at least one unread byte. On success it returns an empty string with `offset_` just
  // past the token and the kind set; the slice and the positions are filled in by the driver. The
  // rules below are tried in order, so moving one can change how text is read.
  std::string next(Token& t) {
    char c = text_[offset_];
    char n = at(offset_ + 1);
    // White space.
    if (is_space(c)) {
      t.kind = TokenKind::Whitespace;
      while (offset_ < text_.size() && is_space(text_[offset_])) ++offset_;
      return {};
    }
    // Comments.
    if (c == '-' && n == '-') {
      bool comment = true;
      // Under this rule "5--3" holds no comment, because a "3" follows the dashes; they are left
      // for the operator rules. White space, a control character or the end of the text after the
      // dashes makes it a comment.
      if (rules_.dash_dash_needs_space) {
        unsigned char a = static_cast<unsigned char>(at(offset_ + 2));
        comment = offset_ + 2 >= text_.size() || a <= 32 || a == 127;
      }
      if (comment) return line_comment(t);
    }
    if (c == '#' && (rules_.hash_comments || (rules_.hash_space_comments && (n == ' ' || n == '!')))) {
      return line_comment(t);
    }
    // DuckDB's positional column reference #1.
    if (c == '#' && dialect_ == Dialect::DuckDb && is_ascii_digit(n)) {
      t.kind = TokenKind::Placeholder;
      ++offset_;
      while (is_ascii_digit(at(offset_))) ++offset_;
      return {};
    }
    // Where only "# " and "#!" are comments, the servers refuse any other "#".
    if (c == '#' && rules_.hash_space_comments) return "Unexpected character" + where(offset_);
    // Has to come before the operator rules, which would otherwise take the slashes as operators.
    if (c == '/' && n == '/' && rules_.double_slash_comments) return line_comment(t);
    if (c == '/' && n == '*') return block_comment(t);
    // Quoted identifiers.
    if (c == '"' && !rules_.double_quoted_strings) return quoted_ident(t, '"', '"');
    if (c == '`' && rules_.backtick_identifiers) return quoted_ident(t, '`', '`');
    if (c == '[' && rules_.bracket_identifiers) return quoted_ident(t, '[', ']');
    // Strings with a prefix.
    if (is_ascii_alpha(c)) {
      char u = ascii_upper(c);
      // Prefixed strings are tried before words. The other way round, N'abc' would come out as the
      // word N followed by a plain string.
      if (n == '\'' || (n == '"' && (rules_.double_quoted_strings || rules_.raw_strings))) {
        if (u == 'N' && n == '\'') {
          // The string readers expect `offset_` at the quote. The prefix still belongs to the
          // token's text, since the driver cuts the slice from where the token began.
          ++offset_;
          return quoted_string(t, '\'', StringStyle::National, rules_.backslash_escapes);
        }
        if (u == 'X' && n == '\'') {
          ++offset_;
          return quoted_string(t, '\'', StringStyle::Hex, false);
        }
        if (u == 'B') {
          ++offset_;
          if (dialect_ == Dialect::BigQuery) return bigquery_string(t, StringStyle::Bytes);
          if (n == '\'') return quoted_string(t, '\'', StringStyle::Bit, false);
          // A B before a double quote is no bit literal, so the step is taken back and the letter
          // is read as the start of a word.
          --offset_;
        }
        if (u == 'E' && n == '\'' && rules_.escape_strings) {
          ++offset_;
          return quoted_string(t, '\'', StringStyle::Escape, true);
        }
        if (u == 'R' && rules_.raw_strings) {
          ++offset_;
          return raw_string(t);
        }
        if (u == 'Q' && n == '\'' && rules_.q_quoted_strings) return q_string(t);
      }
      if (u == 'U' && n == '&' && at(offset_ + 2) == '\'' && rules_.unicode_strings) {
        offset_ += 2;
        return quoted_string(t, '\'', StringStyle::Unicode, false);
      }
      // `q_string` counts its offsets from the q, so the N is stepped over first.
      if (u == 'N' && (at(offset_ + 1) == 'q' || at(offset_ + 1) == 'Q') &&
          at(offset_ + 2) == '\'' && rules_.q_quoted_strings) {
        ++offset_;
        return q_string(t);
      }
      if (dialect_ == Dialect::BigQuery && (u == 'R' || u == 'B')) {
        char u2 = ascii_upper(n);
        // Accepts the prefixes rb and br in any letter case; the inequality keeps out rr and bb,
        // which then read as words.
        if ((u2 == 'R' || u2 == 'B') && u2 != u &&
            (at(offset_ + 2) == '\'' || at(offset_ + 2) == '"')) {
          offset_ += 2;
          return raw_string(t, StringStyle::Bytes);
        }
      }
    }
    if (ident_start(offset_) ||
        (c == '#' && dialect_ == Dialect::SqlServer && ident_part(offset_ + 1))) {
      t.kind = TokenKind::Word;
      read_word();
      return {};
    }
    if (c == '\'') {
      if (dialect_ == Dialect::BigQuery) return bigquery_string(t, StringStyle::Single);
      return quoted_string(t, '\'', StringStyle::Single, rules_.backslash_escapes);
    }
    if (c == '"' && rules_.double_quoted_strings) {
      if (dialect_ == Dialect::BigQuery) return bigquery_string(t, StringStyle::Double);
      return quoted_string(t, '"', StringStyle::Double, rules_.backslash_escapes);
    }
    // Numbers.
    if (c == '.' && dialect_ == Dialect::ClickHouse && after_operand_) return op(t);
    // A "." starts a number only before a digit: .5 is one number, while the "." in t.c goes on to
    // the operator rules.
    if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(n))) return number(t);
    // ClickHouse's query parameter {name:Type}.
    if (c == '{' && dialect_ == Dialect::ClickHouse && ident_start(offset_ + 1)) {
      std::size_t k = offset_ + 1;
      while (k < text_.size() && ident_part(k)) ++k;
      // Without the ":" this is no parameter, and the brace is read further down as an operator.
      if (at(k) == ':') {
        // A "}" closes the parameter only outside parentheses. In {id:Array(UInt8)} the depth goes
        // to 1 and back to 0 before the brace. A quote, a "{" or a ";" ends the search with an
        // error, so an unclosed parameter cannot swallow the next statement.
        int depth = 0;
        for (; k < text_.size(); ++k) {
          if (text_[k] == '(') ++depth;
          if (text_[k] == ')') --depth;
          if (text_[k] == '}' && depth == 0) {
            t.kind = TokenKind::Placeholder;
            offset_ = k + 1;
            return {};
          }
          if (text_[k] == '\'' || text_[k] == '"' || text_[k] == '`' || text_[k] == '{' || text_[k] == ';') break;
        }
        return "Unterminated query parameter" + where(offset_);
      }
    }
    // Dollar forms.
    if (c == '$') {
      if (rules_.dollar_quoted_strings) {
        // Looks for the "$" that ends the opening tag. For $$ that is the very next byte; for $fn$
        // the name is skipped first. A tag cannot begin with a digit, so $1 falls through to the
        // placeholder rule below.
        std::size_t k = offset_ + 1;
        if (!rules_.dollar_dollar_only && (is_ascii_alpha(at(k)) || at(k) == '_' ||
                                       static_cast<unsigned char>(at(k)) >= 0x80)) {
          while (k < text_.size() &&
                 (is_ascii_alpha(text_[k]) || is_ascii_digit(text_[k]) || text_[k] == '_' ||
                  static_cast<unsigned char>(text_[k]) >= 0x80)) {
            ++k;
          }
        }
        if (at(k) == '$') return dollar_string(t, k);
      }
      if (is_ascii_digit(n) && (rules_.dollar_placeholder || dialect_ == Dialect::Snowflake ||
                                dialect_ == Dialect::Redshift)) {
        t.kind = TokenKind::Placeholder;
        ++offset_;
        while (is_ascii_digit(at(offset_))) ++offset_;
        return {};
      }
      if (rules_.dollar_placeholder && ident_start(offset_ + 1) &&
          dialect_ != Dialect::PostgreSql) {
        t.kind = TokenKind::Placeholder;
        ++offset_;
        read_word();
        return {};
      }
    }
    if (c == '?' && rules_.question_placeholder) {
      t.kind = TokenKind::Placeholder;
      ++offset_;
      while (is_ascii_digit(at(offset_))) ++offset_;
      return {};
    }
    // The tests on the next character keep "::" and ":=" whole for the operator rules, so x::int
    // holds a cast operator and :id is a placeholder.
    if (c == ':' && rules_.colon_placeholder && n != ':' && n != '=' &&
        (ident_start(offset_ + 1) || is_ascii_digit(n))) {
      t.kind = TokenKind::Placeholder;
      ++offset_;
      while (offset_ < text_.size() && ident_part(offset_)) skip_ident_char();
      return {};
    }
    if (c == '@' && rules_.at_variables) {
      std::size_t k = offset_ + 1;
      if (at(k) == '@') ++k;
      if (ident_start(k) || (is_ascii_digit(at(k)) && dialect_ == Dialect::SqlServer)) {
        t.kind = TokenKind::Placeholder;
        offset_ = k;
        read_word();
        return {};
      }
      if (rules_.backtick_identifiers && at(k) == '`') {
        t.kind = TokenKind::Placeholder;
        offset_ = k;
        // A scratch token takes the kind, quote and value that `quoted_ident` writes; with `t`
        // itself the placeholder would turn into a quoted identifier.
        Token q;
        return quoted_ident(q, '`', '`');
      }
    }
    // Reached only outside literals, quoted names and comments, whose rules above consume any ";"
    // within them. Statement splitting relies on this.
    if (c == ';') {
      t.kind = TokenKind::Semicolon;
      ++offset_;
      return {};
    }
    return op(t);
  }

  std::string line_comment(Token& t) {
    t.kind = TokenKind::LineComment;
    // The line break is not part of the comment and is read next as white space. A comment that
    // runs to the end of the text is complete.
    while (offset_ < text_.size() && text_[offset_] != '\n' &&
           !(text_[offset_] == '\r' && rules_.line_comment_ends_at_cr)) {
      ++offset_;
    }
    return {};
  }

  std::string block_comment(Token& t) {
    std::size_t begin = offset_;
    t.kind = TokenKind::BlockComment;
    if (rules_.executable_comments &&
        (at(offset_ + 2) == '!' || (at(offset_ + 2) == 'M' && at(offset_ + 3) == '!'))) {
      t.kind = TokenKind::ExecutableComment;
    }
    offset_ += 2;
    int depth = 1;
    while (offset_ < text_.size()) {
      if (text_[offset_] == '*' && at(offset_ + 1) == '/') {
        offset_ += 2;
        if (--depth == 0) return {};
        continue;
      }
      if (text_[offset_] == '/' && at(offset_ + 1) == '*') {
        if (rules_.nested_comment_refused) {
          const std::size_t inner = offset_;
          // `where` counts from `offset_` to the given byte, so the offset must go back to the
          // comment's start first. Otherwise that range would be empty and the line and column
          // would be those of the outer comment.
          offset_ = begin;
          return "Nested comment" + where(inner);
        }
        if (rules_.nested_block_comments) {
          offset_ += 2;
          ++depth;
          continue;
        }
      }
      ++offset_;
    }
    offset_ = begin;
    return "Unterminated comment" + where(begin);
  }

  std::string quoted_ident(Token& t, char open, char close) {
    std::size_t begin = offset_;
    t.kind = TokenKind::QuotedIdentifier;
    t.quote = open;
    ++offset_;
    std::string v;
    while (offset_ < text_.size()) {
      char c = text_[offset_];
      if (c == close) {
        // A doubled closing mark stands for one such character, so [a]]b] has the value a]b. The
        // opening mark needs no doubling.
        if (at(offset_ + 1) == close) {
          v.push_back(close);
          offset_ += 2;
          continue;
        }
        ++offset_;
        t.value = std::move(v);
        return {};
      }
      if (c == '\\' && rules_.backslash_in_names && offset_ + 1 < text_.size()) {
        // An escape that the table does not know gives the character itself, without the
        // backslash.
        if (!decode_backslash(text_[offset_ + 1], v)) v.push_back(text_[offset_ + 1]);
        offset_ += 2;
        continue;
      }
      v.push_back(c);
      ++offset_;
    }
    offset_ = begin;
    return "Unterminated quoted identifier" + where(begin);
  }

  // Returns false without touching `v` for a letter it does not know, which leaves the choice to
  // the caller: most drop the backslash, and MySQL strings keep it before "%" and "_".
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

  // '...' with doubled quotes, and backslash escapes when `backslash` is set. `offset_` is at the
  // opening quote.
  std::string quoted_string(Token& t, char q, StringStyle style, bool backslash) {
    std::size_t begin = offset_;
    t.kind = TokenKind::String;
    t.style = style;
    t.quote = q;
    ++offset_;
    std::string v;
    while (offset_ < text_.size()) {
      char c = text_[offset_];
      // Doubling is checked before the string is closed: 'it''s' has the value it's.
      if (c == q) {
        // Databricks reads 'a''b' as two literals side by side (joined by the parser).
        if (at(offset_ + 1) == q && dialect_ != Dialect::Databricks) {
          v.push_back(q);
          offset_ += 2;
          continue;
        }
        ++offset_;
        t.value = std::move(v);
        return {};
      }
      // The backslash and the next byte are consumed together, so the middle quote of 'a\'b' does
      // not end the string. A backslash as the very last byte of the text is kept as it is, and
      // the string then fails as unterminated.
      if (c == '\\' && backslash && offset_ + 1 < text_.size()) {
        char e = text_[offset_ + 1];
        if (!decode_backslash(e, v)) {
          // Here the backslash stays in the value, so that a LIKE pattern can still tell an
          // escaped "%" or "_" from a wildcard. Any other unknown escape loses it: \q gives q.
          if (dialect_ == Dialect::MySql && (e == '%' || e == '_')) v.push_back('\\');
          v.push_back(e);
        }
        offset_ += 2;
        continue;
      }
      v.push_back(c);
      ++offset_;
    }
    offset_ = begin;
    return "Unterminated string literal" + where(begin);
  }

  // BigQuery '...', "...", '''...''', """...""" with backslash escapes; `offset_` at the quote.
  std::string bigquery_string(Token& t, StringStyle style) {
    char q = at(offset_);
    if (q != '\'' && q != '"') return "Unexpected character" + where(offset_);
    // Three quotes are tested first, or ''' would read as an empty string followed by a new
    // opening quote. A plain '' fails this test on its third character and becomes an empty
    // one-line string below.
    if (at(offset_ + 1) == q && at(offset_ + 2) == q) {
      std::size_t begin = offset_;
      t.kind = TokenKind::String;
      // Byte strings keep the style Bytes even in the triple form; the three quotes stored in
      // `tag` tell the two apart.
      t.style = style == StringStyle::Bytes ? StringStyle::Bytes : StringStyle::Triple;
      t.quote = q;
      offset_ += 3;
      std::string v;
      while (offset_ < text_.size()) {
        if (text_[offset_] == q && at(offset_ + 1) == q && at(offset_ + 2) == q) {
          offset_ += 3;
          t.value = std::move(v);
          t.tag = std::string(3, q);
          return {};
        }
        if (text_[offset_] == '\\' && offset_ + 1 < text_.size()) {
          if (!decode_backslash(text_[offset_ + 1], v)) v.push_back(text_[offset_ + 1]);
          offset_ += 2;
          continue;
        }
        v.push_back(text_[offset_++]);
      }
      offset_ = begin;
      return "Unterminated string literal" + where(begin);
    }
    std::size_t begin = offset_;
    t.kind = TokenKind::String;
    t.style = style;
    t.quote = q;
    ++offset_;
    std::string v;
    while (offset_ < text_.size()) {
      char c = text_[offset_];
      if (c == q) {
        ++offset_;
        t.value = std::move(v);
        return {};
      }
      // An unescaped line feed ends the search, and the string is reported as unterminated. The
      // triple form above accepts line feeds.
      if (c == '\n') break;
      if (c == '\\' && offset_ + 1 < text_.size()) {
        if (!decode_backslash(text_[offset_ + 1], v)) v.push_back(text_[offset_ + 1]);
        offset_ += 2;
        continue;
      }
      v.push_back(c);
      ++offset_;
    }
    offset_ = begin;
    return "Unterminated string literal" + where(begin);
  }

  // r'...', r"...", r'''...''' (BigQuery, Databricks): the body is kept as written; a
  // backslash keeps the next character from ending the string, so a raw string cannot end in
  // an odd number of backslashes. `offset_` is at the quote.
  std::string raw_string(Token& t, StringStyle bytes_style = StringStyle::Raw) {
    char q = at(offset_);
    if (q != '\'' && q != '"') return "Unexpected character" + where(offset_);
    std::size_t begin = offset_;
    t.kind = TokenKind::String;
    t.quote = q;
    bool triple = at(offset_ + 1) == q && at(offset_ + 2) == q;
    t.style = bytes_style == StringStyle::Bytes ? StringStyle::Bytes
              : triple                           ? StringStyle::RawTriple
                                                 : StringStyle::Raw;
    // The tag records how the bytes were written: "rb" for the one-line form, with the three
    // quotes added after it for the triple form.
    if (bytes_style == StringStyle::Bytes) t.tag = "rb";
    std::size_t body = offset_ + (triple ? 3 : 1);
    std::size_t k = body;
    while (k < text_.size()) {
      // Both bytes are skipped together but stay in the body, so r'a\'b' has the four characters
      // a\'b as its value.
      if (text_[k] == '\\' && k + 1 < text_.size()) {
        k += 2;
        continue;
      }
      if (text_[k] == q && (!triple || (at(k + 1) == q && at(k + 2) == q))) {
        t.value = std::string(text_.substr(body, k - body));
        if (triple) t.tag += std::string(3, q);
        offset_ = k + (triple ? 3 : 1);
        return {};
      }
      if (!triple && text_[k] == '\n') break;
      ++k;
    }
    offset_ = begin;
    return "Unterminated string literal" + where(begin);
  }

  // Oracle q'<d>...<d>'; `offset_` at the q.
  std::string q_string(Token& t) {
    std::size_t begin = offset_;
    char open = at(offset_ + 2);
    if (open == '\0' || open == ' ' || open == '\t' || open == '\n' || open == '\r') {
      return "Invalid quoted string delimiter" + where(begin);
    }
    // The four kinds of bracket close with their counterpart, and any other delimiter closes with
    // itself.
    char close = open == '[' ? ']' : open == '{' ? '}' : open == '(' ? ')' : open == '<' ? '>'
                                                                                          : open;
    t.kind = TokenKind::String;
    t.style = StringStyle::QQuote;
    t.tag = std::string(1, open);
    std::size_t body = offset_ + 3;
    // Counting from the q, the body starts after the quote and the delimiter. The end needs the
    // closing delimiter and a quote together, so q'[a]b]' has the value a]b. `offset_` moves only
    // on success, which is why a failure has nothing to restore.
    for (std::size_t k = body; k + 1 < text_.size(); ++k) {
      if (text_[k] == close && text_[k + 1] == '\'') {
        t.value = std::string(text_.substr(body, k - body));
        offset_ = k + 2;
        return {};
      }
    }
    return "Unterminated string literal" + where(begin);
  }

  // $tag$...$tag$; `close` is the offset of the tag's closing '$'.
  std::string dollar_string(Token& t, std::size_t close) {
    std::size_t begin = offset_;
    // The end must repeat the whole opening mark, so $$ inside $t$...$t$ is part of the body. For
    // $t$x$t$ the second mark is found at byte 4, the value is the one byte "x", and the offset
    // moves on by 7. A bare $$ gives an empty tag.
    std::string_view delim = text_.substr(offset_, close + 1 - offset_);
    std::size_t end = text_.find(delim, close + 1);
    if (end == std::string_view::npos) return "Unterminated dollar-quoted string" + where(begin);
    t.kind = TokenKind::String;
    t.style = StringStyle::Dollar;
    t.tag = std::string(delim.substr(1, delim.size() - 2));
    t.value = std::string(text_.substr(close + 1, end - close - 1));
    offset_ = end + delim.size();
    return {};
  }

  std::string number(Token& t) {
    t.kind = TokenKind::Number;
    skip_number();
    return {};
  }

  void skip_number() {
    // A hex number needs at least one hex digit after the x; otherwise only the 0 is read and the
    // x starts a word.
    if (text_[offset_] == '0' && (at(offset_ + 1) == 'x' || at(offset_ + 1) == 'X') &&
        is_hex(at(offset_ + 2))) {
      offset_ += 2;
      while (is_hex(at(offset_))) ++offset_;
      return;
    }
    while (is_ascii_digit(at(offset_))) ++offset_;
    // One "." belongs to the number even with no digit after it, as in "1.", but not when a second
    // "." follows: "1..5" stops after the 1.
    if (at(offset_) == '.' && at(offset_ + 1) != '.') {
      ++offset_;
      while (is_ascii_digit(at(offset_))) ++offset_;
    }
    // The exponent is taken only if a digit follows, after a sign or directly. Thus 2E-3 is one
    // number, while 1em is the number 1 and the word em.
    if ((at(offset_) == 'e' || at(offset_) == 'E') &&
        (is_ascii_digit(at(offset_ + 1)) ||
         ((at(offset_ + 1) == '+' || at(offset_ + 1) == '-') && is_ascii_digit(at(offset_ + 2))))) {
      offset_ += 2;
      while (is_ascii_digit(at(offset_))) ++offset_;
    }
  }

  static bool is_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string op(Token& t) {
    t.kind = TokenKind::Operator;
    char c = text_[offset_];
    // Needed before the `strchr` tests below, which would match a NUL against the end of their
    // lists.
    if (c == '\0') return "Unexpected character" + where(offset_);
    if (std::strchr("(),[]{}", c) != nullptr) {
      ++offset_;
      return {};
    }
    if (c == ':') {
      offset_ += (at(offset_ + 1) == ':' || at(offset_ + 1) == '=') ? 2 : 1;
      return {};
    }
    if (c == '.') {
      ++offset_;
      return {};
    }
    // Tried before the general rules, since the operator list further down has no "|>" and would
    // split it in two.
    if (rules_.pipe_syntax && c == '|' && at(offset_ + 1) == '>') {
      offset_ += 2;
      return {};
    }
    // DuckDB's integer division.
    if (dialect_ == Dialect::DuckDb && c == '/' && at(offset_ + 1) == '/') {
      offset_ += 2;
      return {};
    }
    if (rules_.free_operators && is_op_char_pg(c)) {
      std::size_t k = offset_;
      while (k < text_.size() && is_op_char_pg(text_[k])) {
        if (k > offset_ &&
            ((text_[k] == '-' && at(k + 1) == '-') || (text_[k] == '/' && at(k + 1) == '*'))) {
          break;
        }
        ++k;
      }
      std::size_t len = k - offset_;
      // PostgreSQL's rule for longer operators: one may end in "+" or "-" only if it holds one of
      // the special characters. "a=-1" gives the run "=-", which is cut to "=" and leaves the "-"
      // as a sign; "@-" stays whole. At least one character remains.
      if (len > 1) {
        bool special = false;
        for (std::size_t m = offset_; m < k; ++m) {
          if (std::strchr("~!@#%^&|`?", text_[m]) != nullptr) special = true;
        }
        if (!special) {
          while (len > 1 && (text_[offset_ + len - 1] == '+' || text_[offset_ + len - 1] == '-'))
            --len;
        }
      }
      offset_ += len;
      return {};
    }
    // The first match wins, so an operator must stand before every shorter one that it begins
    // with, as "->>" does before "->" and "<=>" before "<=".
    static constexpr std::string_view kOps[] = {
        "->>", "#>>", "<=>", "!~*", "->",  "#>", "<>", "<=", ">=", "!=", "==", "||", "<<",
        ">>",  "=>",  "@>",  "<@",  "&&",  "!~", "~*", "**", "?|", "?&", "^@"};
    for (std::string_view o : kOps) {
      if (text_.substr(offset_, o.size()) == o) {
        offset_ += o.size();
        return {};
      }
    }
    if (std::strchr("+-*/%<>=~!@&|^?#$\\", c) != nullptr) {
      ++offset_;
      return {};
    }
    return "Unexpected character" + where(offset_);
  }
};

// The keyword table as an open-addressing hash, built at compile time. The hash reads only a
// word's length and three of its letters, so that classifying a word, which the tokenizer does
// for every word, costs a few operations and, nearly always, one probe that its length decides.
constexpr std::size_t kKeywordSlotBits = 11;
constexpr std::size_t kKeywordSlots = std::size_t{1} << kKeywordSlotBits;  // a third full at most
// Free slots are what end a search for a word that is not in the table, so this bound also
// guarantees that the probing loops finish. With 2048 slots it allows at most 682 keywords.
static_assert(kKeywordCount * 3 <= kKeywordSlots);

// `word` is not empty; its letters are upper-cased here, so any letter case gives one slot.
constexpr std::size_t keyword_slot(std::string_view word) {
  const std::size_t n = word.size();
  // A word of one letter uses that letter in all three places, which keeps the index within the
  // word.
  const std::uint32_t h =
      (static_cast<std::uint32_t>(n) * 0x9E3779B1u) ^
      (static_cast<std::uint32_t>(static_cast<unsigned char>(ascii_upper(word[0]))) << 16) ^
      (static_cast<std::uint32_t>(static_cast<unsigned char>(ascii_upper(word[n > 1 ? 1 : 0])))
       << 8) ^
      static_cast<std::uint32_t>(static_cast<unsigned char>(ascii_upper(word[n - 1])));
  // Keeping the top 11 of the 32 bits gives a slot from 0 to 2047, so the result needs no further
  // range check.
  return (h * 0x85EBCA6Bu) >> (32 - kKeywordSlotBits);
}

// An id is the keyword's index plus one, because 0 marks a free slot. A keyword whose slot is
// taken moves to the next free one, wrapping at the end through the mask.
constexpr std::array<KeywordId, kKeywordSlots> kKeywordHash = [] {
  std::array<KeywordId, kKeywordSlots> slots{};
  for (std::size_t i = 0; i < kKeywordCount; ++i) {
    std::size_t s = keyword_slot(kKeywords[i]);
    while (slots[s] != 0) s = (s + 1) & (kKeywordSlots - 1);
    slots[s] = static_cast<KeywordId>(i + 1);
  }
  return slots;
}();

}  // namespace

KeywordId classify_keyword(std::string_view word) {
  // The empty word must be turned away here because the hash reads its first and last letters; a
  // word longer than any keyword cannot match and is spared the probing.
  if (word.empty() || word.size() > kLongestKeyword) return 0;
  // Probes in the same order in which the table was filled, so reaching a free slot proves that
  // the word is no keyword. The full comparison is needed because different words can share a
  // slot.
  for (std::size_t s = keyword_slot(word);; s = (s + 1) & (kKeywordSlots - 1)) {
    const KeywordId id = kKeywordHash[s];
    if (id == 0) return 0;
    if (equals_upper(word, kKeywords[id - 1])) return id;
  }
}

Result<std::vector<Token>> tokenize(std::string_view text, Dialect dialect) {
  return Lexer(text, dialect).run();
}

Result<std::vector<Token>> tokenize_at(std::string_view text, Dialect dialect,
                                       Position& error_position) {
  Lexer lexer(text, dialect);
  auto r = lexer.run();
  // Written only on failure; after a success the caller's variable is unchanged.
  if (!r) error_position = lexer.error_position;
  return r;
}

// Works out line and column for a byte offset afterwards, for lexemes that carry none. Each call
// walks the text from its start, and an offset past the end gives the end position.
Position position_at(std::string_view text, std::size_t offset) {
  Position p;
  move_position(text, p, 0, std::min(offset, text.size()));
  return p;
}

// Returns nothing on success and the message on failure, when `out` still holds the lexemes read
// up to that point. Their slices point into `text`, which must outlive `out`.
std::optional<std::string> tokenize_for_parser(std::string_view text, Dialect dialect,
                                               ParserTokens& out, Position& error_position) {
  Lexer lexer(text, dialect);
  auto err = lexer.run_for_parser(out);
  if (err) error_position = lexer.error_position;
  return err;
}

}  // namespace tessary::sql
