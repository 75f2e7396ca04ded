// The Connector descriptor: everything the engine-neutral code needs to know of one kind of
// connection, in one table indexed by `Source`. Each engine fills its descriptor in its own
// folder (sources/<engine>); src/lib/connectors.cpp registers them all from one explicit list at
// start-up. A kind without a registered descriptor has the empty one below: no statement runner
// (every statement answers the placeholder "<display name> connections are not available yet."),
// no plans, no foreign keys, the plain probe read and label.
//
// Who consults it: the read dispatcher (run), the probe and open step (validate, probe,
// probe_read, file_snapshots), tracked reads and reviewed statements (tracked_read,
// session_statement, time_limited, implicit_commit_ddl), plans (plan, plan_prefix, plan_reader,
// analyze_plans), schema discovery (discovery, discovery_reader, relationships_sql), catalogue
// objects, labels and connection sentences (label_base, local_file, connection_error_guidance),
// the MCP tools (mcp_tools, file_snapshots, local_file) and connection activity (activity). The
// modules ranked below this one read their traits through readers that start-up installs from
// this table: the settings check and saved connections (connection_transport's kind settings:
// ssh, validate, client_identity, the managed profiles, the field rules, local_file,
// file_snapshots and the saved-test traits), the read-only gate (statement_rules) and the file
// snapshots of the workspace (file_snapshots).
// Locks: the table has one mutex, held only to copy or replace one entry; a caller keeps its
// copy (a shared pointer) for as long as it uses the descriptor, so a replacement never changes
// a descriptor under a running call. Never: self-registration, a driver include in this header.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/result.hpp"
#include "sql/dialect.hpp"
#include "sources/connection_failure.hpp"
#include "sources/statement_error.hpp"
#include "sources/stop_kind.hpp"
#include "sources/work_handles.hpp"
#include "wire/query_result.hpp"
#include "wire/source.hpp"
#include "wire/statement_mode.hpp"

namespace tessary::wire {
struct ConnectionInput;
struct CatalogObject;
struct Plan;
}  // namespace tessary::wire
namespace tessary::query_analysis {
class StatementRules;
}  // namespace tessary::query_analysis

namespace tessary::sources {

struct ActivityRequest;

// The capability slots: one small interface per feature, each declared in a header of its own
// under sources/capabilities/ and implemented in the engine's folder. The feature modules call
// them through the descriptor; an engine never links a feature module.
class BrowseEngine;
class MetadataReader;
class SchemaChangeEngine;
class EditEngine;
class SessionEngine;
using StatementRules = query_analysis::StatementRules;  // declared at the gate's rank
class ImportTarget;
class Exporter;
class FileStagingEngine;
class ImportBatchEngine;

// One statement for a connector's runner (see sources/dispatch/dispatch.hpp for the order of
// the checks that come before it). `timeout_secs` is the query time limit of this run.
struct StatementRun {
  std::string_view sql;
  wire::StatementMode mode;
  runtime::CancelWatcher cancel;
  SettingsPermitHolder settings_permit;
  const wire::ConnectionInput& connection;
  bool describe = false;  // the engine's schema description instead of `sql`
  bool document = false;  // word preparation errors in detail
  uint64_t timeout_secs = 60;
  // The caller takes a read's rows as the table the reader wrote (`cells`), which a connector
  // may then leave packed; every other caller is handed `rows`.
  bool packed = false;
};

// A reviewed statement on a session the connector opens for it alone and then discards.
// Firing `interrupt` abandons the session from another thread.
// `timeout_secs` is the query time limit of the run, which the server is given as its own limit;
// `stopper` (may be null) is where the session leaves how to end its statement on the server
// when the run gives it up.
struct SessionStatement {
  const wire::ConnectionInput& connection;
  std::string_view sql;
  wire::StatementMode mode;
  bool structured_errors = false;
  bool single_dml = false;
  runtime::SteadyTime start;
  std::shared_ptr<runtime::Interrupt> interrupt;
  uint64_t timeout_secs = 60;
  std::shared_ptr<StatementStopper> stopper;
};
using StatementOutcome = std::expected<wire::QueryResult, StatementError>;

// The statement of a connector's probe read; it runs as a read through the runner.
struct ProbeRead {
  std::string_view text = "SELECT 1";
  bool describe = false;
};

// A plan of `sql` on `connection`; the reader ends on `cancel`.
struct PlanRequest {
  const wire::ConnectionInput& connection;
  std::string_view sql;
  const runtime::CancelWatcher& cancel;
};

enum class PlanRoute : std::uint8_t {
  kNone,    // "Query plans are not yet supported for <display name>."
  kPrefix,  // plan_prefix followed by the checked statement, through the runner
  kReader,  // the connector's plan_reader; while it is still to come, the placeholder
};

enum class DiscoveryRoute : std::uint8_t {
  kRunner,  // the runner's column listing, bounded by the runner alone
  kRaced,   // the runner's column listing within discovery's deadline and cancellation
  kReader,  // the connector's discovery_reader within discovery's deadline and cancellation
};

// What a discovery reader answers: the columns, and the foreign-key listing when it succeeded.
struct DiscoveredSchema {
  wire::QueryResult columns;
  std::optional<wire::QueryResult> relationships;
};

// The sample_rows read of the MCP tools: none, SQL bounded by LIMIT, FETCH FIRST or TOP (the
// same bound serves distinct_values), or the engine's own request form (`sample_request`).
enum class McpSample : std::uint8_t {
  kNone,
  kLimit,
  kFetchFirst,
  kTop,
  kRequest,
};

// What the MCP tools offer on a kind.
struct McpToolRow {
  sql::Dialect quoting = sql::Dialect::Generic;  // names in the tools' statements
  McpSample sample = McpSample::kNone;
  // The request text of McpSample::kRequest: at most `limit` entries of `table`, read as any
  // read of the kind.
  std::function<std::string(std::string_view table, std::uint64_t limit)> sample_request = nullptr;
  std::string_view row_count = "COUNT(*)";  // the aggregate of count_rows
  // The foreign_keys listing of a table (six columns, at most `bound` rows), or the sentence that
  // says why the schema has none; empty: the kind lists none.
  std::function<Result<std::string>(std::string_view schema, std::string_view table,
                                    std::uint64_t bound)>
      foreign_keys{};
  bool synthetic_key_names = false;  // the listing makes up the constraints' names
  bool counts = false;  // count_rows and distinct_values
  bool writes = false;  // execute_write (before the connection's own write policy)
  // A cancelled read's stop kind says whether the engine confirmed its termination (cancelled:
  // confirmed; outcome unknown: not), rather than its termination_confirmed flag.
  bool termination_by_stop_kind = false;
};

// A failure code of the kind that another SQL text can fix, with its kind (a
// short phrase): what makes a failed ask run eligible for its one correction.
struct CorrectableFailure {
  std::string_view code;
  std::string_view kind;
};

struct Connector {
  // ---- Capability slots ----
  // An empty slot: the kind does not have the feature (worded once by the feature), or, for a
  // kind whose runner has not landed (`run` empty), the placeholder "<display name> connections
  // are not available yet.".
  std::shared_ptr<const BrowseEngine> browse;
  std::shared_ptr<const MetadataReader> metadata;
  std::shared_ptr<const SchemaChangeEngine> schema_change;
  std::shared_ptr<const EditEngine> edits;
  std::shared_ptr<const SessionEngine> sessions;
  std::shared_ptr<const StatementRules> statement_rules;
  std::shared_ptr<const ImportTarget> import_target;
  std::shared_ptr<const Exporter> exporter;
  // Reads a local file into a new single-table database (the kind of `file_snapshots`).
  std::shared_ptr<const FileStagingEngine> file_staging;
  // Reviewed batches of documents or keys read from a local file.
  std::shared_ptr<const ImportBatchEngine> import_batch;

  // ---- Settings and probe ----
  // The settings check; empty: the transport's check of host, port, TLS and SSH settings.
  std::function<Result<void>(const wire::ConnectionInput&)> validate;
  // A probe of the connector's own (it opens and closes its session); empty: `probe_read`
  // through the runner.
  std::function<ConnectOutcome(const wire::ConnectionInput&)> probe;
  ProbeRead probe_read;
  // Files of this kind may be imported snapshots, which are always opened read-only.
  bool file_snapshots = false;
  // Keeps an imported snapshot's file open for the life of one live connection; dropping the
  // answer lets go of it. Runs on a blocking thread; empty, or nothing answered: nothing is
  // kept and every operation opens the file itself.
  std::function<std::shared_ptr<const void>(const wire::ConnectionInput&)> keep_snapshot_open;
  // The kind may be reached through SSH (a tunnel or a forward of the connector's own); the
  // settings check refuses SSH settings for every other kind.
  bool ssh = false;
  // The kind takes a PKCS#12 client identity for TLS; the settings check refuses one elsewhere.
  bool client_identity = false;
  // Managed-service profiles the kind accepts: those of the services that host several engines
  // (RDS, Aurora, Cloud SQL), and also those of the single-engine services (Neon, Supabase).
  bool managed_profiles = false;
  bool single_engine_managed_profiles = false;
  // Settings the transport's check does not require of this kind.
  bool database_optional = false;
  bool user_optional = false;
  // The kind's own rules of its settings fields, checked by the transport before the required
  // fields (field_check) or after them (address_check); empty: none.
  std::function<Result<void>(const wire::ConnectionInput&)> field_check;
  std::function<Result<void>(const wire::ConnectionInput&)> address_check;

  // ---- Saved connections ----
  // The `database` setting names an authentication mode that decides whether a saved secret
  // applies (the search engines).
  bool auth_mode_credentials = false;
  // A saved connection's test fills the secret from the saved row before any settings check.
  bool saved_test_fills_first = false;
  // A saved connection's test compares the whole target (the database too) before it reuses the
  // saved secret, and needs no managed profile to reuse it.
  bool saved_test_whole_target = false;

  // ---- Statements ----
  // The runner of the read dispatcher; empty: the placeholder.
  std::function<RunOutcome(const StatementRun&)> run;
  // A tracked read on a session of the connector's own, bounded by `timeout_secs` and `cancel`;
  // empty: the runner.
  std::function<RunOutcome(const wire::ConnectionInput&, std::string_view sql,
                           const runtime::CancelWatcher& cancel, uint64_t timeout_secs)>
      tracked_read;
  // Reviewed reads and manual statements on a session of the connector's own; empty: the runner.
  std::function<StatementOutcome(const SessionStatement&)> reviewed_read;
  std::function<StatementOutcome(const SessionStatement&)> session_statement;
  // Manual statements race the query time limit and the cancellation in the manager.
  bool time_limited = false;
  // A cancelled statement's stop says whether the server was seen to end it
  // (termination_confirmed): callers wait for that answer before they say "cancelled".
  bool reports_termination = false;
  // DDL commits implicitly: reviewed DDL is refused unless the caller allows it.
  bool implicit_commit_ddl = false;
  // A kind that only ever reads may word its own refusal of every run mode but a read; empty:
  // the general sentence of a read-only connection.
  std::string_view read_only_refusal;
  // Asked of a statement to run with rollback once its checks passed and before anything of the
  // run is recorded: a refusal (kind kRefused) when the kind could not roll back what the
  // statement writes, an empty result when it may run. The connector opens what it needs and
  // keeps to the run's cancellation and time limit. Empty: every checked statement may run.
  std::function<RunOutcome(const StatementRun&)> rollback_check;

  // ---- Plans ----
  PlanRoute plan = PlanRoute::kNone;
  std::string_view plan_prefix;
  std::function<Result<wire::QueryResult>(const PlanRequest&)> plan_reader;
  bool analyze_plans = false;  // actual (executed) plans

  // ---- Discovery and catalogue ----
  DiscoveryRoute discovery = DiscoveryRoute::kRunner;
  std::function<Result<DiscoveredSchema>(const wire::ConnectionInput&,
                                         std::shared_ptr<runtime::Interrupt>)>
      discovery_reader;
  // The foreign-key listing (six columns: source schema, table, column, target schema, table,
  // column) of at most `max_rows` rows; empty: the kind lists none.
  std::function<std::string(uint64_t max_rows)> relationships_sql;
  // Catalogue objects other than tables and columns; empty: none.
  std::function<Result<std::vector<wire::CatalogObject>>(const wire::ConnectionInput&,
                                                         std::shared_ptr<runtime::Interrupt>)>
      catalog_objects;
  // Without a catalogue reader: the read listing the kind's views as rows of schema, name and
  // definition (NULL when the engine keeps none), run by the runner like any read; empty: none.
  std::string_view views_sql;

  // ---- MCP tools ----
  McpToolRow mcp_tools;

  // ---- Connection activity ----
  // The activity view of the connection's database (sources/connection_activity_support.hpp);
  // empty: the kind has none.
  std::function<Result<std::string>(const ActivityRequest&)> activity;

  // ---- Labels and sentences ----
  // The base of the history label from the connection's `database` setting; empty: the
  // setting itself.
  std::function<std::string(std::string_view database)> label_base;
  // A database file on this machine (its failures name the local file, not an endpoint).
  bool local_file = false;
  // The guidance for a failed check of an open connection, from the kind of the failure; empty
  // or nothing: the general guidance.
  std::function<std::optional<std::string>(ConnectionFailureKind failure)> connection_error_guidance;

  // ---- AI assistance ----
  // The paragraph on the kind's query language, quoting and limits that model instructions
  // carry, and for a kind queried by JSON the description of the query JSON it accepts.
  std::string_view prompt_guidance;
  std::string_view native_query_guidance;
  // Queried by JSON rather than SQL: no SQL selection boundaries, no framing, no change drafts.
  bool json_queries = false;
  // The `database` setting selects a catalog and schema (a JSON object) that proposals keep to.
  bool catalog_scoped = false;
  // A kind with query-assist instructions of its own: the head's template, whose "{purpose
  // text}" is one of the five purpose texts (explain, build, modify, fix, performance, in that
  // order) and whose "{guidance}" is the query-JSON guidance; empty: the SQL templates.
  std::string_view assist_template;
  std::array<std::string_view, 5> assist_purpose_texts{};
  // The check of a proposal's names against the captured schema rows; empty: the SQL check.
  std::function<Result<void>(std::string_view proposal, const std::vector<wire::Row>& rows)> proposal_names;
  // The head of the ask planning instruction for a kind with one of its own ("{engine}": the
  // display name, "{guidance}": the query-JSON guidance); empty: the SQL head, or for a kind
  // queried by JSON the JSON head around `ask_query_form`.
  std::string_view ask_plan_template;
  std::string_view ask_query_form;
  // Dialect rules the ask planning instruction ends with; empty: none.
  std::string_view ask_dialect_guidance;
  // The table identifier that an earlier query JSON of the kind reads; empty: a SQL kind's
  // parsed table references, and none for a kind queried by JSON.
  std::function<std::optional<std::string>(std::string_view query)> ask_query_table;
  // Table names may carry one qualifier more before schema.table (a database or a project).
  bool three_part_table_names = false;
  // A kind whose plans carry its own query rather than SQL: the check of a plan's analytics
  // claims (money, coverage, reporting period) against that query; empty: the SQL rules.
  std::function<Result<void>(const wire::Plan& plan)> plan_analytics;
  // The fields of a plan's metrics, breakdowns and reporting period held to their captured
  // mapping types; empty: nothing to check.
  std::function<Result<void>(const wire::Plan& plan, const std::vector<wire::Row>& rows)> plan_field_types;
  // The chart bindings and aggregation layout of a plan, then its analytics completed with the
  // count and coverage outputs the kind's result provides (the plan changes only on success);
  // empty: nothing to check.
  std::function<Result<void>(wire::Plan& plan)> plan_chart;
  // The result columns of the kind's query that count documents, in the reader's order; empty:
  // none.
  std::function<std::vector<std::string>(std::string_view query)> plan_count_columns;
  // A kind whose results carry neither a chart nor analytics: the sentence refusing a plan that
  // asks for them; empty: plans may ask for both.
  std::string_view plan_presentation_refusal;
  // The codes of the kind's failures (EngineFailure::code, as its engine gives them beside its
  // sentences) that a corrected query may fix; empty: the kind's failures are never corrected.
  std::vector<CorrectableFailure> correctable_failures;
};

using ConnectorHandle = std::shared_ptr<const Connector>;

// The descriptor of `source`: the registered one, or the empty one.
ConnectorHandle connector_for(wire::Source source);

class EngineRegistrar;
struct RegistrarTestAccess;

// The table's one writer. Only the registrar, which checks a descriptor whole before it registers
// it, and the tests' access point (tests/support/registrar_test_access.hpp) reach it.
class ConnectorTable {
  // Registers (or replaces) the descriptor of `source`; nothing removes one except another call.
  static void register_connector(wire::Source source, Connector connector);

  friend class EngineRegistrar;
  friend struct RegistrarTestAccess;
};

// The one answer of a kind whose runner is not part of this build (kind kRefused).
Stop not_available_yet(wire::Source source);

// Sentences of plan readers that every route shares.
inline constexpr std::string_view kPlanCancelled = "Query plan cancelled.";
inline constexpr std::string_view kPlanCancelledDuringConnection =
    "Query plan cancelled during connection.";
inline constexpr std::string_view kPlanConnectionTimedOut = "Query plan connection timed out.";
inline constexpr std::string_view kPlanTimedOut = "Query plan timed out.";
inline constexpr std::string_view kPlanInterrupted = "Query plan task interrupted.";
// The bound of a plan reader's whole plan (or of its session's opening and statement).
inline constexpr std::chrono::seconds kPlanLimit{15};
inline constexpr uint64_t kPlanMaxRows = 1000;
inline constexpr uint64_t kPlanMaxBytes = 2097152;

// Bounds of the column listing and of the foreign-key listing of schema discovery.
inline constexpr uint64_t kDiscoveryMaxRows = 50000;
inline constexpr uint64_t kDiscoveryMaxBytes = 16777216;
inline constexpr uint64_t kRelationshipMaxRows = 5000;
inline constexpr uint64_t kRelationshipMaxBytes = 4194304;

}  // namespace tessary::sources
