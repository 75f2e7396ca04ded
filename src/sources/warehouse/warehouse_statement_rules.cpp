/*
 * Decides, per warehouse, which SQL constructs and functions a statement may use. statement_rules
 * picks one rule object by source kind; the object then answers questions about a parsed query,
 * its selects, its table factors and its function calls. An empty optional means that the rule has
 * no objection or no verdict of its own, while a filled one carries the refusal sentence or the
 * final verdict. Snowflake and BigQuery share a class that mostly supplies a function list,
 * whereas the preview classes settle each function call themselves. The objects hold only settings
 * fixed at construction.
 */
#include "sources/warehouse/warehouse_statement_rules.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "query_analysis/function_list.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sql/sql.hpp"
#include "wire/source.hpp"

namespace tessary::engines::warehouse {

namespace {

using sql::TableFactor;
using sql::TableFactorKind;
namespace lists = query_analysis::lists;

// clang-format off

constexpr std::string_view kSnowflake[] = {
    "iff", "nvl", "nvl2", "zeroifnull", "div0", "dateadd", "datediff", "convert_timezone",
    "to_date", "to_timestamp", "to_number", "to_varchar", "try_to_number", "try_to_date",
    "last_day", "dayname", "monthname", "listagg", "approx_count_distinct", "median",
    "split_part", "substr", "len", "ratio_to_report", "sysdate", "current_warehouse"};

// Much shorter than the preview lists: common aggregates such as count and sum are absent, because
// this class only answers whether a name is on its list and gives no verdict that would refuse the
// rest.
constexpr std::string_view kBigQuery[] = {
    "date_add", "date_sub", "date_diff", "timestamp_trunc", "timestamp_diff", "timestamp_add",
    "timestamp_sub", "format_date", "format_timestamp", "parse_date", "date", "timestamp",
    "safe_divide", "safe_cast", "countif", "logical_or", "logical_and", "approx_count_distinct",
    "string_agg", "array_agg", "ifnull", "if", "substr", "last_day", "current_timestamp"};

// This list alone decides a Redshift call, so even basics such as count and lower have to be
// named. Leaving a name out refuses it.
constexpr std::string_view kRedshift[] = {
    "coalesce", "nullif", "greatest", "least", "current_date", "current_timestamp", "count",
    "sum", "avg", "min", "max", "abs", "round", "ceil", "ceiling", "floor", "mod", "power",
    "sqrt", "sign", "trunc", "lower", "upper", "length", "char_length", "character_length",
    "ltrim", "rtrim", "trim", "replace", "substring", "substr", "split_part", "concat",
    "date_trunc", "date_part", "dateadd", "datediff", "getdate", "to_char", "to_date",
    "to_timestamp", "convert_timezone", "nvl", "nvl2", "row_number", "rank", "dense_rank", "lag",
    "lead", "first_value", "last_value", "ntile", "listagg", "median", "percentile_cont",
    "percentile_disc", "stddev", "stddev_pop", "stddev_samp", "variance", "var_pop",
    "var_samp"};

// Entries are in lower case because the written name is lowered before the lookup; `COUNT_IF` is
// found as "count_if". Adding a name here admits it for Databricks only.
constexpr std::string_view kDatabricks[] = {
    "coalesce", "nullif", "greatest", "least", "current_date", "current_timestamp", "count",
    "count_if", "sum", "avg", "min", "max", "abs", "round", "bround", "ceil", "ceiling", "floor",
    "mod", "pmod", "power", "pow", "sqrt", "sign", "try_divide", "try_add", "try_subtract",
    "try_multiply", "lower", "upper", "length", "char_length", "character_length", "ltrim",
    "rtrim", "trim", "replace", "substring", "substr", "split_part", "concat", "concat_ws",
    "date_trunc", "date_part", "date_format", "dateadd", "date_add", "date_sub", "datediff",
    "date_diff", "timestampadd", "timestampdiff", "trunc", "date", "to_date", "to_timestamp",
    "to_timestamp_ntz", "to_timestamp_ltz", "from_utc_timestamp", "to_utc_timestamp", "year",
    "month", "day", "dayofmonth", "dayofweek", "dayofyear", "hour", "minute", "second",
    "last_day", "add_months", "months_between", "nvl", "nvl2", "ifnull", "if", "isnull", "isnan",
    "row_number", "rank", "dense_rank", "lag", "lead", "first_value", "last_value", "nth_value",
    "ntile", "percent_rank", "cume_dist", "median", "percentile", "percentile_approx", "stddev",
    "stddev_pop", "stddev_samp", "variance", "var_pop", "var_samp", "array_size", "size",
    "element_at"};

// Passed to the rule class as a reference template argument, which needs an object with static
// storage, as a namespace-scope array has. Each list therefore gives a rule class of its own.
constexpr std::string_view kTrino[] = {
    "coalesce", "nullif", "greatest", "least", "if", "try", "current_date", "current_timestamp",
    "current_time", "localtimestamp", "localtime", "now", "count", "count_if", "sum", "avg",
    "min", "max", "min_by", "max_by", "bool_and", "bool_or", "abs", "round", "ceil", "ceiling",
    "floor", "mod", "power", "pow", "sqrt", "sign", "truncate", "lower", "upper", "length",
    "char_length", "character_length", "ltrim", "rtrim", "trim", "replace", "substring",
    "substr", "split_part", "concat", "concat_ws", "strpos", "position", "date", "date_trunc",
    "date_add", "date_diff", "date_format", "date_parse", "format_datetime", "parse_datetime",
    "from_iso8601_timestamp", "from_iso8601_date", "to_iso8601", "from_unixtime", "to_unixtime",
    "at_timezone", "with_timezone", "year", "quarter", "month", "week", "week_of_year", "day",
    "day_of_month", "day_of_week", "day_of_year", "hour", "minute", "second", "row_number",
    "rank", "dense_rank", "lag", "lead", "first_value", "last_value", "nth_value", "ntile",
    "percent_rank", "cume_dist", "stddev", "stddev_pop", "stddev_samp", "variance", "var_pop",
    "var_samp", "cardinality", "element_at"};

// clang-format on

constexpr std::string_view kPreviewSelect =
    "Only reviewed SELECT queries are available in this source preview.";
// Covers two causes, lateral views and select hints, so it names both.
constexpr std::string_view kPreviewLateral =
    "Lateral table functions and query hints are unavailable in this source preview.";
constexpr std::string_view kPreviewModifiers =
    "Table functions, external data, time travel and table modifiers are unavailable in this "
    "read-only preview.";
constexpr std::string_view kRedshiftDatabase =
    "Redshift preview queries must stay in the selected database; use schema.table names.";
constexpr std::string_view kRedshiftTableFunction =
    "Table functions are unavailable in the Redshift read-only preview.";
constexpr std::string_view kRedshiftQualified =
    "Qualified functions and UDFs are unavailable in the Redshift read-only preview.";

// Snowflake and BigQuery: general SQL statements that apply directly, so a write has no
// rollback preview.
template <const auto& Functions>
class DirectStatementRules final : public sources::StatementRules {
 public:
  DirectStatementRules(wire::Source kind, sql::Dialect dialect, bool sequence_pseudo_columns)
      : kind_(kind), dialect_(dialect), sequence_pseudo_columns_(sequence_pseudo_columns) {}
  sql::Dialect dialect() const override { return dialect_; }
  bool sequence_pseudo_columns() const override { return sequence_pseudo_columns_; }
  // Looks the name up as it was passed; the preview classes lower it first.
  bool function_allowed(std::string_view name) const override {
    return lists::contains<Functions>(name);
  }
  bool nontransactional_writes() const override { return true; }
  // The outer optional tells whether this rule decides at all, the inner result what it decides.
  // An UPDATE in rollback mode fails the read check and gets the sentence below; a SELECT in
  // rollback mode passes it and is left undecided, as is anything in another mode.
  std::optional<Result<void>> manual_statement(std::string_view sql,
                                               wire::StatementMode mode) const override {
    if (mode == wire::StatementMode::kRollback && !query_analysis::check_read_query(sql, kind_)) {
      return fail(std::string(wire::source_display_name(kind_)) +
                  " statements apply directly; rollback preview is unavailable. Review and run "
                  "with commit.");
    }
    return std::nullopt;
  }

 private:
  wire::Source kind_;
  sql::Dialect dialect_;
  bool sequence_pseudo_columns_;
};

// The read-only previews (Databricks, Trino): plain SELECT queries over plain tables, and only
// the reviewed functions of the kind's list, unqualified.
template <const auto& Functions>
class PreviewStatementRules final : public sources::StatementRules {
 public:
  PreviewStatementRules(sql::Dialect dialect, std::string_view function_refusal)
      : dialect_(dialect), function_refusal_(function_refusal) {}
  sql::Dialect dialect() const override { return dialect_; }

  // Looks only at the kind of the outermost body. Other kinds get no objection here, and nested
  // queries are not visited by this method.
  std::optional<std::string> query_refusal(const sql::Query& q) const override {
    auto k = q.body.kind;
    if (k == sql::SetExprKind::Statement || k == sql::SetExprKind::Table) {
      return std::string(kPreviewSelect);
    }
    return std::nullopt;
  }
  std::optional<std::string> select_refusal(const sql::Select& s) const override {
    if (!s.lateral_views.empty() || !s.hints.empty()) return std::string(kPreviewLateral);
    return std::nullopt;
  }
  // Both flags are ignored: the factor's own fields already tell whether it has arguments, and
  // factor_passes reads those.
  std::optional<std::string> table_factor_refusal(const TableFactor& t, bool,
                                                  bool) const override {
    if (!factor_passes(t)) return std::string(kPreviewModifiers);
    return std::nullopt;
  }
  // Table functions are already turned away by factor_passes, through `has_args` or an unlisted
  // factor kind.
  bool checks_table_functions() const override { return false; }
  // Always returns a filled optional, so no function call is left undecided. With the Trino list,
  // `SUM(x)` has one plain part, becomes "sum" and passes; `main.sum(x)` has two parts and is
  // refused although "sum" is listed.
  std::optional<Result<void>> function_verdict(const sql::Function& f) const override {
    const auto& parts = f.name.parts;
    // The size test comes first so that `parts[0]` is never read from an empty name, and the plain
    // test comes before the identifier is used below.
    bool ok = parts.size() == 1 && parts[0].is_plain();
    if (ok) ok = lists::contains<Functions>(lists::lower_ascii(parts[0].ident.value));
    if (ok) return Result<void>{};
    return fail(std::string(function_refusal_));
  }
  bool general_review() const override { return false; }
  bool nontransactional_writes() const override { return true; }

 private:
  // Names the factor kinds that are allowed and refuses the rest, so a kind added to the parser
  // later stays refused until it gets a case here.
  static bool factor_passes(const TableFactor& t) {
    switch (t.kind) {
      case TableFactorKind::Table:
        // Each modifier has to be absent; a new field on TableFactor that changes what is read
        // needs its own term here, or it would pass unnoticed.
        return !t.has_args && t.hints.empty() && !t.time_travel && !t.with_ordinality &&
               t.partitions.empty() && !t.sample && t.index_hints.empty() && !t.final;
      // Judges only the wrapper around the subquery, not the query inside it.
      case TableFactorKind::Derived:
        return !t.lateral && !t.sample;
      case TableFactorKind::NestedJoin:
        // Passes the join itself without descending, so the tables it contains are not judged by
        // this call.
        return true;
      default:
        return false;
    }
  }

  sql::Dialect dialect_;
  // A view that does not own its text. statement_rules passes string literals, which live as long
  // as the program; a temporary string would leave it dangling.
  std::string_view function_refusal_;
};

// The Redshift read-only preview: tables of the selected database, no table functions, and only
// the reviewed functions, unqualified.
class RedshiftStatementRules final : public sources::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::Redshift; }
  std::optional<std::string> table_factor_refusal(const TableFactor& t, bool with_args,
                                                  bool function_call) const override {
    // Counts name parts: `public.orders` has two and passes, `sales.public.orders` has three and
    // is refused even if `sales` is the selected database, since the name is not compared with it.
    // This test precedes the one for arguments, so a three-part table with arguments gets the
    // database sentence.
    if (t.kind == TableFactorKind::Table && t.name.parts.size() > 2) {
      return std::string(kRedshiftDatabase);
    }
    if (with_args || function_call) return std::string(kRedshiftTableFunction);
    return std::nullopt;
  }
  bool checks_table_functions() const override { return false; }
  // Always gives a verdict, with a separate sentence for each cause. Qualification is tested
  // before the list, so `pg_catalog.count(x)` is refused as qualified though "count" is listed.
  std::optional<Result<void>> function_verdict(const sql::Function& f) const override {
    std::string written = sql::print(f.name);
    if (f.name.parts.size() > 1) return fail(std::string(kRedshiftQualified));
    if (lists::contains<kRedshift>(lists::lower_ascii(written))) return Result<void>{};
    // Quotes the name as printed, not the lowered form used for the lookup: `MD5(x)` is reported
    // as "Function MD5".
    return fail("Function " + written + " is not supported in the Redshift read-only preview.");
  }
  bool general_review() const override { return false; }
  bool nontransactional_writes() const override { return true; }
};

}  // namespace

// Builds a new object on each call. Kinds without warehouse rules give a null pointer, so the
// result has to be tested before use.
std::shared_ptr<const sources::StatementRules> statement_rules(wire::Source kind) {
  switch (kind) {
    case wire::Source::kSnowflake:
      // Snowflake steps a sequence through `seq.NEXTVAL`.
      return std::make_shared<const DirectStatementRules<kSnowflake>>(kind, sql::Dialect::Snowflake, true);
    case wire::Source::kBigquery:
      // The kind passed on must match the list and dialect beside it: it selects the read check
      // and the display name in the rollback refusal.
      return std::make_shared<const DirectStatementRules<kBigQuery>>(kind, sql::Dialect::BigQuery, false);
    case wire::Source::kRedshift:
      return std::make_shared<const RedshiftStatementRules>();
    case wire::Source::kDatabricks:
      return std::make_shared<const PreviewStatementRules<kDatabricks>>(
          sql::Dialect::Databricks,
          "Qualified functions, UDFs and unreviewed functions are unavailable in the Databricks "
          "read-only preview.");
    case wire::Source::kTrino:
      return std::make_shared<const PreviewStatementRules<kTrino>>(
          sql::Dialect::Trino,
          "Qualified functions, UDFs and unreviewed functions are unavailable in the Trino "
          "read-only preview.");
    default:
      return nullptr;
  }
}

}  // namespace tessary::engines::warehouse
