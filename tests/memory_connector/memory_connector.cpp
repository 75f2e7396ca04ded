#include "memory_connector/memory_connector.hpp"

#include "memory_connector/memory_tables.hpp"
#include "sources/bounded_rows.hpp"

namespace tessary::testing {

namespace {

sources::RunOutcome run(const sources::StatementRun& run) {
  if (run.cancel.is_cancelled()) {
    return std::unexpected(sources::stop(sources::StopKind::kCancelled, "Query cancelled."));
  }
  if (run.mode != "read") {
    return std::unexpected(
        sources::stop(sources::StopKind::kRefused, "The memory connector only reads."));
  }
  wire::QueryResult result;
  std::vector<wire::Row> rows;
  if (run.describe) {
    result.columns = sources::text_columns(
        {"table_schema", "table_name", "column_name", "data_type", "is_nullable"});
    rows = {{"main", "people", "id", "integer", "NO"}, {"main", "people", "name", "text", "YES"}};
  } else {
    result.columns = sources::text_columns({"id", "name"});
    rows = {{"1", "Ada"}, {"2", "Grace"}};
  }
  for (auto& row : rows) {
    sources::push_bounded_row(result, std::move(row), sources::kPreviewRowCap,
                              sources::kPreviewByteCap);
  }
  return result;
}

}  // namespace

sources::Connector memory_connector() {
  sources::Connector c;
  c.validate = [](const wire::ConnectionInput&) -> Result<void> { return {}; };
  c.run = run;
  c.browse = memory_browse();
  c.metadata = memory_metadata();
  c.schema_change = memory_schema_change();
  return c;
}

}  // namespace tessary::testing
