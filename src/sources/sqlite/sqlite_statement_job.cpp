// One statement on a SQLite database file, inside one transaction the job ends itself.
#include "connection_transport/connection_transport.hpp"
#include "runtime/clock.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/sqlite/sqlite_source.hpp"
#include "sources/text_helpers.hpp"

namespace tessary::sources {

const std::string_view kSqliteColumnCatalogueSql =
    "SELECT 'main' AS table_schema, m.name AS table_name, p.name AS column_name, p.type AS "
    "data_type, CASE WHEN p.\"notnull\" = 1 OR (p.pk > 0 AND upper(p.type) = 'INTEGER' AND NOT "
    "EXISTS (SELECT 1 FROM pragma_index_list(m.name) ix WHERE ix.origin = 'pk')) THEN 'NO' ELSE "
    "'YES' END AS is_nullable FROM sqlite_schema m JOIN pragma_table_xinfo(m.name) p WHERE "
    "p.hidden <> 1 AND m.type IN ('table','view') AND m.name NOT LIKE 'sqlite_%' ORDER BY "
    "m.name, p.cid";

namespace {

constexpr int kBusyTimeoutMs = 2000;
constexpr int kProgressSteps = 1000;
constexpr size_t kDetailedMessageChars = 1024;

// The first `max_chars` characters of a UTF-8 text.
std::string first_chars(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// The failure of preparing the statement, in the words the caller asked for. SQLite's own words
// are shown for a fault of the SQL text itself: one it places in the text, or one it reports with
// the plain SQLITE_ERROR code and no extended code (syntax, unknown tables, functions and columns,
// ambiguous names, misused aggregates). Locks, I/O, a damaged file and the like have codes of their
// own and keep the general sentence.
EngineFailure prepare_failure(const sqlite::Error& error, bool detailed_errors) {
  constexpr int kSqliteError = 1;  // SQLITE_ERROR
  if (detailed_errors && !error.access_layer && (error.offset >= 0 || error.code == kSqliteError)) {
    return "SQLite query error: " + first_chars(utf8_lossy(error.message), kDetailedMessageChars);
  }
  return sqlite_error_message(error);
}

uint64_t elapsed_ms(runtime::SteadyTime start) {
  auto d = runtime::steady_now() - start;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

bool statement_is_single_dml(std::string_view sql, wire::Source source) {
  return query_analysis::sql_is_single_dml(sql, source);
}

EngineResult<wire::QueryResult> run_sqlite_statement_job(wire::ConnectionInput connection,
                                                         std::string sql, wire::StatementMode mode,
                                                         bool catalogue, StopFlag stop,
                                                         bool detailed_errors, bool packed) {
  const runtime::SteadyTime start = runtime::steady_now();
  const bool read_mode = mode == wire::StatementMode::kRead;
  if (!stop) stop = make_stop_flag();

  if (auto valid = connection_transport::validate_connection_input(connection); !valid) {
    return fail(valid.error());
  }

  // Never created: a path that does not name a database fails here.
  const int flags = (read_mode ? sqlite::open_flags::kReadOnly : sqlite::open_flags::kReadWrite) |
                    sqlite::open_flags::kNoMutex;
  auto opened = sqlite::Database::open(connection.database, flags);
  if (!opened) return std::unexpected(sqlite_error_message(opened.error()));
  sqlite::Database db = std::move(*opened);

  if (auto st = db.busy_timeout(kBusyTimeoutMs); !st) return std::unexpected(sqlite_error_message(st.error()));
  if (read_mode) {
    if (auto st = db.exec("PRAGMA query_only=ON"); !st) return std::unexpected(sqlite_error_message(st.error()));
  }

  // The statement stops at the next look once nobody waits, or once the query time-out (in
  // whole seconds since the job started) is used up.
  const uint64_t timeout_secs = query_timeout_secs();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  db.set_progress_handler(kProgressSteps, [stop, start, timeout_secs, timed_out] {
    if (stop->load()) return true;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(runtime::steady_now() - start);
    if (elapsed.count() >= 0 && static_cast<uint64_t>(elapsed.count()) >= timeout_secs) {
      timed_out->store(true);
      return true;
    }
    return false;
  });
  // A statement the job stopped at the time limit is reported as the time limit, in the same
  // words as the dispatcher's deadline, which falls due at nearly the same instant.
  auto step_failure = [&](const sqlite::Error& e) -> EngineFailure {
    if (timed_out->load() && e.primary() == sqlite::kInterrupt) {
      return format_time_limit_stop_message(mode);
    }
    return sqlite_error_message(e);
  };

  if (auto st = db.exec("BEGIN"); !st) return std::unexpected(sqlite_error_message(st.error()));

  wire::QueryResult result;
  const std::string_view text = catalogue ? kSqliteColumnCatalogueSql : std::string_view(sql);
  // A read runs only a statement that changes nothing, so it never counts affected rows: the
  // second parse of its text is saved.
  const bool single_dml =
      !catalogue && !read_mode && statement_is_single_dml(sql, connection.source);
  const uint64_t row_cap = catalogue ? kFullReadRowCap : kPreviewRowCap;
  const uint64_t byte_cap = catalogue ? kFullReadByteCap : kPreviewByteCap;
  {
    auto prepared = db.prepare(text);
    if (!prepared) return std::unexpected(prepare_failure(prepared.error(), detailed_errors));
    sqlite::Statement statement = std::move(*prepared);

    if (read_mode && !statement.readonly()) {
      return fail("SQLite read queries cannot modify the database.");
    }

    SqliteResultColumns cols = sqlite_result_columns(statement);

    if (statement.parameter_count() > 0) {
      return std::unexpected(sqlite_error_message(sqlite_access_error("statement takes parameters")));
    }
    if (!cols.columns.empty() && packed) {
      BoundedCellWriter out(result, cols.columns.size(), row_cap, byte_cap);
      while (true) {
        auto more = statement.step();
        if (!more) return std::unexpected(step_failure(more.error()));
        if (!*more || !out.room_for_row()) break;
        if (auto cells = sqlite_write_row_cells(statement, cols.columns, cols.tracked, cols.scales, out); !cells) {
          return fail(cells.error());
        }
        if (!out.end_row()) break;
      }
      out.finish();
    } else if (!cols.columns.empty()) {
      while (true) {
        auto more = statement.step();
        if (!more) return std::unexpected(step_failure(more.error()));
        if (!*more) break;
        auto cells = sqlite_row_cells(statement, cols.columns, cols.tracked, cols.scales);
        if (!cells) return fail(cells.error());
        if (!push_bounded_row(result, std::move(*cells), row_cap, byte_cap)) break;
      }
    } else {
      auto done = statement.step();
      if (!done) return std::unexpected(step_failure(done.error()));
    }
    result.columns = std::move(cols.columns);
  }

  if (!read_mode && result.truncated) return fail("Result exceeded its limit; changes rolled back.");
  if (stop->load()) return fail("Query cancelled; SQLite transaction rolled back.");
  if (single_dml) result.affected_rows = std::to_string(db.changes());

  if (auto st = db.exec(mode == wire::StatementMode::kCommit ? "COMMIT" : "ROLLBACK"); !st) {
    return std::unexpected(sqlite_error_message(st.error()));
  }
  result.duration_ms = elapsed_ms(start);
  return result;
}

EngineResult<wire::QueryResult> run_sqlite_manual_statement(wire::ConnectionInput connection,
                                                            std::string sql, wire::StatementMode mode,
                                                            StopFlag stop,
                                                            SettingsPermitHolder settings_permit,
                                                            bool describe, bool document, bool packed) {
  // The permit lives exactly as long as this call: the connection's settings stay locked until
  // the job has closed its connection, even when the dispatcher stopped waiting long before.
  SettingsPermitHolder held = std::move(settings_permit);
  return run_sqlite_statement_job(std::move(connection), std::move(sql), mode, describe,
                                  std::move(stop), document, packed);
}

}  // namespace tessary::sources
