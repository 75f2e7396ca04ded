#include "sources/duckdb/duckdb_statement_rules.hpp"

#include <memory>

namespace tessary::engines::duckdb {

namespace {

// DuckDB reads call the common functions only.
class DuckdbStatementRules final : public sources::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::DuckDb; }
};

}  // namespace

std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const DuckdbStatementRules>();
  return rules;
}

}  // namespace tessary::engines::duckdb
