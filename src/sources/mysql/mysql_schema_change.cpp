// MySQL and MariaDB: the live check on a session of its own, and the apply, which sends the
// reviewed DDL once on a fresh session after repeating the check there. The server commits DDL
// implicitly, so there is no transaction to open or roll back: the outcome is applied, failed
// when the server refused the statement, or unknown when it may or may not have run.
#include <chrono>

#include "runtime/race.hpp"
#include "schema_changes/engine_table.hpp"
#include "sources/mysql/mysql_session.hpp"
#include "table_metadata/mysql_table_metadata.hpp"

namespace tessary::schema_changes {

namespace {

constexpr auto kLimit = std::chrono::seconds(15);
constexpr std::string_view kUnknownOutcome =
    "DDL outcome is unknown after an interruption. Refresh the schema before retrying.";

bool is_server_refusal(const std::string& sentence) {
  return sentence.size() >= 15 && sentence.starts_with("MySQL/MariaDB (");
}

// Steps of the check that run on an open session.
Result<void> check_on_session(mysql::MysqlSession& session, wire::Source source,
                              const wire::SchemaChangeRequest& r) {
  if (!r.table) return fail("Choose a table.");
  auto found = mysql::mysql_query_rows(
      session, "SELECT TABLE_TYPE FROM information_schema.tables WHERE TABLE_SCHEMA=? AND TABLE_NAME=?",
      {r.schema, *r.table}, 1, 1024);
  if (!found) return fail(found.error());
  if (std::holds_alternative<wire::CreateTable>(r.operation)) {
    if (!found->rows.empty()) return fail("An object with that name already exists. Choose another name.");
    return {};
  }
  if (found->rows.empty() || found->rows[0].empty() ||
      found->rows[0][0] != std::optional<std::string>("BASE TABLE")) {
    return fail("Schema changes require an existing ordinary table.");
  }
  auto metadata = table_metadata::read_mysql_table_metadata_in_session(session, source, r.schema, *r.table);
  if (!metadata) return fail(metadata.error());
  return check_request_against_metadata(r, *metadata, "Column metadata is unavailable.",
                                        "The column names changed. Refresh the schema and retry.",
                                        has_index_named);
}

Result<void> check_mysql_schema_change_target(const wire::ConnectionInput& input,
                                              const wire::SchemaChangeRequest& request) {
  auto session = mysql::open_mysql_session(input);
  if (!session) return fail(session.error());
  return check_on_session(*session, input.source, request);
}

Result<void> recheck(connections::ConnectionRegistry&, const PreparedSchemaChange& prepared) {
  auto out = runtime::race(
      [input = prepared.connection->input, request = prepared.request]() {
        return check_mysql_schema_change_target(input, request);
      },
      nullptr, runtime::deadline_after(kLimit));
  if (out.end == runtime::RaceEnd::kTimedOut) return fail("Schema validation timed out.");
  if (out.threw || !out.value) return fail("Schema validation task interrupted.");
  return std::move(*out.value);
}

wire::SchemaChangeOutcome apply(connections::ConnectionRegistry& registry,
                                const PreparedSchemaChange& prepared) {
  const wire::ConnectionInput& input = prepared.connection->input;
  auto opened = mysql::open_mysql_session(input);
  if (!opened) return failed(std::move(opened.error()));
  auto session = std::make_shared<mysql::MysqlSession>(std::move(*opened));
  mysql::MysqlCancelGuard guard(input, session->connection_id());
  if (auto checked = check_on_session(*session, input.source, prepared.request); !checked) {
    guard.disarm();  // the session is idle: closing it is enough
    return failed(std::move(checked.error()));
  }
  auto live = registry.get_live_connection(prepared.request.connection_id);
  if (!live) {
    guard.disarm();
    return failed(std::move(live.error()));
  }
  if (*live != prepared.connection) {
    guard.disarm();
    return failed("Connection changed before DDL was sent.");
  }
  notify_ddl_sent(prepared.ddl);
  auto out = runtime::race(
      [session, ddl = prepared.ddl]() { return mysql::run_mysql_statement(*session, ddl); },
      nullptr, runtime::deadline_after(kLimit), guard.remote_fire());
  if (out.end != runtime::RaceEnd::kFinished || out.threw || !out.value) {
    return unknown(std::string(kUnknownOutcome));
  }
  if (*out.value) {
    guard.disarm();
    wire::SchemaChangeOutcome applied;
    applied.status = wire::SchemaChangeStatus::kApplied;
    applied.message = "DDL applied with an implicit commit. It cannot be rolled back.";
    return applied;
  }
  if (is_server_refusal(out.value->error())) {
    guard.disarm();
    return failed(std::move(out.value->error()));
  }
  return unknown(std::string(kUnknownOutcome));
}

}  // namespace

const SchemaChangeEngine kMysqlSchemaChange{&recheck, &apply};

}  // namespace tessary::schema_changes
