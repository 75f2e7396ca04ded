/*
 * Stores versions of Query documents in a SQLite table, trims that table, and lists, clears or
 * serialises its rows. Inserting and pruning work on a connection handed in and start no
 * transaction of their own, so the caller decides what commits together. Listing opens a
 * transaction, prunes, decodes the surviving payloads and commits last. The storage operations
 * reduce SQLite failures to one fixed sentence, while the two single-row readers pass the SQLite
 * error on.
 */
#include "query_recovery/query_recovery.hpp"

#include <unordered_map>

#include "wire/writer.hpp"

namespace tessary::query_recovery {

namespace {

// `expected` is the number of values the caller supplies and `actual` the statement's own count,
// so (0, 2) reads "the statement expects 2 parameters, 0 given".
sqlite::Error parameter_count_error(int expected, int actual) {
  return sqlite::Error{25,
                       "the statement expects " + std::to_string(actual) + " parameters, " +
                           std::to_string(expected) + " given",
                       -1, true};
}

Result<void> unavailable() { return fail(std::string(kRecoveryUnavailable)); }

}  // namespace

sqlite::Expected<std::optional<std::pair<std::string, std::optional<int64_t>>>> query_recovery_row(
    sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (st->parameter_count() != 0) return std::unexpected(parameter_count_error(0, st->parameter_count()));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // An empty outer optional means no row; a row whose second column is NULL gives a filled pair
  // with an empty integer instead.
  if (!*row) return std::optional<std::pair<std::string, std::optional<int64_t>>>{};
  // SQLite converts a value on read, so without the type checks a number would pass as text and
  // 1.5 as the integer 1.
  if (st->column_type(0) != sqlite::Type::kText) {
    return std::unexpected(sqlite::Error{20, "column 0 is not text", -1, true});
  }
  auto t1 = st->column_type(1);
  if (t1 != sqlite::Type::kNull && t1 != sqlite::Type::kInteger) {
    return std::unexpected(sqlite::Error{20, "column 1 is not an integer", -1, true});
  }
  return std::optional(std::pair(st->column_text(0), st->column_optional_int64(1)));
}

sqlite::Expected<std::optional<bool>> query_recovery_exists(sqlite::Database& db, std::string_view sql,
                                                            std::string_view text) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (st->parameter_count() != 1) return std::unexpected(parameter_count_error(1, st->parameter_count()));
  if (auto b = st->bind(1, text); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<bool>{};
  return std::optional<bool>(st->column_int64(0) != 0);
}

Result<void> insert_query_recovery(sqlite::Database& db, const wire::Document& document,
                                   std::string_view reason, int64_t saved_at) {
  if (document.kind != "Query" || workspace::trim_unicode(document.sql).empty()) return {};
  std::string payload = wire::write_json(document);
  auto st = db.prepare(
      "INSERT INTO query_recovery(document_id,saved_at,reason,payload,bytes) VALUES(?1,?2,?3,?4,?5)");
  if (!st) return unavailable();
  // `bytes` records the length of the serialised JSON, not of the SQL alone; pruning sums this
  // column rather than measuring payloads again.
  if (!st->bind_all(document.id, saved_at, reason, payload, static_cast<int64_t>(payload.size())) ||
      !st->run()) {
    return unavailable();
  }
  return {};
}

Result<void> prune_query_recovery(sqlite::Database& db, int64_t now) {
  auto old = db.prepare("DELETE FROM query_recovery WHERE saved_at < ?1");
  // A row exactly kMaxAgeMs old stays, because the comparison is strict.
  if (!old || !old->bind(1, now - kMaxAgeMs) || !old->run()) return unavailable();

  struct Row {
    int64_t seq;
    std::string document_id;
    int64_t bytes;
  };
  // The rows are read out in full, and the reading statement ends with its block, before any
  // delete touches the same table.
  std::vector<Row> rows;
  {
    auto st = db.prepare("SELECT seq,document_id,bytes FROM query_recovery ORDER BY seq DESC");
    if (!st) return unavailable();
    for (;;) {
      auto more = st->step();
      if (!more) return unavailable();
      if (!*more) break;
      rows.push_back({st->column_int64(0), st->column_text(1), st->column_int64(2)});
    }
  }
  std::size_t kept = 0;
  int64_t kept_bytes = 0;
  std::unordered_map<std::string, std::size_t> per_document;
  auto del = db.prepare("DELETE FROM query_recovery WHERE seq=?1");
  if (!del) return unavailable();
  // Rows come by descending `seq`, so the newest claim the limits first. `kept_bytes` never passes
  // kMaxBytes, which keeps the subtraction from going negative or overflowing. With 16,777,000
  // bytes kept, 216 remain: a row of 300 is deleted, and an older one of 200 can still stay.
  for (const Row& r : rows) {
    std::size_t& mine = per_document[r.document_id];
    // A deleted row counts against no bound: an older, smaller row may still fit after it.
    bool over_bytes = r.bytes < 0 || r.bytes > kMaxBytes - kept_bytes;
    if (kept >= kMaxRows || mine >= kMaxRowsPerDocument || over_bytes) {
      // One prepared delete serves every surplus row, so it is reset before each new binding.
      if (!del->reset() || !del->bind(1, r.seq) || !del->run()) return unavailable();
      continue;
    }
    ++kept;
    ++mine;
    kept_bytes += r.bytes;
  }
  return {};
}

Result<std::vector<QueryRecoveryEntry>> query_recovery_list(workspace::WorkspaceStore& store) {
  return workspace::with_connection(
      store, kRecoveryUnavailable, [](sqlite::Database& db) -> Result<std::vector<QueryRecoveryEntry>> {
        auto tx = sqlite::Transaction::begin(db);
        if (!tx) return fail(std::string(kRecoveryUnavailable));
        if (auto p = prune_query_recovery(db, workspace::now_ms()); !p) return fail(p.error());
        std::vector<QueryRecoveryEntry> out;
        {
          auto st = db.prepare("SELECT seq,saved_at,reason,payload FROM query_recovery ORDER BY seq DESC");
          if (!st) return fail(std::string(kRecoveryUnavailable));
          for (;;) {
            auto more = st->step();
            if (!more) return fail(std::string(kRecoveryUnavailable));
            if (!*more) break;
            auto doc = wire::read_json<wire::Document>(st->column_text(3));
            if (!doc) return fail(std::string(kRecoveryUnavailable));  // the pruning rolls back
            out.push_back({st->column_int64(0), st->column_int64(1), st->column_text(2), std::move(*doc)});
          }
        }
        // Reached only once every payload has decoded; an earlier return leaves the transaction
        // uncommitted.
        if (!tx->commit()) return fail(std::string(kRecoveryUnavailable));
        return out;
      });
}

Result<void> query_recovery_clear(workspace::WorkspaceStore& store) {
  return workspace::with_connection(store, kRecoveryUnavailable, [](sqlite::Database& db) -> Result<void> {
    auto st = db.prepare("DELETE FROM query_recovery");
    if (!st || !st->run()) return unavailable();
    return {};
  });
}

std::string write_query_recovery_entries(const std::vector<QueryRecoveryEntry>& entries) {
  std::string out;
  wire::Writer w(out);
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("id");
    w.i64(e.id);
    w.key("savedAt");
    w.i64(e.saved_at);
    w.key("reason");
    w.string(e.reason);
    w.key("document");
    // The document is already JSON text; writing it as a string would quote and escape it.
    w.raw(wire::write_json(e.document));
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace tessary::query_recovery
