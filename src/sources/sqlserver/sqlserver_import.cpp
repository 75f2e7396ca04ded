#include "sources/sqlserver/sqlserver_import.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/clock.hpp"
#include "sources/edit_support.hpp"
#include "sources/import_support.hpp"
#include "sources/sqlserver/sqlserver_edit.hpp"
#include "sources/sqlserver/sqlserver_table_metadata.hpp"

namespace tessary::engines::sqlserver {

namespace {

using namespace std::chrono_literals;
using sources::ImportOutcome;
using sources::ImportTargetDescription;
using tessary::sqlserver::SqlserverSession;

constexpr auto kWatchSlice = 25ms;
// How long a stopped writer has to reach its next record, and the rollback to finish.
constexpr auto kRollbackLimit = 2s;
constexpr std::uint64_t kRowBytes = 1024;

constexpr std::string_view kAffectedSuffix = "\n; SELECT CAST(@@ROWCOUNT AS bigint) AS __tessary_affected_rows";
constexpr std::string_view kRollback = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";

constexpr std::string_view kNotTable = "Atomic mapped import requires an ordinary SQL Server table.";
constexpr std::string_view kCommitUnknown =
    "Commit outcome is unknown; verify the database before retrying. Tessary did not retry the import.";
constexpr std::string_view kRollbackUnknown = "Rollback could not be confirmed; verify the database before retrying.";

std::mutex g_hook_mu;
std::function<void()> g_before_commit;

void run_hook(const std::function<void()>& hook) {
  std::function<void()> h;
  {
    std::lock_guard lock(g_hook_mu);
    h = hook;
  }
  if (h) h();
}

// What the writer and its watch share. The counters are read once the writer has returned; the
// session's shutdown is registered under `mu` while the writer holds the session.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool writer_done = false;
  bool stopped = false;       // the watch has given the writer up
  bool socket_shut = false;   // the watch shut the session's socket down
  std::function<void()> shutdown;
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> last_record{0};
  std::atomic<bool> commit_sent{false};
  std::atomic<bool> given_up{false};
};

struct WriterEnd {
  bool ok = false;
  std::string message;
  std::optional<std::uint64_t> error_row;
  bool rolled_back = true;  // false: the transaction's end could not be confirmed
};

WriterEnd writer_failed(std::string message, std::optional<std::uint64_t> error_row = std::nullopt) {
  return {false, std::move(message), error_row, true};
}

using sources::affected_count;

// Sends the conditional rollback; a rollback still running after 2 seconds has its socket shut
// down and counts as not confirmed.
bool roll_back_within_limit(SqlserverSession& session) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool expired = false;
  auto stop = session.remote_shutdown();
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, runtime::real_instant(runtime::steady_now() + kRollbackLimit), [&] { return done; })) {
      expired = true;
      stop();
    }
  });
  const bool ok = tessary::sqlserver::sqlserver_batch(session, kRollback).has_value();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  timer.join();
  return ok && !expired;
}

WriterEnd write_rows(SqlserverSession& session, const sources::ImportWriteRequest& request, Shared& shared) {
  if (auto begun = tessary::sqlserver::sqlserver_batch(session, "BEGIN TRANSACTION"); !begun) {
    return writer_failed(tessary::sqlserver::sqlserver_error_message(begun.error()));
  }
  const std::string schema(request.schema);
  const std::string table(request.table);
  if (auto locked = lock_sqlserver_table(session, schema, table); !locked) return writer_failed(locked.error());
  auto fresh = describe_sqlserver_import_target(session, request.connection, schema, table);
  if (!fresh) return writer_failed(fresh.error());
  if (!fresh->eligible || !sources::import_targets_equal(*fresh, request.target)) {
    return writer_failed(std::string(sources::kImportTargetChanged));
  }
  auto insert = sources::build_insert_statement(sql::Dialect::SqlServer, request.schema, request.table, request.mappings);
  if (!insert) return writer_failed(insert.error());
  const std::string sql = *insert + std::string(kAffectedSuffix);
  if (auto opened = request.rows.open(); !opened) {
    return writer_failed(std::move(opened.error().message), opened.error().error_row);
  }
  auto stop_asked = [&] {
    return request.cancel.is_cancelled() || shared.given_up || (request.same_connection && !request.same_connection());
  };
  std::vector<std::optional<std::string>> params;
  while (true) {
    auto next = request.rows.next();
    if (!next) return writer_failed(std::move(next.error().message), next.error().error_row);
    if (!*next) break;
    const auto& row = **next;
    shared.last_record = row.record;
    if (stop_asked()) return writer_failed(std::string(sources::kImportCancelledOrChanged), row.record);
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const auto& column = request.mappings[i].column;
      if (!row.values[i]) continue;
      if (auto type = sqlserver_float_stored_as_zero(column.data_type, *row.values[i])) {
        return writer_failed("Row " + std::to_string(row.record) + ", column " + column.name +
                                 ": the value is a nonzero number too small for " + *type + "; it would be stored as 0.",
                             row.record);
      }
    }
    params.clear();
    for (const std::string* v : row.values) params.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
    auto ran = tessary::sqlserver::sqlserver_query(session, sql, params, 1, kRowBytes, true);
    if (!ran) return writer_failed(std::move(ran.error()), row.record);
    if (affected_count(ran->affected_rows) != std::optional<std::uint64_t>(1)) {
      return writer_failed(std::string(sources::kImportNotOneRow), row.record);
    }
    const std::uint64_t n = shared.rows + 1;
    shared.rows = n;
    request.publish(n);
  }
  if (stop_asked()) return writer_failed(std::string(sources::kImportCancelledOrChanged));
  shared.commit_sent = true;
  run_hook(g_before_commit);
  if (auto committed = tessary::sqlserver::sqlserver_batch(session, "COMMIT TRANSACTION"); !committed) {
    return writer_failed(tessary::sqlserver::sqlserver_error_message(committed.error()));
  }
  return {true, {}, {}, true};
}

WriterEnd run_sqlserver_import(const sources::ImportWriteRequest& request, Shared& shared) {
  if (request.connection.read_only) return writer_failed(std::string(sources::kImportImmutable));
  auto session = tessary::sqlserver::open_sqlserver_session(request.connection);
  if (!session) return writer_failed(session.error());
  {
    std::lock_guard lock(shared.mu);
    if (shared.stopped) return writer_failed(std::string(sources::kImportCancelledOrChanged));
    shared.shutdown = session->remote_shutdown();
  }
  WriterEnd end = write_rows(*session, request, shared);
  if (!end.ok && !shared.commit_sent) {
    bool shut = false;
    {
      std::lock_guard lock(shared.mu);
      shut = shared.socket_shut;
    }
    end.rolled_back = !shut && roll_back_within_limit(*session);
  }
  std::lock_guard lock(shared.mu);
  shared.shutdown = nullptr;
  return end;
}

class SqlserverImportTarget final : public sources::ImportTarget {
 public:
  Result<ImportTargetDescription> describe(const sources::ImportDescribeRequest& request) const override {
    auto session = tessary::sqlserver::open_sqlserver_session(request.connection);
    if (!session) return fail(session.error());
    return describe_sqlserver_import_target(*session, request.connection, std::string(request.schema),
                                            std::string(request.table));
  }

  ImportOutcome write(const sources::ImportWriteRequest& request) const override {
    using Winner = sources::ImportWinner;
    Shared shared;
    WriterEnd end;
    // A stopped writer gets the rollback limit to come back by itself (it leaves before its next
    // record and rolls back); after that, or at once when the commit was already sent, its socket
    // is shut down.
    const Winner winner = sources::watch_import_writer(
        request.cancel,
        [&] {
          end = run_sqlserver_import(request, shared);
          std::lock_guard lock(shared.mu);
          shared.writer_done = true;
          shared.cv.notify_all();
        },
        [&] {
          std::unique_lock lock(shared.mu);
          shared.stopped = true;
          shared.given_up = true;
          if (!shared.commit_sent) {
            const auto until = runtime::steady_now() + kRollbackLimit;
            while (!shared.writer_done && runtime::steady_now() < until) {
              shared.cv.wait_until(lock, runtime::real_instant(std::min(until, runtime::steady_now() + kWatchSlice)),
                                   [&] { return shared.writer_done; });
            }
            if (shared.writer_done) return;
          }
          shared.socket_shut = true;
          if (shared.shutdown) shared.shutdown();
        });

    const std::uint64_t rows = shared.rows;
    if (winner == Winner::kWriter && end.ok) return ImportOutcome::completed(rows);
    if (shared.commit_sent) return ImportOutcome::unknown(std::string(kCommitUnknown), rows);
    if (!end.rolled_back) return ImportOutcome::unknown(std::string(kRollbackUnknown), rows);
    return sources::stopped_import_outcome(winner, request.connection.source, rows, std::move(end.message),
                                           end.error_row, shared.last_record.load());
  }
};

}  // namespace

Result<ImportTargetDescription> describe_sqlserver_import_target(SqlserverSession& session,
                                                                 const wire::ConnectionInput& connection,
                                                                 const std::string& schema, const std::string& table) {
  auto metadata = read_sqlserver_table_metadata(session, schema, table);
  if (!metadata) return fail(metadata.error());
  if (!metadata->columns.is_available()) return fail(std::string(sources::kImportColumnsUnavailable));

  return sources::describe_import_target(connection.source, schema, table, *metadata, connection.read_only, true,
                                         kNotTable, [](const std::string& t) { return sqlserver_key_type_supported(t); });
}

std::shared_ptr<const sources::ImportTarget> import_target() {
  static const std::shared_ptr<const sources::ImportTarget> slot = std::make_shared<const SqlserverImportTarget>();
  return slot;
}

namespace test_hooks {
void set_before_sqlserver_import_commit(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_before_commit = std::move(hook);
}
}  // namespace test_hooks

}  // namespace tessary::engines::sqlserver
