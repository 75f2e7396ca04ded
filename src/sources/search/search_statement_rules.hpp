// The statement rules of Elasticsearch and OpenSearch connections: the per-kind parts of the
// read-only gate and of the manual checks (query_analysis/statement_rules.hpp), for the
// descriptor's `statement_rules` slot.
#pragma once

#include <memory>

#include "sources/capabilities/statement_rules.hpp"
#include "wire/source.hpp"

namespace tessary::engines::search {

std::shared_ptr<const sources::StatementRules> statement_rules(wire::Source kind);

}  // namespace tessary::engines::search
