#include "sources/clickhouse/clickhouse_statement_rules.hpp"

#include <memory>
#include <string_view>

#include "query_analysis/function_list.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/clickhouse/clickhouse_sql.hpp"
#include "wire/source.hpp"

namespace tessary::engines::clickhouse {

namespace {

namespace lists = query_analysis::lists;

// clang-format off

constexpr std::string_view kFunctions[] = {
    "cast", "if", "multiif", "countif", "sumif", "avgif", "sumornull", "avgornull", "minornull",
    "maxornull", "uniq", "uniqexact", "todate", "todatetime", "todatetime64", "toyyyymm",
    "totimezone", "isnotnull", "tostartofday", "tostartofweek", "tostartofmonth",
    "tostartofyear", "toyear", "tomonth", "today", "yesterday", "tostring", "toint64",
    "touint64", "tofloat64", "todecimal128", "startswith", "endswith", "substring", "argmax",
    "argmin", "quantile"};

// clang-format on

// ClickHouse operations apply directly: a manual write is the connector's own reviewed
// operation, never previewed in a transaction.
class ClickhouseStatementRules final : public sources::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::ClickHouse; }
  bool function_allowed(std::string_view name) const override {
    return lists::contains<kFunctions>(name);
  }
  bool general_review() const override { return false; }
  bool nontransactional_writes() const override { return true; }
  std::optional<Result<void>> manual_statement(std::string_view sql,
                                               wire::StatementMode mode) const override {
    if (query_analysis::check_read_query(sql, wire::Source::kClickhouse)) return Result<void>{};
    if (mode == wire::StatementMode::kRollback) {
      return fail("ClickHouse operations apply directly; rollback preview is unavailable.");
    }
    auto checked = sources::validate_clickhouse_manual_operation(sql);
    if (!checked) return fail(std::move(checked.error()));
    return Result<void>{};
  }
};

}  // namespace

std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const ClickhouseStatementRules>();
  return rules;
}

}  // namespace tessary::engines::clickhouse
