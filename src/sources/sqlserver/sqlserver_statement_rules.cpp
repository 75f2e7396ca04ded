/*
 * Answers, for SQL Server, which dialect a statement is written in and whether a function name is
 * on a fixed list. The class holds no data of its own, and callers reach it through one shared
 * const instance.
 */
#include "sources/sqlserver/sqlserver_statement_rules.hpp"

#include <memory>
#include <string_view>

#include "query_analysis/function_list.hpp"

namespace tessary::engines::sqlserver {

namespace {

namespace lists = query_analysis::lists;

// clang-format off

constexpr std::string_view kFunctions[] = {
    "dateadd", "datediff", "datediff_big", "datetrunc", "eomonth", "getdate", "sysdatetime",
    "count_big", "isnull", "len", "substring", "format", "datepart", "datename",
    "datefromparts", "datetimefromparts", "sysdatetimeoffset", "sysutcdatetime", "getutcdate",
    "iif", "choose", "charindex", "patindex", "left", "right", "replace", "ltrim", "rtrim",
    "trim", "concat_ws", "json_value", "isjson", "stdev", "stdevp", "var", "varp",
    "percentile_cont", "percentile_disc", "ntile", "percent_rank", "cume_dist", "square",
    "sqrt", "power", "sign"};

// clang-format on

class SqlServerStatementRules final : public sources::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::SqlServer; }
  bool function_allowed(std::string_view name) const override {
    // The answer depends on kFunctions alone, so a further function is admitted here by adding its
    // name to that array.
    return lists::contains<kFunctions>(name);
  }
};

}  // namespace

std::shared_ptr<const sources::StatementRules> statement_rules() {
  // Built on the first call; C++ makes the initialisation of a local static thread-safe, and later
  // calls share ownership of the same object.
  static const auto rules = std::make_shared<const SqlServerStatementRules>();
  return rules;
}

}  // namespace tessary::engines::sqlserver
