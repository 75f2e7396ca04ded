// The pieces behind the tool bodies: each kind's row of what each tool may do (a trait of the
// kind's descriptor) and how it writes a kind's statements, the readers of single arguments, the
// resolution of table arguments against the captured schema, the listing pages, and the retained
// results with their pages.
//
// Everything here is pure except the retained-result store, which lives in McpState under its
// own lock (held only for map work, never while waiting or while a page is built). Failures are
// bare UPPER_SNAKE_CASE codes; the admission turns them into tool errors.
// Never: builds SQL from a name without the kind's quoting; changes the caller's arguments or
// captured schema; extends a retained result's life by reading it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/connector.hpp"
#include "sql/dialect.hpp"
#include "wire/connection.hpp"
#include "wire/query_result.hpp"
#include "wire/source.hpp"
#include "wire/value.hpp"

namespace tessary::saved_queries {
struct SavedQuery;
}
namespace tessary::workspace {
struct QueryHistoryEntry;
}

namespace tessary::mcp {
struct McpState;
}

namespace tessary::mcp::tools {

// ---- What each kind offers the tools ----------------------------------------------------------

// Each kind's row is a trait of its descriptor: its quoting, its sample read, its foreign-key
// listing, whether counting and distinct values apply, whether MCP writes may ever reach it and
// whether the engine confirms a cancellation.
using SampleForm = sources::McpSample;
using ToolKindRow = sources::McpToolRow;
ToolKindRow tool_kind_row(wire::Source kind);

// ---- Statement texts per kind ------------------------------------------------------------------

// The name quoted for the kind; INVALID_ARGUMENT for a name that no engine could read (a NUL
// character or invalid UTF-8).
Result<std::string> quote_tool_identifier(wire::Source kind, std::string_view name);
// Quoted schema, a dot, quoted table; the quoted table alone when the schema is empty.
Result<std::string> qualified_tool_table(wire::Source kind, std::string_view schema,
                                         std::string_view table);
// The sample_rows read, or UNSUPPORTED_CAPABILITY. An empty schema leaves the table unqualified.
Result<std::string> tool_read_for_source(wire::Source kind, std::string_view schema,
                                         std::string_view table, std::uint64_t limit);
// The foreign-key listing (six columns, at most `bound` rows) or, as the error, the sentence
// that says why the kind or schema has none.
Result<std::string> foreign_keys_sql(wire::Source kind, std::string_view schema,
                                     std::string_view table, std::uint64_t bound = 201);
// count_rows and distinct_values statements over an already quoted relation and column.
std::string count_rows_sql(wire::Source kind, std::string_view relation);
std::string distinct_values_sql(wire::Source kind, std::string_view column,
                                std::string_view relation, std::uint64_t rows);

// ---- Arguments ---------------------------------------------------------------------------------

// A JSON integer in plain form (digits only: no sign, fraction or exponent) within 64 bits.
std::optional<std::uint64_t> non_negative_integer(const wire::Value& v);
// A JSON string of at least one byte, else INVALID_ARGUMENT.
Result<std::string> required_text_argument(const wire::Value& args, std::string_view key);
// Absent: the default; a JSON integer from 1 to `maximum`; anything else INVALID_ARGUMENT.
Result<std::uint64_t> bounded_integer_argument(const wire::Value& args, std::string_view key,
                                               std::uint64_t fallback, std::uint64_t maximum);
// A non-negative JSON integer, else nothing.
std::optional<std::uint64_t> offset_argument(const wire::Value& args);

// ---- Table arguments ---------------------------------------------------------------------------

// A copy of the arguments whose `table` (and maybe `schema`) name a captured table, when a
// quoted or schema-qualified `table` without `schema` reads as one.
wire::Value split_table_argument(const wire::QueryResult& captured, const wire::Value& args);
// Distinct schemas (ascending bytes) of rows naming `table` (and `schema` when given).
std::vector<std::string> matching_table_schemas(const std::vector<wire::Row>& rows,
                                                std::string_view table,
                                                const std::optional<std::string>& schema);
struct ResolvedTable {
  std::string schema;
  std::string table;
};
// SCHEMA_PARTIAL_REQUIRES_NAMESPACE, INVALID_ARGUMENT, TABLE_NOT_FOUND or AMBIGUOUS_TABLE.
Result<ResolvedTable> resolve_table_argument(const wire::QueryResult& captured,
                                             const wire::Value& args);

// ---- Listing pages -----------------------------------------------------------------------------

std::vector<wire::Row> filter_rows_by_schema(std::vector<wire::Row> rows, const wire::Value& args);
bool discovery_row_matches(std::string_view tool, const wire::Value& args,
                           std::string_view lowered_search, const wire::Row& row);
// {items, next_offset, schema_partial, origin}, or INVALID_ARGUMENT for a bad limit.
Result<wire::Value> page_discovery_listing(std::vector<wire::Value> items, const wire::Value& args,
                                           bool partial);
wire::Value saved_query_entry(const saved_queries::SavedQuery& q);
wire::Value recent_query_entry(const workspace::QueryHistoryEntry& h);
// {items, next_offset, origin, connection_identity}, INVALID_ARGUMENT or RESULT_LIMIT.
Result<wire::Value> page_query_list(std::vector<wire::Value> entries, const wire::Value& args);

// ---- Retained results --------------------------------------------------------------------------

inline constexpr std::uint64_t kMaxSnapshotBytes = 2'097'152;
inline constexpr std::uint64_t kMaxRetainedBytes = 33'554'432;
inline constexpr std::size_t kMaxRetained = 24;
inline constexpr auto kResultLifetime = std::chrono::seconds(600);

// The SHA-256 (hex) of the saved configuration written with restoreOnStartup false.
std::string connection_fingerprint(const wire::SavedConnection& entry);

// The provider keys no tool may answer (settings::provider_keys_for_masking of the server's
// workspace, else the keys this process sent), or WORKSPACE_UNAVAILABLE.
Result<std::vector<std::string>> provider_keys_to_mask(McpState& state);

// Stores a snapshot with every provider key in it masked (RESULT_LIMIT when over 2 MiB, and
// WORKSPACE_UNAVAILABLE when the keys cannot be listed); evicts the expired, then the oldest.
// `now` is the store's steady clock reading; the tools pass steady_now().
Result<void> retain_result(McpState& state, const std::string& result_id,
                           const std::string& connection_id, const std::string& fingerprint,
                           const wire::Value& snapshot,
                           runtime::SteadyTime now = runtime::steady_now());
// A copy of the snapshot, or RESULT_EXPIRED, CONNECTION_UNAVAILABLE, CONNECTION_CHANGED.
Result<wire::Value> lookup_retained_result(McpState& state, const std::string& result_id,
                                           runtime::SteadyTime now = runtime::steady_now());
// The connection is still open with the saved configuration the fingerprint was taken from.
Result<void> check_connection_unchanged(McpState& state, std::string_view connection_id,
                                        std::string_view fingerprint);
// One page of a retained result; `args` gives offset and limit.
Result<wire::Value> read_result_page(McpState& state, const std::string& result_id,
                                     const wire::Value& args,
                                     runtime::SteadyTime now = runtime::steady_now());
// The keys of a page's columns: unique, the column's name where it has one.
std::vector<std::string> page_column_keys(const wire::Value& columns);

// The snapshot document of a finished read, its rows cut to `row_limit`.
wire::Value build_result_snapshot(const std::string& result_id, const std::string& connection_id,
                                  wire::Source kind, const wire::QueryResult& result,
                                  std::uint64_t row_limit, std::string_view statement,
                                  std::string_view transaction_mode);

}  // namespace tessary::mcp::tools
