// PostgreSQL: the live checks (outside a transaction for the re-check, inside the write
// transaction before the DDL) and the write path. Names are bound as parameters in every
// catalogue query and compared exactly as PostgreSQL stores them.
#include "sources/postgres/postgres_schema_change.hpp"

#include <chrono>

#include "sources/postgres/postgres_client.hpp"
#include "sources/postgres/transactions.hpp"
#include "sources/schema_change_support.hpp"
#include "sql/quote.hpp"

namespace tessary::engines::postgres {

using namespace tessary::sources;

namespace {

namespace pg = tessary::postgres;
using pg::PostgresClient;
using pg::PostgresClientPtr;
using runtime::RaceEnd;

// Longer than the 10 seconds the server allows a statement in the write transaction, so a slow
// statement there is normally ended by the server, with its own error, before this side stops
// waiting.
constexpr std::chrono::seconds kStepLimit{15};
// SET LOCAL ties each setting to this transaction, so COMMIT or ROLLBACK takes them all away. The
// short lock time-out makes the DDL give up when another session holds the table, since a waiting
// DDL lock would also queue the readers that come after it. text_literal depends on
// standard_conforming_strings being set here.
constexpr std::string_view kTransactionBatch =
    "BEGIN; SET LOCAL statement_timeout = '10s'; SET LOCAL lock_timeout = '2s'; SET LOCAL "
    "idle_in_transaction_session_timeout = '15s'; SET LOCAL search_path = pg_catalog, public; SET "
    "LOCAL standard_conforming_strings = on;";
constexpr std::string_view kInterrupted = "Database connection interrupted or query could not complete.";
constexpr std::string_view kQueryTimedOut = "Schema validation query timed out.";

// kOther stands for a name that exists but belongs to something else than an ordinary table, such
// as a view, an index, a sequence or a partitioned table.
enum class RelationKind { kAbsent, kOrdinaryTable, kOther };

// One catalogue query with text parameters within its own 15 seconds.
Result<pg::PgResult> catalogue_query(const PostgresClientPtr& client, std::string sql,
                                           std::vector<std::optional<std::string>> params) {
  // The closure owns the SQL and the parameters, so the step does not lean on this call's frame.
  auto out = pg::race_postgres_step(
      client,
      [sql = std::move(sql), params = std::move(params)](PostgresClient& c) {
        return c.query(sql, params);
      },
      nullptr, runtime::deadline_after(kStepLimit));
  // Three layers are opened in order: the race (time-out), the step itself (a throw or no value),
  // then the server's answer. Reading the value before the first two tests would dereference
  // nothing.
  if (out.end != RaceEnd::kFinished) return fail(std::string(kQueryTimedOut));
  if (out.threw || !out.value) return fail(std::string(kInterrupted));
  if (!*out.value) return fail(pg::postgres_error_message(std::move(out.value->error())));
  return std::move(**out.value);
}

// A relation name is unique within its schema, so there is at most one row and reading the first
// is enough.
Result<RelationKind> postgres_relation_kind(const PostgresClientPtr& client, std::string_view schema,
                                            std::string_view name) {
  auto r = catalogue_query(
      client,
      "SELECT c.relkind::text FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
      "c.relnamespace WHERE n.nspname = $1 AND c.relname = $2",
      {std::string(schema), std::string(name)});
  if (!r) return fail(r.error());
  if (r->rows() == 0) return RelationKind::kAbsent;
  return r->text(0, 0) == "r" ? RelationKind::kOrdinaryTable : RelationKind::kOther;
}

// attnum > 0 leaves out system columns such as ctid. A dropped column keeps its pg_attribute row,
// so without the attisdropped test its leftovers would count as a column.
Result<bool> postgres_column_exists(const PostgresClientPtr& client, std::string_view schema,
                                    std::string_view table, std::string_view column) {
  auto r = catalogue_query(
      client,
      "SELECT 1 FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
      "c.relname = $2 AND a.attname = $3 AND a.attnum > 0 AND NOT a.attisdropped",
      {std::string(schema), std::string(table), std::string(column)});
  if (!r) return fail(r.error());
  return r->rows() > 0;
}

Result<void> require_postgres_ordinary_table(const PostgresClientPtr& client,
                                             std::string_view schema, std::string_view table) {
  auto kind = postgres_relation_kind(client, schema, table);
  if (!kind) return fail(kind.error());
  if (*kind == RelationKind::kAbsent) return fail(std::string(kTableGone));
  if (*kind == RelationKind::kOther) return fail(std::string(kNotOrdinaryTable));
  return {};
}

// Every query here runs on the given client, so the caller decides whether the checks stand alone
// (recheck) or belong to the write transaction (apply). The first condition that does not hold
// ends the check with its own sentence.
Result<void> check_postgres_schema_change_target(const PostgresClientPtr& client,
                                                 const wire::SchemaChangeRequest& r) {
  if (!r.table) {
    return fail(std::holds_alternative<wire::CreateTable>(r.operation) ? "Choose a table name."
                                                                       : "Choose a table.");
  }
  const std::string& schema = r.schema;
  const std::string& table = *r.table;
  if (std::holds_alternative<wire::CreateTable>(r.operation)) {
    // Tables, views, indexes and sequences share one set of names in a schema, so a name held by
    // any of them blocks the new table.
    auto kind = postgres_relation_kind(client, schema, table);
    if (!kind) return fail(kind.error());
    if (*kind != RelationKind::kAbsent) return fail(std::string(kTableNameTaken));
    return {};
  }
  // From here on the operation changes an existing table, so that table is required before its
  // columns are looked at.
  if (auto t = require_postgres_ordinary_table(client, schema, table); !t) return t;
  if (const auto* add = std::get_if<wire::AddColumn>(&r.operation)) {
    auto exists = postgres_column_exists(client, schema, table, add->column.name);
    if (!exists) return fail(exists.error());
    if (*exists) return fail(std::string(kColumnTaken));
    return {};
  }
  if (const auto* rename = std::get_if<wire::RenameColumn>(&r.operation)) {
    auto from = postgres_column_exists(client, schema, table, rename->from);
    if (!from) return fail(from.error());
    if (!*from) return fail(std::string(kCurrentColumnGone));
    // Renaming a column to its own name ends here: the current column is found, and so is the new
    // one.
    auto to = postgres_column_exists(client, schema, table, rename->to);
    if (!to) return fail(to.error());
    if (*to) return fail(std::string(kNewColumnTaken));
    return {};
  }
  // AddColumn, RenameColumn and CreateTable have returned above. std::get throws if the request
  // holds anything but CreateIndex, so another operation needs its own branch before this line.
  const auto& index = std::get<wire::CreateIndex>(r.operation);
  for (const auto& column : index.columns) {
    auto exists = postgres_column_exists(client, schema, table, column);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(index_column_gone(column));
  }
  // PostgreSQL puts an index in its table's schema, where it shares names with tables, hence the
  // relation lookup under the same schema.
  auto kind = postgres_relation_kind(client, schema, index.name);
  if (!kind) return fail(kind.error());
  if (*kind != RelationKind::kAbsent) return fail(std::string(kIndexNameTaken));
  return {};
}

// A fixed text on the client within 15 seconds: nullopt on time-out, else the batch's result.
std::optional<pg::PgResultOr<void>> batch_step(const PostgresClientPtr& client,
                                                     std::string text) {
  auto out = pg::race_postgres_step(
      client, [text = std::move(text)](PostgresClient& c) { return c.execute_batch(text); }, nullptr,
      runtime::deadline_after(kStepLimit));
  if (out.end != RaceEnd::kFinished) return std::nullopt;
  if (out.threw || !out.value) {
    // A throw or a missing value becomes an ordinary error, which leaves nullopt to mean a
    // time-out and nothing else.
    return pg::PgResultOr<void>(std::unexpected(pg::PgError{std::nullopt, "", true, std::nullopt}));
  }
  return std::move(*out.value);
}

// The answer is dropped on purpose: the caller already has the failure it will report, and a
// failed rollback must not replace it.
void rollback_postgres_schema_change(const PostgresClientPtr& client) {
  (void)batch_step(client, "ROLLBACK");
}

// The caller supplies the time-out sentence, since a preview and a write describe the same wait
// differently.
Result<PostgresClientPtr> connect(const wire::ConnectionInput& input, std::string_view timed_out) {
  auto out = pg::race_postgres_connect(input, nullptr,
                                             runtime::deadline_after(kStepLimit));
  if (out.end != RaceEnd::kFinished) return fail(std::string(timed_out));
  if (out.threw || !out.value) return fail(std::string(kInterrupted));
  return std::move(*out.value);
}

}  // namespace

PostgresSchemaChange::PostgresSchemaChange()
    : StandardSchemaChange(sql::Dialect::PostgreSql,
                           {.ddl_types = {"TEXT", "INTEGER", "DOUBLE PRECISION", "BOOLEAN",
                                          "DATE", "TIMESTAMP", "BYTEA", "JSONB"},
                            .type_labels = kStandardTypeLabels,
                            .warning = "PostgreSQL runs this DDL inside one transaction; a lost connection "
                                       "during commit has an unknown outcome.",
                            .booleans = BooleanLiterals::kWords,
                            .runs_added_column_drafts = true}) {}

// The write path sets standard_conforming_strings, so a backslash is an ordinary character of a
// plain literal.
Result<std::string> PostgresSchemaChange::text_literal(std::string_view text) const {
  return sql::quote_literal(sql::Dialect::Generic, text);
}

// Opens a connection of its own and no transaction, so each catalogue query sees the database as
// it is at that moment.
Result<void> PostgresSchemaChange::recheck(const SchemaChangeWork& work) const {
  auto client = connect(work.input, "Schema validation connection timed out.");
  if (!client) return fail(client.error());
  return check_postgres_schema_change_target(*client, work.request);
}

// The order of steps decides what may be reported. Up to the DDL's answer a problem is a plain
// failure, because COMMIT has not been sent; from COMMIT on, a problem is reported as an unknown
// outcome.
wire::SchemaChangeOutcome PostgresSchemaChange::apply(const SchemaChangeWork& work) const {
  auto client = connect(work.input, "Schema change connection timed out.");
  if (!client) return schema_change_failed(std::move(client.error()));
  auto begun = batch_step(*client, std::string(kTransactionBatch));
  // An empty optional is a time-out, while an optional that holds an error is the server's or the
  // connection's refusal. The two tests must stay in this order.
  if (!begun) return schema_change_failed("Schema change transaction timed out.");
  if (!*begun) return schema_change_failed(pg::postgres_error_message(std::move(begun->error())));

  // The preview's check ran earlier on another connection, and the table may have changed since,
  // so it is repeated inside the transaction.
  if (auto checked = check_postgres_schema_change_target(*client, work.request); !checked) {
    rollback_postgres_schema_change(*client);
    return schema_change_failed(std::move(checked.error()));
  }
  if (auto same = connection_unchanged(work); !same) {
    rollback_postgres_schema_change(*client);
    return schema_change_failed(std::move(same.error()));
  }
  // Called before the DDL is sent, so the caller knows the text even when no answer comes back.
  work.ddl_sent(work.ddl);
  auto ran = batch_step(*client, work.ddl);
  if (!ran) {
    rollback_postgres_schema_change(*client);
    return schema_change_failed(
        "The schema change timed out before commit; no change was committed.");
  }
  if (!*ran) {
    rollback_postgres_schema_change(*client);
    return schema_change_failed(pg::postgres_error_message(std::move(ran->error())));
  }
  // The backend's process id is handed over while the connection is still known to answer; after a
  // lost COMMIT it would be too late to rely on it.
  work.before_commit((*client)->backend_pid());
  auto committed = batch_step(*client, "COMMIT");
  // Even an error answered to COMMIT is reported as unknown here, and no ROLLBACK follows.
  if (!committed || !*committed) {
    return schema_change_unknown(
        "The schema change may have committed, but the commit outcome is unknown. Refresh the "
        "schema and verify before retrying.");
  }
  // The change is committed by now and cannot be taken back, so a connection edited in the
  // meantime turns the outcome into unknown instead of failed.
  if (!connection_unchanged(work)) {
    return schema_change_unknown(std::string(kCommittedConnectionChanged));
  }
  return schema_change_applied();
}

}  // namespace tessary::engines::postgres
