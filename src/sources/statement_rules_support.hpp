// Statement rules that several engines share: the SQLite dialect's rules, which the SQLite
// connector and the libSQL connector (a SQLite server) both read with.
#pragma once

#include <string_view>

#include "query_analysis/statement_rules.hpp"

namespace tessary::sources {

class SqliteStatementRules : public query_analysis::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::Sqlite; }
  bool table_function_allowed(std::string_view printed, std::string_view name) const override;
  bool function_allowed(std::string_view name) const override;
  bool expands_shorthand() const override { return true; }
};

}  // namespace tessary::sources
