// DuckDB: the live check runs as a job of the DuckDB worker inside a read-only transaction
// (preview), and the apply runs the check and the DDL inside one transaction on a worker that then
// holds it open until the waiting side confirms that the registry still holds the very connection
// the apply began with; only then does it commit. Names are bound as parameters.
#include <chrono>

#include "runtime/race.hpp"
#include "schema_changes/engine_table.hpp"
#include "sources/duckdb/duckdb_source.hpp"

namespace tessary::schema_changes {

namespace {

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

Result<void> recheck(connections::ConnectionRegistry&, const PreparedSchemaChange& prepared) {
  auto out = sources::run_on_duckdb_worker<bool>(
      prepared.connection->input,
      [request = prepared.request](const wire::ConnectionInput& input,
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

// The worker side of an apply, on its own lease.
wire::SchemaChangeOutcome run_duckdb_schema_change_job(const wire::ConnectionInput& input,
                                                       const sources::DuckDbCancelHandle& guard,
                                                       sources::DuckDbCommitGate& gate,
                                                       const wire::SchemaChangeRequest& request,
                                                       const std::string& ddl) {
  auto lease = sources::duckdb_job_prologue(input, guard);
  if (!lease) return failed(lease.error());
  auto& c = *lease->connection();
  if (auto b = sources::duckdb_exec(c, "BEGIN TRANSACTION"); !b) return failed(b.error());
  auto roll_back = [&](std::string message) -> wire::SchemaChangeOutcome {
    if (!sources::duckdb_exec(c, "ROLLBACK")) {
      return unknown("DuckDB DDL rollback could not be confirmed. Refresh before retrying.");
    }
    return failed(std::move(message));
  };
  if (auto checked = check_duckdb_schema_change_target(c, request, guard->cancelled); !checked) {
    return roll_back(checked.error());
  }
  if (auto cancelled = sources::duckdb_cancel_check(guard->cancelled); !cancelled) {
    return roll_back(cancelled.error());
  }
  notify_ddl_sent(ddl);
  if (auto ran = sources::duckdb_exec(c, ddl); !ran) return roll_back(ran.error());
  gate.signal_ready();
  if (!gate.wait_decision()) return roll_back("Connection changed before DDL commit.");
  if (auto cancelled = sources::duckdb_cancel_check(guard->cancelled); !cancelled) {
    return roll_back(cancelled.error());
  }
  if (!sources::duckdb_exec(c, "COMMIT")) {
    return unknown("DuckDB DDL commit could not be confirmed. Refresh before retrying.");
  }
  return {wire::SchemaChangeStatus::kApplied, std::nullopt};
}

wire::SchemaChangeOutcome apply(connections::ConnectionRegistry& registry,
                                const PreparedSchemaChange& prepared) {
  auto permit = registry.try_read_connection_settings();
  if (!permit) return failed(std::string(kSettingsChanging));
  auto held = std::make_shared<runtime::SettingsGate::Permit>(std::move(*permit));
  auto outcome = sources::run_gated_duckdb_job<wire::SchemaChangeOutcome>(
      prepared.connection->input,
      [held, request = prepared.request, ddl = prepared.ddl](
          const wire::ConnectionInput& input, const sources::DuckDbCancelHandle& guard,
          sources::DuckDbCommitGate& gate) mutable -> Result<wire::SchemaChangeOutcome> {
        auto out = run_duckdb_schema_change_job(input, guard, gate, request, ddl);
        held.reset();  // given back once the transaction has ended
        return out;
      },
      [&] { return check_live_connection_unchanged(registry, prepared).has_value(); },
      runtime::deadline_after(kBudget));
  if (!outcome) return unknown("DuckDB DDL timed out. Refresh the schema before retrying.");
  if (!*outcome) return failed(std::move(outcome->error()));
  return std::move(**outcome);
}

}  // namespace

const SchemaChangeEngine kDuckdbSchemaChange{&recheck, &apply};

}  // namespace tessary::schema_changes
