// Expressions: precedence climbing over the operators, literals, prefixes and the special forms
// of their own grammar (CASE, CAST, INTERVAL, EXTRACT, ...); calls are in parse_calls.cpp.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "sql/parser_internal.hpp"

namespace tessary::sql::detail {
namespace {

// Folds `e` = (x op y) op z, just built, into op(x, y, z); false when `e` is no such node.
bool merge_operator_run(Expr& e) {
  // Only the left operand is folded. For a OR b OR c, OR(a, b) is built first and stays as it is,
  // since a is no operator; then OR(OR(a, b), c) becomes OR(a, b, c). The inner node may already
  // hold more than two operands. A parenthesised left side is a Nested node and is not folded.
  if (e.kind != ExprKind::BinaryOp || e.args.size() != 2) return false;
  Expr& inner = e.args[0];
  if (inner.kind != ExprKind::BinaryOp || inner.text != e.text) return false;
  // Both operands go to locals first. `inner` lives inside e.args, so assigning it straight to `e`
  // would overwrite the vector that holds it.
  Expr right = std::move(e.args[1]);
  Expr merged = std::move(inner);
  merged.args.push_back(std::move(right));
  e = std::move(merged);
  return true;
}

}  // namespace

// 0 is what infix_prec() returns for a token that continues no expression, so a minimum of 0 takes
// every operator there is.
Expr Parser::expr() { return expr_prec(0); }

// Reads one operand and then the operators that bind tighter than min_prec. The bound is
// exclusive: the right side of the first "-" in 1 - 2 - 3 is read at the level of "-", stops
// before the second one, and the outer loop takes that with 1 - 2 on its left.
Expr Parser::expr_prec(int min_prec) {
  DepthGuard depth_guard(*this);
  Expr left = prefix();
  infix_loop(left, min_prec);
  return left;
}

// Operators of one precedence level are read in a loop. A run of the same binary operator
// (a OR b OR c, 1 + 1 + 1) becomes one node with every operand in order, read as a left
// fold, so a long flat chain costs no depth in the tree or in any walk over it. Any other
// operator wraps the tree one level deeper, and that counts against the nesting limit. The
// tree grows in place in `left`: an expression node is large, and most have no operator after.
void Parser::infix_loop(Expr& left, int min_prec) {
  std::size_t wraps = 0;
  while (true) {
    int prec = infix_prec();
    if (prec <= min_prec) break;
    left = infix(std::move(left), prec);
    // The && keeps a folded operator from counting. With depth_ 3 and max_depth 5, a run of OR of
    // any length adds 1, while the third cast in x::a::b::c gives 3 + 3 = 6 and fails.
    if (!merge_operator_run(left) && depth_ + ++wraps > options_.max_depth) {
      error_here("The SQL is nested too deeply");
    }
  }
}

namespace {

bool is_one(std::string_view s, char a) { return s.size() == 1 && s[0] == a; }
bool is_two(std::string_view s, char a, char b) { return s.size() == 2 && s[0] == a && s[1] == b; }

}  // namespace

// Both are asked of the token after nearly every operand, so they look at bytes rather than
// comparing the text with each operator in turn.
bool Parser::is_binary_symbol(const Lexeme& t) const {
  if (t.kind != TokenKind::Operator) return false;
  std::string_view s = t.text;
  if (s.size() == 1) {
    switch (s[0]) {
      // Brackets, separators and path marks are no binary operators. Those that can follow an
      // operand, such as "[" and ".", get their precedence in infix_prec() before this is asked.
      case '(': case ')': case '[': case ']': case ',': case '.': case ':': case '{': case '}':
      case '$': case '\\':
        return false;
      default:
        return true;
    }
  }
  // "::" and MySQL's ":=" have levels of their own in infix_prec(). "|>" and "=>" get none, so an
  // expression ends in front of them.
  return !(is_two(s, ':', ':') || is_two(s, ':', '=') || is_two(s, '|', '>') ||
           is_two(s, '=', '>'));
}

// A symbol without a level of its own falls to kPrecOther, "||" and "->" among them. "^" is a
// power only where the dialect has free operators.
int Parser::symbol_prec(std::string_view s) const {
  if (s.size() == 1) {
    switch (s[0]) {
      case '=': case '<': case '>':
        return kPrecCmp;
      case '+': case '-':
        return kPrecAdd;
      case '*': case '/': case '%':
        return kPrecMul;
      case '^':
        return rules_.free_operators ? kPrecPow : kPrecOther;
      default:
        return kPrecOther;
    }
  }
  if (is_two(s, '<', '>') || is_two(s, '!', '=') || is_two(s, '<', '=') || is_two(s, '>', '=') ||
      is_two(s, '=', '=') || s == "<=>")
    return kPrecCmp;
  return kPrecOther;
}

// Precedence of the token at the cursor as an infix or postfix operator, or 0 when it is none,
// which ends the expression. It only looks ahead. infix() trusts these lookaheads and skips the
// tokens checked here without testing them again.
int Parser::infix_prec() const {
  const Lexeme& t = peek();
  if (t.kind == TokenKind::Word) {
    switch (t.keyword) {
      case keyword_id("OR"):
        return kPrecOr;
      case keyword_id("XOR"):
        // A word that is an operator only in some dialects yields 0 in the others, so it is left
        // to the caller, for example as an alias.
        return dialect_ == Dialect::MySql ? kPrecXor : 0;
      case keyword_id("AND"):
        return kPrecAnd;
      case keyword_id("IS"):
        return kPrecIs;
      case keyword_id("ISNULL"):
      case keyword_id("NOTNULL"):
        return dialect_ == Dialect::PostgreSql || dialect_ == Dialect::Sqlite ||
                       dialect_ == Dialect::DuckDb || dialect_ == Dialect::Redshift
                   ? kPrecIs
                   : 0;
      case keyword_id("GLOBAL"):
        // GLOBAL counts only directly before IN or NOT IN; otherwise it may be an ordinary name.
        return dialect_ == Dialect::ClickHouse && (kw("IN", 1) || (kw("NOT", 1) && kw("IN", 2))) ? kPrecLike : 0;
      case keyword_id("NOT"): {
        // SQLite's postfix x NOT NULL.
        if (dialect_ == Dialect::Sqlite && kw("NULL", 1)) return kPrecIs;
        static constexpr std::string_view after_not[] = {
            "IN", "LIKE", "ILIKE", "BETWEEN", "SIMILAR", "REGEXP", "RLIKE", "GLOB", "MATCH"};
        static constexpr KeywordSet negatable{after_not};
        // NOT after an operand needs one of these words behind it. In DEFAULT 1 NOT NULL the
        // expression therefore ends at 1 outside SQLite, and NOT NULL is left for the caller.
        return negatable.contains(peek(1).keyword) ? kPrecLike : 0;
      }
      case keyword_id("IN"):
      case keyword_id("LIKE"):
      case keyword_id("ILIKE"):
      case keyword_id("BETWEEN"):
      case keyword_id("SIMILAR"):
        return kPrecLike;
      case keyword_id("REGEXP"):
      case keyword_id("RLIKE"):
        return dialect_ == Dialect::MySql || dialect_ == Dialect::Sqlite ||
                       dialect_ == Dialect::Databricks || dialect_ == Dialect::Snowflake
                   ? kPrecLike
                   : 0;
      case keyword_id("GLOB"):
      case keyword_id("MATCH"):
        return dialect_ == Dialect::Sqlite ? kPrecLike : 0;
      case keyword_id("DIV"):
      case keyword_id("MOD"):
        return dialect_ == Dialect::MySql || dialect_ == Dialect::Databricks ? kPrecMul : 0;
      case keyword_id("AT"):
        // All three words are required, because infix() steps over three tokens at once.
        return kw("TIME", 1) && kw("ZONE", 2) ? kPrecAtTz : 0;
      case keyword_id("COLLATE"):
        return kPrecCollate;
      case keyword_id("OPERATOR"):
        return op("(", 1) && rules_.free_operators ? kPrecOther : 0;
      case keyword_id("OVERLAPS"):
        return dialect_ == Dialect::PostgreSql ? kPrecOther : 0;
      default:
        return 0;
    }
  }
  if (t.kind != TokenKind::Operator) return 0;
  if (t.text.size() == 1) {
    switch (t.text[0]) {
      case '(':
        // Oracle's outer join mark, as in a.id(+). The three tokens are checked together so that
        // no other "(" after an operand is taken.
        return dialect_ == Dialect::Oracle && op("+", 1) && op(")", 2) ? kPrecPostfix : 0;
      case '[':
      case '.':
        return kPrecPostfix;
      case ':':
        // A ":" without a path element behind it stays unread, so it can serve as a separator.
        return rules_.colon_path && is_path_start(peek(1)) ? kPrecPostfix : 0;
      default:
        break;
    }
  } else if (is_two(t.text, ':', ':')) {
    return kPrecCast;
  } else if (is_two(t.text, ':', '=') && dialect_ == Dialect::MySql) {
    return kPrecAssign;
  }
  // Closing brackets, commas and the like end up here and stop the expression.
  if (!is_binary_symbol(t)) return 0;
  return symbol_prec(t.text);
}

bool Parser::is_path_start(const Lexeme& t) const {
  return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdentifier ||
         t.kind == TokenKind::Number || t.kind == TokenKind::String;
}

Expr Parser::binary(Expr l, std::string op_text, Expr r) {
  Expr e = make_expr(ExprKind::BinaryOp);
  e.text = std::move(op_text);
  e.args.reserve(2);
  e.args.push_back(std::move(l));
  e.args.push_back(std::move(r));
  return e;
}

// Builds the node for the operator at the cursor around `left`, which it takes over. Call it only
// after infix_prec() has returned a value above 0 for this same token, and pass that value as
// prec.
Expr Parser::infix(Expr left, int prec) {
  const Lexeme& t = peek();
  if (t.kind == TokenKind::Word) {
    // infix_prec() gave a precedence, so the word is one of the table's keywords.
    KeywordId k = t.keyword;
    if (k == keyword_id("OR") || k == keyword_id("AND") || k == keyword_id("XOR") ||
        k == keyword_id("DIV") || k == keyword_id("MOD") || k == keyword_id("OVERLAPS")) {
      ++cursor_;
      // Reading the right side at the operator's own level makes the operator left-associative;
      // infix_loop() then folds a run of it.
      return binary(std::move(left), std::string(keyword_text(k)), expr_prec(prec));
    }
    if (k == keyword_id("ISNULL") || k == keyword_id("NOTNULL")) {
      ++cursor_;
      Expr e = make_expr(ExprKind::IsCheck);
      // The spelling is kept: IS NULL gives the text NULL, the postfix forms give ISNULL, NOTNULL
      // or NOT NULL.
      e.text = keyword_text(k);
      e.args.push_back(std::move(left));
      return e;
    }
    if (k == keyword_id("IS")) {
      ++cursor_;
      // NOT is taken before looking for DISTINCT, so IS NOT DISTINCT FROM and IS NOT NULL share
      // the one flag.
      bool neg = accept_kw("NOT");
      if (accept_kws({"DISTINCT", "FROM"})) {
        Expr e = make_expr(ExprKind::IsDistinctFrom);
        e.negated = neg;
        e.args.push_back(std::move(left));
        e.args.push_back(expr_prec(kPrecIs));
        return e;
      }
      std::string w = upper_word();
      // SQLite's IS compares any two values, so x IS 5 becomes a binary operator. UNKNOWN is not
      // in this list: there it is read as an expression, such as a column of that name.
      if (dialect_ == Dialect::Sqlite && !in_words(w, {"NULL", "TRUE", "FALSE"})) {
        return binary(std::move(left), neg ? "IS NOT" : "IS", expr_prec(kPrecIs));
      }
      if (!in_words(w, {"NULL", "TRUE", "FALSE", "UNKNOWN"})) {
        error("Expected NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM");
      }
      ++cursor_;
      Expr e = make_expr(ExprKind::IsCheck);
      e.negated = neg;
      e.text = w;
      e.args.push_back(std::move(left));
      return e;
    }
    if (k == keyword_id("AT")) {
      // Steps over AT TIME ZONE, which infix_prec() has matched in full.
      cursor_ += 3;
      Expr e = make_expr(ExprKind::AtTimeZone);
      e.args.push_back(std::move(left));
      e.args.push_back(expr_prec(kPrecAtTz));
      return e;
    }
    if (k == keyword_id("COLLATE")) {
      ++cursor_;
      Expr e = make_expr(ExprKind::Collate);
      e.args.push_back(std::move(left));
      if (peek().kind == TokenKind::String) {
        // A collation given as a string is stored as a one-part name whose quote is the single
        // quote, so both spellings live in the same field.
        e.extra().name.parts.push_back(NamePart{Ident{std::string(take().value()), '\''}, {}});
      } else {
        e.extra().name = object_name();
      }
      return e;
    }
    if (k == keyword_id("OPERATOR")) {
      ++cursor_;
      expect_op("(");
      std::string text = "OPERATOR(";
      // Collects the qualifier part by part. OPERATOR(pg_catalog.+) becomes a binary operator with
      // exactly that text.
      while (is_ident_token(peek()) && op(".", 1)) {
        text += std::string(take().text) + ".";
        ++cursor_;
      }
      // A ")" is an operator token too, so it has to be refused by name or OPERATOR() would pass.
      if (peek().kind != TokenKind::Operator || op(")")) error("Expected an operator");
      text += std::string(take().text);
      expect_op(")");
      text += ")";
      return binary(std::move(left), text, expr_prec(kPrecOther));
    }
    // ClickHouse's GLOBAL [NOT] IN: the same test, its right side sent to every shard.
    const bool global = k == keyword_id("GLOBAL");
    if (global) {
      ++cursor_;
      // From here k is the word after GLOBAL, and after NOT below, so the tests that follow serve
      // the plain, negated and global forms alike.
      k = peek().keyword;
    }
    bool neg = false;
    if (k == keyword_id("NOT")) {
      ++cursor_;
      neg = true;
      k = peek().keyword;
      if (k == keyword_id("NULL") && !global) {
        ++cursor_;
        Expr e = make_expr(ExprKind::IsCheck);
        // Only SQLite gets here, as infix_prec() accepts NOT before NULL in no other dialect.
        e.text = "NOT NULL";
        e.args.push_back(std::move(left));
        return e;
      }
    }
    if (k == keyword_id("IN")) {
      ++cursor_;
      if (global) {
        Expr e = in_expr(std::move(left), neg);
        e.extra().text2 = "GLOBAL";
        return e;
      }
      return in_expr(std::move(left), neg);
    }
    if (k == keyword_id("BETWEEN")) {
      ++cursor_;
      Expr e = make_expr(ExprKind::Between);
      e.negated = neg;
      if (accept_kw("SYMMETRIC")) e.text = "SYMMETRIC";
      e.args.push_back(std::move(left));
      // The bounds are read above the level of AND, otherwise the first one would swallow the AND
      // that separates them. x BETWEEN 1 AND 2 AND y gives the operands x, 1 and 2, and the
      // caller's loop reads AND y.
      e.args.push_back(expr_prec(kPrecLike));
      expect_kw("AND");
      e.args.push_back(expr_prec(kPrecLike));
      return e;
    }
    // LIKE family.
    ++cursor_;
    // Operands are the value, the pattern and, only when written, the ESCAPE character as a third.
    Expr e = make_expr(ExprKind::Like);
    e.negated = neg;
    e.text = keyword_text(k);
    if (k == keyword_id("SIMILAR")) {
      expect_kw("TO");
      e.text = "SIMILAR TO";
    }
    e.args.push_back(std::move(left));
    e.args.push_back(expr_prec(kPrecLike));
    if (accept_kw("ESCAPE")) e.args.push_back(expr_prec(kPrecLike));
    return e;
  }
  // Operator tokens.
  const std::string_view s = t.text;
  if (is_two(s, ':', '=')) {
    // MySQL's @v := expr sets a user variable (right to left: @a := @b := 1). A system
    // variable is no target.
    if (left.kind != ExprKind::Placeholder || !left.text.starts_with("@") || left.text.starts_with("@@")) {
      error("Expected a user variable before :=");
    }
    ++cursor_;
    // One level lower than the operator itself lets a second := join the right operand. @a := @b
    // := 1 becomes :=(@a, :=(@b, 1)), and no folding happens since the left operand is no
    // operator.
    return binary(std::move(left), ":=", expr_prec(kPrecAssign - 1));
  }
  if (is_two(s, ':', ':')) {
    ++cursor_;
    Expr e = make_expr(ExprKind::Cast);
    // The text keeps x::int apart from CAST(x AS int), which gives the same kind of node.
    e.text = "::";
    e.args.push_back(std::move(left));
    e.extra().type = data_type();
    return e;
  }
  if (is_one(s, '[')) {
    ++cursor_;
    Expr e = make_expr(ExprKind::Subscript);
    e.args.push_back(std::move(left));
    // Stands for a bound that was left out of a slice. a[2] has the operands a and 2; a[2:] has a,
    // 2 and this marker; a[:3] has a, the marker and 3. Slices also have ":" as their text, which
    // single subscripts lack.
    Expr empty = make_expr(ExprKind::Null);
    empty.extra().text2 = "EMPTY";
    // The ":" is only looked at here; the accept_op() below consumes it for both slice forms.
    if (op(":")) {
      e.args.push_back(empty);
    } else {
      e.args.push_back(expr());
    }
    if (accept_op(":")) {
      e.text = ":";
      e.args.push_back(op("]") ? empty : expr());
    }
    expect_op("]");
    return e;
  }
  if (is_one(s, '(')) {
    // Steps over "(", "+" and ")", which infix_prec() has checked.
    cursor_ += 3;
    Expr e = make_expr(ExprKind::UnaryOp);
    e.text = "(+)";
    e.args.push_back(std::move(left));
    return e;
  }
  if (is_one(s, '.')) {
    // 1.x and INTERVAL 1.x would read back as a number with a fraction.
    if (left.kind == ExprKind::Number || left.kind == ExprKind::Interval) {
      error("Expected an operator");
    }
    ++cursor_;
    if (dialect_ == Dialect::DuckDb && is_ident_token(peek()) && op("(", 1)) {
      // (v).lower(), lower(v).upper(): a method call on the expression before the ".".
      ObjectName n;
      n.parts.push_back(NamePart{ident(), {}});
      // call() starts behind the opening parenthesis.
      ++cursor_;
      Expr c = call(std::move(n));
      // The receiver is added to the argument list, so the list has to be a plain one; special
      // argument forms are refused.
      if (!c.func->plain_args() || c.func->has_parameters) error("Expected a method's arguments");
      method_receiver(*c.func, std::move(left));
      return c;
    }
    Expr e = make_expr(ExprKind::FieldAccess);
    e.args.push_back(std::move(left));
    if (dialect_ == Dialect::PostgreSql && accept_op("*")) {
      e.text = "*";
    } else if (dialect_ == Dialect::ClickHouse && peek().kind == TokenKind::Number) {
      e.text = std::string(take().text);
      // A number token may also be 1.5 or 1e3, while a tuple element is picked by digits alone, as
      // in t.1.
      if (!std::all_of(e.text.begin(), e.text.end(), is_ascii_digit)) error("Expected a tuple element number");
    } else {
      e.idents.push_back(ident());
    }
    return e;
  }
  if (is_one(s, ':')) {
    ++cursor_;
    Expr e = make_expr(ExprKind::JsonPath);
    e.args.push_back(std::move(left));
    // The whole path is taken as text in one go: a:b.c[0] is one node with the text b.c[0] over
    // the operand a.
    e.text = json_path();
    return e;
  }
  // `t` and `s` still refer to the operator after this step; the nodes below take their text from
  // `s`.
  ++cursor_;
  // Comparison with ANY / ALL / SOME.
  if (prec == kPrecCmp && (kw("ANY") || kw("ALL") || kw("SOME")) && op("(", 1)) {
    Expr e = make_expr(ExprKind::AnyAll);
    e.text = s;
    e.extra().text2 = upper(take().text);
    ++cursor_;
    e.args.push_back(std::move(left));
    if (kw("SELECT") || kw("WITH") || kw("VALUES")) {
      e.query = Box<Query>(query());
    } else {
      e.args.push_back(expr());
    }
    expect_op(")");
    return e;
  }
  return binary(std::move(left), std::string(s), expr_prec(prec));
}

// [NOT] IN after its left side: a list, a subquery, UNNEST(...), or (SQLite, ClickHouse) a table.
Expr Parser::in_expr(Expr left, bool neg) {
  // Has to come before the table form, which would read UNNEST as the name of a table function.
  if (accept_kw("UNNEST")) {
    expect_op("(");
    Expr e = make_expr(ExprKind::InUnnest);
    e.negated = neg;
    e.args.push_back(std::move(left));
    e.args.push_back(expr());
    expect_op(")");
    return e;
  }
  // In SQLite anything but "(" starts a table. ClickHouse asks for a name, because a query
  // parameter may stand here as well.
  if ((dialect_ == Dialect::Sqlite && !op("(")) || (dialect_ == Dialect::ClickHouse && is_ident_token(peek()))) {
    // x IN t and x IN f(args) (SQLite, ClickHouse): the subquery SELECT * FROM t (or the
    // table function).
    Expr e = make_expr(ExprKind::InSubquery);
    e.negated = neg;
    // Marks the subquery built below as a table name in the source, unlike a SELECT that was
    // written out.
    e.text = "TABLE";
    e.args.push_back(std::move(left));
    TableFactor t;
    t.name = object_name();
    if (accept_op("(")) {
      t.has_args = true;
      if (!op(")")) {
        do t.args.push_back(function_arg());
        while (accept_op(","));
      }
      expect_op(")");
    }
    Select s;
    SelectItem all;
    all.kind = SelectItem::Wildcard;
    s.projection.push_back(std::move(all));
    TableWithJoins from;
    from.relation = std::move(t);
    s.from.push_back(std::move(from));
    Query q;
    q.body.kind = SetExprKind::Select;
    q.body.select = Box<Select>(std::move(s));
    e.query = Box<Query>(std::move(q));
    return e;
  }
  if (dialect_ == Dialect::ClickHouse && peek().kind == TokenKind::Placeholder) {
    // IN {ids:Array(UInt32)}: a query parameter holding the list.
    Expr e = make_expr(ExprKind::InList);
    e.negated = neg;
    // Records that the list had no parentheses around it.
    e.text = "BARE";
    e.args.push_back(std::move(left));
    e.args.push_back(primary());
    return e;
  }
  expect_op("(");
  if (kw("SELECT") || kw("WITH") || kw("VALUES")) {
    Expr e = make_expr(ExprKind::InSubquery);
    e.negated = neg;
    e.args.push_back(std::move(left));
    e.query = Box<Query>(query());
    expect_op(")");
    return e;
  }
  Expr e = make_expr(ExprKind::InList);
  e.negated = neg;
  e.args.push_back(std::move(left));
  // An empty list is accepted: x IN () leaves the tested value as the only operand.
  if (!op(")")) {
    do e.args.push_back(expr());
    while (accept_op(","));
  }
  // IN ((SELECT ...) UNION ...): one query whose first operand was parenthesised.
  if (e.args.size() == 2 && set_op_prec() > 0) {
    if (auto first = parenthesised_query(e.args[1])) {
      Expr in = make_expr(ExprKind::InSubquery);
      in.negated = neg;
      in.args.push_back(std::move(e.args[0]));
      in.query = Box<Query>(continue_query(std::move(*first)));
      expect_op(")");
      return in;
    }
  }
  expect_op(")");
  return e;
}
std::string Parser::json_path() {
  std::string path;
  bool after_number = false;
  // Takes whatever token is next. The caller has checked the first one with is_path_start(), and
  // the loop checks the later ones.
  auto element = [&] {
    const Lexeme& t = take();
    after_number = t.kind == TokenKind::Number;
    path += std::string(t.text);
  };
  element();
  while (true) {
    // A number glues to a "." next to it (a.1 would read back as a and .1), so a path has
    // none on either side of a ".".
    if (op(".") && is_path_start(peek(1))) {
      if (after_number || peek(1).kind == TokenKind::Number) error("Expected a path element");
      ++cursor_;
      path += ".";
      element();
    } else if (op("[") && (peek(1).kind == TokenKind::Number ||
                           peek(1).kind == TokenKind::String) && op("]", 2)) {
      path += "[" + std::string(peek(1).text) + "]";
      cursor_ += 3;
      // A "]" now stands before the next ".", so nothing can glue to it: b[0].c is fine.
      after_number = false;
    } else {
      break;
    }
  }
  return path;
}

// Asked when a string follows directly. INTERVAL is not listed because interval_expr() reads it,
// with its unit.
bool Parser::is_typed_string_word(KeywordId k) const {
  static constexpr std::string_view words[] = {
      "DATE", "TIME", "TIMESTAMP", "TIMESTAMPTZ", "DATETIME", "JSON", "UUID", "NUMERIC",
      "BIGNUMERIC", "DECIMAL", "BIGDECIMAL", "INET", "JSONB", "TIMESTAMP_NTZ", "TIMESTAMP_LTZ",
      "TIMESTAMP_TZ", "BYTEA", "BOOLEAN", "INT", "INTEGER", "BIGINT", "TEXT", "VARCHAR", "CHAR",
      "INTERVAL_DAY"};
  static constexpr KeywordSet set{words};
  return set.contains(k);
}

// PostgreSQL's typed literal: any type name, with its modifiers and qualifier, before a string
// (name 'x', char(20) 'x', double precision '1.5', timestamp(3) with time zone '...').
bool Parser::typed_literal_ahead() const {
  std::size_t k = 0;
  const Lexeme& first = peek();
  // A reserved word cannot be the type, which keeps constructs such as CASE 'x' WHEN out.
  if (first.kind != TokenKind::Word || is_reserved_expr_word(first)) return false;
  ++k;
  while (op(".", k) && is_ident_token(peek(k + 1))) k += 2;
  if (kw("PRECISION", k) || kw("VARYING", k)) ++k;
  if (op("(", k)) {
    ++k;
    while (peek(k).kind == TokenKind::Number || peek(k).kind == TokenKind::Word) {
      ++k;
      if (!op(",", k)) break;
      ++k;
    }
    if (!op(")", k)) return false;
    ++k;
  }
  if ((kw("WITH", k) || kw("WITHOUT", k)) && kw("TIME", k + 1) && kw("ZONE", k + 2)) k += 3;
  // Other string styles do not qualify.
  return peek(k).kind == TokenKind::String && peek(k).style == StringStyle::Single;
}

Expr Parser::typed_literal() {
  Expr e = make_expr(ExprKind::TypedString);
  e.extra().type = data_type();
  // data_type() and the lookahead walk the type separately; this catches a type that ends
  // elsewhere than foreseen.
  if (peek().kind != TokenKind::String) error("Expected a string");
  e.args.push_back(primary());
  return e;
}

bool Parser::no_paren_function(KeywordId k) const {
  static constexpr std::string_view words[] = {
      "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP",
      "CURRENT_USER", "SESSION_USER", "CURRENT_ROLE", "CURRENT_CATALOG", "CURRENT_SCHEMA"};
  static constexpr std::string_view oracle_words[] = {"SYSDATE", "SYSTIMESTAMP", "USER"};
  static constexpr KeywordSet set{words};
  static constexpr KeywordSet oracle_set{oracle_words};
  // In other dialects SYSDATE, SYSTIMESTAMP and USER remain ordinary names.
  return set.contains(k) || (dialect_ == Dialect::Oracle && oracle_set.contains(k));
}

// Keeps enough to write the literal back as it was: value, style and a tag. The tag ends up
// holding a double quote when that was the delimiter, for styles that can use either quote; a
// plain '...' literal usually needs none.
Expr Parser::string_literal(const Lexeme& t) {
  Expr e = make_expr(ExprKind::String);
  e.text = t.value();
  e.style = static_cast<std::uint8_t>(t.style);
  std::string tag(t.tag());
  if (t.style == StringStyle::Double && t.quote == '"') tag = "\"";
  if ((t.style == StringStyle::Triple || t.style == StringStyle::Raw ||
       t.style == StringStyle::RawTriple || t.style == StringStyle::Bytes) &&
      t.quote == '"') {
    tag += "\"";
  }
  if (!tag.empty()) e.extra().tag = std::move(tag);
  return e;
}

// Reads one literal and applies no operator, so callers such as typed_literal() and
// interval_expr() get exactly the literal and not what follows it.
Expr Parser::primary() {
  const Lexeme& t = peek();
  switch (t.kind) {
    case TokenKind::Number:
    case TokenKind::Placeholder: {
      ++cursor_;
      Expr e = make_expr(t.kind == TokenKind::Number ? ExprKind::Number : ExprKind::Placeholder);
      // Numbers stay text as written; nothing is converted, so no digits are lost.
      e.text = std::string(t.text);
      return e;
    }
    case TokenKind::String: {
      ++cursor_;
      Expr e = string_literal(t);
      while (continues_string(t)) e.text += take().value();
      if (t.style == StringStyle::Unicode && kw("UESCAPE") && peek(1).kind == TokenKind::String &&
          peek(1).style == StringStyle::Single) {
        ++cursor_;
        e.extra().text2 = std::string(take().value());
      }
      return e;
    }
    default:
      error("Expected a literal");
  }
}

// Adjacent literals that the engine joins into one: MySQL and Databricks join quoted strings
// written side by side; PostgreSQL-like dialects join '...' literals separated by a line break.
bool Parser::continues_string(const Lexeme& first) const {
  const Lexeme& n = peek();
  // The cursor test protects the look at the previous token further down.
  if (n.kind != TokenKind::String || cursor_ == 0) return false;
  if (dialect_ == Dialect::MySql || dialect_ == Dialect::Databricks) {
    // A national literal may start a chain but not continue it.
    return (first.style == StringStyle::Single || first.style == StringStyle::Double ||
            first.style == StringStyle::National) &&
           (n.style == StringStyle::Single || n.style == StringStyle::Double);
  }
  bool pg_like = dialect_ == Dialect::PostgreSql || dialect_ == Dialect::Redshift ||
                 dialect_ == Dialect::DuckDb;
  if (!pg_like || n.style != StringStyle::Single ||
      (first.style != StringStyle::Single && first.style != StringStyle::Escape &&
       first.style != StringStyle::National)) {
    return false;
  }
  // Only white space between them, with a line break in it.
  auto [from, to] = comments_before_current();
  // A comment in the gap prevents the joining, even when there is a line break too.
  if (from != to) return false;
  // The gap starts at the previous token, not at `first`, so the third literal in a chain is
  // measured from the second.
  const Lexeme& prev = tokens_[cursor_ - 1];
  const char* gap = prev.text.data() + prev.text.size();
  // The pointer difference is valid because token texts are views into the same source buffer.
  return std::string_view(gap, static_cast<std::size_t>(n.text.data() - gap)).find('\n') !=
         std::string_view::npos;
}

// Starts behind CASE. Operands lie flat in one list, and has_operand and has_else tell how to read
// it: CASE x WHEN 1 THEN 2 ELSE 3 END gives x, 1, 2, 3 with both flags set.
Expr Parser::case_expr() {
  Expr e = make_expr(ExprKind::Case);
  e.args.reserve(4);  // the common CASE WHEN a THEN b ELSE c END, without regrowing
  if (!kw("WHEN")) {
    e.has_operand = true;
    e.args.push_back(expr());
  }
  // At least one WHEN is required, with or without an operand.
  if (!kw("WHEN")) error("Expected WHEN");
  while (accept_kw("WHEN")) {
    e.args.push_back(expr());
    expect_kw("THEN");
    e.args.push_back(expr());
  }
  if (accept_kw("ELSE")) {
    e.has_else = true;
    e.args.push_back(expr());
  }
  expect_kw("END");
  return e;
}

// Starts at the "(". `kind` is the word used, such as TRY_CAST, and becomes the node's text. A
// FORMAT expression is the second operand.
Expr Parser::cast_expr(std::string kind) {
  expect_op("(");
  Expr e = make_expr(ExprKind::Cast);
  e.text = std::move(kind);
  e.args.push_back(expr());
  expect_kw("AS");
  e.extra().type = data_type();
  if (accept_kw("FORMAT")) e.args.push_back(expr());
  expect_op(")");
  return e;
}

Expr Parser::interval_expr() {
  Expr e = make_expr(ExprKind::Interval);
  if (peek().kind == TokenKind::String || peek().kind == TokenKind::Number ||
      peek().kind == TokenKind::Placeholder) {
    // The literal is read alone, so the unit word after it is not taken for part of an expression.
    e.args.push_back(primary());
  } else if (op("(")) {
    e.args.push_back(prefix());
  } else if (op("-") || op("+")) {
    e.args.push_back(prefix());
  } else {
    // Only operators tighter than "*" join the amount.
    e.args.push_back(expr_prec(kPrecMul));
  }
  static constexpr std::string_view units[] = {
      "YEAR",   "YEARS",   "MONTH",  "MONTHS",  "DAY",    "DAYS",   "HOUR",
      "HOURS",  "MINUTE",  "MINUTES", "SECOND", "SECONDS", "WEEK", "WEEKS",
      "QUARTER", "MILLISECOND", "MILLISECONDS", "MICROSECOND", "MICROSECONDS",
      "DAY_HOUR", "DAY_MINUTE", "DAY_SECOND", "HOUR_MINUTE", "HOUR_SECOND",
      "MINUTE_SECOND", "YEAR_MONTH", "DAY_MICROSECOND", "HOUR_MICROSECOND",
      "MINUTE_MICROSECOND", "SECOND_MICROSECOND", "DECADE", "CENTURY", "MILLENNIUM"};
  auto is_unit = [&](const std::string& w) {
    return std::find(std::begin(units), std::end(units), w) != std::end(units);
  };
  std::string w = upper_word();
  // Oracle's interval literals always name their unit (INTERVAL '1' HOUR); without one, a
  // word after the literal is no unit there, so INTERVAL '1' AS hour never reads as one.
  if (dialect_ == Dialect::Oracle && !is_unit(w)) error("Expected an interval unit");
  // Outside Oracle the unit may be absent, as in INTERVAL '1 day', and the text stays empty.
  if (is_unit(w)) {
    ++cursor_;
    e.text = w;
    if (op("(") && peek(1).kind == TokenKind::Number && op(")", 2)) {
      e.text += "(" + std::string(peek(1).text) + ")";
      cursor_ += 3;
    }
    // TO is consumed only with a unit behind it. INTERVAL '1 2' DAY(3) TO HOUR gets the text
    // DAY(3) TO HOUR.
    if (kw("TO") && is_unit(upper_word(1))) {
      ++cursor_;
      e.text += " TO " + upper(take().text);
      if (op("(") && peek(1).kind == TokenKind::Number && op(")", 2)) {
        e.text += "(" + std::string(peek(1).text) + ")";
        cursor_ += 3;
      }
    }
  }
  return e;
}

// "->" is also a JSON operator, so the dialect rule and the current context must both allow
// lambdas before x -> ... or (x, y) -> ... counts as one.
bool Parser::lambda_ahead() const {
  if (!rules_.lambdas || !lambdas_allowed_) return false;
  if (is_ident_token(peek()) && op("->", 1)) return true;
  if (op("(")) {
    // k steps from name to name. For (x, y) -> it is 1, then 3; the ")" is at 4 and the arrow at
    // 5. Anything but names and commas makes it an ordinary parenthesis, an empty pair included.
    std::size_t k = 1;
    while (is_ident_token(peek(k))) {
      if (peek(k + 1).is_op(")")) return peek(k + 2).is_op("->");
      if (!peek(k + 1).is_op(",")) return false;
      k += 2;
    }
  }
  return false;
}

Expr Parser::lambda() {
  Expr e = make_expr(ExprKind::Lambda);
  if (accept_op("(")) {
    // Keeps (x) -> apart from x ->.
    e.text = "()";
    do e.idents.push_back(ident());
    while (accept_op(","));
    expect_op(")");
  } else {
    e.idents.push_back(ident());
  }
  expect_op("->");
  bool saved = lambdas_allowed_;
  // Inside the body an arrow is an operator again, unless a nested construct allows lambdas anew.
  // The old value is put back so that the next argument can be a lambda.
  lambdas_allowed_ = false;
  e.args.push_back(expr());
  lambdas_allowed_ = saved;
  return e;
}

Expr Parser::prefix() {
  // interval_expr() calls prefix() directly, past the guard in expr_prec(), so it takes one of its
  // own.
  DepthGuard depth_guard(*this);
  const Lexeme& t = peek();
  switch (t.kind) {
    case TokenKind::Number:
    case TokenKind::String:
    case TokenKind::Placeholder:
      return primary();
    case TokenKind::Operator:
      return prefix_operator();
    case TokenKind::Word:
    case TokenKind::QuotedIdentifier:
      return prefix_word();
    default:
      error("Expected an expression");
  }
}

Expr Parser::prefix_operator() {
  const Lexeme& t = peek();
  const std::string_view s = t.text;
  if (is_one(s, '(')) {
    // Must come before the "(" is consumed: a lambda's parameter list would otherwise be read as a
    // tuple.
    if (lambdas_allowed_ && lambda_ahead()) return lambda();
    ++cursor_;
    if (kw("SELECT") || kw("WITH") || kw("VALUES")) {
      Expr e = make_expr(ExprKind::Subquery);
      e.query = Box<Query>(query());
      expect_op(")");
      return e;
    }
    if (accept_op(")")) return make_expr(ExprKind::Tuple);
    Expr first = expr();
    // The same late discovery as in in_expr(): a set operator behind a parenthesised subquery
    // makes the pair the first operand of a larger query.
    if (set_op_prec() > 0) {
      if (auto q = parenthesised_query(first)) {
        // ((SELECT ...) UNION ...): a query whose first operand was parenthesised.
        Query outer = continue_query(std::move(*q));
        expect_op(")");
        Expr e = make_expr(ExprKind::Subquery);
        e.query = Box<Query>(std::move(outer));
        return e;
      }
    }
    if (accept_op(",")) {
      Expr e = make_expr(ExprKind::Tuple);
      e.args.push_back(std::move(first));
      do e.args.push_back(expr());
      while (accept_op(","));
      expect_op(")");
      return e;
    }
    expect_op(")");
    // A single parenthesised expression keeps its own node. The parentheses survive,
    // merge_operator_run() does not fold through them, and parenthesised_query() can count them.
    Expr e = make_expr(ExprKind::Nested);
    e.args.push_back(std::move(first));
    return e;
  }
  // Inside ARRAY[...] a bare "[" opens an inner array even where the dialect has no square arrays
  // otherwise, as in ARRAY[[1, 2], [3, 4]].
  if (is_one(s, '[') && (rules_.square_arrays || array_depth_ > 0)) {
    ++cursor_;
    Expr e = make_expr(ExprKind::Array);
    if (!op("]")) {
      do e.args.push_back(expr());
      while (accept_op(",") && !(trailing_commas() && op("]")));
    }
    expect_op("]");
    return e;
  }
  if (is_one(s, '{')) {
    if (kw("FN", 1)) {
      // Steps over "{" and FN, the ODBC escape {fn name(args)}. The second argument of call()
      // passes that on.
      cursor_ += 2;
      ObjectName n = object_name();
      expect_op("(");
      Expr e = call(std::move(n), true);
      expect_op("}");
      return e;
    }
    if (rules_.brace_structs) {
      ++cursor_;
      Expr e = make_expr(ExprKind::Struct);
      e.text = "{}";
      if (!op("}")) {
        do {
          if (peek().kind == TokenKind::String) {
            // A quoted key is stored with its quote mark. Names and operands run in parallel, so
            // the key at index i belongs to the value at index i.
            e.extra().names.push_back(Ident{std::string(take().value()), '\''});
          } else {
            e.extra().names.push_back(ident());
          }
          expect_op(":");
          e.args.push_back(expr());
        } while (accept_op(",") && !(trailing_commas() && op("}")));
      }
      expect_op("}");
      return e;
    }
  }
  if (is_one(s, ':') && rules_.colon_path && is_ident_token(peek(1))) {
    ++cursor_;
    Expr e = make_expr(ExprKind::Placeholder);
    // The colon and the name are separate tokens here, joined into one placeholder text.
    e.text = ":" + std::string(take().text);
    return e;
  }
  // Has to precede the next test, since "*" is a binary symbol and free operators would let it
  // through as a prefix.
  if (is_one(s, '*')) error("Expected an expression");
  if (is_one(s, '-') || is_one(s, '+') || is_one(s, '~') ||
      (rules_.free_operators && is_binary_symbol(t)) ||
      (is_one(s, '!') && dialect_ == Dialect::MySql)) {
    ++cursor_;
    Expr e = make_expr(ExprKind::UnaryOp);
    e.text = s;
    // The operand takes in only what binds tighter than a sign, so -a + b negates a alone.
    e.args.push_back(expr_prec(kPrecUnary));
    return e;
  }
  error("Expected an expression");
}

// The special forms are tried first, each testing what follows the word, so that a keyword used as
// a plain name or function falls through to the name handling at the end.
Expr Parser::prefix_word() {
  const Lexeme& t = peek();
  // Only a keyword of the table starts a special form; a plain name goes straight below.
  if (t.kind == TokenKind::Word && t.keyword != 0) {
    const KeywordId k = t.keyword;
    bool paren = op("(", 1);
    if (k == keyword_id("NOT")) {
      ++cursor_;
      if (kw("EXISTS") && op("(", 1)) {
        Expr e = exists_expr();
        // NOT EXISTS becomes one negated node rather than a NOT around an EXISTS.
        e.negated = true;
        return e;
      }
      Expr e = make_expr(ExprKind::UnaryOp);
      e.text = "NOT";
      // Whatever binds tighter than NOT belongs to its operand.
      e.args.push_back(expr_prec(kPrecNot));
      return e;
    }
    if ((k == keyword_id("PRIOR") || k == keyword_id("CONNECT_BY_ROOT")) && !paren &&
        (dialect_ == Dialect::Oracle || dialect_ == Dialect::Snowflake)) {
      ++cursor_;
      Expr e = make_expr(ExprKind::UnaryOp);
      e.text = keyword_text(k);
      e.args.push_back(expr_prec(kPrecUnary));
      return e;
    }
    // With nothing, ")" or "," behind it, BINARY is a column name.
    if (k == keyword_id("BINARY") && dialect_ == Dialect::MySql && !at_end_of_item(1) && !op(")", 1) &&
        !op(",", 1)) {
      // MySQL's BINARY x: x as a binary string.
      ++cursor_;
      Expr e = make_expr(ExprKind::UnaryOp);
      e.text = "BINARY";
      e.args.push_back(expr_prec(kPrecUnary));
      return e;
    }
    if (k == keyword_id("TRUE") || k == keyword_id("FALSE")) {
      ++cursor_;
      Expr e = make_expr(ExprKind::Boolean);
      e.text = keyword_text(k);
      return e;
    }
    if (k == keyword_id("NULL")) {
      ++cursor_;
      return make_expr(ExprKind::Null);
    }
    // DEFAULT with a "(" behind it goes on to the function call below.
    if (k == keyword_id("DEFAULT") && !paren) {
      ++cursor_;
      return make_expr(ExprKind::Default);
    }
    if (k == keyword_id("CASE")) {
      ++cursor_;
      return case_expr();
    }
    if (k == keyword_id("EXISTS") && paren) return exists_expr();
    if (k == keyword_id("GROUPING") && paren &&
        (dialect_ == Dialect::PostgreSql || dialect_ == Dialect::DuckDb)) {
      cursor_ += 2;
      Expr e = make_expr(ExprKind::Grouping);
      do e.args.push_back(expr());
      while (accept_op(","));
      expect_op(")");
      return e;
    }
    if ((k == keyword_id("CAST") || k == keyword_id("TRY_CAST") || k == keyword_id("SAFE_CAST")) &&
        paren) {
      ++cursor_;
      return cast_expr(std::string(keyword_text(k)));
    }
    // In PostgreSQL convert is a function like any other and is read as a call.
    if (k == keyword_id("CONVERT") && paren && dialect_ != Dialect::PostgreSql) {
      return convert_expr();
    }
    if (k == keyword_id("EXTRACT") && paren) {
      cursor_ += 2;
      Expr e = make_expr(ExprKind::Extract);
      if (peek().kind == TokenKind::String) {
        // The quotes stay in the text, so EXTRACT('year' FROM d) and EXTRACT(year FROM d) can be
        // told apart.
        e.text = "'" + std::string(take().value()) + "'";
      } else {
        e.text = std::string(ident().value);
      }
      expect_kw("FROM");
      e.args.push_back(expr());
      expect_op(")");
      return e;
    }
    if ((k == keyword_id("SUBSTRING") || k == keyword_id("SUBSTR")) && paren) {
      return substring_expr();
    }
    if (k == keyword_id("TRIM") && paren) return trim_expr();
    if (k == keyword_id("POSITION") && paren) return position_expr();
    if (k == keyword_id("OVERLAY") && paren) return overlay_expr();
    // The tokens tested here can only follow a column called interval, as in interval.x or
    // f(interval).
    if (k == keyword_id("INTERVAL") && !paren && !op(".", 1) && !op(",", 1) && !op(")", 1) &&
        !at_end_of_item(1)) {
      ++cursor_;
      return interval_expr();
    }
    if (k == keyword_id("ARRAY") && op("[", 1)) {
      cursor_ += 2;
      Expr e = make_expr(ExprKind::Array);
      e.text = "ARRAY";
      if (!op("]")) {
        // A counter and not a flag, because ARRAY[...] can nest. It is raised only while elements
        // are read, so a bracket after the closing "]" is not affected.
        ++array_depth_;
        do e.args.push_back(expr());
        while (accept_op(","));
        --array_depth_;
      }
      expect_op("]");
      return e;
    }
    // ARRAY( without a query inside is left to the ordinary call handling.
    if (k == keyword_id("ARRAY") && paren && (kw("SELECT", 2) || kw("WITH", 2))) {
      cursor_ += 2;
      Expr e = make_expr(ExprKind::Array);
      e.text = "ARRAY";
      e.query = Box<Query>(query());
      expect_op(")");
      return e;
    }
    if (k == keyword_id("ARRAY") && op("<", 1) && dialect_ == Dialect::BigQuery) {
      Expr e = make_expr(ExprKind::Array);
      e.text = "ARRAY";
      // The cursor is still on ARRAY, so data_type() reads the full type ARRAY<...>. STRUCT<...>
      // below works the same way.
      e.extra().type = data_type();
      expect_op("[");
      if (!op("]")) {
        do e.args.push_back(expr());
        while (accept_op(","));
      }
      expect_op("]");
      return e;
    }
    if (k == keyword_id("STRUCT") && (paren || op("<", 1)) &&
        (dialect_ == Dialect::BigQuery || dialect_ == Dialect::Databricks)) {
      Expr e = make_expr(ExprKind::Struct);
      if (op("<", 1)) {
        e.extra().type = data_type();
      } else {
        ++cursor_;
      }
      expect_op("(");
      if (!op(")")) {
        do {
          e.args.push_back(expr());
          if (accept_kw("AS")) {
            e.extra().names.push_back(ident());
          } else {
            // An unnamed field gets a blank name to keep names and operands in step: STRUCT(1 AS
            // a, 2) has the names a and blank.
            e.extra().names.push_back(Ident{});
          }
        } while (accept_op(","));
      }
      expect_op(")");
      return e;
    }
    if (k == keyword_id("MAP") && op("{", 1) && dialect_ == Dialect::DuckDb) {
      cursor_ += 2;
      Expr e = make_expr(ExprKind::Map);
      if (!op("}")) {
        do {
          // Operands alternate between key and value, so MAP {'a': 1, 'b': 2} has four.
          e.args.push_back(expr());
          expect_op(":");
          e.args.push_back(expr());
        } while (accept_op(","));
      }
      expect_op("}");
      return e;
    }
    if (k == keyword_id("ROW") && paren) {
      cursor_ += 2;
      Expr e = make_expr(ExprKind::Tuple);
      // The text keeps ROW(a, b) apart from a plain (a, b), which is a Tuple as well.
      e.text = "ROW";
      if (!op(")")) {
        do e.args.push_back(expr());
        while (accept_op(","));
      }
      expect_op(")");
      return e;
    }
    // Tried here for words of the keyword table and again below for other names. It comes before
    // the one-word test that follows because it also handles modifiers and qualifiers.
    if (dialect_ == Dialect::PostgreSql && typed_literal_ahead()) return typed_literal();
    if (peek(1).kind == TokenKind::String && is_typed_string_word(k)) {
      ++cursor_;
      Expr e = make_expr(ExprKind::TypedString);
      e.extra().type = DataType{std::string(t.text)};
      e.args.push_back(primary());
      return e;
    }
    if (no_paren_function(k) && !paren) {
      ++cursor_;
      Function f;
      f.name.parts.push_back(NamePart{Ident{std::string(t.text), 0}, {}});
      // Records that no parentheses were written, so CURRENT_DATE stays different from
      // CURRENT_DATE().
      f.form = ArgsForm::None;
      Expr e = make_expr(ExprKind::Function);
      e.func = Box<Function>(std::move(f));
      return e;
    }
    // A reserved word cannot be a column, but with a "(" behind it the word may still be a
    // function name and goes on.
    if (!paren && is_reserved_expr_word(t)) {
      error("Expected an expression");
    }
  }
  if (dialect_ == Dialect::PostgreSql && t.kind == TokenKind::Word && typed_literal_ahead()) {
    return typed_literal();
  }
  if (rules_.lambdas && lambdas_allowed_ && op("->", 1)) return lambda();
  if (dialect_ == Dialect::DuckDb && kw("COLUMNS") && op("(", 1)) return columns_expr();
  // MySQL's character set introducer: _latin1'a', _binary X'41'.
  if (dialect_ == Dialect::MySql && t.kind == TokenKind::Word && t.text.size() > 1 && t.text[0] == '_' &&
      peek(1).kind == TokenKind::String &&
      (peek(1).style == StringStyle::Single || peek(1).style == StringStyle::Double ||
       peek(1).style == StringStyle::Hex || peek(1).style == StringStyle::Bit)) {
    ++cursor_;
    Expr e = make_expr(ExprKind::TypedString);
    e.extra().type = DataType{std::string(t.text)};
    e.args.push_back(primary());
    return e;
  }
  // PostgreSQL reads t.* as an expression too: the whole row, as in ROW(t.*) or (t.*)::text.
  if (dialect_ == Dialect::PostgreSql && qualified_wildcard_ahead()) {
    Expr e = make_expr(ExprKind::QualifiedWildcard);
    ObjectName n = object_name();
    expect_op(".");
    expect_op("*");
    // Only the qualifier is kept; the node's kind stands for the star.
    for (auto& part : n.parts) e.idents.push_back(std::move(part.ident));
    return e;
  }
  // A column reference, a or a.b.c with no "(" after it, the most common expression of all:
  // read straight into the node, without the qualified name that a call would need. (A
  // dynamic name part, IDENTIFIER(...), is always followed by "(" and takes the path below.)
  std::size_t last = 0;
  while (op(".", last + 1) && is_ident_token(peek(last + 2))) last += 2;
  if (!op("(", last + 1)) {
    Expr e = make_expr(last == 0 ? ExprKind::Identifier : ExprKind::CompoundIdentifier);
    e.idents.reserve(last / 2 + 1);
    e.idents.push_back(ident());
    for (std::size_t k = 0; k < last; k += 2) {
      ++cursor_;  // "."
      e.idents.push_back(ident());
    }
    return e;
  }
  ObjectName n = object_name();
  // In Oracle a "(+)" behind a name is no argument list. It is left for infix_prec(), which wraps
  // the column in the outer join mark.
  if (op("(") && !(dialect_ == Dialect::Oracle && op("+", 1) && op(")", 2))) {
    ++cursor_;
    Expr e = call(std::move(n));
    if (dialect_ == Dialect::PostgreSql) function_style_cast(e);
    return e;
  }
  return name_expr(std::move(n));
}

namespace {

// Built-in types whose name PostgreSQL also resolves as a call: float8(x) is CAST(x AS float8).
// (date is left a call: the gate's lists name it as a function.)
constexpr std::string_view kFunctionStyleCastTypes[] = {
    "INT2",  "INT4",  "INT8",  "FLOAT4", "FLOAT8", "TEXT", "BPCHAR", "BOOL",    "NAME", "OID",
    "BYTEA", "JSON",  "JSONB", "UUID",   "INET",   "CIDR", "MACADDR", "VARBIT", "TIMESTAMPTZ", "TIMETZ"};

bool plain_unquoted(const NamePart& p) { return p.is_plain() && p.ident.quote == 0; }

}  // namespace

// Turns a call into a cast in place when every test passes, and leaves it alone otherwise. int4(x)
// becomes a Cast with the text "()" and the type int4.
void Parser::function_style_cast(Expr& e) const {
  const Function& f = *e.func;
  const auto& parts = f.name.parts;
  // A quoted name stays a call, and the only qualifier accepted is PG_CATALOG, in any letter case.
  if (parts.empty() || parts.size() > 2 || !plain_unquoted(parts.back())) return;
  if (parts.size() == 2 && (!plain_unquoted(parts[0]) || !equals_upper(parts[0].ident.value, "PG_CATALOG"))) {
    return;
  }
  const std::string_view type = parts.back().ident.value;
  if (std::none_of(std::begin(kFunctionStyleCastTypes), std::end(kFunctionStyleCastTypes),
                   [&](std::string_view t) { return equals_upper(type, t); })) {
    return;
  }
  // Whatever only a real call can carry, such as a named argument, FILTER or OVER, would be lost
  // in a Cast node, so any of it keeps the call.
  if (f.odbc || f.has_parameters || !f.plain_args() || f.args.size() != 1 || f.args[0].name ||
      f.has_within_group || f.filter || !f.null_treatment.empty() || f.over) {
    return;
  }
  Expr cast = make_expr(ExprKind::Cast);
  cast.text = "()";
  cast.extra().type = DataType{print(f.name)};
  cast.args.push_back(std::move(e.func->args[0].value));
  // `f` refers into the function that `e` owns, so its name and argument must be taken before this
  // assignment destroys it.
  e = std::move(cast);
}

// A query with `e` as its first set operand, when `e` is a subquery in one or more parentheses
// ((SELECT 1)), ((SELECT 1))); nothing for any other expression.
std::optional<Query> Parser::parenthesised_query(Expr& e) {
  if (e.kind == ExprKind::Subquery && e.query) {
    Query q;
    q.body.kind = SetExprKind::Query;
    q.body.query = std::move(e.query);
    return q;
  }
  if (e.kind == ExprKind::Nested && e.args.size() == 1) {
    // Each pair of parentheses adds one Query level: (SELECT 1) gives one wrapper, ((SELECT 1))
    // two, so the nesting can be reproduced.
    auto inner = parenthesised_query(e.args[0]);
    if (!inner) return std::nullopt;
    Query q;
    q.body.kind = SetExprKind::Query;
    q.body.query = Box<Query>(std::move(*inner));
    return q;
  }
  return std::nullopt;
}

// DuckDB's COLUMNS(*), COLUMNS(* EXCLUDE (a, b)), COLUMNS('pattern') and COLUMNS(lambda).
Expr Parser::columns_expr() {
  // Steps over COLUMNS and "(", which the caller has checked.
  cursor_ += 2;
  Expr e = make_expr(ExprKind::Columns);
  if (accept_op("*")) {
    e.text = "*";
    if (kw("EXCLUDE") || kw("EXCEPT")) {
      // The word used is kept, as EXCLUDE and EXCEPT are both accepted; a single name may go
      // without parentheses.
      e.extra().text2 = upper(take().text);
      if (op("(")) {
        e.extra().names = paren_ident_list();
      } else {
        e.extra().names.push_back(ident());
      }
    }
  } else {
    bool saved = lambdas_allowed_;
    // Lets COLUMNS(c -> ...) be read as a lambda even where the surrounding context forbids one.
    // The old setting returns afterwards.
    lambdas_allowed_ = true;
    e.args.push_back(expr());
    lambdas_allowed_ = saved;
  }
  expect_op(")");
  return e;
}

// True when the token k places ahead is a semicolon or lies past the last one. prefix_word() uses
// it to see that BINARY or INTERVAL stands alone and is a name.
bool Parser::at_end_of_item(std::size_t k) const {
  const Lexeme& t = peek(k);
  return t.kind == TokenKind::Semicolon || (cursor_ + k >= tokens_.size());
}

}  // namespace tessary::sql::detail
