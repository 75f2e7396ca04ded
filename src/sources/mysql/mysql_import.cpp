#include "sources/mysql/mysql_import.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/clock.hpp"
#include "sources/import_support.hpp"
#include "sources/mysql/mysql_edit.hpp"
#include "sources/mysql/mysql_table_metadata.hpp"

namespace tessary::engines::mysql {

namespace {

using namespace std::chrono_literals;
using sources::ImportOutcome;
using sources::ImportTargetDescription;
using tessary::mysql::MysqlSession;

constexpr std::uint64_t kResultRows = 1;
constexpr std::uint64_t kResultBytes = 1024;

constexpr std::string_view kEngineSql = "SELECT ENGINE FROM information_schema.tables WHERE TABLE_SCHEMA=? AND TABLE_NAME=?";

constexpr std::string_view kNotInnodb = "Atomic mapped import requires an ordinary InnoDB table.";
constexpr std::string_view kCommitUnknown =
    "Commit outcome is unknown; verify the database before retrying. Tessary did not retry the import.";
constexpr std::string_view kCleanupUnconfirmed =
    "The import was interrupted before commit, but server cleanup could not be confirmed. Verify the "
    "database before retrying.";

std::mutex g_hook_mu;
std::function<void()> g_before_commit;
std::function<void()> g_before_kill;
std::atomic<bool> g_row_arrays{true};

void run_hook(const std::function<void()>& hook) {
  std::function<void()> h;
  {
    std::lock_guard lock(g_hook_mu);
    h = hook;
  }
  if (h) h();
}

bool is_innodb(const std::optional<std::string>& engine) {
  if (!engine || engine->size() != 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    char c = (*engine)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "innodb"[i]) return false;
  }
  return true;
}

// What the writer and its watch share. The counters are read by the watch only once the race is
// over; the session is registered under `mu` while the writer holds it, so the watch can shut its
// socket down without racing its drop.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool writer_done = false;
  bool stopped = false;  // the watch has given the writer up
  MysqlSession* session = nullptr;
  std::atomic<std::uint32_t> session_id{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> last_record{0};
  std::atomic<bool> commit_started{false};
  std::atomic<bool> given_up{false};
};

struct WriterEnd {
  bool ok = false;
  std::string message;
  std::optional<std::uint64_t> error_row;
};

WriterEnd writer_failed(std::string message, std::optional<std::uint64_t> error_row = std::nullopt) {
  return {false, std::move(message), error_row};
}

// Rows travel to the server many at a time: one round trip for a batch instead of one per row.
// A MariaDB server takes the one-row INSERT with an array of rows (it runs the statement for each
// row without a statement text per batch, which costs it less than a multi-row list);
// other servers get one multi-row INSERT per batch. Either way the batch inserts every row, one
// each, or fails as a whole, so an affected count equal to the batch's rows is the one-row check
// passed by each of them. Any other end of a batch (an error, another count) is
// rolled back to the savepoint taken before it, and its rows are sent again one by one, so that
// the failing row and its own sentence are the ones a row-by-row import would report.
constexpr std::size_t kBatchRows = 256;
constexpr std::size_t kArrayBatchRows = 1024;
constexpr std::size_t kBatchBytes = 1 << 20;  // well below any server's packet limit
constexpr std::size_t kMaxMarkers = 65535;    // the binary protocol's parameter limit
constexpr std::string_view kSavepoint = "SAVEPOINT tessary_import_batch";
constexpr std::string_view kBackToSavepoint = "ROLLBACK TO SAVEPOINT tessary_import_batch";

class RowBatches {
 public:
  RowBatches(MysqlSession& session, const std::string& single_sql, tessary::mysql::MysqlPreparedStatement single,
             std::size_t columns, Shared& shared, const sources::ImportWriteRequest& request)
      : session_(session), shared_(shared), request_(request), columns_(columns), single_(std::move(single)) {
    const std::size_t values_at = single_sql.rfind(" VALUES ");
    head_ = single_sql;
    tuple_ = single_sql.substr(values_at + 8);
    arrays_ = columns > 0 && g_row_arrays && single_->runs_rows_at_once();
    capacity_ = columns == 0 ? 1
                : arrays_    ? kArrayBatchRows
                             : std::max<std::size_t>(1, std::min(kBatchRows, kMaxMarkers / columns));
    cells_.reserve(capacity_ * columns);
  }

  // Keeps a copy of the row; true when the batch is full.
  bool add(const sources::ImportRow& row) {
    records_.push_back(row.record);
    for (const std::string* v : row.values) {
      cells_.emplace_back(v ? std::optional<std::string>(*v) : std::nullopt);
      bytes_ += v ? v->size() : 0;
    }
    return records_.size() >= capacity_ || bytes_ >= kBatchBytes;
  }

  // Sends the rows kept so far.
  WriterEnd flush() {
    WriterEnd end{true, {}, {}};
    if (records_.empty()) return end;
    if (records_.size() == 1) {
      end = one_by_one();
    } else if (auto sent = send_batch(); !sent) {
      end = one_by_one();
    } else {
      count(records_.size());
    }
    records_.clear();
    cells_.clear();
    bytes_ = 0;
    return end;
  }

  void close() {
    single_.reset();
    batch_.reset();
  }

 private:
  // The multi-row INSERT of the kept rows; false when the batch is to be sent again row by row
  // (after the rollback to its savepoint, which then succeeded).
  Result<void> send_batch() {
    const std::size_t n = records_.size();
    if (!arrays_ && (!batch_ || batch_rows_ != n)) {
      batch_.reset();
      std::string text = head_;
      text.reserve(head_.size() + (n - 1) * (tuple_.size() + 2));
      for (std::size_t i = 1; i < n; ++i) text += ", " + tuple_;
      auto prepared = tessary::mysql::prepare_mysql_statement(session_, text);
      if (!prepared) {
        failure_ = prepared.error().sentence;
        return fail(std::string{});
      }
      batch_.emplace(std::move(*prepared));
      batch_rows_ = n;
    }
    if (auto saved = tessary::mysql::run_mysql_statement(session_, kSavepoint); !saved) {
      failure_ = saved.error();
      return fail(std::string{});
    }
    auto affected = arrays_ ? single_->execute_rows(pointers(0, n), n) : batch_->execute(pointers(0, n));
    if (affected && *affected == n) return {};
    failure_ = affected ? std::string(sources::kImportNotOneRow) : affected.error().sentence;
    if (auto back = tessary::mysql::run_mysql_statement(session_, kBackToSavepoint); !back) {
      // The transaction itself is gone (a deadlock ends it): nothing may be sent again.
      lost_ = true;
    }
    return fail(std::string{});
  }

  // Each kept row as its own INSERT, as the rows of a failed batch are sent again.
  WriterEnd one_by_one() {
    if (lost_ || !single_) {
      lost_ = false;
      return writer_failed(std::move(failure_), records_.front());
    }
    for (std::size_t r = 0; r < records_.size(); ++r) {
      shared_.last_record = records_[r];
      auto affected = single_->execute(pointers(r, 1));
      if (!affected) return writer_failed(refusal(records_[r], std::move(affected.error())), records_[r]);
      if (*affected != 1) return writer_failed(std::string(sources::kImportNotOneRow), records_[r]);
      count(1);
    }
    shared_.last_record = records_.back();
    return {true, {}, {}};
  }

  // The sentence of a row the server refused, naming the column whose value its error names.
  std::string refusal(std::uint64_t record, tessary::mysql::MysqlFailure failure) const {
    if (!failure.column) return std::move(failure.sentence);
    for (const auto& c : request_.target.columns) {
      if (c.name == *failure.column) return "Row " + std::to_string(record) + ", column " + c.name + ": " + failure.sentence;
    }
    return std::move(failure.sentence);
  }

  const std::vector<const std::string*>& pointers(std::size_t first, std::size_t rows) {
    values_.clear();
    for (std::size_t i = first * columns_; i < (first + rows) * columns_; ++i) {
      values_.push_back(cells_[i] ? &*cells_[i] : nullptr);
    }
    return values_;
  }

  void count(std::size_t rows) {
    const std::uint64_t n = shared_.rows + rows;
    shared_.rows = n;
    request_.publish(n);
  }

  MysqlSession& session_;
  Shared& shared_;
  const sources::ImportWriteRequest& request_;
  std::size_t columns_;
  std::optional<tessary::mysql::MysqlPreparedStatement> single_;
  std::optional<tessary::mysql::MysqlPreparedStatement> batch_;
  std::size_t batch_rows_ = 0;
  std::string head_, tuple_;
  std::size_t capacity_ = 1;
  bool arrays_ = false;  // batches go as arrays of rows to the one-row statement
  std::vector<std::uint64_t> records_;
  std::vector<std::optional<std::string>> cells_;
  std::vector<const std::string*> values_;
  std::size_t bytes_ = 0;
  std::string failure_;
  bool lost_ = false;
};

WriterEnd run_mysql_import(const sources::ImportWriteRequest& request, Shared& shared) {
  if (request.connection.read_only) return writer_failed(std::string(sources::kImportImmutable));
  auto session = tessary::mysql::open_mysql_session(request.connection);
  if (!session) return writer_failed(session.error());
  {
    std::lock_guard lock(shared.mu);
    if (shared.stopped) return writer_failed(std::string(sources::kImportCancelledOrChanged));
    shared.session = &*session;
    shared.session_id = session->connection_id();
  }
  // Unregistered before the session is dropped (declared after it, so it ends first).
  struct Unregister {
    Shared& s;
    ~Unregister() {
      std::lock_guard lock(s.mu);
      s.session = nullptr;
    }
  } unregister{shared};

  if (auto begun = tessary::mysql::run_mysql_statement(*session, "START TRANSACTION"); !begun) {
    return writer_failed(begun.error());
  }
  auto schema = sql::quote_identifier(sql::Dialect::MySql, request.schema);
  if (!schema) return writer_failed(schema.error());
  auto table = sql::quote_identifier(sql::Dialect::MySql, request.table);
  if (!table) return writer_failed(table.error());
  const std::string qualified = *schema + "." + *table;
  if (auto locked = tessary::mysql::mysql_query_rows(*session, "SELECT 1 FROM " + qualified + " WHERE 1=0 FOR UPDATE",
                                                     {}, kResultRows, kResultBytes);
      !locked) {
    return writer_failed(locked.error());
  }
  auto fresh = describe_mysql_import_target(*session, request.connection, std::string(request.schema),
                                            std::string(request.table));
  if (!fresh) return writer_failed(fresh.error());
  if (!fresh->eligible || !sources::import_targets_equal(*fresh, request.target)) {
    return writer_failed(std::string(sources::kImportTargetChanged));
  }
  auto sql = sources::build_insert_statement(sql::Dialect::MySql, request.schema, request.table, request.mappings);
  if (!sql) return writer_failed(sql.error());
  auto prepared = tessary::mysql::prepare_mysql_statement(*session, *sql);
  if (!prepared) return writer_failed(prepared.error().sentence);
  if (auto opened = request.rows.open(); !opened) {
    return writer_failed(std::move(opened.error().message), opened.error().error_row);
  }
  auto stop_asked = [&] {
    return request.cancel.is_cancelled() || shared.given_up || (request.same_connection && !request.same_connection());
  };
  RowBatches batches(*session, *sql, std::move(*prepared), request.mappings.size(), shared, request);
  while (true) {
    auto next = request.rows.next();
    if (!next) {
      // The rows before an unreadable record are written first: one of them may fail before it.
      const std::uint64_t last = shared.last_record;
      if (auto sent = batches.flush(); !sent.ok) return sent;
      shared.last_record = last;
      return writer_failed(std::move(next.error().message), next.error().error_row);
    }
    if (!*next) break;
    const auto& row = **next;
    shared.last_record = row.record;
    if (stop_asked()) return writer_failed(std::string(sources::kImportCancelledOrChanged), row.record);
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const auto& column = request.mappings[i].column;
      if (row.values[i] && mysql_value_stored_as_zero(column.data_type, *row.values[i])) {
        // The rows before it are written first: one of them may fail before it.
        if (auto sent = batches.flush(); !sent.ok) return sent;
        shared.last_record = row.record;
        return writer_failed("Row " + std::to_string(row.record) + ", column " + column.name +
                                 ": the value is a nonzero number too small for " + column.data_type +
                                 "; it would be stored as 0.",
                             row.record);
      }
    }
    if (batches.add(row)) {
      if (auto sent = batches.flush(); !sent.ok) return sent;
    }
  }
  if (auto sent = batches.flush(); !sent.ok) return sent;
  if (stop_asked()) return writer_failed(std::string(sources::kImportCancelledOrChanged));
  batches.close();  // the statements go before COMMIT
  shared.commit_started = true;
  run_hook(g_before_commit);
  if (auto committed = tessary::mysql::run_mysql_statement(*session, "COMMIT"); !committed) {
    return writer_failed(committed.error());
  }
  return {true, {}, {}};
}

class MysqlImportTarget final : public sources::ImportTarget {
 public:
  Result<ImportTargetDescription> describe(const sources::ImportDescribeRequest& request) const override {
    auto session = tessary::mysql::open_mysql_session(request.connection);
    if (!session) return fail(session.error());
    auto d = describe_mysql_import_target(*session, request.connection, std::string(request.schema),
                                          std::string(request.table));
    (void)session->close();
    return d;
  }

  ImportOutcome write(const sources::ImportWriteRequest& request) const override {
    using Winner = sources::ImportWinner;
    Shared shared;
    bool kill_failed = false;
    WriterEnd end;

    // A stopped import's session is killed on the server (the transaction goes with it); a
    // session whose kill cannot be confirmed, or whose commit was already sent, has its socket
    // shut down so that the writer returns.
    const Winner winner = sources::watch_import_writer(
        request.cancel,
        [&] {
          end = run_mysql_import(request, shared);
          std::lock_guard lock(shared.mu);
          shared.writer_done = true;
        },
        [&] {
          std::unique_lock lock(shared.mu);
          shared.stopped = true;
          shared.given_up = true;
          const std::uint32_t id = shared.session_id;
          if (shared.commit_started || id == 0) {
            if (shared.session) shared.session->shutdown_socket();
            return;
          }
          lock.unlock();
          run_hook(g_before_kill);
          if (!tessary::mysql::cancel_mysql_query(request.connection, id)) {
            kill_failed = true;
            lock.lock();
            if (shared.session) shared.session->shutdown_socket();
          }
        },
        sources::kImportBudget, /*stop_wins_ties=*/true);

    const std::uint64_t rows = shared.rows;
    if (winner == Winner::kWriter && end.ok) return ImportOutcome::completed(rows);
    if (shared.commit_started) return ImportOutcome::unknown(std::string(kCommitUnknown), rows);
    if (winner == Winner::kWriter && shared.session_id != 0) {
      // The writer's session is closed already; the kill makes sure the server ended it.
      kill_failed = !tessary::mysql::cancel_mysql_query(request.connection, shared.session_id);
    }
    // A kill whose answer did not come (or that failed) may still have ended the session, or the
    // session may have ended by itself: once the server no longer lists it, its transaction, which
    // never got a COMMIT, is rolled back, and only a session still listed leaves the end unknown.
    if (kill_failed && !tessary::mysql::mysql_connection_ended(request.connection, shared.session_id)) {
      return ImportOutcome::unknown(std::string(kCleanupUnconfirmed), rows);
    }
    return sources::stopped_import_outcome(winner, request.connection.source, rows, std::move(end.message),
                                           end.error_row, shared.last_record.load());
  }
};

}  // namespace

Result<ImportTargetDescription> describe_mysql_import_target(MysqlSession& session,
                                                             const wire::ConnectionInput& connection,
                                                             const std::string& schema, const std::string& table) {
  auto metadata = read_mysql_table_metadata_in_session(session, connection.source, schema, table);
  if (!metadata) return fail(metadata.error());
  auto engine = tessary::mysql::mysql_query_rows(session, kEngineSql, {schema, table}, kResultRows, kResultBytes);
  if (!engine) return fail(engine.error());
  if (!metadata->columns.is_available()) return fail(std::string(sources::kImportColumnsUnavailable));

  const std::optional<std::string> engine_name =
      engine->rows.empty() || engine->rows[0].empty() ? std::nullopt : engine->rows[0][0];
  return sources::describe_import_target(connection.source, schema, table, *metadata, connection.read_only,
                                         is_innodb(engine_name), kNotInnodb,
                                         [](const std::string& t) { return mysql_key_type_supported(t); });
}

std::shared_ptr<const sources::ImportTarget> import_target() {
  static const std::shared_ptr<const sources::ImportTarget> slot = std::make_shared<const MysqlImportTarget>();
  return slot;
}

namespace test_hooks {
void set_before_mysql_import_commit(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_before_commit = std::move(hook);
}
void set_before_mysql_import_kill(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_before_kill = std::move(hook);
}
void set_mysql_import_row_arrays(bool allowed) { g_row_arrays = allowed; }
}  // namespace test_hooks

}  // namespace tessary::engines::mysql
