// ClickHouse table browsing (the BrowseEngine slot): no transaction and no parameters (the
// server has none over HTTP in the versions we serve), so filter values are escaped string
// literals converted by the server's CAST to the column's declared type. The count and the page
// are two requests through the connector's operation runner, which owns cancellation and the
// kill of whatever it stops waiting for.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "sources/capabilities/browse_engine.hpp"

namespace tessary::engines::clickhouse {

class ClickhouseBrowse final : public sources::BrowseEngine {
 public:
  Result<sources::BrowseResponse> browse(const sources::BrowseRead& read) const override;
};

// " WHERE " and the conditions (values as escaped literals), or empty without filters.
Result<std::string> build_clickhouse_browse_where(const sources::BrowsePlan& plan);
Result<std::string> build_clickhouse_browse_page_sql(const sources::BrowsePlan& plan,
                                                     std::string_view where);

}  // namespace tessary::engines::clickhouse
