#include "mcp/activity.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "mcp/mcp_state.hpp"
#include "runtime/clock.hpp"
#include "wire/value.hpp"
#include "workspace/unflushed_commits.hpp"
#include "workspace/workspace.hpp"

namespace tessary::mcp {

namespace {

constexpr int64_t kActivityMaxAgeMs = 2'592'000'000;  // 30 days
constexpr int64_t kActivityMaxRows = 1000;

// The first column of the first row of a cached statement, bound to `args`: nullopt for no row
// or NULL, false on failure.
template <class... Args>
bool first_value(sqlite::Database& db, std::string_view sql, std::optional<int64_t>& out, const Args&... args) {
  out.reset();
  auto st = db.cached(sql);
  if (!st || !(*st)->bind_all(args...)) return false;
  auto row = (*st)->step();
  if (!row) return false;
  if (*row && !(*st)->column_is_null(0)) out = (*st)->column_int64(0);
  return true;
}

// Rows older than 30 days, and every row beyond the newest 1000 (newest by created_at, then by
// rowid). The rows beyond the newest 1000 are the oldest count-1000 in the opposite order, and
// ids are unique, so this removes the same rows as asking which ids are not among the newest
// 1000, without building and sorting the list of the 1000 ids to keep. It reads and sorts every
// row (about 0.25 ms on a full table): the prune for a table whose order is not known.
bool prune_any_order(sqlite::Database& db, int64_t cutoff) {
  auto st = db.cached(
      "DELETE FROM mcp_activity WHERE created_at < ?1 OR rowid IN (SELECT rowid FROM "
      "mcp_activity ORDER BY created_at,rowid LIMIT max(0,(SELECT count(*) FROM "
      "mcp_activity)-1000))");
  return st && (*st)->bind(1, cutoff) && (*st)->run();
}

// Whether the rows' times never decrease with their rowids: one pass over the table.
bool times_follow_rowids(sqlite::Database& db) {
  auto st = db.cached("SELECT created_at FROM mcp_activity ORDER BY rowid");
  if (!st) return false;
  std::optional<int64_t> previous;
  while (true) {
    auto row = (*st)->step();
    if (!row) return false;
    if (!*row) return true;
    const int64_t at = (*st)->column_int64(0);
    if (previous && at < *previous) return false;
    previous = at;
  }
}

// The same rows as prune_any_order, for a table whose times never decrease with its rowids:
// ordered by time, then rowid, the rows are in rowid order, so the oldest are the smallest
// rowids and the rows older than 30 days are those below the first younger one. A few seeks
// instead of reading every row.
bool prune_in_rowid_order(sqlite::Database& db, int64_t cutoff) {
  std::optional<int64_t> rows;
  std::optional<int64_t> first_young;
  if (!first_value(db, "SELECT count(*) FROM mcp_activity", rows) ||
      !first_value(db, "SELECT rowid FROM mcp_activity WHERE created_at >= ?1 ORDER BY rowid LIMIT 1", first_young,
                   cutoff)) {
    return false;
  }
  if (!first_young) return prune_any_order(db, cutoff);  // every row is older than 30 days
  int64_t cut = *first_young;
  if (rows && *rows > kActivityMaxRows) {
    std::optional<int64_t> last_beyond;
    if (!first_value(db, "SELECT rowid FROM mcp_activity ORDER BY rowid LIMIT 1 OFFSET ?1", last_beyond,
                     *rows - kActivityMaxRows - 1) ||
        !last_beyond) {
      return false;
    }
    cut = std::max(cut, *last_beyond + 1);
  }
  auto st = db.cached("DELETE FROM mcp_activity WHERE rowid < ?1");
  return st && (*st)->bind(1, cut) && (*st)->run();
}

// The table's count and its last row, as a prune leaves them.
std::optional<ActivityLogShape> read_shape(sqlite::Database& db) {
  ActivityLogShape shape;
  std::optional<int64_t> rows;
  if (!first_value(db, "SELECT count(*) FROM mcp_activity", rows) || !rows) return std::nullopt;
  shape.rows = *rows;
  auto st = db.cached("SELECT rowid, created_at FROM mcp_activity ORDER BY rowid DESC LIMIT 1");
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  if (!row) return std::nullopt;
  if (*row) {
    shape.last_rowid = (*st)->column_int64(0);
    shape.newest_at = (*st)->column_int64(1);
  }
  shape.known = true;
  return shape;
}

// Whether the table is as the last prune left it. Only this file writes it, so an unchanged count
// and last rowid say that no row came or went since.
bool unchanged_since(sqlite::Database& db, const ActivityLogShape& shape) {
  if (!shape.known) return false;
  auto now = read_shape(db);
  return now && now->rows == shape.rows && now->last_rowid == shape.last_rowid;
}

}  // namespace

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
    ActivityLogShape& shape = state.activity_shape;
    // Rows written in the order of their times stay so while each new time is no earlier than
    // the newest (a replaced row leaves, its id comes back last).
    bool ordered = together && unchanged_since(db, shape) && at >= shape.newest_at;
    shape.known = false;  // known again only once this write is committed
    if (auto st = db.cached("INSERT OR REPLACE INTO mcp_activity(id,payload,created_at) VALUES(?1,?2,?3)")) {
      if ((*st)->bind(1, request_id) && (*st)->bind(2, payload) && (*st)->bind(3, at)) (void)(*st)->run();
    }
    if (!ordered) ordered = times_follow_rowids(db);
    const int64_t cutoff = at - kActivityMaxAgeMs;
    if (!(ordered && prune_in_rowid_order(db, cutoff))) {
      ordered = false;
      (void)prune_any_order(db, cutoff);
    }
    std::optional<ActivityLogShape> after = ordered && together ? read_shape(db) : std::nullopt;
    if (together && !db.exec_cached("COMMIT")) {
      if (!db.autocommit()) (void)db.exec_cached("ROLLBACK");
      return {};
    }
    if (after) shape = *after;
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
