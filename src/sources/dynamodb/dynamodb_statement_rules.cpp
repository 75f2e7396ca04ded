#include "sources/dynamodb/dynamodb_statement_rules.hpp"

#include <memory>
#include <string_view>

#include "sources/dynamodb/dynamodb.hpp"

namespace tessary::engines::dynamodb {

namespace {

// A DynamoDB connection's query text is a read request: the gate accepts exactly what the
// request reader accepts.
class DynamodbStatementRules final : public sources::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::MySql; }
  bool speaks_sql() const override { return false; }
  Result<void> check_native_read(std::string_view text) const override {
    auto read = parse_dynamodb_request(text);
    if (!read) return std::unexpected(read.error());
    return {};
  }
  bool general_review() const override { return false; }
};

}  // namespace

std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const DynamodbStatementRules>();
  return rules;
}

}  // namespace tessary::engines::dynamodb
