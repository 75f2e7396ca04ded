#include "sources/libsql/libsql_statement_rules.hpp"

#include <memory>

#include "sources/statement_rules_support.hpp"

namespace tessary::engines::libsql {

namespace {

// A libSQL server speaks SQLite: its reads pass the SQLite gate (the server's describe then
// checks them again), and its connections are only ever read.
class LibsqlStatementRules final : public sources::SqliteStatementRules {
 public:
  bool general_review() const override { return false; }
};

}  // namespace

std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const LibsqlStatementRules>();
  return rules;
}

}  // namespace tessary::engines::libsql
