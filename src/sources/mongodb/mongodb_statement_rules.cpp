#include "sources/mongodb/mongodb_statement_rules.hpp"

#include <memory>
#include <string_view>

#include "query_analysis/query_analysis.hpp"
#include "sources/mongodb/mongodb_rules.hpp"
#include "wire/source.hpp"

namespace tessary::engines::mongodb {

namespace {

// MongoDB statements are JSON texts: a read passes the read allow-list, anything else is a guided
// operation that passes its review and runs only when committed.
class MongodbStatementRules final : public sources::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::MySql; }
  bool speaks_sql() const override { return false; }
  Result<void> check_native_read(std::string_view text) const override {
    return sources::mongodb::validate_mongo_read_query(text);
  }
  bool general_review() const override { return false; }
  bool nontransactional_writes() const override { return true; }
  std::optional<Result<void>> manual_statement(std::string_view sql,
                                               wire::StatementMode mode) const override {
    // A bounded read may run in any mode.
    if (query_analysis::check_read_query(sql, wire::Source::kMongodb)) return Result<void>{};
    if (mode == wire::StatementMode::kRollback) {
      return fail(
          "MongoDB writes cannot be rolled back in preview. Review and run the operation "
          "explicitly.");
    }
    return sources::mongodb::admit_mongo_operation(sql, false);
  }
};

}  // namespace

std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const MongodbStatementRules>();
  return rules;
}

}  // namespace tessary::engines::mongodb
