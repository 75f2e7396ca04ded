#include "sources/statement_rules_support.hpp"

#include "query_analysis/function_list.hpp"
#include "query_analysis/query_analysis.hpp"

namespace tessary::sources {

namespace {

namespace lists = query_analysis::lists;

constexpr std::string_view kSqliteFunctions[] = {"typeof"};

}  // namespace

bool SqliteStatementRules::table_function_allowed(std::string_view, std::string_view name) const {
  return name == "pragma_foreign_key_list";
}

bool SqliteStatementRules::function_allowed(std::string_view name) const {
  return lists::contains<kSqliteFunctions>(name);
}

std::optional<Result<void>> RequestTextRules::manual_statement(std::string_view sql,
                                                               wire::StatementMode mode) const {
  // A bounded read may run in any mode.
  if (query_analysis::check_read_query(sql, checks_.kind)) return Result<void>{};
  if (mode == wire::StatementMode::kRollback) return fail(std::string(checks_.rollback_refusal));
  return checks_.admit(sql, false);
}

}  // namespace tessary::sources
