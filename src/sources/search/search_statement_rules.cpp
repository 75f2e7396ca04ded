#include "sources/search/search_statement_rules.hpp"

#include <memory>
#include <string_view>

#include "sources/search/search.hpp"
#include "wire/source.hpp"

namespace tessary::engines::search {

namespace {

// A request text passes the gate exactly when the request parser accepts it; the read parses
// it again before anything is sent.
class SearchStatementRules final : public sources::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::MySql; }
  bool speaks_sql() const override { return false; }
  Result<void> check_native_read(std::string_view text) const override {
    auto request = sources::parse_search_request(text);
    if (!request) return fail(std::move(request.error()));
    return {};
  }
  bool general_review() const override { return false; }
};

}  // namespace

std::shared_ptr<const sources::StatementRules> statement_rules(wire::Source) {
  return std::make_shared<const SearchStatementRules>();
}

}  // namespace tessary::engines::search
