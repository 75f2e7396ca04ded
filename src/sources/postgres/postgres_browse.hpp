// PostgreSQL table browsing (the BrowseEngine slot): the session the browse's metadata read left
// open, or a fresh client and its verified read-only transaction, an optional count and one streamed page of at most limit + 1 rows, every value
// cast to text on the server; filter values are text parameters cast to the column's canonical
// type. Every wait races the read's signal; a lost race asks the server to stop the statement
// and drops the session. Also the pure parts the edit context and the tests use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/capabilities/browse_engine.hpp"

namespace tessary::engines::postgres {

class PostgresBrowse final : public sources::BrowseEngine {
 public:
  Result<sources::BrowseResponse> browse(const sources::BrowseRead& read) const override;
};

// The canonical PostgreSQL type name of a declared type ("numeric(10,2)" -> "numeric"), or none.
std::optional<std::string> normalize_postgres_type_name(std::string_view declared);

// The SQL of a PostgreSQL page and its parameters (text values, then limit + 1 and the offset),
// and of its count; the unsupported-type sentences of the columns and filters. Pure.
struct PostgresBrowseStatements {
  std::string count_sql;
  std::string page_sql;
  std::vector<std::optional<std::string>> count_params;
  std::vector<std::optional<std::string>> page_params;
};
Result<void> check_postgres_browse_types(const std::vector<sources::PlanColumn>& columns);
Result<PostgresBrowseStatements> build_postgres_browse_statements(const sources::BrowsePlan& plan);

}  // namespace tessary::engines::postgres
