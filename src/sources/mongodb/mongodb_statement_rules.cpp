#include "sources/mongodb/mongodb_statement_rules.hpp"

#include <memory>

#include "sources/mongodb/mongodb_rules.hpp"
#include "sources/statement_rules_support.hpp"
#include "wire/source.hpp"

namespace tessary::engines::mongodb {

// MongoDB statements are JSON texts: a read passes the read allow-list, anything else is a guided
// operation that passes its review and runs only when committed.
std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const sources::RequestTextRules>(sources::RequestTextRules::Checks{
      wire::Source::kMongodb, sources::mongodb::validate_mongo_read_query, sources::mongodb::admit_mongo_operation,
      "MongoDB writes cannot be rolled back in preview. Review and run the operation explicitly."});
  return rules;
}

}  // namespace tessary::engines::mongodb
