// The two commands and the steps they share: preparation, the live re-check, the identity test
// of the live connection, and the common frame of the apply around each engine's write path.
#include <mutex>

#include "schema_changes/engine_table.hpp"
#include "wire/names.hpp"

namespace tessary::schema_changes {

namespace {

std::mutex g_hooks_mu;
std::function<void(std::string_view)> g_ddl_observer;
std::function<void(int)> g_before_commit;

bool gate_admits(wire::Source s) {
  switch (s) {
    case wire::Source::kPostgres:
    case wire::Source::kMysql:
    case wire::Source::kMariadb:
    case wire::Source::kSqlite:
    case wire::Source::kOracle:
    case wire::Source::kSqlserver:
    case wire::Source::kDuckdb: return true;
    case wire::Source::kLibsql:
    case wire::Source::kRedis:
    case wire::Source::kMongodb:
    case wire::Source::kClickhouse:
    case wire::Source::kSnowflake:
    case wire::Source::kBigquery:
    case wire::Source::kRedshift:
    case wire::Source::kDynamodb:
    case wire::Source::kDatabricks:
    case wire::Source::kTrino:
    case wire::Source::kElasticsearch:
    case wire::Source::kOpensearch: return false;
  }
  return false;
}

std::string not_available_yet(wire::Source s) {
  return std::string(wire::source_display_name(s)) + " connections are not available yet.";
}

}  // namespace

std::string index_column_gone(std::string_view column) {
  return "The index column " + wire::quoted_name(column) +
         " no longer exists. Refresh the table before retrying.";
}

wire::SchemaChangeOutcome failed(std::string message) {
  return {wire::SchemaChangeStatus::kFailed, std::move(message)};
}
wire::SchemaChangeOutcome unknown(std::string message) {
  return {wire::SchemaChangeStatus::kUnknown, std::move(message)};
}

void notify_ddl_sent(std::string_view ddl) {
  std::function<void(std::string_view)> observer;
  {
    std::lock_guard lock(g_hooks_mu);
    observer = g_ddl_observer;
  }
  if (observer) observer(ddl);
}

void before_postgres_commit(int backend_pid) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(g_hooks_mu);
    hook = g_before_commit;
  }
  if (hook) hook(backend_pid);
}

namespace test_hooks {
void set_ddl_observer(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(g_hooks_mu);
  g_ddl_observer = std::move(observer);
}
void set_before_postgres_commit(std::function<void(int)> hook) {
  std::lock_guard lock(g_hooks_mu);
  g_before_commit = std::move(hook);
}
}  // namespace test_hooks

Result<PreparedSchemaChange> prepare_schema_change(connections::ConnectionRegistry& registry,
                                                   const wire::SchemaChangeRequest& request) {
  if (auto v = validate_schema_change_request(request); !v) return fail(v.error());
  auto live = registry.get_live_connection(request.connection_id);
  if (!live) return fail(live.error());
  const wire::ConnectionInput& input = (*live)->input;
  if (input.source != request.source) return fail("The connection source changed. Refresh and retry.");
  if (!gate_admits(input.source)) {
    return fail("Schema changes are currently supported for PostgreSQL, SQLite, MySQL and MariaDB.");
  }
  if (input.read_only) {
    return fail(
        "This connection is read-only. Turn off Read-only in its connection settings before making "
        "changes.");
  }
  auto ddl = build_schema_change_sql(request);
  if (!ddl) return fail(ddl.error());
  if (ddl->size() > kMaxDdlBytes) return fail("The generated schema change exceeds its size bound.");
  return PreparedSchemaChange{request, *live, std::move(*ddl)};
}

Result<void> check_live_connection_unchanged(const connections::ConnectionRegistry& registry,
                                             const PreparedSchemaChange& prepared) {
  auto live = registry.get_live_connection(prepared.request.connection_id);
  if (!live) return fail(live.error());
  if (*live != prepared.connection) return fail(std::string(kConnectionChanged));
  return {};
}

Result<void> recheck_schema_change_target(connections::ConnectionRegistry& registry,
                                          const PreparedSchemaChange& prepared) {
  if (auto same = check_live_connection_unchanged(registry, prepared); !same) return same;
  const auto* engine = schema_change_engine(prepared.connection->input.source);
  if (!engine) return fail(not_available_yet(prepared.connection->input.source));
  return engine->recheck(registry, prepared);
}

Result<wire::SchemaChangePreview> schema_change_preview(connections::ConnectionRegistry& registry,
                                                        const wire::SchemaChangeRequest& request) {
  auto permit = registry.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  auto prepared = prepare_schema_change(registry, request);
  if (!prepared) return fail(prepared.error());
  if (auto checked = recheck_schema_change_target(registry, *prepared); !checked) {
    return fail(checked.error());
  }
  wire::SchemaChangePreview preview;
  preview.sql = std::move(prepared->ddl);
  std::string warning = schema_change_warning(prepared->connection->input.source);
  if (!warning.empty()) preview.warning = std::move(warning);
  return preview;
}

Result<wire::SchemaChangeOutcome> apply_schema_change(connections::ConnectionRegistry& registry,
                                                      const wire::SchemaChangeRequest& request) {
  auto permit = registry.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  if (!request.confirmed) return failed("Confirm the reviewed SQL preview before applying.");
  auto prepared = prepare_schema_change(registry, request);
  if (!prepared) return failed(std::move(prepared.error()));
  if (auto checked = recheck_schema_change_target(registry, *prepared); !checked) {
    return failed(std::move(checked.error()));
  }
  const auto* engine = schema_change_engine(prepared->connection->input.source);
  if (!engine) return failed(not_available_yet(prepared->connection->input.source));
  return engine->apply(registry, *prepared);
}

std::string write_schema_change_preview_json(const wire::SchemaChangePreview& preview) {
  return wire::write_json(preview);
}

std::string write_schema_change_outcome_json(const wire::SchemaChangeOutcome& outcome) {
  return wire::write_json(outcome);
}

}  // namespace tessary::schema_changes
