// DuckDB: the live check runs as a job of the DuckDB worker inside a read-only transaction
// (preview), and the apply runs the check and the DDL inside one transaction on a worker that then
// holds it open until the waiting side confirms that the registry still holds the very connection
// the apply began with; only then does it commit. Names are bound as parameters.
#include "sources/duckdb/duckdb_schema_change.hpp"

#include <chrono>

#include "runtime/race.hpp"
#include "sources/duckdb/duckdb_source.hpp"

namespace tessary::engines::duckdb {

using namespace tessary::sources;

namespace {

constexpr std::string_view kJsonRefused =
    "DuckDB JSON columns require an extension that Tessary does not automatically load. Choose "
    "text or another supported type.";

constexpr auto kBudget = std::chrono::seconds(15);

Result<void> check_duckdb_schema_change_target(sources::DuckDbConnection& c,
                                               const wire::SchemaChangeRequest& r,
                                               const std::atomic<bool>& cancelled) {
  if (!r.table) return fail("Choose a table.");
  auto kind = sources::execute_duckdb_statement(
      c,
      "SELECT table_type FROM information_schema.tables WHERE table_catalog=current_database() AND "
      "table_schema=$1 AND table_name=$2",
      {r.schema, *r.table}, 1, 1024, cancelled);
  if (!kind) return fail(kind.error());
  if (std::holds_alternative<wire::CreateTable>(r.operation)) {
    if (!kind->rows.empty()) return fail("An object with that name already exists. Choose another name.");
    return {};
  }
  if (kind->rows.empty() || kind->rows[0].empty() || kind->rows[0][0] != std::optional<std::string>("BASE TABLE")) {
    return fail("Schema changes require an existing ordinary table.");
  }
  auto metadata = sources::read_duckdb_table_metadata(c, r.schema, *r.table, cancelled);
  if (!metadata) return fail(metadata.error());
  return check_request_against_metadata(r, *metadata, "Authoritative columns unavailable.",
                                        "Column names changed. Refresh the schema and retry.",
                                        has_index_named_exactly);
}

// The worker side of an apply, on its own lease.
wire::SchemaChangeOutcome run_duckdb_schema_change_job(const wire::ConnectionInput& input,
                                                       const sources::DuckDbCancelHandle& guard,
                                                       sources::DuckDbCommitGate& gate,
                                                       const wire::SchemaChangeRequest& request,
                                                       const std::string& ddl,
                                                       const std::function<void(std::string_view)>&
                                                           ddl_sent) {
  auto lease = sources::duckdb_job_prologue(input, guard);
  if (!lease) return schema_change_failed(lease.error());
  auto& c = *lease->connection();
  if (auto b = sources::duckdb_exec(c, "BEGIN TRANSACTION"); !b) {
    return schema_change_failed(b.error());
  }
  auto roll_back = [&](std::string message) -> wire::SchemaChangeOutcome {
    if (!sources::duckdb_exec(c, "ROLLBACK")) {
      return schema_change_unknown(
          "DuckDB DDL rollback could not be confirmed. Refresh before retrying.");
    }
    return schema_change_failed(std::move(message));
  };
  if (auto checked = check_duckdb_schema_change_target(c, request, guard->cancelled); !checked) {
    return roll_back(checked.error());
  }
  if (auto cancelled = sources::duckdb_cancel_check(guard->cancelled); !cancelled) {
    return roll_back(cancelled.error());
  }
  ddl_sent(ddl);
  if (auto ran = sources::duckdb_exec(c, ddl); !ran) return roll_back(ran.error());
  gate.signal_ready();
  if (!gate.wait_decision()) return roll_back("Connection changed before DDL commit.");
  if (auto cancelled = sources::duckdb_cancel_check(guard->cancelled); !cancelled) {
    return roll_back(cancelled.error());
  }
  if (!sources::duckdb_exec(c, "COMMIT")) {
    return schema_change_unknown(
        "DuckDB DDL commit could not be confirmed. Refresh before retrying.");
  }
  return schema_change_applied();
}

}  // namespace

// No JSON: the extension is never loaded, so JSON columns are refused.
DuckdbSchemaChange::DuckdbSchemaChange()
    : StandardSchemaChange(sql::Dialect::DuckDb,
                           {.ddl_types = {"TEXT", "BIGINT", "DOUBLE", "BOOLEAN",
                                          "DATE", "TIMESTAMP", "BLOB", "JSON"},
                            .type_labels = {"Text", "Big integer", "Real number", "Boolean",
                                            "Date", "Timestamp", "Binary", ""},
                            .warning = "DuckDB runs this DDL inside one transaction; a failed commit requires "
                                       "schema verification before retrying.",
                            .booleans = BooleanLiterals::kWords,
                            .runs_added_column_drafts = true}) {}

Result<void> DuckdbSchemaChange::check_request(const wire::SchemaChangeRequest& request) const {
  bool json = false;
  if (const auto* create = std::get_if<wire::CreateTable>(&request.operation)) {
    for (const auto& c : create->columns) json = json || c.data_type == wire::SchemaDataType::kJson;
  } else if (const auto* add = std::get_if<wire::AddColumn>(&request.operation)) {
    json = add->column.data_type == wire::SchemaDataType::kJson;
  }
  if (json) return fail(std::string(kJsonRefused));
  return {};
}

Result<void> DuckdbSchemaChange::recheck(const SchemaChangeWork& work) const {
  auto out = sources::run_on_duckdb_worker<bool>(
      work.input,
      [request = work.request](const wire::ConnectionInput& input,
                               const sources::DuckDbCancelHandle& guard) -> Result<bool> {
        auto lease = sources::duckdb_job_prologue(input, guard);
        if (!lease) return fail(lease.error());
        auto& c = *lease->connection();
        if (auto b = sources::duckdb_exec(c, "BEGIN TRANSACTION READ ONLY"); !b) return fail(b.error());
        // Left open: the release of the lease rolls the read-only transaction back.
        if (auto checked = check_duckdb_schema_change_target(c, request, guard->cancelled); !checked) {
          return fail(checked.error());
        }
        return true;
      },
      nullptr, runtime::deadline_after(kBudget));
  if (out.end != runtime::RaceEnd::kFinished) return fail("DuckDB DDL validation timed out.");
  if (!out.value) return fail(out.value.error());
  return {};
}

wire::SchemaChangeOutcome DuckdbSchemaChange::apply(const SchemaChangeWork& work) const {
  auto held = work.settings_permit();
  if (!held) return schema_change_failed(std::string(kSettingsChanging));
  auto outcome = sources::run_gated_duckdb_job<wire::SchemaChangeOutcome>(
      work.input,
      [held, request = work.request, ddl = work.ddl, ddl_sent = work.ddl_sent](
          const wire::ConnectionInput& input, const sources::DuckDbCancelHandle& guard,
          sources::DuckDbCommitGate& gate) mutable -> Result<wire::SchemaChangeOutcome> {
        auto out = run_duckdb_schema_change_job(input, guard, gate, request, ddl, ddl_sent);
        held.reset();  // given back once the transaction has ended
        return out;
      },
      [&] { return connection_unchanged(work).has_value(); },
      runtime::deadline_after(kBudget));
  if (!outcome) {
    return schema_change_unknown("DuckDB DDL timed out. Refresh the schema before retrying.");
  }
  if (!*outcome) return schema_change_failed(std::move(outcome->error()));
  return std::move(**outcome);
}

}  // namespace tessary::engines::duckdb
