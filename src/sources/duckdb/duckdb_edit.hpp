// The DuckDB edit engine (the EditEngine slot of kDuckdb) and the pieces of it that tests use
// directly: the context reader, the apply on a lease's connection and the edit key types.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/capabilities/edit_engine.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "wire/requests.hpp"

namespace tessary::engines::duckdb {

// Double-quoted names and "$n" markers; keys `=`, rows null-safe through IS NULL.
inline constexpr sources::EditStatementForm kEditForm{sql::Dialect::DuckDb, sources::EditMatch::kEquals,
                                                      sources::EditEmptyInsert::kDefaultValues, false};

// The slot of this engine's descriptor.
std::shared_ptr<const sources::EditEngine> edit_engine();

// The edit key types (upper case, the type text up to its first space or parenthesis).
bool duckdb_key_type_supported(std::string_view type);

// A text that DuckDB would store changed in a column of `type`: for a DOUBLE or FLOAT column a
// number past its range (stored as infinity) or a nonzero one below it (stored as 0), said as "a
// number beyond the range of DOUBLE; it would be stored as infinity" or "a nonzero number too small
// for DOUBLE; it would be stored as 0"; nullopt for any other text or type.
std::optional<std::string> duckdb_value_stored_changed(std::string_view type, std::string_view text);

// The first of `values` (a column's name, type and text, in the order to try) whose cast to its
// column's type DuckDB refuses: the column of a row or change that DuckDB refused, asked once its
// transaction is rolled back. Only the edit key types are cast; none when every cast passes.
struct ProbedValue {
  std::string column;
  std::string type;
  std::optional<std::string> text;
};
std::optional<std::string> refusing_duckdb_column(sources::DuckDbConnection& connection,
                                                  const std::vector<ProbedValue>& values,
                                                  const std::atomic<bool>& cancelled);

// The context of schema.table from the table's metadata, on `connection` in whatever
// transaction it is in.
Result<sources::EditContext> read_duckdb_edit_columns(sources::DuckDbConnection& connection,
                                                      const std::string& schema, const std::string& table,
                                                      const std::atomic<bool>& cancelled);

// The apply on a lease's connection: one transaction that re-reads the context, re-checks each
// original row in the browse cell form and runs the statements, then asks `gate` before it
// commits. A sentence for every failure that is neither a conflict nor unknown; no ROLLBACK is
// sent before BEGIN has succeeded.
Result<sources::EditOutcome> apply_duckdb_table_edits(sources::DuckDbConnection& connection,
                                                      const wire::TableEditApplyRequest& request,
                                                      const std::atomic<bool>& cancelled,
                                                      sources::DuckDbCommitGate& gate);

namespace test_hooks {
// Runs on the apply job after its last statement and before it asks to commit.
void set_before_duckdb_ready(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace tessary::engines::duckdb
