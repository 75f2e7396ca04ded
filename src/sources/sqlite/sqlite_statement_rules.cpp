/*
 * Hands out one shared, read-only set of SQLite statement rules, built on the first call and
 * reused afterwards.
 */
#include "sources/sqlite/sqlite_statement_rules.hpp"

#include <memory>

#include "sources/statement_rules_support.hpp"

namespace tessary::engines::sqlite {

std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const sources::SqliteStatementRules>();
  return rules;
}

}  // namespace tessary::engines::sqlite
