/*
 * Builds Oracle DDL for schema changes and carries it out in two guarded stages. The recheck and
 * the apply both run the same target check on a worker connection, comparing the request with the
 * live object type, columns and indexes. The apply repeats that check on the connection that will
 * send the DDL, then waits at a gate until the caller's side has confirmed the connection is
 * unchanged. After the DDL is sent the answer is one of three: applied, failed for a listed
 * refusal, or unknown. The settings permit is taken before the job starts and travels with it.
 */
#include "sources/oracle/oracle_schema_change.hpp"

#include <chrono>

#include "sources/connector.hpp"
#include "sources/oracle/oracle_table_metadata.hpp"
#include "sources/oracle/oracle_worker.hpp"
#include "sql/quote.hpp"

namespace tessary::engines::oracle {

using namespace tessary::sources;

namespace {

// Applied separately to the recheck and to the apply; each computes a fresh deadline from it.
constexpr auto kBudget = std::chrono::seconds(15);

// ORA codes that mean the database refused the DDL, so nothing was changed.
bool definite_refusal(int32_t code) {
  // A code belongs here only if it proves that nothing was changed, because apply reports it as a
  // plain failure. For example, 942 is listed and gives a failure, while 3113 is not and leaves
  // the outcome unknown.
  static constexpr int32_t kCodes[] = {1,    900,  904,  907,  917,  921,  922,  942,  955,  1031, 1408,
                                       1430, 1442, 1451, 1452, 1471, 1735, 2260, 2261, 2264, 2289, 3001};
  for (int32_t c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

// Compares byte for byte, so "ID" and "id" are two different columns, as they are for quoted
// Oracle identifiers.
bool has_column_named_exactly(const std::vector<wire::MetadataColumn>& columns, std::string_view name) {
  for (const auto& c : columns) {
    if (c.name == name) return true;
  }
  return false;
}

Result<void> check_oracle_schema_change_target(OracleConnection& c, const wire::SchemaChangeRequest& r,
                                               const std::atomic<bool>& cancelled) {
  if (!r.table) return fail("Choose a table.");
  // The names go in as binds, not as part of the SQL text, and must match the dictionary's
  // spelling exactly. One row is enough to tell whether a table or view of that name exists.
  auto kind = oracle_query_rows(
      c, "SELECT object_type FROM all_objects WHERE owner=:1 AND object_name=:2 AND object_type IN ('TABLE','VIEW')",
      {r.schema, *r.table}, 1, 1024, cancelled);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // Creating a table needs the name to be free and has no columns to compare, so it is settled
  // before the metadata is read.
  if (std::holds_alternative<wire::CreateTable>(r.operation)) {
    if (!kind->rows.empty()) return fail("An object with that name already exists. Choose another name.");
    return {};
  }
  // Refuses a missing object, an empty or null answer, and a view: "VIEW" differs from "TABLE", so
  // the change stops here.
  if (kind->rows.empty() || kind->rows[0].empty() || kind->rows[0][0] != std::optional<std::string>("TABLE")) {
    return fail("Schema changes require an existing ordinary table.");
  }
  auto metadata = read_oracle_table_metadata(c, r.schema, *r.table, cancelled, false);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (!metadata->columns.is_available()) return fail("Authoritative columns unavailable.");
  const auto& columns = std::get<0>(metadata->columns.content);
  if (const auto* add = std::get_if<wire::AddColumn>(&r.operation)) {
    if (has_column_named_exactly(columns, add->column.name)) return fail("That column already exists.");
  } else if (const auto* rename = std::get_if<wire::RenameColumn>(&r.operation)) {
    // The old name must still exist and the new one must be free. Renaming A to A is therefore
    // refused too, since A is already among the columns.
    if (!has_column_named_exactly(columns, rename->from) || has_column_named_exactly(columns, rename->to)) {
      return fail("Column names changed. Refresh the schema and retry.");
    }
  } else if (const auto* index = std::get_if<wire::CreateIndex>(&r.operation)) {
    for (const auto& name : index->columns) {
      if (!has_column_named_exactly(columns, name)) return fail("An index column no longer exists.");
    }
    // Unlike the columns, an unavailable index list does not stop the change; a duplicate name is
    // then left for the server to refuse.
    if (metadata->indexes.is_available() &&
        has_index_named_exactly(std::get<0>(metadata->indexes.content), index->name)) {
      return fail("That index already exists.");
    }
  }
  return {};
}

}  // namespace

// Both lists have eight entries in the same order: the fourth pairs NUMBER(1) with "Boolean
// (0/1)", the last pairs CLOB with "JSON text". Adding or moving a type means changing both.
OracleSchemaChange::OracleSchemaChange()
    : StandardSchemaChange(sql::Dialect::Oracle,
                           {.ddl_types = {"NVARCHAR2(2000)", "NUMBER(38)", "BINARY_DOUBLE", "NUMBER(1)",
                                          "DATE", "TIMESTAMP(6)", "BLOB", "CLOB"},
                            .type_labels = {"Unicode text (2,000 characters)", "Integer (38 digits)", "Real number", "Boolean (0/1)",
                                            "Date/time", "Timestamp", "Binary", "JSON text"},
                            .warning = kImplicitCommitWarning}) {}

// A national-character literal keeps the text's characters beyond the database character set.
Result<std::string> OracleSchemaChange::text_literal(std::string_view text) const {
  auto quoted = sql::quote_literal(sql::Dialect::Oracle, text);
  if (!quoted) return quoted;
  return "N" + *quoted;
}

// Joins quoted name, type, default, NOT NULL and checks in that order; the first part that cannot
// be quoted ends it with its error. A required Boolean named ACTIVE without a default becomes
// "ACTIVE" NUMBER(1) NOT NULL CHECK ("ACTIVE" IN (0,1)).
Result<std::string> OracleSchemaChange::column_definition(
    const wire::SchemaColumnSpec& column) const {
  auto name = quoted(column.name);
  if (!name) return name;
  std::string out = *name + " " + std::string(column_type(column.data_type));
  if (column.default_value) {
    auto value = literal(*column.default_value);
    if (!value) return value;
    out += default_clause(*value);
  }
  if (column.primary || !column.nullable) out += " NOT NULL";
  // The column type alone would accept other digits or any text. A null passes both checks,
  // because Oracle rejects a row only when the condition is false, so nullable columns stay
  // nullable.
  if (column.data_type == wire::SchemaDataType::kBoolean) out += " CHECK (" + *name + " IN (0,1))";
  if (column.data_type == wire::SchemaDataType::kJson) out += " CHECK (" + *name + " IS JSON)";
  return out;
}

std::string OracleSchemaChange::add_column(const std::string& table,
                                           const std::string& definition) const {
  return "ALTER TABLE " + table + " ADD (" + definition + ");";
}

Result<std::string> OracleSchemaChange::index_name(const wire::SchemaChangeRequest& request,
                                                   const wire::CreateIndex& index) const {
  // An unqualified name would put the index into the schema of the connected user.
  return qualified(request.schema, index.name);
}

Result<void> OracleSchemaChange::recheck(const SchemaChangeWork& work) const {
  auto out = run_on_oracle_worker<bool>(
      work.input,
      [request = work.request](OracleConnection& c, const std::atomic<bool>& cancelled) -> Result<bool> {
        if (auto checked = check_oracle_schema_change_target(c, request, cancelled); !checked) {
          return std::unexpected(std::move(checked.error()));
        }
        // The value carries no meaning; the worker needs a result type, and success is all that
        // matters here.
        return true;
      },
      nullptr, runtime::deadline_after(kBudget));
  // No cancellation is passed in, so the deadline is what ends this race early.
  if (out.end != runtime::RaceEnd::kFinished) return fail("Schema validation timed out.");
  if (!out.value) return std::unexpected(std::move(out.value.error()));
  return {};
}

wire::SchemaChangeOutcome OracleSchemaChange::apply(const SchemaChangeWork& work) const {
  auto held = work.settings_permit();
  if (!held) return schema_change_failed(std::string(kSettingsChanging));
  auto outcome = run_gated_oracle_job<wire::SchemaChangeOutcome>(
      work.input,
      [held, request = work.request, ddl = work.ddl, ddl_sent = work.ddl_sent](
          OracleConnection& c, const std::atomic<bool>& cancelled,
          OracleCommitGate& gate) mutable -> Result<wire::SchemaChangeOutcome> {
        // Drops the job's hold on the permit as the outcome is handed back. Every return of the
        // job goes through it, and a new one should too.
        auto release = [&](wire::SchemaChangeOutcome o) {
          held.reset();
          return o;
        };
        // The schema may have changed since the recheck, so the target is read again on the
        // connection that will run the DDL.
        if (auto checked = check_oracle_schema_change_target(c, request, cancelled); !checked) {
          return release(schema_change_failed(std::move(checked.error())));
        }
        // Readiness is signalled before waiting for the decision. The target check is then already
        // done, which keeps the time between the confirmation and the DDL short.
        gate.signal_ready();
        if (!gate.wait_decision()) return release(schema_change_failed("Connection changed before DDL was sent."));
        if (cancelled.load()) return release(schema_change_failed(std::string(kCancelledBeforeCommit)));
        const std::string text = trim_oracle_statement(ddl);
        // Reported before the call, with the exact text that is executed, so the report exists
        // even if the call never returns.
        if (ddl_sent) ddl_sent(text);
        // Oracle commits DDL implicitly: it is sent once, and only a definite refusal is a failure.
        auto ran = c.execute(text, {});
        if (ran) return release(schema_change_applied("Oracle DDL applied with an implicit commit. It cannot be rolled back."));
        // A code of 0 is never treated as a refusal, because without an ORA code nothing shows
        // that the server turned the DDL down.
        if (ran.error().ora_code != 0 && definite_refusal(ran.error().ora_code)) {
          return release(schema_change_failed(oracle_error_message(ran.error())));
        }
        return release(schema_change_unknown("Oracle DDL outcome could not be confirmed. Refresh the schema before retrying."));
      },
      [&] { return connection_unchanged(work).has_value(); }, runtime::deadline_after(kBudget));
  // No outcome arrived in time. The DDL may already have been sent, so this is reported as unknown
  // and not as a failure.
  if (!outcome) return schema_change_unknown("Oracle DDL timed out. Refresh the schema before retrying.");
  if (!*outcome) return schema_change_failed(std::move(outcome->error()));
  return std::move(**outcome);
}

}  // namespace tessary::engines::oracle
