// Type names, kept as canonical text (see DataType): parameters, multi-word names, nested
// angle-bracket types and array suffixes.
#include <string>
#include <string_view>

#include "sql/parser_internal.hpp"

namespace tessary::sql::detail {
namespace {

// Whether `t` is written right after `prev` without a space in a type's canonical text. Only
// pairs that cannot lex as one token glue (1 . 2 would read back as 1.2, > > as >>), so the
// text reads back to itself.
bool glue(const Lexeme& prev, const Lexeme& t) {
  auto name_like = [](const Lexeme& x) {
    return x.kind == TokenKind::Word || x.kind == TokenKind::QuotedIdentifier;
  };
  auto atom = [&](const Lexeme& x) {
    return name_like(x) || x.kind == TokenKind::Number || x.kind == TokenKind::String;
  };
  if (t.is_op(")") || t.is_op("]") || t.is_op(",") || t.is_op("(")) return true;
  if (prev.is_op("(") || prev.is_op("[")) return true;
  if (t.is_op(".")) return name_like(prev);
  if (prev.is_op(".")) return name_like(t);
  if (t.is_op("<")) return name_like(prev);
  if (t.is_op(">") || t.is_op(">>")) return atom(prev) || prev.is_op(")") || prev.is_op("]");
  if (prev.is_op("<")) return atom(t);
  return false;
}

}  // namespace

// SQLite reads any run of names, with an optional (size) or (precision, scale), as a type.
DataType Parser::sqlite_type() {
  std::string text;
  while (is_ident_token(peek()) && !column_option_start()) {
    const Lexeme& t = take();
    std::string word = t.kind == TokenKind::QuotedIdentifier
                           ? print(Ident{std::string(t.value()), t.quote})
                           : std::string(t.text);
    text += (text.empty() ? "" : " ") + word;
  }
  if (accept_op("(")) text += "(" + joined_until(")") + ")";
  return DataType{std::move(text)};
}

// A type name; see DataType.
DataType Parser::data_type() {
  DepthGuard depth_guard(*this);
  std::string text;
  if (!is_ident_token(peek())) error("Expected a type name");
  auto word = [&](const Lexeme& t) {
    if (t.kind == TokenKind::QuotedIdentifier) {
      Ident id{std::string(t.value()), t.quote};
      return print(id);
    }
    return std::string(t.text);
  };
  text = word(take());
  while (op(".") && is_ident_token(peek(1))) {
    ++cursor_;
    text += "." + word(take());
  }
  auto upper_text = [&] { return upper(text); };
  auto params = [&] {
    if (!op("(")) return;
    ++cursor_;
    text += "(" + joined_until(")") + ")";
  };
  params();
  std::string u = upper_text();
  while (true) {
    std::string w = upper_word();
    if (w.empty()) break;
    if ((w == "PRECISION" && u.ends_with("DOUBLE")) ||
        (w == "VARYING" && (u.ends_with("CHARACTER") || u.ends_with("CHAR") ||
                            u.ends_with("BIT"))) ||
        w == "UNSIGNED" || w == "ZEROFILL" ||
        (w == "SIGNED" && dialect_ == Dialect::MySql)) {
      text += " " + std::string(take().text);
    } else if ((w == "WITH" || w == "WITHOUT") &&
               ((kw("TIME", 1) && kw("ZONE", 2)) ||
                (kw("LOCAL", 1) && kw("TIME", 2) && kw("ZONE", 3)))) {
      text += " " + w;
      ++cursor_;
      if (accept_kw("LOCAL")) text += " LOCAL";
      cursor_ += 2;
      text += " TIME ZONE";
    } else if (u == "INTERVAL" || u.starts_with("INTERVAL ")) {
      if (in_words(w, {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "TO"})) {
        text += " " + w;
        ++cursor_;
        params();
      } else {
        break;
      }
    } else {
      break;
    }
    u = upper_text();
    params();
  }
  if (op("<") && in_words(upper(text), {"ARRAY", "STRUCT", "MAP", "RANGE"})) {
    ++cursor_;
    text += "<" + joined_angle() + ">";
  }
  // BigQuery has no T[] types: ARRAY<INT64>[1] is a typed array literal.
  while (dialect_ != Dialect::BigQuery && op("[") &&
         (op("]", 1) || (peek(1).kind == TokenKind::Number && op("]", 2)))) {
    ++cursor_;
    text += "[";
    if (peek().kind == TokenKind::Number) text += std::string(take().text);
    ++cursor_;
    text += "]";
  }
  return DataType{std::move(text)};
}

// Tokens up to the matching `close` (consumed), joined canonically.
std::string Parser::joined_until(std::string_view close) {
  std::string out;
  int depth = 0;
  const Lexeme* prev = nullptr;
  while (true) {
    if (at_end() || peek().kind == TokenKind::Semicolon) error("Expected \")\"");
    const Lexeme& t = peek();
    if (t.is_op("(")) ++depth;
    if (t.is_op(close)) {
      if (depth == 0) {
        ++cursor_;
        return out;
      }
      --depth;
    }
    // Type modifiers are constants; only dialects with nested type constructors
    // (Nullable(String), STRUCT(a DECIMAL(10, 2))) write a name with parentheses there, so no
    // call hides inside a type.
    if (t.kind == TokenKind::Word && op("(", 1) && dialect_ != Dialect::ClickHouse &&
        dialect_ != Dialect::DuckDb) {
      error("Expected a type modifier");
    }
    if (prev && !glue(*prev, t)) out += " ";
    out += t.text;
    prev = &t;
    ++cursor_;
  }
}

// The same after "<" (consumed), up to the matching ">".
std::string Parser::joined_angle() {
  std::string out;
  int depth = 0;
  // The "<" itself: STRUCT< = ...> must not become <=.
  const Lexeme* prev = &tokens_[cursor_ - 1];
  while (true) {
    if (at_end() || peek().kind == TokenKind::Semicolon) error("Expected \">\"");
    const Lexeme& t = peek();
    if (t.is_op("<")) ++depth;
    if (t.is_op(">") || t.is_op(">>")) {
      int closes = t.is_op(">>") ? 2 : 1;
      if (depth - closes < -1) error("Unbalanced \">>\"");
      // A ">" closing a nested type glues to it, and to another such ">".
      bool space = prev && !glue(*prev, t) && !prev->is_op(">") && !prev->is_op(">>");
      if (depth - closes == -1) {
        // ">" ends ours; ">>" closes a nested type and then ends ours. ARRAY<> would read back
        // as ARRAY and the operator <>.
        if (out.empty()) error("Expected a type");
        if (space) out += " ";
        if (closes == 2) out += ">";
        ++cursor_;
        return out;
      }
      if (space) out += " ";
      depth -= closes;
      out += std::string(closes, '>');
      prev = &t;
      ++cursor_;
      continue;
    }
    if (prev && !glue(*prev, t)) out += " ";
    if (t.kind == TokenKind::QuotedIdentifier) {
      out += print(Ident{std::string(t.value()), t.quote});
    } else {
      out += std::string(t.text);
    }
    prev = &t;
    ++cursor_;
  }
}

}  // namespace tessary::sql::detail
