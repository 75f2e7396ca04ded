// MySQL and MariaDB table browsing (the BrowseEngine slot): a connection of its own, one
// read-only transaction that is always rolled back, an optional count and one page of limit + 1
// rows. The whole read races the browse's signal; a read that loses has its server connection
// killed from a side connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/capabilities/browse_engine.hpp"

namespace tessary::engines::mysql {

inline constexpr std::string_view kMysqlBrowseCancelled =
    "Browse cancelled; MySQL/MariaDB connection discarded.";

class MysqlBrowse final : public sources::BrowseEngine {
 public:
  Result<sources::BrowseResponse> browse(const sources::BrowseRead& read) const override;
};

// The count and page statements of a plan (LIMIT limit + 1 OFFSET offset, as numbers) and the
// parameters both take.
struct MysqlBrowseStatements {
  std::string count_sql;
  std::string page_sql;
  std::vector<std::optional<std::string>> params;
};
Result<MysqlBrowseStatements> build_mysql_browse_statements(const sources::BrowsePlan& plan);

}  // namespace tessary::engines::mysql
