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
#include "sources/run_race.hpp"
#include "sources/connector_fills.hpp"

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
  StopFlag stop_flag = make_stop_flag();
  auto job = [input = wire::clone_connection_input(run.connection), sql = std::string(run.sql),
              mode = run.mode, stop_flag,
              permit = run.settings_permit, describe = run.describe,
              timeout = run.timeout_secs]() mutable {
    auto result = run_duckdb_query_job(input, sql, mode, describe, stop_flag, timeout);
    permit.reset();  // held until the job's transaction has ended
    return result;
  };
  RunOutcome out = race_statement_job(run, std::move(job), [stop_flag] { stop_flag->store(true); },
                                      "Database worker interrupted.");
  stop_flag->store(true);
  return out;
}

}  // namespace

Connector duckdb_connector() {
  Connector c;
  c.mcp_tools = sql_tool_row(sql::Dialect::DuckDb, McpSample::kLimit);
  c.run = run_duckdb_route;
  c.file_snapshots = true;
  c.local_file = true;
  c.time_limited = true;
  c.plan = PlanRoute::kPrefix;
  c.plan_prefix = "EXPLAIN ";
  c.discovery = DiscoveryRoute::kRaced;
  c.relationships_sql = bounded_relationships_sql(kRelationships);
  return c;
}

}  // namespace tessary::sources

namespace tessary::sources {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
inline constexpr std::string_view kDuckdbPromptGuidance =
    "Use DuckDB SQL: double-quoted identifiers, LIMIT, date_trunc, exact DECIMAL and "
    "HUGEINT handling. External files, extensions, network table functions and attachments "
    "are restricted. Imported file snapshots are immutable. Plans do not establish "
    "measured speedups.";

}  // namespace tessary::sources

namespace tessary::engines::duckdb {

void register_engine(sources::EngineRegistrar& registrar) {
  sources::Connector c = sources::duckdb_connector();
  sources::fill_table_capabilities<DuckdbBrowse, DuckdbMetadataReader, DuckdbSchemaChange, DuckdbExporter>(
      c, edit_engine(), session_engine(), statement_rules(), import_target());
  c.file_staging = std::make_shared<const DuckdbFileStaging>();
  c.prompt_guidance = sources::kDuckdbPromptGuidance;
  c.correctable_failures = {
      {"duckdb:parser", "syntax error"},
      {"duckdb:binder", "unknown or ambiguous name, or type mismatch"},
      {"duckdb:catalog", "undefined table or function"},
  };
  registrar.declare(wire::Source::kDuckdb, std::move(c));
}

}  // namespace tessary::engines::duckdb
