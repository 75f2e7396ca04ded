// The statement rules of Amazon DynamoDB connections: the per-kind parts of the read-only gate
// and of the manual checks (query_analysis/statement_rules.hpp), for the descriptor's
// `statement_rules` slot.
#pragma once

#include <memory>

#include "sources/capabilities/statement_rules.hpp"

namespace tessary::engines::dynamodb {

std::shared_ptr<const sources::StatementRules> statement_rules();

}  // namespace tessary::engines::dynamodb
