// run_browse: the one place where a planned browse meets a database. PostgreSQL is read here,
// its waits raced against the query's signal; the file engines run on a blocking worker that
// this supervisor races against a 15-second deadline and the signal.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/race.hpp"
#include "table_browse/engine_table.hpp"
#include "wire/source_placeholder.hpp"

namespace tessary::table_browse {

namespace {

// Tells the supervisor when the worker has ended, whatever way it ends.
struct WorkerEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  void mark() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return ended; });
  }
};

struct WorkerSentences {
  std::string_view interrupted;
  std::string_view timed_out;
  std::string_view cancelled;
};

constexpr WorkerSentences kSqliteSentences{
    "SQLite browse worker was interrupted.",
    "Browse query timed out; SQLite stopped the read-only worker.",
    "Browse query cancelled; SQLite stopped the read-only worker.",
};

constexpr WorkerSentences kDuckdbSentences{
    "DuckDB browse worker was interrupted.",
    "Browse query timed out; DuckDB interrupted the read-only snapshot.",
    "Browse query cancelled; DuckDB interrupted the read-only snapshot.",
};

template <class Reader>
Result<BrowseResponse> supervise_worker(const wire::ConnectionInput& input, const BrowsePlan& plan,
                                        const runtime::CancelWatcher& watcher, Reader reader,
                                        const WorkerSentences& words, std::shared_ptr<const void> hold) {
  auto stop = sources::make_stop_flag();
  auto end = std::make_shared<WorkerEnd>();
  const runtime::SteadyTime deadline = runtime::deadline_after(std::chrono::seconds(15));
  auto out = runtime::race(
      [input, plan, stop, end, reader, hold = std::move(hold)]() {
        struct Mark {
          std::shared_ptr<WorkerEnd> end;
          ~Mark() { end->mark(); }
        } mark{end};
        return reader(input, plan, stop);
      },
      &watcher, deadline);
  // A worker that answers only once the deadline has passed (its own time limit stopped it) is
  // reported as the time-out it is, not as the interrupted statement.
  if (out.end == runtime::RaceEnd::kFinished && runtime::steady_now() >= deadline) {
    out.end = runtime::RaceEnd::kTimedOut;
  }
  // Set on every way out, so a worker never runs on after its result was taken or given up.
  stop->store(true);
  switch (out.end) {
    case runtime::RaceEnd::kFinished:
      if (out.threw || !out.value) return fail(std::string(words.interrupted));
      return std::move(*out.value);
    case runtime::RaceEnd::kTimedOut:
      // Not awaited: the worker's progress handler ends the statement on its own.
      return fail(std::string(words.timed_out));
    case runtime::RaceEnd::kCancelled:
      end->wait();
      return fail(std::string(words.cancelled));
  }
  return fail(std::string(words.interrupted));
}

}  // namespace

Result<BrowseResponse> run_browse(wire::Source kind, const wire::ConnectionInput& input,
                                  const BrowsePlan& plan, const runtime::CancelWatcher& watcher,
                                  std::shared_ptr<const void> hold) {
  if (watcher.is_cancelled()) return fail(std::string(kBrowseCancelled));
  switch (browse_engine(kind)) {
    case BrowseEngineKind::kPostgres: return browse_postgres(input, plan, watcher);
    case BrowseEngineKind::kSqlite: return supervise_worker(input, plan, watcher, &browse_sqlite, kSqliteSentences,
                                                        std::move(hold));
    case BrowseEngineKind::kClickhouse: return browse_clickhouse(input, plan, watcher);
    case BrowseEngineKind::kDuckdb: return supervise_worker(input, plan, watcher, &browse_duckdb, kDuckdbSentences,
                                                        std::move(hold));
    case BrowseEngineKind::kMysql: return browse_mysql(input, plan, watcher);
    case BrowseEngineKind::kNotLanded: return fail(wire::not_available_yet_sentence(kind));
    case BrowseEngineKind::kNone: return fail("This adapter does not support native table browsing.");
  }
  return fail("This adapter does not support native table browsing.");
}

}  // namespace tessary::table_browse
