// Staged row editing: a batch of inserts, updates and deletes of one live table, shown as the
// exact statements it would run and applied in one transaction that re-reads the table, re-checks
// every original row and commits only when every update and delete touched exactly its one row.
//
// Owns: the edit records (context, prepared edit, outcome), the request and batch checks, the
// context rules every engine shares (key choice, eligibility, bounds), the one statement builder
// (validate_edit_batch) with its SQL fragments, the three commands and the engine table, one file
// per engine (postgres_edit.cpp, sqlite_edit.cpp, duckdb_edit.cpp, mysql_edit.cpp; the others add theirs
// and a row in engine_table.cpp), and the edit target of a single-table PostgreSQL result.
// Safety: every cell and key value is a bound parameter (text or NULL) and every name is quoted
// by the engine's identifier quoting; no SQL text comes from the frontend.
// Locks: each command holds a shared connection-settings permit (tried, never awaited) for its
// whole run; the SQLite apply worker holds a second one until it ends. A replaced connection is
// found by comparing live handles by identity.
// Never: caches a context between calls; retries a statement or a COMMIT; reports an outcome it
// cannot confirm as applied ("unknown" is never retried or replayed); uses a user's query session.
// Blocks: the calling thread waits for database work (run from a worker thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/registry.hpp"
#include "runtime/result.hpp"
#include "wire/command_records.hpp"
#include "wire/query_result.hpp"
#include "wire/requests.hpp"
#include "wire/source.hpp"

namespace tessary::runtime {
class Interrupt;
}
namespace tessary::postgres {
class PostgresClient;
class PgResult;
}  // namespace tessary::postgres

namespace tessary::table_edits {

// ---- Records ------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxBatchChanges = 100;
inline constexpr std::uint64_t kMaxBatchBytes = 1048576;
inline constexpr std::uint64_t kMaxEditMetadataBytes = 1048576;
inline constexpr std::uint64_t kMaxComparisonRowBytes = 1048576;

using EditValue = std::optional<std::string>;  // a cell's text, or NULL
// A row by column name, always walked in byte-wise name order.
using EditRow = std::map<std::string, EditValue, std::less<>>;

enum class SqliteTypeClass : std::uint8_t { kNone, kInteger, kReal, kText };

struct EditColumn {
  std::string name;
  std::string data_type;
  std::optional<std::string> default_expression;
  // PostgreSQL: the canonical type text parameters are cast to; absent: it cannot be bound.
  std::optional<std::string> cast_type;
  bool nullable = false;
  bool generated = false;
  bool identity = false;
  SqliteTypeClass sqlite_class = SqliteTypeClass::kNone;  // SQLite only
  friend bool operator==(const EditColumn&, const EditColumn&) = default;
};

struct EditContext {
  std::string schema;
  std::string table;
  std::vector<EditColumn> columns;
  std::vector<std::string> key_columns;
  std::optional<std::string> reason;  // why the table cannot be edited
  wire::Source source = wire::Source::kPostgres;
  bool eligible() const { return !reason; }
};

struct EditChange {
  wire::TableEditKind kind = wire::TableEditKind::kInsert;
  std::optional<EditRow> original;
  EditRow values;
};

struct PreparedEdit {
  std::optional<EditRow> original;  // updates and deletes
  std::string sql;
  std::vector<EditValue> parameters;  // in placeholder order
  std::vector<EditValue> key_values;  // updates and deletes, in key order
  wire::TableEditKind kind = wire::TableEditKind::kInsert;
};

// A refusal of validate_edit_batch: with the change's position, or about the whole batch.
struct EditRefusal {
  std::optional<std::size_t> change_index;
  std::string message;
};

enum class EditStatus : std::uint8_t { kApplied, kConflict, kFailed, kUnknown };

struct EditOutcome {
  EditStatus status = EditStatus::kFailed;
  std::string affected_rows = "0";  // decimal digits
  std::optional<std::string> message;
  std::optional<std::size_t> change_index;
  friend bool operator==(const EditOutcome&, const EditOutcome&) = default;
};

EditOutcome applied_outcome(std::uint64_t affected_rows);
EditOutcome conflict_outcome(std::size_t index, std::string message);
EditOutcome failed_outcome(std::optional<std::size_t> index, std::string message);
EditOutcome unknown_outcome(std::string message);

// Every cell of every change is a string or null; otherwise the reader's refusal ("invalid type:
// …, expected a string"). The commands run it before any other check.
Result<void> check_cell_values(const std::vector<wire::TableEditChange>& changes);
// The changes of a request as rows in name order (after check_cell_values).
std::vector<EditChange> edit_changes(const std::vector<wire::TableEditChange>& changes);

// ---- Request checks ------------------------------------------------------------------------------

// "Invalid <label> identifier." unless 1 to 256 characters without NUL.
Result<void> validate_edit_identifier(std::string_view text, std::string_view label);
Result<void> validate_edit_context_request(const wire::TableEditContextRequest& request);
// Connection id, schema, table, then the batch bound.
Result<void> validate_edit_request(std::string_view connection_id, std::string_view schema,
                                   std::string_view table,
                                   const std::vector<wire::TableEditChange>& changes);
// At most 100 changes, then at most 1 MiB of staged names and values.
Result<void> check_edit_batch_bound(const std::vector<wire::TableEditChange>& changes);
Result<void> check_postgres_identifier_lengths(std::string_view schema, std::string_view table);

// ---- Context rules -------------------------------------------------------------------------------

// The first candidate whose every name is a non-nullable edit column; empty when none.
std::vector<std::string> choose_authoritative_key(const std::vector<EditColumn>& columns,
                                                  const std::vector<std::vector<std::string>>& candidates);
Result<void> check_edit_metadata_bound(const EditContext& context);
// The reason a table cannot be edited, or none.
std::optional<std::string> check_edit_eligibility(wire::Source source, std::string_view object_kind,
                                                  const std::vector<EditColumn>& columns,
                                                  bool key_chosen);
bool mysql_key_type_supported(std::string_view type);
bool sqlserver_key_type_supported(std::string_view type);
bool oracle_key_type_supported(std::string_view type);
bool duckdb_key_type_supported(std::string_view type);
SqliteTypeClass sqlite_type_class(std::string_view declared_type);
// The context with only a reason (no columns, no key, not eligible).
EditContext ineligible_edit_context(std::string reason);

// ---- Statements ----------------------------------------------------------------------------------

// A name quoted for the context's engine (backticks, brackets or double quotes, the closing
// character doubled inside).
Result<std::string> quote_edit_identifier(const EditContext& context, std::string_view name);
Result<std::string> qualified_edit_table(const EditContext& context);

// One statement per change in batch order, or the first refusal. Pure.
std::expected<std::vector<PreparedEdit>, EditRefusal> validate_edit_batch(
    const EditContext& context, const std::vector<EditChange>& changes, bool partial_original);
// The statements (sql and parameters) with the warning.
wire::TableEditPreview edit_preview_warning(const std::vector<PreparedEdit>& edits);

// The key condition ("$1"... counted from 1) with which a row check finds the row.
Result<std::string> key_predicate(const EditContext& context);
// The select list of a row check: every column, cast to text on PostgreSQL.
Result<std::string> comparison_select_list(const EditContext& context);
// "t"/"true"/"TRUE" -> "true", "f"/"false"/"FALSE" -> "false"; anything else unchanged.
EditValue normalize_boolean_text(const EditValue& text);

// ---- JSON ----------------------------------------------------------------------------------------

// {"eligible","reason"(left out when absent),"columns","keyColumns"}.
std::string edit_context_to_json(const EditContext& context);
std::string edit_preview_to_json(const wire::TableEditPreview& preview);
// {"status","affectedRows","message"(left out),"changeIndex"(left out)}.
std::string edit_outcome_to_json(const EditOutcome& outcome);

// ---- Commands ------------------------------------------------------------------------------------

// table_edit_context: the context (ineligible ones included), or one sentence.
Result<EditContext> table_edit_context(connections::ConnectionRegistry& registry,
                                       const wire::TableEditContextRequest& request);
// table_edit_preview: the statements and the warning, or one sentence.
Result<wire::TableEditPreview> table_edit_preview(connections::ConnectionRegistry& registry,
                                                  const wire::TableEditRequest& request);
// table_edit_apply: an outcome; a sentence for the failures that are not outcomes.
Result<EditOutcome> table_edit_apply(connections::ConnectionRegistry& registry,
                                     const wire::TableEditApplyRequest& request);

// ---- Engines -------------------------------------------------------------------------------------
// One row per engine with staged editing. The commands do every engine-neutral step (permit,
// request checks, lookup, read-only and kind refusals, the identity checks before and after) and
// call the row's functions for the rest. A kind with editing whose row has not landed answers
// "<display name> connections are not available yet.".

struct EditEngineCall {
  std::shared_ptr<connections::ConnectionRegistry> registry;
  std::string connection_id;
  connections::LiveConnectionHandle connection;
  // Fired when the command gives up on the call (its deadline passed): whatever the call opened
  // must end, leaving an open transaction unfinished.
  std::shared_ptr<runtime::Interrupt> interrupt;
};

struct EditEngine {
  // The context of schema.table for table_edit_context, or one sentence.
  Result<EditContext> (*load_context)(const EditEngineCall& call, const std::string& schema,
                                      const std::string& table);
  // The context a preview validates against (the whole request: PostgreSQL checks relationOid).
  Result<EditContext> (*load_preview_context)(const EditEngineCall& call,
                                              const wire::TableEditRequest& request);
  // The whole apply in one transaction; a sentence when no transaction began.
  Result<EditOutcome> (*apply)(const EditEngineCall& call, const wire::TableEditApplyRequest& request);
  std::string_view context_timeout;  // the command's failure when the 15-second deadline passes
  std::string_view preview_timeout;
  std::string_view apply_timeout;    // the unknown outcome's sentence then
  bool own_deadline = false;         // the engine bounds its own work (no race by the command)
  bool sentence_fails_command = false;  // an apply sentence fails the command instead of an outcome
};

// The row of `source`, or null when its engine has not landed (or it has no editing).
const EditEngine* edit_engine(wire::Source source);

// ---- PostgreSQL query results --------------------------------------------------------------------

// The edit target of a collected PostgreSQL result, read on the client that produced it (inside
// its transaction, or idle), from the prepared statement's description. Never fails: any error
// or unmet rule gives none.
std::optional<wire::QueryResultEditTarget> resolve_postgres_edit_target(
    postgres::PostgresClient& client, const postgres::PgResult& description);

// Installs resolve_postgres_edit_target as the resolver of the PostgreSQL read paths (the
// reviewed read and the session statement). Done once at start-up.
void install_postgres_edit_target_resolver();

// ---- Test hooks ----------------------------------------------------------------------------------
namespace test_hooks {
// Runs on the PostgreSQL apply after the last statement and before "COMMIT", with the backend pid.
void set_before_postgres_commit(std::function<void(int backend_pid)> hook);
// Runs on the SQLite apply worker after its last expiry check and before "COMMIT"; `cancelled`
// tells whether the command has given up on the worker.
void set_before_sqlite_commit(std::function<void(const std::function<bool()>& cancelled)> hook);
// Runs on the DuckDB apply job after its last statement and before it asks to commit.
void set_before_duckdb_ready(std::function<void()> hook);
// Runs on the command's thread after a context read and before the second identity check.
void set_after_context_read(std::function<void()> hook);
// Runs on the MySQL/MariaDB apply before each statement's connection check, with the change's
// index.
void set_before_mysql_statement(std::function<void(std::size_t index)> hook);
}  // namespace test_hooks

}  // namespace tessary::table_edits
