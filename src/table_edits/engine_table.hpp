// Private to table_edits: the rows of the engine table (EditEngine, table_edits.hpp) and the
// sentences and hooks the engine files share.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "table_edits/table_edits.hpp"

namespace tessary::sources {
class DuckDbConnection;
class DuckDbCommitGate;
}  // namespace tessary::sources

namespace tessary::table_edits {

extern const EditEngine kPostgresEdits;
extern const EditEngine kSqliteEdits;
extern const EditEngine kDuckdbEdits;
extern const EditEngine kMysqlEdits;  // MySQL and MariaDB

inline constexpr std::string_view kSettingsChanging =
    "Connection settings are changing. Wait, then retry the operation.";
inline constexpr std::string_view kRowsLockedAfterChange =
    "The connection changed before the edit rows were locked. Refresh and retry.";
inline constexpr std::string_view kKeyMismatch = "The authoritative key no longer matches the staged edit.";
inline constexpr std::string_view kRowGone = "The original row no longer exists.";
inline constexpr std::string_view kRowChanged =
    "The row changed since it was loaded; refresh before applying edits.";
inline constexpr std::string_view kRowChangedAtStatement =
    "The row changed before the edit was applied; refresh before retrying.";
// An engine's work that ended by an exception, or that the pool dropped unrun.
inline constexpr std::string_view kEditTaskInterrupted = "Table edit task interrupted.";
inline constexpr std::string_view kComparisonTooLarge = "The comparison row exceeded its 1 MiB bound.";

// Whether the registry still holds `connection` under `connection_id` (identity); the lookup's
// sentence when the id is not open or the registry cannot be read.
Result<bool> is_same_live_connection(const connections::ConnectionRegistry& registry,
                                     std::string_view connection_id,
                                     const connections::LiveConnectionHandle& connection);

// The staged original equals the live row exactly (same names; NULL only equals NULL).
bool rows_equal(const EditRow& a, const EditRow& b);

// The SQLite apply worker: opens its own writable connection, takes the write lock, reads the
// context, validates the batch and then asks `proceed` (when given) before it touches a row; a
// false answer rolls back. Stops at its next check once `cancel` is set or its 15 seconds are
// spent. A sentence only when no transaction began.
Result<EditOutcome> apply_sqlite_table_edits(const wire::ConnectionInput& input,
                                             const wire::TableEditApplyRequest& request,
                                             const std::function<bool()>& proceed,
                                             const std::shared_ptr<std::atomic<bool>>& cancel);

// The DuckDB context of schema.table from the table's metadata, on `connection` in whatever
// transaction it is in.
Result<EditContext> read_duckdb_edit_columns(sources::DuckDbConnection& connection, const std::string& schema,
                                             const std::string& table, const std::atomic<bool>& cancelled);

// The DuckDB apply on a lease's connection: one transaction that re-reads the context,
// re-checks each original row in the browse cell form and runs the statements, then asks `gate`
// before it commits. A sentence for every failure that is neither a conflict nor unknown; no
// ROLLBACK is sent before BEGIN has succeeded.
Result<EditOutcome> apply_duckdb_table_edits(sources::DuckDbConnection& connection,
                                             const wire::TableEditApplyRequest& request,
                                             const std::atomic<bool>& cancelled, sources::DuckDbCommitGate& gate);

// Runs the test hooks (no-ops unless a test set them).
void before_postgres_commit(int backend_pid);
void before_sqlite_commit(const std::function<bool()>& cancelled);

}  // namespace tessary::table_edits
