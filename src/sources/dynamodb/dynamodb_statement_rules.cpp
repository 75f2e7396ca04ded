#include "sources/dynamodb/dynamodb_statement_rules.hpp"

#include <memory>
#include <string_view>

#include "wire/source.hpp"
#include "wire/source_placeholder.hpp"

namespace tessary::engines::dynamodb {

namespace {

// The request validator arrives with the connector's reads; until then nothing passes.
class DynamodbStatementRules final : public sources::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::MySql; }
  bool speaks_sql() const override { return false; }
  Result<void> check_native_read(std::string_view) const override {
    return fail(wire::not_available_yet_sentence(wire::Source::kDynamodb));
  }
  bool general_review() const override { return false; }
};

}  // namespace

std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const DynamodbStatementRules>();
  return rules;
}

}  // namespace tessary::engines::dynamodb
