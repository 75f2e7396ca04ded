#include "sources/sqlserver/sqlserver_schema_change.hpp"

#include <chrono>

#include "runtime/race.hpp"
#include "sources/connector.hpp"
#include "sources/sqlserver/sqlserver_edit.hpp"
#include "sources/sqlserver/sqlserver_session.hpp"
#include "sources/sqlserver/sqlserver_table_metadata.hpp"

namespace tessary::engines::sqlserver {

using namespace tessary::sources;
namespace client = tessary::sqlserver;

namespace {

constexpr auto kLimit = std::chrono::seconds(15);

wire::SchemaChangeOutcome apply_on_own_session(const wire::ConnectionInput& input, const wire::SchemaChangeRequest& request,
                                               const std::string& ddl, const std::function<Result<bool>()>& same_connection,
                                               const std::function<void(std::string_view)>& ddl_sent,
                                               client::Abandon& abandon) {
  auto session = client::open_sqlserver_session(input);
  if (!session) return schema_change_failed(std::move(session.error()));
  if (!abandon.attach(session->remote_shutdown())) {
    return schema_change_unknown("Schema change timed out. Refresh the schema before retrying.");
  }
  if (auto begun = client::sqlserver_batch(*session, "BEGIN TRANSACTION"); !begun) {
    return schema_change_failed(client::sqlserver_error_message(begun.error()));
  }
  auto roll_back = [&](std::string message) {
    if (!client::sqlserver_batch(*session, "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION")) {
      return schema_change_unknown("Schema change rollback could not be confirmed. Refresh the schema before retrying.");
    }
    return schema_change_failed(std::move(message));
  };
  if (!std::holds_alternative<wire::CreateTable>(request.operation)) {
    if (!request.table) return roll_back("Choose a table.");
    if (auto locked = lock_sqlserver_table(*session, request.schema, *request.table); !locked) {
      return roll_back(std::move(locked.error()));
    }
  }
  if (auto checked = check_sqlserver_schema_change_target(*session, request); !checked) {
    return roll_back(std::move(checked.error()));
  }
  auto same = same_connection();
  if (!same) return roll_back(std::move(same.error()));
  if (!*same) return roll_back("Connection changed before DDL was sent.");
  if (ddl_sent) ddl_sent(ddl);
  if (auto ran = client::sqlserver_batch(*session, ddl); !ran) {
    return roll_back(client::sqlserver_error_message(ran.error()));
  }
  if (!client::sqlserver_batch(*session, "COMMIT TRANSACTION")) {
    return schema_change_unknown("Schema change commit outcome is unknown. Refresh the schema before retrying.");
  }
  abandon.detach();
  return schema_change_applied();
}

}  // namespace

Result<void> check_sqlserver_schema_change_target(client::SqlserverSession& session,
                                                  const wire::SchemaChangeRequest& r) {
  if (!r.table) return fail("Choose a table.");
  auto found = client::sqlserver_query(
      session, "SELECT TABLE_TYPE FROM information_schema.tables WHERE TABLE_SCHEMA=@P1 AND TABLE_NAME=@P2",
      {r.schema, *r.table}, 1, 1024);
  if (!found) return fail(found.error());
  if (std::holds_alternative<wire::CreateTable>(r.operation)) {
    if (!found->rows.empty()) return fail("An object with that name already exists. Choose another name.");
    return {};
  }
  if (found->rows.empty() || found->rows[0].empty() || found->rows[0][0] != std::optional<std::string>("BASE TABLE")) {
    return fail("Schema changes require an existing ordinary table.");
  }
  auto metadata = read_sqlserver_table_metadata(session, r.schema, *r.table);
  if (!metadata) return fail(metadata.error());
  return check_request_against_metadata(r, *metadata, "Column metadata is unavailable.",
                                        "The column names changed. Refresh the schema and retry.", has_index_named);
}

SqlserverSchemaChange::SqlserverSchemaChange()
    : StandardSchemaChange(sql::Dialect::SqlServer,
                           {.ddl_types = {"NVARCHAR(MAX)", "BIGINT", "FLOAT", "BIT",
                                          "DATE", "DATETIME2(6)", "VARBINARY(MAX)", "NVARCHAR(MAX)"},
                            .type_labels = {"Unicode text", "Big integer", "Real number", "Boolean",
                                            "Date", "Date/time", "Binary", "JSON text"},
                            .warning = "SQL Server runs this DDL inside one transaction; a lost connection "
                                       "during commit has an unknown outcome."}) {}

std::string SqlserverSchemaChange::add_column(const std::string& table,
                                              const std::string& definition) const {
  return "ALTER TABLE " + table + " ADD " + definition + ";";
}

// The procedure takes the column's quoted, qualified name and the new name as texts.
Result<std::string> SqlserverSchemaChange::rename_column(const std::string& table,
                                                         const wire::RenameColumn& rename) const {
  auto from = quoted(rename.from);
  if (!from) return from;
  auto object = text_literal(table + "." + *from);
  if (!object) return object;
  auto name = text_literal(rename.to);
  if (!name) return name;
  return "EXEC sys.sp_rename @objname=" + *object + ", @newname=" + *name + ", @objtype=N'COLUMN';";
}

Result<void> SqlserverSchemaChange::recheck(const SchemaChangeWork& work) const {
  auto abandon = std::make_shared<client::Abandon>();
  auto out = runtime::race(
      [input = work.input, request = work.request, abandon]() -> Result<void> {
        auto session = client::open_sqlserver_session(input);
        if (!session) return fail(session.error());
        if (!abandon->attach(session->remote_shutdown())) return fail("Schema validation timed out.");
        auto checked = check_sqlserver_schema_change_target(*session, request);
        abandon->detach();
        return checked;
      },
      nullptr, runtime::deadline_after(kLimit), [abandon] { abandon->fire(); });
  if (out.end == runtime::RaceEnd::kTimedOut) return fail("Schema validation timed out.");
  if (out.threw || !out.value) return fail("Schema validation task interrupted.");
  return std::move(*out.value);
}

wire::SchemaChangeOutcome SqlserverSchemaChange::apply(const SchemaChangeWork& work) const {
  auto abandon = std::make_shared<client::Abandon>();
  auto out = runtime::race(
      [input = work.input, request = work.request, ddl = work.ddl, same = work.same_connection,
       sent = work.ddl_sent, abandon]() { return apply_on_own_session(input, request, ddl, same, sent, *abandon); },
      nullptr, runtime::deadline_after(kLimit), [abandon] { abandon->fire(); });
  if (out.end != runtime::RaceEnd::kFinished || out.threw || !out.value) {
    return schema_change_unknown("Schema change timed out. Refresh the schema before retrying.");
  }
  return std::move(*out.value);
}

}  // namespace tessary::engines::sqlserver
