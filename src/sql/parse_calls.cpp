// Function calls with their arguments, clauses and windows, and the special forms written like
// calls (EXISTS, CONVERT, SUBSTRING, TRIM, POSITION, OVERLAY).
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "sql/parser_internal.hpp"

namespace tessary::sql::detail {

// Only call_with_first() wants an argument by value; the other overload does the work on a fresh,
// empty one.
FunctionArg Parser::function_arg() {
  FunctionArg a;
  function_arg(a);
  return a;
}

// Reads one argument into `a`, which is empty: in place, where the caller's list holds it.
void Parser::function_arg(FunctionArg& a) {
  if (op("*")) {
    ++cursor_;
    a.value = make_expr(ExprKind::Wildcard);
    return;
  }
  // The qualifier's parts become the wildcard's idents, so a.b.* gives the idents a and b.
  // object_name() has to stop before the last dot, which is read here together with the star.
  if (qualified_wildcard_ahead()) {
    ObjectName n = object_name();
    expect_op(".");
    expect_op("*");
    a.value = make_expr(ExprKind::QualifiedWildcard);
    for (auto& part : n.parts) a.value.idents.push_back(std::move(part.ident));
    return;
  }
  if (dialect_ == Dialect::PostgreSql && accept_kw("VARIADIC")) a.variadic = true;
  // A name alone may just as well begin an expression, so the token after it decides. For f(a =>
  // 1) the name is a, name_op keeps the arrow as written and the value is 1; the value may also be
  // a lambda, as that test comes after this one.
  if (is_ident_token(peek()) && (op("=>", 1) || op(":=", 1))) {
    a.name = ident();
    a.name_op = std::string(take().text);
  }
  if (lambda_ahead()) {
    a.value = lambda();
    return;
  }
  a.value = expr();
}

// The rest of a call after its name and "(": arguments, inner clauses, ")" and the clauses
// written after the parentheses.
Expr Parser::call(ObjectName name, bool odbc) {
  DepthGuard depth_guard(*this);
  // Built in its box: a Function is large, and calls are among the most common nodes.
  Expr e = make_expr(ExprKind::Function);
  e.func = Box<Function>::make();
  // `f` refers into the box that `e` owns, so e.func must not be replaced before the function
  // returns.
  Function& f = *e.func;
  f.name = std::move(name);
  f.odbc = odbc;
  call_args(f);
  // ClickHouse parametric aggregates: name(parameters)(arguments). The parameters are a plain
  // list; anything else there (a subquery, DISTINCT, ORDER BY) has no place in the tree.
  if (dialect_ == Dialect::ClickHouse && op("(") && f.plain_args()) {
    // In quantile(0.5)(x) the first call_args() has put 0.5 into args. It moves to parameters, and
    // args is cleared because the second call_args() appends to it and must start from an empty
    // list.
    ++cursor_;
    f.has_parameters = true;
    f.parameters = std::move(f.args);
    f.args.clear();
    call_args(f);
  }
  call_suffix(f);
  // DuckDB reads v.lower() as lower(v): a name's last part called on what comes before it.
  if (dialect_ == Dialect::DuckDb && f.name.parts.size() >= 2 && !odbc) {
    bool plain = f.plain_args() && !f.has_parameters;
    for (const auto& p : f.name.parts) plain = plain && p.is_plain();
    if (plain) {
      // With s.v.lower(1) the receiver is the compound identifier s.v, the name shrinks to lower
      // and the arguments become s.v and 1. A name of two parts leaves a single one for the
      // receiver, hence the plain identifier.
      Expr receiver = make_expr(f.name.parts.size() == 2 ? ExprKind::Identifier : ExprKind::CompoundIdentifier);
      for (std::size_t i = 0; i + 1 < f.name.parts.size(); ++i) {
        receiver.idents.push_back(std::move(f.name.parts[i].ident));
      }
      // The last part is moved out before clear(), which would destroy it with the rest.
      NamePart last = std::move(f.name.parts.back());
      f.name.parts.clear();
      f.name.parts.push_back(std::move(last));
      method_receiver(f, std::move(receiver));
    }
  }
  return e;
}

// Makes `f` the method call receiver.f(args...).
void Parser::method_receiver(Function& f, Expr receiver) {
  FunctionArg first;
  first.value = std::move(receiver);
  // The receiver goes in front of the arguments already read; `method` is what still tells
  // v.lower() from lower(v) afterwards.
  f.args.insert(f.args.begin(), std::move(first));
  f.method = true;
}

// Arguments after "(" up to and including ")".
void Parser::call_args(Function& f) {
  if (accept_op(")")) return;
  // A query written straight after the call's own parenthesis is its whole content: no quantifier,
  // further argument or inner clause is read after it.
  if (kw("SELECT") || kw("WITH")) {
    f.form = ArgsForm::Subquery;
    f.subquery = Box<Query>(query());
    expect_op(")");
    return;
  }
  // ALL directly before ")" or "," is left to be read as an argument, so f(all) and f(all, 1) pass
  // a value of that name.
  if (kw("DISTINCT") || (kw("ALL") && !op(")", 1) && !op(",", 1))) {
    f.quantifier = upper(take().text);
  }
  // Lambdas are allowed for the arguments only. The caller's setting is back before the inner
  // clauses are read, so an ORDER BY or LIMIT in here follows the surrounding rule.
  bool saved = lambdas_allowed_;
  lambdas_allowed_ = true;
  // The argument is added empty and filled where it lies. Calls nested in it append to their own
  // lists, so the reference stays valid while it is being read.
  do function_arg(f.args.emplace_back());
  while (accept_op(","));
  lambdas_allowed_ = saved;
  // Inner clauses are taken in any order and kept as written: string_agg(x, ',' ORDER BY y LIMIT
  // 3) yields two entries, ORDER BY and then LIMIT. The first token that starts none of them ends
  // the loop and must be the closing parenthesis.
  while (true) {
    if (accept_kws({"ORDER", "BY"})) {
      FunctionArgClause c;
      c.kind = "ORDER BY";
      c.order_by = order_by_list();
      f.clauses.push_back(std::move(c));
    } else if (accept_kw("LIMIT")) {
      FunctionArgClause c;
      c.kind = "LIMIT";
      c.value = Box<Expr>(expr());
      f.clauses.push_back(std::move(c));
    } else if (dialect_ == Dialect::MySql && accept_kw("SEPARATOR")) {
      FunctionArgClause c;
      c.kind = "SEPARATOR";
      c.value = Box<Expr>(primary());
      f.clauses.push_back(std::move(c));
    } else if (accept_kws({"IGNORE", "NULLS"})) {
      FunctionArgClause c;
      c.kind = "IGNORE NULLS";
      f.clauses.push_back(std::move(c));
    } else if (accept_kws({"RESPECT", "NULLS"})) {
      FunctionArgClause c;
      c.kind = "RESPECT NULLS";
      f.clauses.push_back(std::move(c));
    } else {
      break;
    }
  }
  expect_op(")");
}

// Reads the optional clauses in one fixed order: WITHIN GROUP, FILTER, null treatment, OVER.
// WITHIN and FILTER count only with the token that must follow them, so the same word standing
// alone after a call is left for the caller.
void Parser::call_suffix(Function& f) {
  if (kw("WITHIN") && kw("GROUP", 1)) {
    cursor_ += 2;
    expect_op("(");
    expect_kw("ORDER");
    expect_kw("BY");
    f.has_within_group = true;
    f.within_group = order_by_list();
    expect_op(")");
  }
  if (kw("FILTER") && op("(", 1)) {
    cursor_ += 2;
    expect_kw("WHERE");
    f.filter = Box<Expr>(expr());
    expect_op(")");
  }
  // NULLS handling written after the parentheses goes to null_treatment, while the same words
  // inside them become an entry of `clauses`; the tree so keeps where they stood.
  if (accept_kws({"IGNORE", "NULLS"})) {
    f.null_treatment = "IGNORE NULLS";
  } else if (accept_kws({"RESPECT", "NULLS"})) {
    f.null_treatment = "RESPECT NULLS";
  }
  if (accept_kw("OVER")) {
    WindowType w;
    if (op("(")) {
      w.spec = window_spec();
    } else {
      w.named = ident();
    }
    f.over = Box<WindowType>(std::move(w));
  }
}

WindowSpec Parser::window_spec() {
  expect_op("(");
  WindowSpec s;
  // A leading word that starts no part of the specification names the window this one builds on,
  // as w does in OVER (w ORDER BY x).
  if (is_ident_token(peek()) && !kw("PARTITION") && !kw("ORDER") && !kw("ROWS") &&
      !kw("RANGE") && !kw("GROUPS")) {
    s.base = ident();
  }
  if (accept_kws({"PARTITION", "BY"})) {
    do s.partition_by.push_back(expr());
    while (accept_op(","));
  }
  if (accept_kws({"ORDER", "BY"})) s.order_by = order_by_list();
  if (kw("ROWS") || kw("RANGE") || kw("GROUPS")) {
    WindowFrame fr;
    fr.units = upper(take().text);
    if (accept_kw("BETWEEN")) {
      fr.start = frame_bound();
      expect_kw("AND");
      fr.end = frame_bound();
    } else {
      // The short form has no second bound: ROWS 2 PRECEDING fills `start` and leaves `end` as it
      // was constructed.
      fr.start = frame_bound();
    }
    if (accept_kw("EXCLUDE")) {
      if (accept_kws({"CURRENT", "ROW"})) {
        fr.exclude = "CURRENT ROW";
      } else if (accept_kw("GROUP")) {
        fr.exclude = "GROUP";
      } else if (accept_kw("TIES")) {
        fr.exclude = "TIES";
      } else {
        // The last choice is required rather than tried, so any other word after EXCLUDE is an
        // error.
        expect_kw("NO");
        expect_kw("OTHERS");
        fr.exclude = "NO OTHERS";
      }
    }
    s.frame = std::move(fr);
  }
  expect_op(")");
  return s;
}

WindowFrameBound Parser::frame_bound() {
  WindowFrameBound b;
  if (accept_kws({"UNBOUNDED", "PRECEDING"})) {
    b.kind = "UNBOUNDED PRECEDING";
  } else if (accept_kws({"UNBOUNDED", "FOLLOWING"})) {
    b.kind = "UNBOUNDED FOLLOWING";
  } else if (accept_kws({"CURRENT", "ROW"})) {
    b.kind = "CURRENT ROW";
  } else {
    // An offset is followed by its direction: 2 PRECEDING gives the offset 2 and the kind
    // PRECEDING. The fixed bounds above leave `offset` unset.
    b.offset = Box<Expr>(expr_prec(kPrecLike));
    if (accept_kw("PRECEDING")) {
      b.kind = "PRECEDING";
    } else {
      expect_kw("FOLLOWING");
      b.kind = "FOLLOWING";
    }
  }
  return b;
}

Expr Parser::exists_expr() {
  // Skips the keyword and its parenthesis unchecked; the caller must have seen both.
  cursor_ += 2;
  Expr e = make_expr(ExprKind::Exists);
  e.query = Box<Query>(query());
  expect_op(")");
  return e;
}

Expr Parser::convert_expr() {
  cursor_ += 2;
  Expr e = make_expr(ExprKind::Convert);
  if (dialect_ == Dialect::SqlServer) {
    // SQL Server writes the type before the value, and text2 records that order. An optional third
    // operand becomes the second entry of args, since the type is not stored there.
    e.extra().text2 = "TYPE_FIRST";
    e.extra().type = data_type();
    expect_op(",");
    e.args.push_back(expr());
    if (accept_op(",")) e.args.push_back(expr());
    expect_op(")");
    return e;
  }
  e.args.push_back(expr());
  if (accept_kw("USING")) {
    // CONVERT(x USING name) has no type; text2 marks the form and `text` holds the name. The comma
    // form sets the type and leaves both texts alone.
    e.extra().text2 = "USING";
    e.text = std::string(ident().value);
  } else {
    expect_op(",");
    e.extra().type = data_type();
  }
  expect_op(")");
  return e;
}

Expr Parser::substring_expr() {
  ObjectName n;
  // The name is kept as spelled, because the call may turn out to be a plain one that needs it.
  // That shows only after the first operand.
  n.parts.push_back(NamePart{Ident{std::string(take().text), 0}, {}});
  ++cursor_;  // (
  DepthGuard depth_guard(*this);
  Expr first = expr();
  if (kw("FROM") || kw("FOR")) {
    Expr e = make_expr(ExprKind::Substring);
    e.extra().text2 = std::string(n.parts[0].ident.value);
    e.args.push_back(std::move(first));
    if (accept_kw("FROM")) {
      e.args.push_back(expr());
      if (accept_kw("FOR")) e.args.push_back(expr());
    } else {
      expect_kw("FOR");
      // SUBSTRING(x FROM 2) and SUBSTRING(x FOR 2) both end up with two arguments, so `text` is
      // what tells a length from a start.
      e.text = "FOR";
      e.args.push_back(expr());
    }
    expect_op(")");
    return e;
  }
  return call_with_first(std::move(n), std::move(first));
}

// A plain call whose first argument is already parsed.
Expr Parser::call_with_first(ObjectName n, Expr first) {
  // The cursor stands after the first argument, at "," or ")". Only the later arguments go through
  // function_arg() and may be named, a wildcard or a lambda.
  Function f;
  f.name = std::move(n);
  f.args.push_back(FunctionArg{{}, {}, std::move(first)});
  while (accept_op(",")) f.args.push_back(function_arg());
  expect_op(")");
  call_suffix(f);
  Expr e = make_expr(ExprKind::Function);
  e.func = Box<Function>(std::move(f));
  return e;
}

Expr Parser::trim_expr() {
  ObjectName n;
  n.parts.push_back(NamePart{Ident{std::string(take().text), 0}, {}});
  ++cursor_;
  DepthGuard depth_guard(*this);
  Expr e = make_expr(ExprKind::Trim);
  // The trimmed string is stored first and the characters second, against the written order:
  // TRIM(BOTH 'a' FROM x) gives x and 'a', and TRIM(BOTH FROM x) gives x alone. Without one of
  // these words `text` stays unset.
  if (kw("BOTH") || kw("LEADING") || kw("TRAILING")) {
    e.text = upper(take().text);
    if (accept_kw("FROM")) {
      e.args.push_back(expr());
    } else {
      Expr chars = expr();
      expect_kw("FROM");
      e.args.push_back(expr());
      e.args.push_back(std::move(chars));
    }
    expect_op(")");
    return e;
  }
  Expr first = expr();
  if (accept_kw("FROM")) {
    e.args.push_back(expr());
    e.args.push_back(std::move(first));
    expect_op(")");
    return e;
  }
  return call_with_first(std::move(n), std::move(first));
}

Expr Parser::position_expr() {
  ObjectName n;
  n.parts.push_back(NamePart{Ident{std::string(take().text), 0}, {}});
  ++cursor_;
  DepthGuard depth_guard(*this);
  // A full expr() would take the IN as a membership test, so the first operand is read only down
  // to kPrecLike.
  Expr first = expr_prec(kPrecLike);
  if (accept_kw("IN")) {
    Expr e = make_expr(ExprKind::Position);
    e.args.push_back(std::move(first));
    e.args.push_back(expr());
    expect_op(")");
    return e;
  }
  // With no IN this is an ordinary call, and the first argument was read too narrowly. The loop
  // goes on from it at the lowest level, so an AND after it still joins the same argument.
  infix_loop(first, 0);
  return call_with_first(std::move(n), std::move(first));
}

Expr Parser::overlay_expr() {
  cursor_ += 2;
  Expr e = make_expr(ExprKind::Overlay);
  // The operands keep their written order: string, replacement, start and, if FOR is given,
  // length. That makes three or four arguments.
  e.args.push_back(expr());
  expect_kw("PLACING");
  e.args.push_back(expr());
  expect_kw("FROM");
  e.args.push_back(expr());
  if (accept_kw("FOR")) e.args.push_back(expr());
  expect_op(")");
  return e;
}

}  // namespace tessary::sql::detail
