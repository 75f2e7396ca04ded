// The statement rules of the cloud warehouse connections (Snowflake, BigQuery, Redshift,
// Databricks, Trino): the per-kind parts of the read-only gate and of the manual checks
// (query_analysis/statement_rules.hpp), for the descriptors' `statement_rules` slots.
#pragma once

#include <memory>

#include "sources/capabilities/statement_rules.hpp"
#include "wire/source.hpp"

namespace tessary::engines::warehouse {

// The rules of `kind`, one of the warehouse kinds; nothing for another kind.
std::shared_ptr<const sources::StatementRules> statement_rules(wire::Source kind);

}  // namespace tessary::engines::warehouse
