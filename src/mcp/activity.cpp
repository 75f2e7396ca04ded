#include "mcp/activity.hpp"

#include "mcp/mcp_state.hpp"
#include "runtime/clock.hpp"
#include "wire/value.hpp"
#include "workspace/unflushed_commits.hpp"
#include "workspace/workspace.hpp"

namespace tessary::mcp {

namespace {
constexpr int64_t kActivityMaxAgeMs = 2'592'000'000;  // 30 days
}

void record_mcp_activity(McpState& state, const std::string& request_id, std::string_view tool,
                         const std::optional<std::string>& connection_id, std::string_view status) {
  int64_t at = std::max<int64_t>(0, runtime::wall_now_ms());
  wire::Value entry = wire::Value::object();
  entry.add("id", wire::Value::string(request_id));
  entry.add("tool", wire::Value::string(std::string(tool)));
  entry.add("connectionId", connection_id ? wire::Value::string(*connection_id) : wire::Value());
  entry.add("status", wire::Value::string(std::string(status)));
  entry.add("at", wire::Value::number(at));
  std::string payload = wire::to_json(entry);
  if (!state.workspace) return;
  // Every tool call writes two entries: like history rows they are bookkeeping, committed once
  // for the insert and its prune together and without waiting for a disk flush, with statements
  // kept prepared. A failed insert still prunes; a failed transaction falls back to the two
  // statements on their own.
  (void)workspace::with_connection(*state.workspace, "", [&](sqlite::Database& db) -> Result<void> {
    workspace::UnflushedCommits unflushed(db);
    const bool together = db.autocommit() && db.exec_cached("BEGIN DEFERRED");
    if (auto st = db.cached("INSERT OR REPLACE INTO mcp_activity(id,payload,created_at) VALUES(?1,?2,?3)")) {
      if ((*st)->bind(1, request_id) && (*st)->bind(2, payload) && (*st)->bind(3, at)) (void)(*st)->run();
    }
    // Rows older than 30 days, and every row beyond the newest 1000 (newest by created_at, then
    // by rowid). The rows beyond the newest 1000 are the oldest count-1000 in the opposite order,
    // and ids are unique, so this removes the same rows as asking which ids are not among the
    // newest 1000: without building and sorting the list of the 1000 ids to keep at every write
    // (about 3 ms on a full table, twice per call, under the workspace lock).
    if (auto st = db.cached(
            "DELETE FROM mcp_activity WHERE created_at < ?1 OR rowid IN (SELECT rowid FROM "
            "mcp_activity ORDER BY created_at,rowid LIMIT max(0,(SELECT count(*) FROM "
            "mcp_activity)-1000))")) {
      if ((*st)->bind(1, at - kActivityMaxAgeMs)) (void)(*st)->run();
    }
    if (together && !db.exec_cached("COMMIT") && !db.autocommit()) (void)db.exec_cached("ROLLBACK");
    return {};
  });
}

Result<std::string> mcp_status(McpState& state) {
  std::optional<uint16_t> port;
  if (auto server = state.server.lock()) port = (*server)->port;
  bool writes = mcp_writes_allowed(state);
  if (!state.workspace) return fail("Workspace unavailable");
  return workspace::with_connection(
      *state.workspace, "Workspace unavailable", [&](sqlite::Database& db) -> Result<std::string> {
        auto st = db.prepare("SELECT payload FROM mcp_activity ORDER BY created_at DESC,rowid DESC LIMIT 50");
        if (!st) return fail("Activity unavailable");
        wire::Value activity = wire::Value::array();
        while (true) {
          auto row = st->step();
          if (!row || !*row) break;
          auto parsed = wire::parse_json(st->column_text(0));
          if (parsed) activity.push_back(std::move(*parsed));
        }
        wire::Value status = wire::Value::object();
        status.add("port", port ? wire::Value::number(static_cast<uint64_t>(*port)) : wire::Value());
        status.add("protocolVersion", wire::Value::string("2026-07-28"));
        status.add("allowWrites", wire::Value::boolean(writes));
        status.add("activity", std::move(activity));
        wire::Value active = wire::Value::array();
        if (auto running = state.running_requests.lock())
          for (const auto& [id, token] : **running) active.push_back(wire::Value::string(id));
        status.add("active", std::move(active));
        return wire::to_json(status);
      });
}

}  // namespace tessary::mcp
