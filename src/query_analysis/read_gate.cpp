#include <algorithm>
#include <set>

#include "query_analysis/function_lists.hpp"
#include "query_analysis/query_analysis.hpp"
#include "query_analysis/stack_guard.hpp"
#include "query_analysis/statement_kind.hpp"
#include "sources/redis/redis_rules.hpp"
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
constexpr std::string_view kPreviewSelect =
    "Only reviewed SELECT queries are available in this source preview.";
constexpr std::string_view kLocking = "Locking reads and query settings are blocked.";
constexpr std::string_view kSelectInto = "SELECT INTO is a write and is blocked.";
constexpr std::string_view kPreviewLateral =
    "Lateral table functions and query hints are unavailable in this source preview.";
constexpr std::string_view kRedshiftDatabase =
    "Redshift preview queries must stay in the selected database; use schema.table names.";
constexpr std::string_view kRedshiftTableFunction =
    "Table functions are unavailable in the Redshift read-only preview.";
constexpr std::string_view kPreviewModifiers =
    "Table functions, external data, time travel and table modifiers are unavailable in this "
    "read-only preview.";
constexpr std::string_view kTableExpression = "Unsupported table function expression.";
constexpr std::string_view kRedshiftQualified =
    "Qualified functions and UDFs are unavailable in the Redshift read-only preview.";
constexpr std::string_view kAnyRead = "Stored query must be a supported single read query.";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string strip_pg_catalog(std::string name) {
  constexpr std::string_view prefix = "pg_catalog.";
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  return name;
}

bool is_preview_kind(Source k) { return k == Source::kDatabricks || k == Source::kTrino; }

// SQL Server table hints that take or hold locks beyond a plain read (SERIALIZABLE is
// HOLDLOCK under its other name).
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

class Gate : public sql::Visitor {
 public:
  explicit Gate(Source kind) : kind_(kind) {}

  std::string refusal;

  bool statement(Statement& s) override {
    if (!s.is_query()) return refuse(kBlocked);
    return true;
  }

  bool query(Query& q) override {
    if (is_preview_kind(kind_)) {
      auto k = q.body.kind;
      if (k == SetExprKind::Statement || k == SetExprKind::Table) return refuse(kPreviewSelect);
    }
    if (!q.locks.empty() || !q.pipes.empty() || !q.settings.empty() || q.format) {
      return refuse(kLocking);
    }
    // MySQL's INTO written after the query's clauses is the same write as SELECT ... INTO.
    if (q.into) return refuse(kSelectInto);
    return true;
  }

  bool select(Select& s) override {
    if (s.into) return refuse(kSelectInto);
    if (is_preview_kind(kind_) && (!s.lateral_views.empty() || !s.hints.empty())) {
      return refuse(kPreviewLateral);
    }
    // GROUP BY ROLLUP(...), CUBE(...) and GROUPING SETS are grouping forms, not calls.
    for (const auto& g : s.group_by.exprs) {
      if (!is_grouping_construct(g)) continue;
      exempt_.insert(&g);
      for (const auto& a : g.func->args) {
        if (is_grouping_construct(a.value)) exempt_.insert(&a.value);
      }
    }
    return true;
  }

  bool table_factor(TableFactor& t) override {
    for (const auto& h : t.hints) {
      if (is_locking_hint(h)) return refuse(kLocking);
      // Hints such as INDEX(i) are written like calls but are not function calls.
      exempt_.insert(&h);
    }
    const bool is_function_item = t.kind == TableFactorKind::TableFunction;
    const bool function_expr = is_function_item && t.expr && t.expr->kind == ExprKind::Function;
    const bool with_args = t.kind == TableFactorKind::Table && t.has_args;
    if (kind_ == Source::kRedshift) {
      if (t.kind == TableFactorKind::Table && t.name.parts.size() > 2) {
        return refuse(kRedshiftDatabase);
      }
      if (with_args || function_expr) return refuse(kRedshiftTableFunction);
    } else if (is_preview_kind(kind_)) {
      if (!preview_factor_passes(t)) return refuse(kPreviewModifiers);
    }
    if (is_function_item && !function_expr) return refuse(kTableExpression);
    if (kind_ == Source::kRedshift || is_preview_kind(kind_)) return true;
    if (with_args) return table_function_allowed(sql::print(t.name));
    if (function_expr) {
      // The call names the table function; its own name is checked here, not as a scalar call.
      exempt_.insert(t.expr.get());
      return table_function_allowed(sql::print(t.expr->func->name));
    }
    return true;
  }

  bool expr(Expr& e) override {
    if (e.kind != ExprKind::Function || !e.func) return true;
    if (exempt_.contains(&e) || is_syntax_form(*e.func)) return true;
    return function_allowed(*e.func);
  }

 private:
  bool refuse(std::string_view sentence) {
    refusal = std::string(sentence);
    return false;
  }

  static bool preview_factor_passes(const TableFactor& t) {
    switch (t.kind) {
      case TableFactorKind::Table:
        return !t.has_args && t.hints.empty() && !t.time_travel && !t.with_ordinality &&
               t.partitions.empty() && !t.sample && t.index_hints.empty() && !t.final;
      case TableFactorKind::Derived:
        return !t.lateral && !t.sample;
      case TableFactorKind::NestedJoin:
        return true;
      default:
        return false;
    }
  }

  bool table_function_allowed(const std::string& written) {
    std::string printed = lower_ascii(written);
    std::string name = strip_pg_catalog(printed);
    if (name == "generate_series") return true;
    if (kind_ == Source::kSqlite && name == "pragma_foreign_key_list") return true;
    if (kind_ == Source::kPostgres && printed == "pg_catalog.unnest") return true;
    return refuse("Table function " + written + " is not supported in AI read queries.");
  }

  bool function_allowed(const sql::Function& f) {
    const auto& parts = f.name.parts;
    if (is_preview_kind(kind_)) {
      bool ok = parts.size() == 1 && parts[0].is_plain();
      if (ok) {
        std::string n = lower_ascii(parts[0].ident.value);
        ok = kind_ == Source::kTrino ? lists::contains<lists::kTrino>(n)
                                     : lists::contains<lists::kDatabricks>(n);
      }
      if (ok) return true;
      return refuse(kind_ == Source::kTrino
                        ? "Qualified functions, UDFs and unreviewed functions are unavailable "
                          "in the Trino read-only preview."
                        : "Qualified functions, UDFs and unreviewed functions are unavailable "
                          "in the Databricks read-only preview.");
    }
    // The common case, one plain unquoted name that a list allows, needs no printed name.
    if (parts.size() == 1 && parts[0].is_plain() && parts[0].ident.quote == 0 &&
        kind_ != Source::kRedshift) {
      std::string name = lower_ascii(parts[0].ident.value);
      if (common_allowed(name) || extra_allowed(name)) return true;
    }
    std::string written = sql::print(f.name);
    if (kind_ == Source::kRedshift) {
      if (parts.size() > 1) return refuse(kRedshiftQualified);
      if (lists::contains<lists::kRedshift>(lower_ascii(written))) return true;
      return refuse("Function " + written + " is not supported in the Redshift read-only preview.");
    }
    std::string name = strip_pg_catalog(lower_ascii(written));
    if (common_allowed(name) || extra_allowed(name)) return true;
    return refuse("Function " + written +
                  " is not supported in AI read queries. Review the generated SQL.");
  }

  bool common_allowed(const std::string& name) const {
    if (!lists::contains<lists::kCommon>(name)) return false;
    return kind_ != Source::kPostgres || !lists::contains<lists::kPostgresRefused>(name);
  }

  bool extra_allowed(const std::string& n) const {
    switch (kind_) {
      case Source::kPostgres:
        return lists::contains<lists::kPostgres>(n);
      case Source::kMysql:
      case Source::kMariadb:
        return lists::contains<lists::kMysql>(n);
      case Source::kSqlite:
        return lists::contains<lists::kSqlite>(n);
      case Source::kOracle:
        return lists::contains<lists::kOracle>(n);
      case Source::kSqlserver:
        return lists::contains<lists::kSqlServer>(n);
      case Source::kClickhouse:
        return lists::contains<lists::kClickHouse>(n);
      case Source::kSnowflake:
        return lists::contains<lists::kSnowflake>(n);
      case Source::kBigquery:
        return lists::contains<lists::kBigQuery>(n);
      case Source::kLibsql:
      case Source::kRedis:
      case Source::kMongodb:
      case Source::kDuckdb:
      case Source::kRedshift:
      case Source::kDynamodb:
      case Source::kDatabricks:
      case Source::kTrino:
      case Source::kElasticsearch:
      case Source::kOpensearch:
        return false;
    }
    std::unreachable();  // every kind is listed above
  }

  Source kind_;
  std::set<const Expr*> exempt_;
};

// The read validation of the engines that do not speak SQL (MongoDB, Redis).
Result<void> validate_native_read_query(std::string_view sql, Source kind) {
  if (kind == Source::kRedis) return sources::redis::validate_redis_read_query(sql);
  // The MongoDB reads arrive with their connector; until then nothing passes.
  return fail(wire::not_available_yet_sentence(kind));
}

}  // namespace

static Result<void> check_read_query_on_this_stack(std::string_view sql, Source kind) {
  if (kind == Source::kLibsql) kind = Source::kSqlite;
  switch (kind) {
    case Source::kRedis:
    case Source::kMongodb:
      return validate_native_read_query(sql, kind);
    case Source::kDynamodb:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      // Their request validators arrive with their connectors; until then nothing passes.
      return fail(wire::not_available_yet_sentence(kind));
    case Source::kPostgres:
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kSqlite:
    case Source::kLibsql:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kDuckdb:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDatabricks:
    case Source::kTrino:
      break;
  }
  if (sql.size() > kMaxSqlBytes) return fail(std::string(kTooLong));
  auto parsed = sql::parse_statements(sql, sql_dialect_for_source(kind));
  if (!parsed) return fail(std::string(kUnparsable));
  return check_read_statements(*parsed, kind);
}

Result<void> check_read_statements(std::vector<sql::Statement>& parsed, Source kind) {
  if (kind == Source::kLibsql) kind = Source::kSqlite;
  if (parsed.size() != 1) return fail(std::string(kNotOne));
  Gate gate(kind);
  if (!sql::walk(parsed[0], gate)) return fail(std::move(gate.refusal));
  return {};
}

Result<void> is_read_query_for_any_source(std::string_view sql) {
  constexpr Source kSqlKinds[] = {Source::kPostgres,   Source::kMysql,      Source::kSqlite,
                                  Source::kLibsql,     Source::kSqlserver,  Source::kOracle,
                                  Source::kDuckdb,     Source::kClickhouse, Source::kSnowflake,
                                  Source::kBigquery,   Source::kRedshift,   Source::kDynamodb,
                                  Source::kDatabricks, Source::kTrino};
  for (Source k : kSqlKinds) {
    if (check_read_query(sql, k)) return {};
  }
  for (Source k : {Source::kRedis, Source::kMongodb}) {
    if (validate_native_read_query(sql, k)) return {};
  }
  for (Source k : {Source::kElasticsearch, Source::kOpensearch}) {
    if (check_read_query(sql, k)) return {};
  }
  return fail(std::string(kAnyRead));
}

Result<void> check_read_query(std::string_view sql, Source kind) {
  return on_enough_stack([&] { return check_read_query_on_this_stack(sql, kind); });
}

}  // namespace tessary::query_analysis
