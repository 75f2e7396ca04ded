// SQL Server table browsing (the BrowseEngine slot): a session of its own, one transaction that
// is always rolled back, an optional count and one page of limit + 1 rows through OFFSET …
// FETCH NEXT. The whole read races the browse's signal; a read that loses has its socket shut
// down, which ends the transaction with the connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/capabilities/browse_engine.hpp"

namespace tessary::engines::sqlserver {

inline constexpr std::string_view kSqlserverBrowseCancelled = "Browse cancelled; SQL Server connection discarded.";

class SqlserverBrowse final : public sources::BrowseEngine {
 public:
  Result<sources::BrowseResponse> browse(const sources::BrowseRead& read) const override;
};

// The count and page statements of a plan and the parameters (@P1, …) both take.
struct SqlserverBrowseStatements {
  std::string count_sql;
  std::string page_sql;
  std::vector<std::optional<std::string>> params;
};
Result<SqlserverBrowseStatements> build_sqlserver_browse_statements(const sources::BrowsePlan& plan);

}  // namespace tessary::engines::sqlserver
