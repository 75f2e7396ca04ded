#include "sources/statement_rules_support.hpp"

#include "query_analysis/function_list.hpp"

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

}  // namespace tessary::sources
