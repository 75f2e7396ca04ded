// The DuckDB connector's descriptor: its runner races the manual query job against the cancel
// signal and the query time limit.
#include "sources/duckdb/duckdb_connector.hpp"

#include <string>
#include <string_view>

#include "sources/duckdb/duckdb_browse.hpp"
#include "sources/duckdb/duckdb_export.hpp"
#include "sources/duckdb/duckdb_schema_change.hpp"
#include "sources/duckdb/duckdb_edit.hpp"
#include "sources/duckdb/duckdb_file_staging.hpp"
#include "sources/duckdb/duckdb_import.hpp"
#include "sources/duckdb/duckdb_session.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "sources/duckdb/duckdb_statement_rules.hpp"
#include "sources/duckdb/duckdb_table_metadata.hpp"
#include "runtime/thread_pool.hpp"
#include "sources/run_race.hpp"
#include "sources/engine_registrar.hpp"

namespace tessary::sources {

namespace {

// The target schema is the source schema.
constexpr std::string_view kRelationships =
    "SELECT c.schema_name, c.table_name, n.name, c.schema_name, c.referenced_table, "
    "list_extract(c.referenced_column_names, n.ordinal) FROM duckdb_constraints() c JOIN "
    "UNNEST(c.constraint_column_names) WITH ORDINALITY AS n(name, ordinal) ON true WHERE "
    "c.database_name = current_database() AND c.constraint_type = 'FOREIGN KEY' ORDER BY "
    "c.schema_name, c.table_name, c.constraint_index, n.ordinal LIMIT ";

// The query job on the blocking pool. Whatever ends the wait, the job's flag is set afterwards:
// its watchdog then interrupts a statement still running, and the job rolls back and lets go of
// the file.
RunOutcome run_duckdb_route(const StatementRun& run) {
  auto job_for = [&run](const StopFlag& stop_flag) {
    return [input = wire::clone_connection_input(run.connection), sql = std::string(run.sql), mode = run.mode,
            stop_flag, permit = run.settings_permit, describe = run.describe, timeout = run.timeout_secs,
            packed = run.packed]() mutable {
      auto result = run_duckdb_query_job(input, sql, mode, describe, stop_flag, timeout, packed);
      permit.reset();  // held until the job's transaction has ended
      return result;
    };
  };
  return race_flagged_statement_job(run, job_for, "Database worker interrupted.");
}

// A lease that runs no statement and only keeps the snapshot's database open while its live
// connection lasts; let go on the blocking pool, since closing a database blocks.
std::shared_ptr<const void> keep_duckdb_snapshot_open(const wire::ConnectionInput& input) {
  auto lease = open_duckdb_connection(input);
  if (!lease) return nullptr;
  return std::shared_ptr<const void>(new DuckDbLease(std::move(*lease)), [](const void* p) {
    auto* held = static_cast<DuckDbLease*>(const_cast<void*>(p));
    auto release = [held] { delete held; };
    // Exactly one of the two runs; a pool that takes nothing more leaves it to this thread.
    if (!runtime::blocking_pool().spawn(release, release)) delete held;
  });
}

}  // namespace

}  // namespace tessary::sources

namespace tessary::engines::duckdb {

void register_engine(sources::EngineRegistrar& registrar) {
  using sources::KindTrait;
  registrar.kind(wire::Source::kDuckdb)
      .sql_tools(sql::Dialect::DuckDb, sources::McpSample::kLimit)
      .run(sources::run_duckdb_route)
      .traits({KindTrait::kLocalFile, KindTrait::kTimeLimited})
      .plan_prefix("EXPLAIN ")
      .discovery_raced()
      .relationships(sources::kRelationships)
      .views("SELECT schema_name, view_name, sql FROM duckdb_views() WHERE NOT internal ORDER BY schema_name, view_name "
             "LIMIT 500")
      .tables<DuckdbBrowse, DuckdbMetadataReader, DuckdbSchemaChange, DuckdbExporter>(
          edit_engine(), session_engine(), statement_rules(), import_target())
      .file_snapshots(std::make_shared<const DuckdbFileStaging>())
      .keep_snapshot_open(sources::keep_duckdb_snapshot_open)
      .prompt_guidance(
          "Use DuckDB SQL: double-quoted identifiers, LIMIT, date_trunc, exact DECIMAL and "
          "HUGEINT handling. External files, extensions, network table functions and attachments "
          "are restricted. Imported file snapshots are immutable. Plans do not establish "
          "measured speedups.")
      .correctable({{"syntax error", {"duckdb:parser"}},
                    {"unknown or ambiguous name, or type mismatch", {"duckdb:binder"}},
                    {"undefined table or function", {"duckdb:catalog"}}})
      .declare();
}

}  // namespace tessary::engines::duckdb
