#include "sources/redis/redis_statement_rules.hpp"

#include <memory>

#include "sources/redis/redis_rules.hpp"
#include "sources/statement_rules_support.hpp"
#include "wire/source.hpp"

namespace tessary::engines::redis {

// Redis statements are JSON command texts: a read passes the read allow-list, anything else is a
// guided key operation that applies directly.
std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const sources::RequestTextRules>(sources::RequestTextRules::Checks{
      wire::Source::kRedis, sources::redis::validate_redis_read_query, sources::redis::admit_redis_operation,
      "Redis edits apply directly and cannot be rolled back in preview."});
  return rules;
}

}  // namespace tessary::engines::redis
