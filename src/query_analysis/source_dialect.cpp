#include "query_analysis/source_dialect.hpp"

#include "query_analysis/statement_rules.hpp"

namespace tessary::query_analysis {

sql::Dialect sql_dialect_for_source(wire::Source kind) {
  auto rules = statement_rules_for(kind);
  // A kind without rules (none before start-up has installed them; start-up refuses a declared
  // kind without them) takes the parser's plain rules.
  return rules ? rules->dialect() : sql::Dialect::Generic;
}

}  // namespace tessary::query_analysis
