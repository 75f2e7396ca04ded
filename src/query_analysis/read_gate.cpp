#include <algorithm>
#include <set>

#include "query_analysis/function_lists.hpp"
#include "query_analysis/query_analysis.hpp"
#include "query_analysis/stack_guard.hpp"
#include "query_analysis/statement_kind.hpp"
#include "query_analysis/statement_rules.hpp"
#include "sql/sql.hpp"
#include "sql/text_util.hpp"
#include "wire/source.hpp"
#include "wire/source_placeholder.hpp"

#include <utility>

namespace tessary::query_analysis {
namespace {

using sql::Expr;
using sql::ExprKind;
using sql::Query;
using sql::Select;
using sql::SetExprKind;
using sql::Statement;
using sql::TableFactor;
using sql::TableFactorKind;

constexpr std::string_view kTooLong = "SQL exceeds the 64 KiB limit.";
constexpr std::string_view kUnparsable =
    "SQL could not be classified safely. Only supported read queries are allowed.";
constexpr std::string_view kNotOne = "Run exactly one read query at a time.";
constexpr std::string_view kBlocked =
    "Writes, DDL, administration and unknown statements are blocked.";
constexpr std::string_view kLocking = "Locking reads and query settings are blocked.";
constexpr std::string_view kSelectInto = "SELECT INTO is a write and is blocked.";
constexpr std::string_view kTableExpression = "Unsupported table function expression.";
constexpr std::string_view kAnyRead = "Stored query must be a supported single read query.";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Table hints that take or hold locks beyond a plain read (SERIALIZABLE is HOLDLOCK under its
// other name).
bool is_locking_hint(const Expr& hint) {
  if (hint.kind != ExprKind::Identifier || hint.idents.empty()) return false;
  const std::string_view h = hint.idents[0].value;
  return sql::equals_upper(h, "UPDLOCK") || sql::equals_upper(h, "XLOCK") ||
         sql::equals_upper(h, "TABLOCKX") || sql::equals_upper(h, "HOLDLOCK") ||
         sql::equals_upper(h, "SERIALIZABLE") || sql::equals_upper(h, "PAGLOCK") ||
         sql::equals_upper(h, "TABLOCK");
}

// TRIM, SUBSTRING, POSITION, OVERLAY and EXTRACT are SQL's own syntax forms, which the parser
// keeps as plain calls when they are written with commas; unqualified and unquoted they cannot
// name a user's function, so they are not function calls for the allow-lists.
bool is_syntax_form(const sql::Function& f) {
  if (f.name.parts.size() != 1) return false;
  const auto& part = f.name.parts[0];
  if (!part.is_plain() || part.ident.quote != 0) return false;
  const std::string_view n = part.ident.value;
  return sql::equals_upper(n, "TRIM") || sql::equals_upper(n, "SUBSTRING") ||
         sql::equals_upper(n, "POSITION") || sql::equals_upper(n, "OVERLAY") ||
         sql::equals_upper(n, "EXTRACT");
}

bool is_grouping_construct(const Expr& e) {
  if (e.kind != ExprKind::Function || !e.func || e.func->name.parts.size() != 1) return false;
  const auto& part = e.func->name.parts[0];
  if (!part.is_plain() || part.ident.quote != 0) return false;
  const std::string_view n = part.ident.value;
  return sql::equals_upper(n, "ROLLUP") || sql::equals_upper(n, "CUBE") ||
         sql::equals_upper(n, "GROUPING SETS");
}

// `seq.NEXTVAL` and `seq.CURRVAL`, under any qualifier, quoted or not and in any letter case.
bool steps_a_sequence(const Expr& e) {
  if (e.idents.empty() || (e.kind == ExprKind::CompoundIdentifier && e.idents.size() < 2)) return false;
  const std::string_view last = e.idents.back().value;
  return sql::equals_upper(last, "NEXTVAL") || sql::equals_upper(last, "CURRVAL");
}

// The end of a function refusal: where the function was found.
std::string_view refused_in(ReadAsker asker) {
  switch (asker) {
    case ReadAsker::kAssistant: return " is not supported in AI read queries.";
    case ReadAsker::kUser: return " is not supported in read-only queries.";
    case ReadAsker::kExport: return " is not supported in exported queries.";
  }
  return " is not supported in read-only queries.";
}

class Gate : public sql::Visitor {
 public:
  Gate(const StatementRules& rules, ReadAsker asker)
      : rules_(rules), asker_(asker), builtin_schemas_(builtin_function_schemas()) {}

  std::string refusal;

  bool statement(Statement& s) override {
    if (!s.is_query()) return refuse(kBlocked);
    return true;
  }

  bool query(Query& q) override {
    if (auto own = rules_.query_refusal(q)) return refuse(*own);
    if (!q.locks.empty() || !q.pipes.empty() || !q.settings.empty() || q.format) {
      return refuse(kLocking);
    }
    // MySQL's INTO written after the query's clauses is the same write as SELECT ... INTO.
    if (q.into) return refuse(kSelectInto);
    return true;
  }

  bool select(Select& s) override {
    if (s.into) return refuse(kSelectInto);
    if (auto own = rules_.select_refusal(s)) return refuse(*own);
    // GROUP BY ROLLUP(...), CUBE(...) and GROUPING SETS are grouping forms, not calls, at any
    // depth of their nesting; what they group by is checked as any expression.
    for (const auto& g : s.group_by.exprs) exempt_grouping(g);
    return true;
  }

  bool table_factor(TableFactor& t) override {
    for (const auto& h : t.hints) {
      if (is_locking_hint(h)) return refuse(kLocking);
      // Hints such as INDEX(i) are written like calls but are not function calls.
      exempt_.insert(&h);
    }
    if (t.kind == TableFactorKind::RowsFrom) return rows_from_allowed(t);
    const bool is_function_item = t.kind == TableFactorKind::TableFunction;
    const bool function_expr = is_function_item && t.expr && t.expr->kind == ExprKind::Function;
    const bool with_args = t.kind == TableFactorKind::Table && t.has_args;
    if (auto own = rules_.table_factor_refusal(t, with_args, function_expr)) return refuse(*own);
    if (is_function_item && !function_expr) return refuse(kTableExpression);
    if (!rules_.checks_table_functions()) return true;
    if (with_args) return table_function_allowed(sql::print(t.name));
    if (function_expr) {
      // The call names the table function; its own name is checked here, not as a scalar call.
      exempt_.insert(t.expr.get());
      return table_function_allowed(sql::print(t.expr->func->name));
    }
    return true;
  }

  bool expr(Expr& e) override {
    if (e.kind == ExprKind::CompoundIdentifier || e.kind == ExprKind::FieldAccess) {
      if (rules_.sequence_pseudo_columns() && steps_a_sequence(e)) {
        return refuse(function_refusal(sql::print(e, rules_.dialect())));
      }
      return true;
    }
    if (e.kind != ExprKind::Function || !e.func) return true;
    if (exempt_.contains(&e) || is_syntax_form(*e.func)) return true;
    return function_allowed(*e.func);
  }

 private:
  bool refuse(std::string_view sentence) {
    refusal = std::string(sentence);
    return false;
  }

  void exempt_grouping(const Expr& g) {
    if (!is_grouping_construct(g)) return;
    exempt_.insert(&g);
    for (const auto& a : g.func->args) exempt_grouping(a.value);
  }

  // ROWS FROM (f(...), g(...)): each call is a table function.
  bool rows_from_allowed(const TableFactor& t) {
    if (auto own = rules_.table_factor_refusal(t, false, true)) return refuse(*own);
    for (const auto& call : t.unnest_args) {
      if (call.kind != ExprKind::Function || !call.func) return refuse(kTableExpression);
      if (!rules_.checks_table_functions()) continue;
      exempt_.insert(&call);
      if (!table_function_allowed(sql::print(call.func->name))) return false;
    }
    return true;
  }

  bool table_function_allowed(const std::string& written) {
    std::string printed = lower_ascii(written);
    std::string name = without_builtin_schema(printed, builtin_schemas_);
    if (name == "generate_series") return true;
    if (rules_.table_function_allowed(printed, name)) return true;
    return refuse("Table function " + written + std::string(refused_in(asker_)));
  }

  bool function_allowed(const sql::Function& f) {
    if (auto own = rules_.function_verdict(f)) return *own || refuse(std::move(own->error()));
    const auto& parts = f.name.parts;
    // The common case, one plain unquoted name that a list allows, needs no printed name.
    if (parts.size() == 1 && parts[0].is_plain() && parts[0].ident.quote == 0) {
      std::string name = lower_ascii(parts[0].ident.value);
      if (common_allowed(name) || rules_.function_allowed(name)) return true;
    }
    std::string written = sql::print(f.name);
    std::string name = without_builtin_schema(lower_ascii(written), builtin_schemas_);
    if (common_allowed(name) || rules_.function_allowed(name)) return true;
    return refuse(function_refusal(written));
  }

  // The model's SQL is reviewed by the user before it is asked again; the user's own is not.
  std::string function_refusal(const std::string& written) const {
    std::string out = "Function " + written + std::string(refused_in(asker_));
    if (asker_ == ReadAsker::kAssistant) out += " Review the generated SQL.";
    return out;
  }

  bool common_allowed(const std::string& name) const {
    return lists::contains<lists::kCommon>(name) && !rules_.common_function_refused(name);
  }

  const StatementRules& rules_;
  const ReadAsker asker_;
  const std::vector<std::string> builtin_schemas_;
  std::set<const Expr*> exempt_;
};

}  // namespace

static Result<void> check_read_query_on_this_stack(std::string_view sql,
                                                   const StatementRules& rules, ReadAsker asker) {
  if (!rules.speaks_sql()) return rules.check_native_read(sql);
  if (sql.size() > kMaxSqlBytes) return fail(std::string(kTooLong));
  auto parsed = sql::parse_statements(sql, rules.dialect());
  if (!parsed) return fail(std::string(kUnparsable));
  return check_read_statements(*parsed, rules, asker);
}

Result<void> check_read_statements(std::vector<sql::Statement>& parsed,
                                   const StatementRules& rules, ReadAsker asker) {
  if (parsed.size() != 1) return fail(std::string(kNotOne));
  Gate gate(rules, asker);
  if (!sql::walk(parsed[0], gate)) return fail(std::move(gate.refusal));
  return {};
}

Result<void> is_read_query_for_any_source(std::string_view sql) {
  for (const Source kind : wire::every_source()) {
    if (check_read_query(sql, kind)) return {};
  }
  return fail(std::string(kAnyRead));
}

Result<void> check_read_query(std::string_view sql, Source kind, ReadAsker asker) {
  auto rules = statement_rules_for(kind);
  if (!rules) return fail(wire::not_available_yet_sentence(kind));
  return on_enough_stack([&] { return check_read_query_on_this_stack(sql, *rules, asker); });
}

}  // namespace tessary::query_analysis
