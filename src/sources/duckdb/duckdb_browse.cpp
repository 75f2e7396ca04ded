// DuckDB browsing on a blocking worker: one lease of the file, one read-only transaction, an
// optional count and one page of limit + 1 rows, built from the same SQL pieces as the SQLite
// reader. A watchdog thread interrupts a statement once the supervisor gave up or the read passed
// 14 whole seconds, so a runaway statement ends on its own even when nobody waits for it.
#include "sources/duckdb/duckdb_browse.hpp"

#include <chrono>
#include <cstdint>

#include "connection_transport/connection_transport.hpp"
#include "sources/browse_support.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "sources/duckdb/duckdb_watchdog.hpp"

namespace tessary::engines::duckdb {

using namespace tessary::sources;

namespace {

constexpr std::int64_t kStopAfterWholeSeconds = 14;

bool past_limit(runtime::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime::steady_now() - start).count() >
         kStopAfterWholeSeconds;
}

std::string browse_failure(const sources::DuckDbRowsFailure& f) {
  return f.cell_failure ? f.sentence.sentence : std::string(sources::kDuckDbBrowseRejected);
}

constexpr BrowseWorkerSentences kSentences{
    "DuckDB browse worker was interrupted.",
    "Browse query timed out; DuckDB interrupted the read-only snapshot.",
    "Browse query cancelled; DuckDB interrupted the read-only snapshot.",
};

// The worker: runs on a blocking thread on a lease of the file; `stop` set by the supervisor
// makes it stop at its next look.
Result<BrowseResponse> read_page(const wire::ConnectionInput& input, const BrowsePlan& plan,
                                 const StopFlag& stop) {
  if (auto valid = connection_transport::validate_connection_input(input); !valid) {
    return fail(valid.error());
  }
  const runtime::SteadyTime start = runtime::steady_now();
  auto lease = sources::open_duckdb_connection(input);
  if (!lease) return fail(lease.error());
  sources::DuckDbConnection& connection = *lease->connection();
  if (!sources::duckdb_exec(connection, "BEGIN TRANSACTION READ ONLY")) {
    return fail(std::string(sources::kDuckDbBrowseRejected));
  }
  sources::DuckDbWatchdog watchdog([stop, start] { return stop->load() || past_limit(start); },
                                   [connection = lease->connection()](bool) { connection->interrupt(); });
  struct Join {
    const sources::StopFlag& stop;
    sources::DuckDbWatchdog& watchdog;
    ~Join() {
      stop->store(true);
      watchdog.finish();
    }
  } join{stop, watchdog};
  if (stop->load()) return fail(std::string(kBrowseCancelled));

  auto statements = build_embedded_browse_sql(plan);
  if (!statements) return fail(statements.error());
  std::vector<std::optional<std::string>> texts(statements->params.begin(), statements->params.end());
  std::vector<sources::DuckDbValue> params = sources::duckdb_text_parameters(texts);

  std::optional<std::string> total_rows;
  if (plan.count) {
    auto counted = sources::duckdb_stream_rows(
        connection, "SELECT CAST(COUNT(*) AS VARCHAR)" + statements->from, params,
        sources::DuckDbCellMode::kBrowse, nullptr, nullptr, [&](wire::Row&& row) {
          if (!row.empty()) total_rows = row[0];
          return false;
        });
    if (!counted) return fail(browse_failure(counted.error()));
  }
  if (stop->load()) return fail(std::string(kBrowseCancelled));

  if (plan.limit >= static_cast<std::uint64_t>(INT64_MAX)) {
    return fail("Browse limit exceeds DuckDB's parameter range.");
  }
  if (plan.offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail("Browse offset exceeds DuckDB's parameter range.");
  }
  for (std::uint64_t n : {plan.limit + 1, plan.offset}) {
    sources::DuckDbValue v;
    v.kind = sources::DuckDbValue::Kind::kBigint;
    v.integer = static_cast<__int128>(n);
    params.push_back(v);
  }
  const std::string& page_sql = statements->page_sql;
  BrowsePage page = start_browse_page(plan, start);
  bool more = false, bounded = false, cancelled = false, short_row = false;
  std::string push_error;
  auto read = sources::duckdb_stream_rows(
      connection, page_sql, params, sources::DuckDbCellMode::kBrowse, nullptr, nullptr,
      [&](wire::Row&& row) {
        if (stop->load()) {
          cancelled = true;
          return false;
        }
        if (page.result.rows.size() >= plan.limit) {
          more = true;
          return false;
        }
        if (row.size() < plan.columns.size()) {
          short_row = true;
          return false;
        }
        auto pushed = push_browse_row(page, std::move(row));
        if (!pushed) {
          push_error = pushed.error();
          return false;
        }
        if (*pushed == PushOutcome::kStop) {
          bounded = true;
          return false;
        }
        return true;
      });
  if (!read) return fail(browse_failure(read.error()));
  if (cancelled) return fail(std::string(kBrowseCancelled));
  if (short_row) return fail(std::string(sources::kDuckDbBrowseRejected));
  if (!push_error.empty()) return fail(push_error);
  if (stop->load() || past_limit(start)) {
    return fail("Browse query cancelled or timed out; DuckDB rolled back the snapshot.");
  }
  (void)sources::duckdb_exec(connection, "ROLLBACK");
  finish_browse_page(plan, page, more, bounded, std::move(total_rows), page_sql, start);
  return browse_response(plan, std::move(page));
}

}  // namespace

Result<BrowseResponse> DuckdbBrowse::browse(const BrowseRead& read) const {
  return supervise_browse_worker(read, &read_page, kSentences);
}

}  // namespace tessary::engines::duckdb
