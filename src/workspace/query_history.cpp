#include <algorithm>
#include <limits>

#include "runtime/race.hpp"
#include "wire/record.hpp"
#include "workspace/unflushed_commits.hpp"
#include "workspace/workspace.hpp"

namespace tessary::workspace {

namespace {

constexpr size_t kMaxStoredSqlBytes = 65536;

std::string G() { return std::string(kStorageUnavailable); }

// History rows are written twice for every query, with commits that wait for no disk flush
// (UnflushedCommits). The statements of these writes are kept prepared on the connection
// (Database::cached): parsing them again for every query cost more than running them.
}  // namespace

Result<void> insert_query_history(WorkspaceStore& store, std::string_view query_id,
                                  std::string_view connection_label,
                                  std::optional<std::string_view> sql,
                                  std::optional<wire::Source> source) {
  std::optional<std::string> text;
  if (sql && sql->size() <= kMaxStoredSqlBytes) text = std::string(*sql);
  std::optional<std::string> kind = source_json_text(source);
  return with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<void> {
    int64_t started = now_ms();
    UnflushedCommits unflushed(db);
    if (!db.exec_cached("BEGIN DEFERRED")) return fail(G());
    // Rolls back unless committed.
    struct Open {
      sqlite::Database& db;
      bool done = false;
      ~Open() {
        if (!done && !db.autocommit()) (void)db.exec_cached("ROLLBACK");
      }
    } open{db};
    {
      auto ins = db.cached(
          "INSERT INTO query_history(id,connection_label,sql,status,started_at,source) VALUES "
          "(?1,?2,?3,'running',?4,?5)");
      if (!ins || !(*ins)->bind_all(query_id, connection_label, text, started, kind) || !(*ins)->run())
        return fail(G());
    }
    // Finished rows beyond the newest 500 go; rows beyond the newest 100 lose their text. The
    // newest rows are those of the largest rowids, so each rule is a range below the rowid of
    // the 500th (100th) newest row: every read writes history, and a comparison against every
    // kept id cost more than the read itself.
    if (!db.exec_cached("DELETE FROM query_history WHERE rowid < (SELECT rowid FROM query_history "
                        "ORDER BY rowid DESC LIMIT 1 OFFSET 499) AND status <> 'running'"))
      return fail(G());
    // Only the rows that crossed the 100th newest since the last insert can still hold text, and
    // those lie above the rowid below which every text is known gone; the rest of the table is
    // not read again. A new row below that mark (rowids start again after the history was
    // cleared) cannot rely on it, and every row is looked at.
    int64_t& gone_below = store.history_text_gone_below();
    const int64_t from =
        db.last_insert_rowid() > gone_below ? gone_below : std::numeric_limits<int64_t>::min();
    int64_t boundary = 0;
    {
      auto newest = db.cached("SELECT rowid FROM query_history ORDER BY rowid DESC LIMIT 1 OFFSET 99");
      if (!newest) return fail(G());
      auto row = (*newest)->step();
      if (!row) return fail(G());
      if (*row) boundary = (*newest)->column_int64(0);
    }
    if (boundary > from) {
      auto strip = db.cached(
          "UPDATE query_history SET sql=NULL WHERE rowid >= ?1 AND rowid < ?2 AND sql IS NOT NULL");
      if (!strip || !(*strip)->bind_all(from, boundary) || !(*strip)->run()) return fail(G());
    }
    if (!db.exec_cached("COMMIT")) return fail(G());
    gone_below = std::max(from, boundary);
    open.done = true;
    return {};
  });
}

Result<void> finish_query_history(WorkspaceStore& store, std::string_view query_id,
                                  std::string_view status, uint64_t duration_ms,
                                  std::optional<int64_t> returned_rows, bool truncated) {
  if (duration_ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(G());
  return with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<void> {
    UnflushedCommits unflushed(db);
    auto st = db.cached(
        "UPDATE query_history SET status=?2,duration_ms=?3,returned_rows=?4,truncated=?5 WHERE "
        "id=?1");
    if (!st ||
        !(*st)->bind_all(query_id, status, static_cast<int64_t>(duration_ms), returned_rows,
                         int64_t{truncated ? 1 : 0}) ||
        !(*st)->run())
      return fail(G());
    return {};
  });
}

Result<std::vector<QueryHistoryEntry>> list_query_history(WorkspaceStore& store) {
  using Out = Result<std::vector<QueryHistoryEntry>>;
  return with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Out {
    auto st = db.prepare(
        "SELECT id,connection_label,sql,status,started_at,duration_ms,returned_rows,truncated,"
        "source FROM query_history ORDER BY rowid DESC LIMIT 500");
    if (!st) return fail(G());
    std::vector<QueryHistoryEntry> out;
    while (true) {
      auto row = st->step();
      if (!row) return fail(G());
      if (!*row) break;
      QueryHistoryEntry e;
      e.id = st->column_text(0);
      e.connection_label = st->column_text(1);
      e.sql = st->column_optional_text(2);
      e.status = st->column_text(3);
      e.started_at = st->column_int64(4);
      e.duration_ms = st->column_optional_int64(5);
      e.returned_rows = st->column_optional_int64(6);
      e.truncated = st->column_int64(7) != 0;
      if (auto src = st->column_optional_text(8)) {
        auto kind = source_from_json_text(*src);
        if (!kind) return fail(G());  // one unreadable row fails the whole listing
        e.source = *kind;
      }
      out.push_back(std::move(e));
    }
    return out;
  });
}

Result<void> clear_query_history_rows(WorkspaceStore& store) {
  return with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<void> {
    {
      // Finished before the delete: a live statement would keep its read open and stop the
      // checkpoint below.
      auto count = db.prepare("SELECT count(*) FROM query_history WHERE status='running'");
      if (!count) return fail(G());
      auto row = count->step();
      if (!row || !*row) return fail(G());
      if (count->column_int64(0) > 0) return fail(std::string(kClearWhileRunning));
    }
    if (!db.exec("DELETE FROM query_history")) return fail(G());
    if (!db.exec("PRAGMA wal_checkpoint(TRUNCATE);")) return fail(G());
    return {};
  });
}

Result<std::vector<QueryHistoryEntry>> query_history(const StoreRef& store) {
  return runtime::run_blocking("History", [store] { return list_query_history(*store); });
}

Result<void> clear_query_history(const StoreRef& store) {
  return runtime::run_blocking("History", [store] { return clear_query_history_rows(*store); });
}

}  // namespace tessary::workspace

namespace tessary::wire {

namespace {
using workspace::QueryHistoryEntry;
constexpr FieldDesc kQueryHistoryEntryFields[] = {
    field<&QueryHistoryEntry::id>("id"),
    field<&QueryHistoryEntry::connection_label>("connectionLabel"),
    field<&QueryHistoryEntry::source>("source", Presence::kNullable, WhenAbsent::kNull),
    field<&QueryHistoryEntry::sql>("sql", Presence::kNullable, WhenAbsent::kNull),
    field<&QueryHistoryEntry::status>("status"),
    field<&QueryHistoryEntry::started_at>("startedAt"),
    field<&QueryHistoryEntry::duration_ms>("durationMs", Presence::kNullable, WhenAbsent::kNull),
    field<&QueryHistoryEntry::returned_rows>("returnedRows", Presence::kNullable,
                                             WhenAbsent::kNull),
    field<&QueryHistoryEntry::truncated>("truncated"),
};
constexpr RecordDesc kQueryHistoryEntry{"QueryHistoryEntry", kQueryHistoryEntryFields,
                                        UnknownKeys::kRefuse, Forms::kObjectOnly};
}  // namespace

TESSARY_WIRE_DEFINE_RECORD(QueryHistoryEntry, kQueryHistoryEntry)

}  // namespace tessary::wire
