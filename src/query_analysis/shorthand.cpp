// The product's two SQL shorthand functions, expanded into plain SQL expressions of the kind
// whose statement rules take them (expands_shorthand) before a proposed query runs. No engine
// knows the shorthand names, and the read-only gate allows neither, so an unexpanded call never
// reaches a database.
#include <algorithm>
#include <string>
#include <vector>

#include "query_analysis/query_analysis.hpp"
#include "query_analysis/stack_guard.hpp"
#include "query_analysis/statement_rules.hpp"
#include "sql/sql.hpp"
#include "wire/source.hpp"

namespace tessary::query_analysis {
namespace {

using sql::Expr;
using sql::ExprKind;
using sql::Function;

constexpr std::string_view kDecimal = "tessary_decimal_from_minor";
constexpr std::string_view kPercentage = "tessary_percentage_change";
constexpr std::size_t kMaxCalls = 16;
constexpr std::size_t kMaxWork = 20000;
constexpr std::size_t kMaxDepth = 64;

std::string refusal(std::string_view reason) {
  return "Ask decimal shorthand " + std::string(reason);
}

// The refusal on a kind the shorthand does not expand for: it names the SQL it expands into,
// each name once, over every kind that expands it.
std::string unsupported_refusal() {
  std::vector<std::string> found;
  for (const Source kind : wire::every_source()) {
    const StatementRulesHandle rules = statement_rules_for(kind);
    if (!rules || !rules->expands_shorthand()) continue;
    std::string name(rules->shorthand_sql());
    if (std::ranges::find(found, name) == found.end()) found.push_back(std::move(name));
  }
  if (found.empty()) return refusal("is not supported for this connection type.");
  const std::vector<std::string_view> names(found.begin(), found.end());
  return refusal("is supported only for " + wire::listed_names(names) + ".");
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool is_shorthand_name(std::string_view word) {
  std::string w = lower_ascii(word);
  return w == kDecimal || w == kPercentage;
}

// The shorthand a call names by its last name part, if any.
std::optional<std::string> shorthand_of(const Expr& e) {
  if (e.kind != ExprKind::Function || !e.func || e.func->name.parts.empty()) return std::nullopt;
  const auto& last = e.func->name.parts.back();
  if (!last.is_plain() || !is_shorthand_name(last.ident.value)) return std::nullopt;
  return lower_ascii(last.ident.value);
}

// A word token that names a shorthand function, directly followed by "(" (white space and
// comments skipped), read with `dialect`'s tokens.
Result<bool> find_sql_shorthand_calls(std::string_view sql, sql::Dialect dialect) {
  auto tokens = sql::tokenize(sql, dialect);
  if (!tokens) return fail(refusal("could not tokenize the SQL."));
  const sql::Token* previous = nullptr;
  for (const auto& t : *tokens) {
    if (t.is_trivia()) continue;
    if (previous && t.is_op("(") && previous->kind == sql::TokenKind::Word &&
        is_shorthand_name(previous->text)) {
      return true;
    }
    previous = &t;
  }
  return false;
}

bool positional(const sql::FunctionArg& a) {
  return !a.name && a.name_op.empty() && a.value.kind != ExprKind::Wildcard &&
         a.value.kind != ExprKind::QualifiedWildcard;
}

// The call-shape rules; the argument expressions on success.
Result<std::vector<const Expr*>> check_sql_shorthand_call(const Expr& call, std::string_view name) {
  const Function& f = *call.func;
  if (f.name.parts.size() != 1 || f.odbc || f.has_parameters || f.filter ||
      !f.null_treatment.empty() || f.has_within_group || f.over) {
    return fail(refusal("requires an unqualified scalar call without modifiers."));
  }
  if (f.form != sql::ArgsForm::List)
    return fail(refusal("requires two positional scalar arguments."));
  if (!f.quantifier.empty() || !f.clauses.empty()) {
    return fail(refusal("does not support DISTINCT or argument clauses."));
  }
  bool two = f.args.size() == 2 && positional(f.args[0]) && positional(f.args[1]);
  if (name == kPercentage) {
    if (!two) {
      return fail(
          refusal("percentage change requires exactly two positional scalar integer inputs."));
    }
  } else if (!two || f.args[1].value.kind != ExprKind::Number || f.args[1].value.text != "2") {
    return fail(refusal("requires exactly two positional scalar arguments and literal scale 2."));
  }
  return std::vector<const Expr*>{&f.args[0].value, &f.args[1].value};
}

Result<Expr> expand_sql_shorthand_call(std::string_view name, const std::vector<const Expr*>& args,
                                       sql::Dialect dialect) {
  auto wrap = [dialect](const Expr* e) { return "(" + sql::print(*e, dialect) + ")"; };
  constexpr std::string_view kOverflow = "abs(-9223372036854775808)";
  std::string text;
  if (name == kDecimal) {
    std::string x = wrap(args[0]);
    text = "(CASE WHEN " + x + " IS NULL THEN NULL WHEN typeof(" + x + ") <> 'integer' THEN " +
           std::string(kOverflow) + " ELSE CASE WHEN " + x +
           " < 0 THEN '-' ELSE '' END || CAST(ABS(" + x +
           " / 100) AS TEXT) || '.' || CASE WHEN ABS(" + x +
           " % 100) < 10 THEN '0' ELSE '' END || CAST(ABS(" + x + " % 100) AS TEXT) END)";
  } else {
    std::string c = wrap(args[0]);
    std::string p = wrap(args[1]);
    std::string d = "(" + c + " - " + p + ")";
    text = "(CASE WHEN " + c + " IS NULL OR " + p + " IS NULL THEN NULL WHEN typeof(" + c +
           ") <> 'integer' OR typeof(" + p + ") <> 'integer' THEN " + std::string(kOverflow) +
           " WHEN " + p + " = 0 THEN NULL WHEN typeof(" + d + ") <> 'integer' THEN " +
           std::string(kOverflow) + " ELSE (" + d + " * 100.0) / " + p + " END)";
  }
  if (text.size() > kMaxSqlBytes) return fail(refusal("expansion exceeds the 64 KiB SQL limit."));
  auto parsed = sql::parse_expression(text, dialect, {.max_depth = kMaxDepth});
  if (!parsed) return fail(refusal("could not compile its input expression."));
  return std::move(*parsed);
}

bool is_clock_modifier(const Expr& e) {
  if (e.kind != ExprKind::String) return false;
  auto s = static_cast<sql::StringStyle>(e.style);
  if (s != sql::StringStyle::Single) return false;
  std::string v = lower_ascii(e.text);
  return v == "now" || v == "utc" || v == "subsec" || v == "localtime" || v == "subsecond";
}

// A function call allowed inside a shorthand call's arguments: deterministic scalar and
// aggregate functions in their plain forms.
bool inner_call_allowed(const Function& f) {
  if (f.name.parts.size() != 1 || !f.name.parts[0].is_plain()) return false;
  if (f.odbc || f.has_parameters || !f.plain_args() || f.filter || !f.null_treatment.empty() ||
      f.has_within_group) {
    return false;
  }
  std::string n = lower_ascii(f.name.parts[0].ident.value);
  static constexpr std::string_view kAllowed[] = {
      "sum",       "min",       "max",       "avg",       "abs",        "lag",
      "lead",      "ceil",      "date",      "count",     "round",      "floor",
      "ifnull",    "nullif",    "ceiling",   "coalesce",  "strftime",   "datetime",
      "nth_value", "count_big", "julianday", "unixepoch", "last_value", "first_value"};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), n) == std::end(kAllowed)) return false;
  for (const auto& a : f.args) {
    if (a.name || !a.name_op.empty()) return false;
    bool star = a.value.kind == ExprKind::Wildcard;
    if (a.value.kind == ExprKind::QualifiedWildcard) return false;
    if (star && n != "count" && n != "count_big") return false;
  }
  bool window =
      n == "lag" || n == "lead" || n == "nth_value" || n == "last_value" || n == "first_value";
  if (window) {
    if (!f.over || f.over->named || f.over->spec.order_by.empty()) return false;
  } else if (f.over) {
    return false;
  }
  if ((n == "date" || n == "datetime" || n == "julianday" || n == "unixepoch") && f.args.empty()) {
    return false;
  }
  if (n == "strftime" && f.args.size() < 2) return false;
  return true;
}

// One check pass: the usage limits and what may stand inside a shorthand call's arguments.
class UsageCheck : public sql::Visitor {
 public:
  std::string error;
  std::size_t calls = 0;

  bool expr(Expr& e) override {
    if (++work_ > kMaxWork) return refuse("exceeds the expression-work limit.");
    if (auto name = shorthand_of(e)) {
      if (inside_) return refuse("cannot be nested.");
      if (auto shape = check_sql_shorthand_call(e, *name); !shape) {
        error = shape.error();
        return false;
      }
      if (++calls > kMaxCalls) return refuse("exceeds the 16-call limit.");
      inside_ = &e;
      return true;
    }
    if (!inside_) return true;
    switch (e.kind) {
      case ExprKind::String:
        if (is_clock_modifier(e)) return refuse("does not support clock-dependent date modifiers.");
        return true;
      case ExprKind::IsCheck:
        if (e.text != "NULL" && e.text != "TRUE" && e.text != "FALSE") break;
        return true;
      case ExprKind::Identifier:
      case ExprKind::CompoundIdentifier:
      case ExprKind::InList:
      case ExprKind::Between:
      case ExprKind::BinaryOp:
      case ExprKind::UnaryOp:
      case ExprKind::Cast:
      case ExprKind::Nested:
      case ExprKind::TypedString:
      case ExprKind::Case:
      case ExprKind::Number:
      case ExprKind::Boolean:
      case ExprKind::Null:
      case ExprKind::Placeholder:
        return true;
      case ExprKind::Function:
        if (inner_call_allowed(*e.func)) return true;
        return refuse("input must use supported deterministic scalar or aggregate expressions.");
      default:
        break;
    }
    return refuse("requires a deterministic scalar integer input.");
  }

  void leave_expr(Expr& e) override {
    if (inside_ == &e) inside_ = nullptr;
  }

 private:
  bool refuse(std::string_view reason) {
    error = refusal(reason);
    return false;
  }

  std::size_t work_ = 0;
  const Expr* inside_ = nullptr;
};

class Rewrite : public sql::Visitor {
 public:
  explicit Rewrite(sql::Dialect dialect) : dialect_(dialect) {}

  std::string error;

  bool expr(Expr& e) override {
    auto name = shorthand_of(e);
    if (!name) return true;
    auto args = check_sql_shorthand_call(e, *name);
    if (!args) return fail_with(args.error());
    auto replacement = expand_sql_shorthand_call(*name, *args, dialect_);
    if (!replacement) return fail_with(replacement.error());
    e = std::move(*replacement);
    return true;
  }

 private:
  bool fail_with(std::string s) {
    error = std::move(s);
    return false;
  }

  sql::Dialect dialect_;
};

}  // namespace

static Result<std::string> expand_sql_functions_on_this_stack(Source kind, std::string_view sql) {
  if (sql.size() > kMaxSqlBytes) return fail(refusal("input exceeds the 64 KiB SQL limit."));
  std::string lowered = lower_ascii(sql);
  if (lowered.find(kDecimal) == std::string::npos &&
      lowered.find(kPercentage) == std::string::npos) {
    return std::string(sql);
  }
  auto rules = statement_rules_for(kind);
  const bool expands = rules && rules->expands_shorthand();
  const sql::Dialect dialect = expands ? rules->dialect() : sql::Dialect::Generic;
  auto found = find_sql_shorthand_calls(sql, dialect);
  if (!found) return fail(found.error());
  if (!*found) return std::string(sql);
  if (!expands) return fail(unsupported_refusal());

  auto parsed = sql::parse_statements(sql, dialect, {.max_depth = kMaxDepth});
  if (!parsed)
    return fail(refusal("requires valid " + std::string(rules->shorthand_sql()) + " SELECT SQL."));
  if (parsed->size() != 1 || !(*parsed)[0].is_query()) {
    return fail(refusal("requires exactly one SELECT query."));
  }
  sql::Statement& statement = (*parsed)[0];
  {
    UsageCheck check;
    if (!sql::walk(statement, check)) return fail(std::move(check.error));
    if (check.calls == 0) return fail(refusal("must be used as a scalar expression."));
  }
  {
    Rewrite rewrite(dialect);
    if (!sql::walk(statement, rewrite)) return fail(std::move(rewrite.error));
  }
  {
    // The limits hold for the expanded statement too.
    UsageCheck check;
    if (!sql::walk(statement, check)) return fail(std::move(check.error));
  }
  std::string printed = sql::print(statement, dialect);
  if (printed.size() > kMaxSqlBytes)
    return fail(refusal("expansion exceeds the 64 KiB SQL limit."));
  auto left = find_sql_shorthand_calls(printed, dialect);
  if (!left) return fail(left.error());
  if (*left) return fail(refusal("must appear only in supported scalar expression positions."));
  return printed;
}

Result<std::string> expand_sql_functions(Source kind, std::string_view sql) {
  return on_enough_stack([&] { return expand_sql_functions_on_this_stack(kind, sql); });
}

}  // namespace tessary::query_analysis
