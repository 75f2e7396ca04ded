// Reading an accepted Redshift statement: DescribeStatement until AWS reports a final status,
// then GetStatementResult pages into the bounded result. Strict: an answer that does not fit its
// shape ends the read and keeps nothing; the only partial results are those the caps or the
// page limit cut, marked truncated. The reader never gives up on a running statement itself;
// its caller's race does.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/warehouse/redshift/redshift_requests.hpp"
#include "wire/query_result.hpp"

namespace tessary::engines::warehouse::redshift {

inline constexpr size_t kMaxResultPages = 1000;

// One column as AWS describes it; absent members (or null numbers) stay empty.
struct ColumnMetadata {
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> type_name;
  std::optional<int64_t> precision;
  std::optional<int64_t> scale;
  friend bool operator==(const ColumnMetadata&, const ColumnMetadata&) = default;
};

Result<ColumnMetadata> read_column_metadata(const wire::Value& element);

// The result column (name, type text) of one column at its 1-based position.
Result<std::pair<std::string, std::string>> redshift_result_column(const ColumnMetadata& column, size_t position);

// One field as a cell: text or NULL.
Result<std::optional<std::string>> decode_redshift_field(const wire::Value& field, const ColumnMetadata& column);
Result<wire::Row> decode_redshift_record(const wire::Value& record, const std::vector<ColumnMetadata>& columns);

// Polls (100, 200, 400, 800, then 1,000 ms apart) and pages (50 ms apart) the statement `id`;
// `ended` is set as soon as a DescribeStatement answer reports FINISHED, FAILED or ABORTED.
// `full`: the caps of the column listing (50,000 rows, 16 MiB) instead of a preview's.
Result<wire::QueryResult> read_redshift_statement(const DataApi& api, std::string_view id, bool full,
                                                  runtime::SteadyTime started, std::atomic<bool>& ended);

}  // namespace tessary::engines::warehouse::redshift
