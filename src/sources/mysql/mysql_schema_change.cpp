// MySQL and MariaDB: the live check on a session of its own, and the apply, which sends the
// reviewed DDL once on a fresh session after repeating the check there. The server commits DDL
// implicitly, so there is no transaction to open or roll back: the outcome is applied, failed
// when the server refused the statement, or unknown when it may or may not have run.
#include "sources/mysql/mysql_schema_change.hpp"

#include <chrono>

#include "runtime/race.hpp"
#include "sources/mysql/mysql_session.hpp"
#include "sources/mysql/mysql_table_metadata.hpp"

namespace tessary::engines::mysql {

using namespace tessary::sources;

namespace {

namespace client = tessary::mysql;

constexpr auto kLimit = std::chrono::seconds(15);
constexpr std::string_view kUnknownOutcome =
    "DDL outcome is unknown after an interruption. Refresh the schema before retrying.";

// Steps of the check that run on an open session.
Result<void> check_on_session(client::MysqlSession& session, wire::Source source,
                              const wire::SchemaChangeRequest& r) {
  if (!r.table) return fail("Choose a table.");
  auto found = client::mysql_query_rows(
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
  auto metadata = read_mysql_table_metadata_in_session(session, source, r.schema, *r.table);
  if (!metadata) return fail(metadata.error());
  return check_request_against_metadata(r, *metadata, "Column metadata is unavailable.",
                                        "The column names changed. Refresh the schema and retry.",
                                        has_index_named);
}

Result<void> check_mysql_schema_change_target(const wire::ConnectionInput& input,
                                              const wire::SchemaChangeRequest& request) {
  auto session = client::open_mysql_session(input);
  if (!session) return fail(session.error());
  return check_on_session(*session, input.source, request);
}

}  // namespace

MysqlSchemaChange::MysqlSchemaChange()
    : StandardSchemaChange(sql::Dialect::MySql,
                           {.ddl_types = {"TEXT", "BIGINT", "REAL", "BOOLEAN",
                                          "DATE", "DATETIME(6)", "BLOB", "JSON"},
                            .type_labels = kStandardTypeLabels,
                            .warning = kImplicitCommitWarning,
                            .booleans = BooleanLiterals::kWords,
                            .runs_added_column_drafts = true}) {}

// The text's bytes in hexadecimal, so no escaping rule of the server's SQL mode can change them.
Result<std::string> MysqlSchemaChange::text_literal(std::string_view text) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "CONVERT(X'";
  for (unsigned char c : text) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  out += "' USING utf8mb4)";
  return out;
}

// The server takes an expression as a default only in parentheses.
std::string MysqlSchemaChange::default_clause(const std::string& literal) const {
  return " DEFAULT (" + literal + ")";
}

Result<void> MysqlSchemaChange::recheck(const SchemaChangeWork& work) const {
  auto out = runtime::race(
      [input = work.input, request = work.request]() {
        return check_mysql_schema_change_target(input, request);
      },
      nullptr, runtime::deadline_after(kLimit));
  if (out.end == runtime::RaceEnd::kTimedOut) return fail("Schema validation timed out.");
  if (out.threw || !out.value) return fail("Schema validation task interrupted.");
  return std::move(*out.value);
}

wire::SchemaChangeOutcome MysqlSchemaChange::apply(const SchemaChangeWork& work) const {
  const wire::ConnectionInput& input = work.input;
  auto opened = client::open_mysql_session(input);
  if (!opened) return schema_change_failed(std::move(opened.error()));
  auto session = std::make_shared<client::MysqlSession>(std::move(*opened));
  client::MysqlCancelGuard guard(input, session->connection_id());
  if (auto checked = check_on_session(*session, input.source, work.request); !checked) {
    guard.disarm();  // the session is idle: closing it is enough
    return schema_change_failed(std::move(checked.error()));
  }
  auto same = work.same_connection();
  if (!same) {
    guard.disarm();
    return schema_change_failed(std::move(same.error()));
  }
  if (!*same) {
    guard.disarm();
    return schema_change_failed("Connection changed before DDL was sent.");
  }
  work.ddl_sent(work.ddl);
  auto out = runtime::race(
      [session, ddl = work.ddl]() { return client::run_mysql_statement_typed(*session, ddl); },
      nullptr, runtime::deadline_after(kLimit), guard.remote_fire());
  if (out.end != runtime::RaceEnd::kFinished || out.threw || !out.value) {
    return schema_change_unknown(std::string(kUnknownOutcome));
  }
  if (*out.value) {
    guard.disarm();
    return schema_change_applied("DDL applied with an implicit commit. It cannot be rolled back.");
  }
  // The server refused the statement: it did not run. Any other failure (the connection broke or
  // was killed, the client gave up) leaves it unknown whether the server ran it.
  if (client::mysql_error_keeps_connection(out.value->error())) {
    guard.disarm();
    return schema_change_failed(client::mysql_error_message(std::move(out.value->error())));
  }
  return schema_change_unknown(std::string(kUnknownOutcome));
}

}  // namespace tessary::engines::mysql
