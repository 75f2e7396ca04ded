// SQLite browsing on a blocking worker: the file opened read-only with query_only on, one
// deferred transaction that is always rolled back, an optional count and one page of limit + 1
// rows. A progress handler stops a statement once the supervisor gave up or the read passed 14
// whole seconds, so a runaway statement ends on its own even when nobody waits for it.
#include "sources/sqlite/sqlite_browse.hpp"

#include <chrono>
#include <cstdint>

#include "connection_transport/connection_transport.hpp"
#include "sources/browse_support.hpp"
#include "sources/sqlite/sqlite_source.hpp"
#include "sqlite/sqlite.hpp"

namespace tessary::engines::sqlite {

using namespace tessary::sources;

namespace {

namespace sqlite_lib = tessary::sqlite;

constexpr int kBusyTimeoutMs = 2000;
constexpr int kProgressSteps = 1000;
// Compared by > with whole seconds: 14.9 s counts as 14 and goes on, so the read is stopped from
// 15 s.
constexpr std::int64_t kStopAfterWholeSeconds = 14;

// Only a failure with a code of the engine shows that code; an access-layer failure or code 0 gets
// the sentence without a number.
std::string engine_failure(const sqlite_lib::Error& e) {
  if (e.access_layer || e.code == 0) {
    return "SQLite could not complete the browse query. Check the table and database format.";
  }
  return "SQLite rejected the browse query (" + std::to_string(e.code) +
         "). Check the table, filter values and locks.";
}

constexpr std::string_view kIncomplete =
    "SQLite could not complete the browse query. Check the table and database format.";

// SQLite numbers its parameters from 1, so values[0] goes to parameter 1.
Result<void> bind_texts(sqlite_lib::Statement& st, const std::vector<std::string>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto b = st.bind(static_cast<int>(i + 1), std::string_view(values[i])); !b) {
      return fail(engine_failure(b.error()));
    }
  }
  return {};
}

constexpr BrowseWorkerSentences kSentences{
    "SQLite browse worker was interrupted.",
    "Browse query timed out; SQLite stopped the read-only worker.",
    "Browse query cancelled; SQLite stopped the read-only worker.",
};

// The worker: runs on a blocking thread; `stop` set by the supervisor makes it stop at its next
// look.
Result<BrowseResponse> read_page(const wire::ConnectionInput& input, const BrowsePlan& plan,
                                 const StopFlag& stop) {
  if (auto valid = connection_transport::validate_connection_input(input); !valid) {
    return fail(valid.error());
  }
  const runtime::SteadyTime start = runtime::steady_now();
  // kNoMutex leaves out SQLite's own lock on the connection, which holds only as long as this one
  // thread uses db.
  auto opened = sqlite_lib::Database::open(input.database, sqlite_lib::open_flags::kReadOnly | sqlite_lib::open_flags::kNoMutex);
  if (!opened) return fail(engine_failure(opened.error()));
  sqlite_lib::Database db = std::move(*opened);
  if (auto b = db.busy_timeout(kBusyTimeoutMs); !b) return fail(engine_failure(b.error()));
  // Returning true interrupts the running statement, whose step then fails. The flag and the start
  // are captured by value, so the handler does not lean on this function's locals.
  db.set_progress_handler(kProgressSteps, [stop, start] {
    if (stop->load()) return true;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(runtime::steady_now() - start).count();
    return whole > kStopAfterWholeSeconds;
  });
  // A plain BEGIN takes no lock yet; the first SELECT does. From then on the count and the page
  // read the same state of the file, even if another process writes in between.
  if (auto b = db.exec("PRAGMA query_only=ON; BEGIN"); !b) return fail(engine_failure(b.error()));
  auto rollback = [&db] { (void)db.exec("ROLLBACK"); };
  auto cancelled = [&]() -> Result<BrowseResponse> {
    rollback();
    return fail(std::string(kBrowseCancelled));
  };
  // The looks between steps catch a stop that the progress handler misses: a short statement can
  // end before its first 1000 instructions.
  if (stop->load()) return cancelled();

  auto statements = build_embedded_browse_sql(plan);
  if (!statements) return fail(statements.error());

  std::optional<std::string> total_rows;
  if (plan.count) {
    // statements->from holds the filter placeholders, so the same params bind here and on the page
    // below.
    auto st = db.prepare("SELECT CAST(COUNT(*) AS TEXT)" + statements->from);
    if (!st) return fail(engine_failure(st.error()));
    if (auto b = bind_texts(*st, statements->params); !b) return fail(b.error());
    auto row = st->step();
    if (!row) return fail(engine_failure(row.error()));
    if (*row) total_rows = st->column_optional_text(0);
  }
  if (stop->load()) return cancelled();

  const std::string& page_sql = statements->page_sql;
  auto prepared = db.prepare(page_sql);
  if (!prepared) return fail(engine_failure(prepared.error()));
  sqlite_lib::Statement st = std::move(*prepared);
  if (auto b = bind_texts(st, statements->params); !b) return fail(b.error());
  // Equality is refused here because limit + 1 is bound as a signed 64-bit integer, and INT64_MAX
  // + 1 does not fit. The offset is bound unchanged, so it may equal INT64_MAX.
  if (plan.limit >= static_cast<std::uint64_t>(INT64_MAX)) {
    return fail("Browse limit exceeds SQLite's parameter range.");
  }
  if (plan.offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail("Browse offset exceeds SQLite's parameter range.");
  }
  // The limit and offset follow the filter texts: with 3 texts at 1 to 3, the limit is parameter 4
  // and the offset parameter 5.
  const int next = static_cast<int>(statements->params.size()) + 1;
  if (auto b = st.bind(next, static_cast<std::int64_t>(plan.limit + 1)); !b) return fail(engine_failure(b.error()));
  if (auto b = st.bind(next + 1, static_cast<std::int64_t>(plan.offset)); !b) return fail(engine_failure(b.error()));

  BrowsePage page = start_browse_page(plan, start);
  bool more = false;
  bool bounded = false;
  const int width = static_cast<int>(plan.columns.size());
  while (true) {
    auto row = st.step();
    if (!row) return fail(engine_failure(row.error()));
    if (!*row) break;
    if (stop->load()) return cancelled();
    // The extra row only proves that more exist: with a limit of 100, the 101st row sets `more`
    // and is not added to the page.
    if (page.result.rows.size() >= plan.limit) {
      more = true;
      break;
    }
    // A row narrower than the plan would have the cell loop read columns that do not exist.
    if (st.column_count() < width) return fail(std::string(kIncomplete));
    wire::Row cells;
    cells.reserve(plan.columns.size());
    for (int col = 0; col < width; ++col) cells.push_back(sources::sqlite_value_text(st, col));
    auto pushed = push_browse_row(page, std::move(cells));
    if (!pushed) return fail(pushed.error());
    // The page refuses further rows before the limit is reached; `bounded` keeps this ending apart
    // from `more`.
    if (*pushed == PushOutcome::kStop) {
      bounded = true;
      break;
    }
  }
  // The loop may have left the statement in the middle of its rows, so it is let go before the
  // rollback ends the transaction under it.
  st = sqlite_lib::Statement();
  rollback();
  // A stop that arrived during the last row or the rollback still turns the finished page into a
  // cancellation.
  if (stop->load()) return fail(std::string(kBrowseCancelled));
  finish_browse_page(plan, page, more, bounded, std::move(total_rows), page_sql, start);
  return browse_response(plan, std::move(page));
}

}  // namespace

Result<BrowseResponse> SqliteBrowse::browse(const BrowseRead& read) const {
  return supervise_browse_worker(read, &read_page, kSentences);
}

}  // namespace tessary::engines::sqlite
