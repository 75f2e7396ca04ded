#include "sources/search/search_statement_rules.hpp"

#include <memory>
#include <string_view>

#include "wire/source.hpp"
#include "wire/source_placeholder.hpp"

namespace tessary::engines::search {

namespace {

// The request validator arrives with the connector's reads; until then nothing passes.
class SearchStatementRules final : public sources::StatementRules {
 public:
  explicit SearchStatementRules(wire::Source kind) : kind_(kind) {}
  sql::Dialect dialect() const override { return sql::Dialect::MySql; }
  bool speaks_sql() const override { return false; }
  Result<void> check_native_read(std::string_view) const override {
    return fail(wire::not_available_yet_sentence(kind_));
  }
  bool general_review() const override { return false; }

 private:
  wire::Source kind_;
};

}  // namespace

std::shared_ptr<const sources::StatementRules> statement_rules(wire::Source kind) {
  return std::make_shared<const SearchStatementRules>(kind);
}

}  // namespace tessary::engines::search
