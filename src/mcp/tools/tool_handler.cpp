#include <algorithm>
#include <set>
#include <utility>

#include "connections/connection_info.hpp"
#include "connections/query_runs.hpp"
#include "connections/settings_changes.hpp"
#include "knowledge/knowledge.hpp"
#include "mcp/health/health.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp/result_export/result_export.hpp"
#include "mcp/tools/tool_support.hpp"
#include "mcp/tools/tools.hpp"
#include "query_analysis/query_analysis.hpp"
#include "saved_queries/saved_queries.hpp"
#include "sources/connector.hpp"
#include "workspace/workspace.hpp"

namespace tessary::mcp::tools {

namespace {

using wire::Source;
using wire::Value;

constexpr std::size_t kMaxStatementBytes = 65'536;
constexpr std::size_t kMaxAnswerBytes = 262'144;
constexpr std::uint64_t kForeignKeyBound = 201;
constexpr std::uint64_t kForeignKeyItems = 200;

// What one connection-bound call works with once the frame has found its connection.
struct Call {
  McpState& state;
  const std::string& tool;
  const std::string& request_id;
  const Value& args;
  std::string connection_id;
  wire::SavedConnection entry;
  std::string fingerprint;
  std::string live_key;  // the open connection that serves the call
  const runtime::CancelWatcher& abandoned;
};

std::unexpected<std::string> code(ToolCode c) { return tool_failure(c); }
// A step's own failure text, passed on as it is.
std::unexpected<std::string> code(std::string c) { return std::unexpected(std::move(c)); }

ReadFailure read_failure_of(const sources::StatementError& e) {
  ReadFailure f;
  f.message = e.message;
  f.code = e.code;
  f.detail = e.detail;
  f.hint = e.hint;
  f.connection_failure = e.connection_lost;
  f.connection_kind = e.connection_failure;
  f.kind = e.stop_kind;
  f.termination_confirmed = e.termination_confirmed;
  return f;
}

std::optional<std::string> text_member(const Value& args, std::string_view key) {
  const Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

int64_t observed_now() { return std::max<int64_t>(runtime::wall_now_ms(), 0); }

Result<wire::QueryResult> captured_schema(const Call& c) {
  if (!c.state.registry) return code(ToolCode::kSchemaUnavailable);
  auto captured = connections::require_captured_schema(*c.state.registry, c.live_key);
  if (!captured) return code(ToolCode::kSchemaUnavailable);
  return captured;
}

// The statement checks that come before a read of the tools: the length bound (no detail),
// then the manual-statement check, whose sentence is the detail.
Result<void> check_statement(const Call& c, std::string_view statement, wire::StatementMode mode) {
  if (statement.size() > kMaxStatementBytes) return code(ToolCode::kQueryRejected);
  if (auto ok = query_analysis::check_manual_statement(statement, mode, c.entry.source); !ok) {
    store_failure_detail(c.state, c.request_id, ok.error());
    return code(ToolCode::kQueryRejected);
  }
  return {};
}

// One statement through the connection manager's runner under the call's request id.
Result<wire::QueryResult> run_statement(const Call& c, std::string_view statement,
                                        wire::StatementMode mode, bool write) {
  auto r = connections::execute_tool_query(*c.state.registry, c.live_key, c.request_id, statement, mode);
  if (!r) return code(map_read_failure(c.state, c.request_id, c.entry, read_failure_of(r.error()), write));
  if (auto same = check_connection_unchanged(c.state, c.connection_id, c.fingerprint); !same) {
    // A write that ran may have committed, whatever happened to its connection since.
    return write ? code(ToolCode::kWriteOutcomeUnknown) : code(same.error());
  }
  return std::move(*r);
}

// The read tail: run, snapshot, retain, first page.
Result<Value> snapshot_tail(const Call& c, std::string_view statement, wire::StatementMode mode,
                            std::uint64_t row_limit, bool write) {
  auto result = run_statement(c, statement, mode, write);
  if (!result) return fail(result.error());
  Value snapshot = build_result_snapshot(c.request_id, c.connection_id, c.entry.source, *result,
                                         row_limit, statement, wire::statement_mode_name(mode));
  // A call the admission gave up keeps nothing: its id must not name a result afterwards.
  if (c.abandoned.is_cancelled()) return code(ToolCode::kCancelled);
  if (auto kept = retain_result(c.state, c.request_id, c.connection_id, c.fingerprint, snapshot); !kept)
    return write ? code(ToolCode::kWriteOutcomeUnknown) : code(kept.error());
  if (c.abandoned.is_cancelled()) {
    if (auto store = c.state.retained_results.lock()) (*store)->erase(c.request_id);
    return code(ToolCode::kCancelled);
  }
  auto page = read_result_page(c.state, c.request_id, Value::object());
  if (!page && write) return code(ToolCode::kWriteOutcomeUnknown);
  return page;
}

// ---- Tools without a connection -----------------------------------------------------------------

Result<Value> get_result(McpState& state, const Value& args) {
  auto id = required_text_argument(args, "result_id");
  if (!id) return fail(id.error());
  return read_result_page(state, *id, args);
}

Result<Value> export_results(McpState& state, const Value& args) {
  auto id = required_text_argument(args, "result_id");
  if (!id) return fail(id.error());
  auto snapshot = lookup_retained_result(state, *id);
  if (!snapshot) return fail(snapshot.error());
  auto format = required_text_argument(args, "format");
  if (!format) return fail(format.error());
  return result_export::export_retained_result(*id, *snapshot, *format, text_member(args, "filename"));
}

template <class Read, class Entry>
Result<Value> query_listing(McpState& state, const Value& args, Read read, Entry entry) {
  std::vector<Value> entries;
  try {
    if (!state.workspace) return code(ToolCode::kWorkspaceUnavailable);
    auto records = read(*state.workspace);
    if (!records) return fail(records.error());
    entries.reserve(records->size());
    for (const auto& r : *records) entries.push_back(entry(r));
  } catch (...) {
    return code(ToolCode::kWorkspaceUnavailable);
  }
  return page_query_list(std::move(entries), args);
}

// ---- Identity ----------------------------------------------------------------------------------

bool writes_capability(McpState& state, const wire::SavedConnection& entry) {
  return mcp_writes_allowed(state) && tool_kind_row(entry.source).writes &&
         health::write_supported(state, entry);
}

Value server_info(McpState& state, const wire::SavedConnection& entry) {
  const ToolKindRow row = tool_kind_row(entry.source);
  Value caps = Value::object();
  caps.add("read", Value::boolean(true));
  caps.add("writes", Value::boolean(writes_capability(state, entry)));
  caps.add("metadata", Value::string("cached"));
  caps.add("explain", Value::boolean(false));
  caps.add("foreign_keys", Value::boolean(static_cast<bool>(row.foreign_keys)));
  caps.add("count_rows", Value::boolean(row.counts));
  caps.add("distinct_values", Value::boolean(row.counts));
  caps.add("retained_result_export", Value::boolean(true));
  Value info = Value::object();
  info.add("source", wire::source_value(entry.source));
  info.add("name", Value::string(entry.name));
  info.add("server_version", Value());
  info.add("timezone", Value());
  info.add("capabilities", std::move(caps));
  return info;
}

Value list_databases(const wire::SavedConnection& entry) {
  Value db = Value::object();
  db.add("connection_id", Value::string(entry.id));
  db.add("name", Value::string(entry.name));
  Value dbs = Value::array();
  dbs.push_back(std::move(db));
  Value out = Value::object();
  out.add("scope", Value::string("configured_only"));
  out.add("databases", std::move(dbs));
  return out;
}

// ---- Discovery ---------------------------------------------------------------------------------

std::string_view cell_text(const wire::Row& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return {};
  return *row[i];
}

Value discovery_hit(const wire::Row& row) {
  Value hit = Value::object();
  hit.add("schema", Value::string(std::string(cell_text(row, 0))));
  hit.add("table", Value::string(std::string(cell_text(row, 1))));
  hit.add("column", Value::string(std::string(cell_text(row, 2))));
  hit.add("data_type", Value::string(std::string(cell_text(row, 3))));
  hit.add("nullable", Value::string(std::string(cell_text(row, 4))));
  return hit;
}

Result<Value> discovery_listing(const Call& c) {
  auto captured = captured_schema(c);
  if (!captured) return fail(captured.error());
  Value args = split_table_argument(*captured, c.args);
  std::vector<wire::Row> rows = filter_rows_by_schema(std::move(captured->rows), args);
  std::vector<Value> items;
  if (c.tool == "list_schemas") {
    std::set<std::string> names;
    for (const auto& row : rows) names.insert(std::string(cell_text(row, 0)));
    for (const auto& n : names) {
      Value item = Value::object();
      item.add("name", Value::string(n));
      items.push_back(std::move(item));
    }
  } else if (c.tool == "list_tables") {
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& row : rows) pairs.emplace(cell_text(row, 0), cell_text(row, 1));
    for (const auto& [schema, table] : pairs) {
      Value item = Value::object();
      item.add("schema", Value::string(schema));
      item.add("table", Value::string(table));
      item.add("kind", Value::string("table_or_view"));
      items.push_back(std::move(item));
    }
  } else if (c.tool == "search_schema" || c.tool == "get_table_schema") {
    auto search = text_member(args, "search");
    std::string lowered = search ? knowledge::lower_case(*search) : std::string();
    for (const auto& row : rows)
      if (discovery_row_matches(c.tool, args, lowered, row)) items.push_back(discovery_hit(row));
    if (c.tool == "get_table_schema" && items.empty()) return code(ToolCode::kTableNotFound);
  } else {
    return code(ToolCode::kUnsupportedCapability);
  }
  auto page = page_discovery_listing(std::move(items), args, captured->truncated);
  if (!page) return page;
  if (wire::to_json(*page).size() > kMaxAnswerBytes) return code(ToolCode::kResultLimit);
  return page;
}

// ---- Reads -------------------------------------------------------------------------------------

Result<Value> run_query(const Call& c) {
  auto max_rows = bounded_integer_argument(c.args, "max_rows", 100, 1000);
  if (!max_rows) return fail(max_rows.error());
  auto query = required_text_argument(c.args, "query");
  if (!query) return fail(query.error());
  if (auto ok = check_statement(c, *query, wire::StatementMode::kRead); !ok)
    return fail(ok.error());
  return snapshot_tail(c, *query, wire::StatementMode::kRead, *max_rows, /*write=*/false);
}

Result<Value> sample_rows(const Call& c) {
  auto limit = bounded_integer_argument(c.args, "limit", 20, 200);
  if (!limit) return fail(limit.error());
  auto captured = captured_schema(c);
  if (!captured) return fail(captured.error());
  Value args = split_table_argument(*captured, c.args);
  auto table = required_text_argument(args, "table");
  if (!table) return fail(table.error());
  auto schemas = matching_table_schemas(captured->rows, *table, text_member(args, "schema"));
  if (schemas.empty()) return code(ToolCode::kTableNotFound);
  if (schemas.size() > 1) return code(ToolCode::kAmbiguousTable);
  auto statement = tool_read_for_source(c.entry.source, schemas.front(), *table, *limit);
  if (!statement) return fail(statement.error());
  if (auto ok = check_statement(c, *statement, wire::StatementMode::kRead); !ok)
    return fail(ok.error());
  return snapshot_tail(c, *statement, wire::StatementMode::kRead, *limit, /*write=*/false);
}

Result<Value> count_or_distinct(const Call& c) {
  if (!tool_kind_row(c.entry.source).counts) return code(ToolCode::kUnsupportedCapability);
  auto captured = captured_schema(c);
  if (!captured) return fail(captured.error());
  auto resolved = resolve_table_argument(*captured, c.args);
  if (!resolved) return fail(resolved.error());
  auto relation = qualified_tool_table(c.entry.source, resolved->schema, resolved->table);
  if (!relation) return fail(relation.error());
  auto limit = bounded_integer_argument(c.args, "limit", 100, 200);
  if (!limit) return fail(limit.error());

  Value out = Value::object();
  out.add("connection_id", Value::string(c.connection_id));
  out.add("schema", Value::string(resolved->schema));
  out.add("table", Value::string(resolved->table));

  if (c.tool == "count_rows") {
    auto result = run_statement(c, count_rows_sql(c.entry.source, *relation),
                                wire::StatementMode::kRead, false);
    if (!result) return fail(result.error());
    if (result->truncated || result->rows.size() != 1) return code(ToolCode::kResultLimit);
    const wire::Row& row = result->rows.front();
    if (row.empty() || !row[0] || row[0]->empty() ||
        !std::all_of(row[0]->begin(), row[0]->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return code(ToolCode::kInvalidCountResult);
    out.add("row_count", Value::string(*row[0]));
    out.add("observed_at", Value::number(observed_now()));
    return out;
  }

  auto column = required_text_argument(c.args, "column");
  if (!column) return fail(column.error());
  bool known = std::any_of(captured->rows.begin(), captured->rows.end(), [&](const wire::Row& row) {
    return row.size() >= 3 && row[0] && row[1] && row[2] && *row[0] == resolved->schema &&
           *row[1] == resolved->table && *row[2] == *column;
  });
  if (!known) return code(ToolCode::kColumnNotFound);
  auto quoted = quote_tool_identifier(c.entry.source, *column);
  if (!quoted) return fail(quoted.error());
  auto result = run_statement(c, distinct_values_sql(c.entry.source, *quoted, *relation, *limit + 1),
                              wire::StatementMode::kRead, false);
  if (!result) return fail(result.error());
  Value values = Value::array();
  for (std::size_t i = 0; i < result->rows.size() && i < *limit; ++i) {
    const wire::Row& row = result->rows[i];
    values.push_back(!row.empty() && row[0] ? Value::string(*row[0]) : Value());
  }
  std::uint64_t returned = values.items().size();
  out.add("column", Value::string(*column));
  out.add("returned_values", Value::number(returned));
  out.add("values", std::move(values));
  out.add("truncated", Value::boolean(result->truncated || result->rows.size() > *limit));
  out.add("observed_at", Value::number(observed_now()));
  if (wire::to_json(out).size() > kMaxAnswerBytes) return code(ToolCode::kResultLimit);
  return out;
}

Result<Value> foreign_keys(const Call& c) {
  const ToolKindRow row = tool_kind_row(c.entry.source);
  if (!row.foreign_keys) return code(ToolCode::kUnsupportedCapability);
  auto captured = captured_schema(c);
  if (!captured) return fail(captured.error());
  auto resolved = resolve_table_argument(*captured, c.args);
  if (!resolved) return fail(resolved.error());
  auto statement = foreign_keys_sql(c.entry.source, resolved->schema, resolved->table, kForeignKeyBound);
  if (!statement) return code(ToolCode::kUnsupportedCapability);
  auto result = run_statement(c, *statement, wire::StatementMode::kRead, false);
  if (!result) return fail(result.error());
  static constexpr std::string_view kKeys[] = {"constraint_name",   "column",
                                               "referenced_schema", "referenced_table",
                                               "referenced_column", "ordinal"};
  Value items = Value::array();
  for (std::size_t i = 0; i < result->rows.size() && i < kForeignKeyItems; ++i) {
    const wire::Row& row = result->rows[i];
    if (row.size() != std::size(kKeys)) return code(ToolCode::kInvalidMetadataResult);
    Value item = Value::object();
    for (std::size_t k = 0; k < row.size(); ++k)
      item.add(std::string(kKeys[k]), row[k] ? Value::string(*row[k]) : Value());
    items.push_back(std::move(item));
  }
  Value out = Value::object();
  out.add("connection_id", Value::string(c.connection_id));
  out.add("schema", Value::string(resolved->schema));
  out.add("table", Value::string(resolved->table));
  out.add("items", std::move(items));
  out.add("truncated", Value::boolean(result->truncated || result->rows.size() >= kForeignKeyBound));
  out.add("origin", Value::string("live_catalog"));
  out.add("constraint_names_synthetic", Value::boolean(row.synthetic_key_names));
  if (wire::to_json(out).size() > kMaxAnswerBytes) return code(ToolCode::kResultLimit);
  return out;
}

// ---- The write tool ----------------------------------------------------------------------------

Result<Value> execute_write(const Call& c) {
  if (!mcp_writes_allowed(c.state)) return code(ToolCode::kWritesDisabled);
  if (!tool_kind_row(c.entry.source).writes) return code(ToolCode::kUnsupportedCapability);
  // Where only the connection's Read-only setting stands in the way (not a file import or a
  // snapshot, which stay read-only), the agent is told that, not that the source cannot write.
  if (c.entry.read_only) {
    wire::SavedConnection writable = c.entry;
    writable.read_only = false;
    if (health::write_supported(c.state, writable)) {
      store_failure_detail(c.state, c.request_id,
                           *connections::capabilities_for(c.entry.source, true).write_reason);
      return code(ToolCode::kQueryRejected);
    }
  }
  if (!health::write_supported(c.state, c.entry)) return code(ToolCode::kUnsupportedCapability);
  auto mode_name = required_text_argument(c.args, "mode");
  if (!mode_name) return fail(mode_name.error());
  // The argument check has held the name to "commit" or "rollback".
  auto mode = wire::parse_statement_mode(*mode_name);
  if (!mode) return code(ToolCode::kInvalidArgument);
  auto max_rows = bounded_integer_argument(c.args, "max_rows", 100, 1000);
  if (!max_rows) return fail(max_rows.error());
  auto query = required_text_argument(c.args, "query");
  if (!query) return fail(query.error());
  if (auto ok = check_statement(c, *query, *mode); !ok) return fail(ok.error());
  // The runner refuses DDL that commits implicitly before it touches the database; saying so
  // here keeps a refusal from reading as an outcome to verify.
  if (sources::connector_for(c.entry.source)->implicit_commit_ddl &&
      query_analysis::sql_has_implicit_commit_ddl(*query, c.entry.source)) {
    store_failure_detail(c.state, c.request_id,
                         std::string(wire::source_display_name(c.entry.source)) +
                             " DDL can commit implicitly. This connector supports reviewed INSERT, "
                             "UPDATE and DELETE only.");
    return code(ToolCode::kQueryRejected);
  }
  return snapshot_tail(c, *query, *mode, *max_rows, /*write=*/true);
}

}  // namespace

Result<Value> handle_tool_call(const std::shared_ptr<McpState>& shared, const std::string& tool,
                               const std::string& request_id, const Value& args,
                               const runtime::CancelWatcher& abandoned) {
  McpState& state = *shared;
  if (tool == "list_connections") {
    auto connections = health::list_connections(state, abandoned);
    if (!connections) return fail(connections.error());
    Value answer = Value::object();
    answer.add("connections", std::move(*connections));
    return answer;
  }
  if (tool == "get_result") return get_result(state, args);
  if (tool == "export_results") return export_results(state, args);
  if (tool == "list_saved_queries") {
    return query_listing(state, args, saved_queries::read_saved_queries,
                         [](const saved_queries::SavedQuery& q) { return saved_query_entry(q); });
  }
  if (tool == "list_recent_queries") {
    return query_listing(state, args, workspace::list_query_history,
                         [](const workspace::QueryHistoryEntry& h) { return recent_query_entry(h); });
  }

  auto connection_id = required_text_argument(args, "connection_id");
  if (!connection_id) return fail(connection_id.error());
  auto entry = find_live_connection(state, *connection_id);
  if (!entry) return fail(entry.error());
  if (tool == "server_info") return server_info(state, *entry);
  if (tool == "list_databases") return list_databases(*entry);

  std::string fingerprint = connection_fingerprint(*entry);
  if (tool == "sample_rows" && tool_kind_row(entry->source).sample == SampleForm::kNone)
    return code(ToolCode::kUnsupportedCapability);
  auto live_key = state.registry ? connections::live_connection_for_policy_entry(*state.registry, *entry)
                                 : std::nullopt;
  if (!live_key) return code(ToolCode::kConnectionOffline);

  Call call{state, tool, request_id, args, *connection_id, std::move(*entry), std::move(fingerprint),
            std::move(*live_key), abandoned};
  if (tool == "run_query") return run_query(call);
  if (tool == "sample_rows") return sample_rows(call);
  if (tool == "count_rows" || tool == "distinct_values") return count_or_distinct(call);
  if (tool == "foreign_keys") return foreign_keys(call);
  if (tool == "execute_write") return execute_write(call);
  return discovery_listing(call);
}

}  // namespace tessary::mcp::tools
