// The manual query worker of Oracle: one statement typed by the user (or the catalog listing)
// on a connection of its own, watched by a watchdog thread that breaks the running call once
// the run's stop flag is set, and finished by mode: a read rolls back its read-only
// transaction, a commit commits unless the result was cut, a rollback rolls back.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "connection_transport/connection_transport.hpp"
#include "query_analysis/query_analysis.hpp"
#include "runtime/clock.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/oracle/oracle_manual.hpp"
#include "sources/oracle/oracle_statements.hpp"
#include "sources/run_race.hpp"
#include "sql/sql.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::oracle {

namespace {

// Tests whether all_users can be queried by oracle_maintained. An error in running or fetching it
// selects kCatalogFallback, while an empty answer still counts as success.
constexpr std::string_view kCatalogProbe = "SELECT 1 FROM all_users WHERE oracle_maintained='Y' AND ROWNUM=1";
constexpr std::string_view kCatalogColumns =
    "SELECT c.owner,c.table_name,c.column_name,c.data_type,c.nullable FROM all_tab_columns c WHERE c.owner NOT IN "
    "(SELECT username FROM all_users WHERE oracle_maintained='Y') ORDER BY c.owner,c.table_name,c.column_id";
constexpr std::string_view kCatalogFallback =
    "SELECT owner,table_name,column_name,data_type,nullable FROM all_tab_columns WHERE owner NOT IN "
    "('SYS','SYSTEM') ORDER BY owner,table_name,column_id";
constexpr std::string_view kStoppedRolledBack =
    "Oracle query cancelled or timed out; uncommitted changes rolled back.";
constexpr std::string_view kLimitRolledBack = "Result exceeded its limit; Oracle changes rolled back.";

// What the worker and its watchdog share; the watchdog ends at `done` or after one break.
struct Watch {
  // Guards `done`. The watchdog holds it except while it sleeps in wait_for or is about to break
  // the call.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

class Watchdog {
 public:
  // The thread is detached and owns its own references to the Watch, the connection and the flag,
  // so it may outlive this object without touching freed memory. It looks at the flag before each
  // sleep of up to 50 ms, so a stop set just after a look is noticed about 50 ms later.
  Watchdog(OracleConnectionHandle connection, sources::StopFlag stop) : watch_(std::make_shared<Watch>()) {
    std::thread([watch = watch_, connection = std::move(connection), stop = std::move(stop)] {
      std::unique_lock lock(watch->mu);
      while (!watch->done) {
        if (stop->load()) {
          // Unlocked first, so that the destructor never has to wait for the break to finish
          // before it can set `done`.
          lock.unlock();
          connection->break_execution();
          return;
        }
        watch->cv.wait_for(lock, std::chrono::milliseconds(50));
      }
    }).detach();
  }
  // A copy would share the Watch, and its destructor would end the watching while the original
  // still relied on it.
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Signals the end without joining. `done` is set under the mutex, so the thread sees it either
  // before it goes to sleep or when it is woken.
  ~Watchdog() {
    {
      std::lock_guard lock(watch_->mu);
      watch_->done = true;
    }
    watch_->cv.notify_all();
  }

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace

sources::EngineResult<wire::QueryResult> run_oracle_manual_query(const wire::ConnectionInput& input,
                                                                 std::string_view sql, wire::StatementMode mode,
                                                                 bool catalog, const sources::StopFlag& stop,
                                                                 uint64_t timeout_secs) {
  // Taken before the connection opens, so connecting counts towards both the time limit and the
  // reported duration.
  const runtime::SteadyTime start = runtime::steady_now();
  if (has_inline_ca(input)) return fail(std::string(kWalletOnly));
  auto opened = open_oracle_connection(input, timeout_secs);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OracleConnection& connection = **opened;
  auto message = [timeout_secs](const OracleError& e) {
    return std::unexpected(oracle_error_message(e, timeout_secs));
  };
  // Elapsed time is cut to whole seconds: with a limit of 30, 29.9 seconds counts as 29 and goes
  // on, while 30.0 stops. A limit of 0 stops at the first check.
  auto stopped = [&] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(runtime::steady_now() - start);
    return stop->load() || static_cast<uint64_t>(elapsed.count()) >= timeout_secs;
  };

  // No statement runs without the watchdog that can break it.
  std::optional<Watchdog> watchdog;
  // std::thread throws system_error when no thread can be started; the run then ends before any
  // statement is sent.
  try {
    watchdog.emplace(*opened, stop);
  } catch (const std::system_error&) {
    return fail(std::string(kWorkerInterrupted));
  }
  // The flag may have been set while the connection was opening, when no watchdog existed yet.
  if (stop->load()) return fail("Oracle connection cancelled.");
  // Oracle accepts SET TRANSACTION only at the start of a transaction, so this comes before the
  // catalog probe and the statement itself.
  if (mode == wire::StatementMode::kRead) {
    if (auto r = connection.execute("SET TRANSACTION READ ONLY", {}); !r) return message(r.error());
  }

  std::string text;
  bool single_dml = false;
  if (catalog) {
    auto probe = connection.execute(std::string(kCatalogProbe), {});
    if (probe) {
      std::vector<OracleValue> row;
      // Reads the probe to its end, because an error can also surface while fetching. Such an
      // error is stored in `probe` and leads to the fallback listing instead of failing the run.
      while (true) {
        auto more = connection.fetch(row);
        if (!more) {
          probe = std::unexpected(more.error());
          break;
        }
        if (!*more) break;
      }
    }
    text = probe ? kCatalogColumns : kCatalogFallback;
  } else {
    text = trim_oracle_statement(sql);
    single_dml = query_analysis::sql_is_single_dml(sql, wire::Source::kOracle);
  }
  const uint64_t row_limit = catalog ? sources::kFullReadRowCap : sources::kPreviewRowCap;
  const uint64_t byte_limit = catalog ? sources::kFullReadByteCap : sources::kPreviewByteCap;

  wire::QueryResult result = wire::empty_query_result(start);
  // Parsing comes before execution, so a text that cannot be classified is never sent. The first
  // parsed statement alone decides whether rows are read; an empty parse counts as no query.
  auto parsed = sql::parse_statements(text, sql::Dialect::Oracle);
  if (!parsed) return fail("Oracle query could not be classified.");
  const bool query = !parsed->empty() && parsed->front().kind() == sql::StatementKind::Query;
  auto ran = connection.execute(text, {});
  if (!ran) return message(ran.error());
  if (query) {
    const std::vector<OracleColumn> columns = connection.columns();
    result.columns = oracle_result_columns(columns);
    std::vector<OracleValue> values;
    while (true) {
      auto more = connection.fetch(values);
      if (!more) return message(more.error());
      if (!*more) break;
      // Checked once per fetched row, so a long result also ends between calls, when there is no
      // running call to break.
      if (stopped()) return fail(std::string(kStoppedRolledBack));
      wire::Row cells;
      cells.reserve(columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        auto cell = oracle_manual_cell_text(connection, values, i, columns[i], byte_limit);
        if (!cell) return std::unexpected(std::move(cell.error()));
        cells.push_back(std::move(*cell));
      }
      // A refused row ends the reading without an error; whether the result was cut is judged
      // below through `truncated`.
      if (!sources::push_bounded_row(result, std::move(cells), row_limit, byte_limit)) break;
    }
  } else if (single_dml) {
    auto count = connection.row_count();
    if (!count) return message(count.error());
    result.affected_rows = std::to_string(*count);
  }
  // The last look at flag and clock before the transaction is ended: a stop seen here returns
  // without reaching the commit.
  if (stopped()) return fail(std::string(kStoppedRolledBack));

  // A cut read is still returned, since it has nothing to keep. In the commit and rollback modes a
  // cut result becomes a failure, so a commit never follows output the user saw in part.
  if (mode != wire::StatementMode::kRead && result.truncated) {
    (void)connection.rollback();  // nothing of a cut write is kept
    return fail(std::string(kLimitRolledBack));
  }
  // Read and rollback modes share the rollback. If ending the transaction fails, the rows already
  // collected are dropped and the error is returned.
  auto ended = mode == wire::StatementMode::kCommit ? connection.commit() : connection.rollback();
  if (!ended) return message(ended.error());
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

sources::RunOutcome run_oracle_route(const sources::StatementRun& run) {
  if (auto valid = connection_transport::validate_connection_input(run.connection); !valid) {
    return std::unexpected(sources::stop(sources::StopKind::kRefused, valid.error()));
  }
  // Builds the job for a given stop flag. The job owns copies of the input, the text and the
  // permit instead of referring to `run`, so it stays valid even if it is still working when the
  // caller has gone on.
  auto job_for = [&run](const sources::StopFlag& stop_flag) {
    return [input = wire::clone_connection_input(run.connection), sql = std::string(run.sql), mode = run.mode,
            stop_flag, permit = run.settings_permit, describe = run.describe,
            timeout = run.timeout_secs]() mutable {
      auto result = run_oracle_manual_query(input, sql, mode, describe, stop_flag, timeout);
      permit.reset();  // held until the job's transaction has ended
      return result;
    };
  };
  return sources::race_flagged_statement_job(run, job_for, "Database worker interrupted.");
}

}  // namespace tessary::engines::oracle
