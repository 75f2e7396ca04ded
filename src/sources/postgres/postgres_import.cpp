#include "sources/postgres/postgres_import.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/interrupt.hpp"
#include "sources/postgres/postgres_refusals.hpp"
#include "sources/postgres/transactions.hpp"
#include "wire/names.hpp"

namespace tessary::engines::postgres {

using namespace tessary::postgres;

namespace {

using namespace std::chrono_literals;
using sources::ImportOutcome;

constexpr auto kBudget = 300s;
constexpr auto kRollbackLimit = 2s;
constexpr auto kWaitSlice = 25ms;

constexpr std::string_view kDescribePrologue =
    "BEGIN READ ONLY; SET LOCAL statement_timeout = '15s'; SET LOCAL lock_timeout = '2s'; SET LOCAL "
    "search_path = pg_catalog, public;";
constexpr std::string_view kWritePrologue =
    "BEGIN; SET LOCAL statement_timeout = '300s'; SET LOCAL lock_timeout = '5s'; SET LOCAL search_path "
    "= pg_catalog, public;";

constexpr std::string_view kObjectKindSql =
    "SELECT CASE c.relkind WHEN 'r' THEN 'table' WHEN 'p' THEN 'partitioned table' WHEN 'v' THEN "
    "'view' WHEN 'm' THEN 'materialized view' WHEN 'f' THEN 'foreign table' ELSE c.relkind::text END "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname = $1 AND c.relname = $2 LIMIT 1";
constexpr std::string_view kColumnsSql =
    "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
    "pg_catalog.pg_get_expr(ad.adbin, ad.adrelid), a.attgenerated <> '', a.attidentity <> '', "
    "pg_catalog.col_description(a.attrelid, a.attnum) FROM pg_catalog.pg_attribute a JOIN "
    "pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = "
    "a.attnum WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped ORDER "
    "BY a.attnum LIMIT 1025";

constexpr std::string_view kNotFound = "The selected PostgreSQL object was not found in the live database.";
constexpr std::string_view kColumnsBound = "PostgreSQL column metadata exceeded its bound.";
constexpr std::string_view kBadTypeName = "PostgreSQL returned an unsupported target type name.";
constexpr std::string_view kCommitUnknown =
    "The PostgreSQL commit outcome is unknown. Verify the database before retrying; Tessary did not retry "
    "the import.";

std::string timed_out() { return sources::import_timed_out(wire::Source::kPostgres); }

std::string commit_failed(std::string sentence) {
  return "The PostgreSQL commit outcome is unknown (" + sentence +
         "). Verify the database before retrying; Tessary did not retry the import.";
}

// The error of a failed reply read straight from libpq.
PgError reply_error(const PGresult* r) {
  PgError e;
  const char* code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (code && *code) {
    PgServerError s;
    s.sqlstate = code;
    const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    s.message = message ? message : "";
    if (const char* column = PQresultErrorField(r, PG_DIAG_COLUMN_NAME)) s.column = column;
    e.server = std::move(s);
  } else {
    e.text = "the statement failed without a server error";
    e.connection_closed = true;
  }
  return e;
}

PgError lost_connection() {
  PgError e;
  e.text = "connection lost";
  e.connection_closed = true;
  return e;
}

// ROLLBACK, waited for at most 2 seconds; its result does not matter (the session is dropped
// right after, which ends any transaction it left open).
void rollback(const PostgresClientPtr& client) {
  (void)race_postgres_step(client, [](PostgresClient& c) { return c.execute_batch("ROLLBACK"); }, nullptr,
                           runtime::deadline_after(kRollbackLimit));
}

// Whole seconds since `start` above 299: the budget is spent.
bool budget_spent(runtime::SteadyTime start) { return runtime::steady_now() - start >= kBudget; }

}  // namespace

Result<sources::ImportTargetDescription> describe_postgres_import_target(PostgresClient& client, bool read_only,
                                                                         std::string_view schema,
                                                                         std::string_view table) {
  const std::optional<std::string> params[] = {std::string(schema), std::string(table)};
  auto kind = client.query(kObjectKindSql, params);
  if (!kind) return fail(postgres_error_message(std::move(kind.error())));
  if (kind->rows() == 0) return fail(std::string(kNotFound));
  sources::ImportTargetDescription d;
  d.schema = std::string(schema);
  d.table = std::string(table);
  d.object_kind = std::string(kind->text(0, 0));
  d.source = wire::Source::kPostgres;

  auto columns = client.query(kColumnsSql, params);
  if (!columns) return fail(postgres_error_message(std::move(columns.error())));
  if (columns->rows() > 256) return fail(std::string(kColumnsBound));
  for (int row = 0; row < columns->rows(); ++row) {
    sources::ImportTargetColumn c;
    c.name = std::string(columns->text(row, 0));
    if (columns->is_null(row, 0) || !wire::validate_identifier(c.name, "PostgreSQL column")) {
      return fail("Invalid PostgreSQL column identifier.");
    }
    c.data_type = std::string(columns->text(row, 1));
    if (c.data_type.find('\0') != std::string::npos || c.data_type.find(';') != std::string::npos ||
        c.data_type.size() > 1024) {
      return fail(std::string(kBadTypeName));
    }
    c.nullable = columns->text(row, 2) == "t";
    c.default_expression = columns->cell(row, 3);
    c.generated = columns->text(row, 4) == "t";
    c.identity = columns->text(row, 5) == "t";
    d.columns.push_back(std::move(c));
  }
  sources::decide_import_eligibility(d, read_only);
  if (auto bound = sources::check_import_metadata_bound(d); !bound) return fail(bound.error());
  return d;
}

namespace {

class PostgresImportTarget final : public sources::ImportTarget {
 public:
  Result<sources::ImportTargetDescription> describe(const sources::ImportDescribeRequest& request) const override {
    auto client = connect_postgres_client(request.connection);
    if (!client) return fail(client.error());
    if (auto begun = (*client)->execute_batch(kDescribePrologue); !begun) {
      return fail(postgres_error_message(std::move(begun.error())));
    }
    auto described = describe_postgres_import_target(**client, request.connection.read_only, request.schema,
                                                     request.table);
    (void)(*client)->execute_batch("ROLLBACK");
    return described;
  }

  ImportOutcome write(const sources::ImportWriteRequest& request) const override;
};

// Rows travel as multi-row INSERTs, one batch on the server while the next is read from the
// file. A batch closes at kBatchBytes of values or at the row count reached so far, which starts
// small (early progress, a short wait when the server is slow) and doubles up to the rows that
// kMaxBatchRows and the protocol's parameter limit allow: narrow rows travel in few, long
// batches, wide rows in short ones. Longer lists than kMaxBatchRows were measured slower: the
// server plans a longer VALUES list for longer than the round trips it saves. A batch is sent as pieces of a power-of-two row count, each
// a statement prepared once, so a few statements serve every batch. A plain INSERT inserts each
// row of its list once or fails as a whole, so a piece's count equal to its rows is the one-row
// check passed by each of them. A batch that fails or counts otherwise is rolled back to the
// savepoint taken before it and sent again row by row, so the failing row and its sentence are
// those of a row-by-row import.
constexpr std::size_t kFirstBatchRows = 16;
constexpr std::size_t kMaxBatchRows = 256;
constexpr std::size_t kMaxParameters = 65535;  // the protocol's limit on one statement
constexpr std::size_t kBatchBytes = 256 * 1024;
constexpr const char* kSavepoint = "SAVEPOINT tessary_import_batch";
constexpr const char* kRelease = "RELEASE SAVEPOINT tessary_import_batch";
constexpr const char* kBackToSavepoint = "ROLLBACK TO SAVEPOINT tessary_import_batch";

class Pipeline {
 public:
  Pipeline(const sources::ImportWriteRequest& request, const PostgresClientPtr& client, runtime::SteadyTime start,
           std::string_view insert)
      : request_(request), client_(client), conn_(client->native()), start_(start),
        columns_(request.mappings.size()) {
    const std::size_t values_at = insert.rfind(" VALUES ");
    head_ = std::string(insert.substr(0, values_at + 8));
    max_rows_ = kMaxBatchRows;
    while (max_rows_ > 1 && max_rows_ * columns_ > kMaxParameters) max_rows_ /= 2;
    target_rows_ = std::min(kFirstBatchRows, max_rows_);
    // A cancel wakes the waits below at once.
    wake_subscription_ = request.cancel.on_cancel([this] { wake_.fire(); });
  }

  // The outcome once the file has been written and every reply read, or the end of the import.
  std::optional<ImportOutcome> run();
  std::uint64_t inserted() const { return inserted_; }

 private:
  enum class Step { kRelease, kSavepoint, kPrepare, kPiece, kRow, kBack };
  struct Sent {
    Step step;
    std::size_t rows = 0;   // a piece's rows
    std::size_t first = 0;  // the index in the batch of a piece's or a row's first row
  };
  // The kept rows' values, each followed by a NUL, in one buffer that later batches reuse.
  struct Batch {
    std::vector<std::uint64_t> records;
    std::string text;
    std::vector<std::ptrdiff_t> cells;  // where each value starts in `text`; -1 for NULL
    void clear() {
      records.clear();
      text.clear();
      cells.clear();
    }
  };
  struct Reply {
    int status;
    PgResult result;
  };

  // Reads records into `building_` until the batch is full or the file ends; the outcome when a
  // check between records ends the import.
  std::optional<ImportOutcome> fill();
  bool send_batch();
  bool send_rows_one_by_one();
  bool send_statement(const char* sql, Step step);
  // Prepares the statement of `rows` rows unless it is already; false when it could not be sent.
  bool prepare_piece(std::size_t rows, std::size_t first);
  bool send_prepared(const std::string& name, std::size_t first, std::size_t rows, Step step);
  bool flush_all();
  // The replies of what was sent, up to its Sync; the outcome when the wait ends the import.
  std::optional<ImportOutcome> await_replies(std::vector<Reply>& replies);
  // Counts the sent batch, or sends it again row by row after a failure.
  std::optional<ImportOutcome> settle();
  std::optional<ImportOutcome> checks_while_waiting();
  bool wait(bool writing);
  bool leave_pipeline();
  ImportOutcome stop(ImportOutcome outcome, bool cancel_running);
  // The end of an import whose row `row` of the sent batch (record `record`) the server refused
  // with `error`: rolled back, and the sentence names the column whose value it refused.
  ImportOutcome refused_row(std::uint64_t record, std::size_t row, const PgError& error);
  ImportOutcome lost() {
    return stop(ImportOutcome::failed(postgres_error_message(lost_connection()), inserted_), true);
  }
  void count(std::size_t rows) {
    inserted_ = rows > UINT64_MAX - inserted_ ? UINT64_MAX : inserted_ + rows;
    request_.publish(inserted_);
  }
  std::string piece_name(std::size_t rows) const { return "tessary_import_rows_" + std::to_string(rows); }
  std::string piece_text(std::size_t rows) const;

  const sources::ImportWriteRequest& request_;
  const PostgresClientPtr& client_;
  PGconn* conn_;
  runtime::SteadyTime start_;
  std::size_t columns_;
  std::string head_;  // the INSERT up to its VALUES list
  std::size_t max_rows_ = 1;
  std::size_t target_rows_ = 1;
  runtime::Interrupt wake_;
  runtime::CancelSubscription wake_subscription_;
  Batch building_, sent_batch_;
  bool in_flight_ = false;          // sent_batch_ awaits its replies
  bool savepoint_open_ = false;     // a batch's savepoint stands, to be released before the next
  std::vector<Sent> sent_;          // the statements of the batch in flight, in order
  std::vector<std::size_t> prepared_;  // piece sizes prepared on the session
  bool at_end_ = false;
  std::optional<sources::ImportRowFailure> unreadable_;
  std::uint64_t inserted_ = 0;
  std::vector<const char*> values_;
};

std::string Pipeline::piece_text(std::size_t rows) const {
  std::string text = head_;
  std::size_t n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    text += r ? ", (" : "(";
    for (std::size_t c = 0; c < columns_; ++c) {
      if (c) text += ", ";
      text += sql::parameter_placeholder(sql::Dialect::PostgreSql, ++n);
    }
    text += ')';
  }
  return text;
}

std::optional<ImportOutcome> Pipeline::checks_while_waiting() {
  if (request_.cancel.is_cancelled()) return stop(ImportOutcome::cancelled(inserted_), true);
  if (request_.same_connection && !request_.same_connection()) {
    return stop(ImportOutcome::failed(std::string(sources::kImportConnectionChangedDuring), inserted_), true);
  }
  if (budget_spent(start_)) {
    std::optional<std::uint64_t> row;
    if (in_flight_ && !sent_batch_.records.empty()) row = sent_batch_.records.front();
    return stop(ImportOutcome::failed(timed_out(), inserted_, row), true);
  }
  return std::nullopt;
}

std::optional<ImportOutcome> Pipeline::fill() {
  // Checks stop the reading between records; a batch already sent is still settled first when
  // the stop is not the end of the import.
  while (!at_end_ && building_.records.size() < target_rows_ && building_.text.size() < kBatchBytes) {
    if (request_.cancel.is_cancelled()) return stop(ImportOutcome::cancelled(inserted_), in_flight_);
    if (request_.same_connection && !request_.same_connection()) {
      return stop(ImportOutcome::failed(std::string(sources::kImportConnectionChangedDuring), inserted_), in_flight_);
    }
    if (budget_spent(start_)) return stop(ImportOutcome::failed(timed_out(), inserted_), in_flight_);
    auto next = request_.rows.next();
    if (!next) {
      // A record that could not be read ends the sending; the rows before it are written first,
      // since one of them may fail before it.
      unreadable_ = std::move(next.error());
      at_end_ = true;
      break;
    }
    if (!*next) {
      at_end_ = true;
      break;
    }
    const sources::ImportRow& row = **next;
    building_.records.push_back(row.record);
    for (const std::string* v : row.values) {
      if (!v) {
        building_.cells.push_back(-1);
        continue;
      }
      building_.cells.push_back(static_cast<std::ptrdiff_t>(building_.text.size()));
      building_.text.append(*v).push_back('\0');
    }
  }
  return std::nullopt;
}

bool Pipeline::send_statement(const char* sql, Step step) {
  if (!PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0)) return false;
  sent_.push_back({step});
  return true;
}

bool Pipeline::send_prepared(const std::string& name, std::size_t first, std::size_t rows, Step step) {
  values_.clear();
  for (std::size_t i = first * columns_; i < (first + rows) * columns_; ++i) {
    const std::ptrdiff_t at = sent_batch_.cells[i];
    values_.push_back(at < 0 ? nullptr : sent_batch_.text.data() + at);
  }
  if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values_.size()), values_.data(), nullptr, nullptr,
                           0)) {
    return false;
  }
  sent_.push_back({step, rows, first});
  return true;
}

bool Pipeline::prepare_piece(std::size_t rows, std::size_t first) {
  if (std::find(prepared_.begin(), prepared_.end(), rows) != prepared_.end()) return true;
  // No declared parameter types: the server types each from its column, as for one row. Named,
  // since every statement sent as text (a savepoint, say) replaces the unnamed one.
  if (!PQsendPrepare(conn_, piece_name(rows).c_str(), piece_text(rows).c_str(), 0, nullptr)) return false;
  sent_.push_back({Step::kPrepare, rows, first});
  return true;
}

bool Pipeline::send_batch() {
  sent_.clear();
  const std::size_t n = sent_batch_.records.size();
  if (n == 1) {
    // One row needs no savepoint: its own INSERT is the row-by-row import.
    if (!prepare_piece(1, 0) || !send_prepared(piece_name(1), 0, 1, Step::kRow)) return false;
  } else {
    if (savepoint_open_ && !send_statement(kRelease, Step::kRelease)) return false;
    if (!send_statement(kSavepoint, Step::kSavepoint)) return false;
    savepoint_open_ = true;
    std::size_t first = 0;
    for (std::size_t piece = max_rows_; piece >= 1 && first < n; piece /= 2) {
      if (n - first < piece) continue;
      const std::string name = piece_name(piece);
      if (!prepare_piece(piece, first)) return false;
      while (n - first >= piece) {
        if (!send_prepared(name, first, piece, Step::kPiece)) return false;
        first += piece;
      }
    }
  }
  if (!PQpipelineSync(conn_)) return false;
  return flush_all();
}

bool Pipeline::send_rows_one_by_one() {
  sent_.clear();
  if (!send_statement(kBackToSavepoint, Step::kBack) || !prepare_piece(1, 0)) return false;
  for (std::size_t r = 0; r < sent_batch_.records.size(); ++r) {
    if (!send_prepared(piece_name(1), r, 1, Step::kRow)) return false;
  }
  if (!PQpipelineSync(conn_)) return false;
  return flush_all();
}

bool Pipeline::flush_all() {
  while (true) {
    const int flushed = PQflush(conn_);
    if (flushed < 0) return false;
    if (flushed == 0) return true;
    // The server may be writing replies meanwhile; reading them keeps both sides moving.
    if (!PQconsumeInput(conn_) || !wait(true)) return false;
    if (request_.cancel.is_cancelled()) return true;  // the wait for replies ends the import
  }
}

std::optional<ImportOutcome> Pipeline::await_replies(std::vector<Reply>& replies) {
  replies.clear();
  std::size_t ended = 0;  // statements whose replies have ended
  while (true) {
    if (PQflush(conn_) < 0 || !PQconsumeInput(conn_)) return lost();
    while (!PQisBusy(conn_)) {
      PGresult* raw = PQgetResult(conn_);
      if (!raw) {
        if (ended >= sent_.size()) return lost();
        ++ended;
        continue;
      }
      PgResult r(raw);
      const int status = r.status();
      if (status == PGRES_PIPELINE_SYNC) {
        if (replies.size() != sent_.size()) return lost();
        return std::nullopt;
      }
      if (replies.size() < sent_.size() && replies.size() == ended) {
        replies.push_back({status, std::move(r)});
      }
    }
    if (auto stopped = checks_while_waiting()) return stopped;
    if (!wait(false)) return lost();
  }
}

std::optional<ImportOutcome> Pipeline::settle() {
  std::vector<Reply> replies;
  if (auto stopped = await_replies(replies)) return stopped;
  in_flight_ = false;
  const std::uint64_t front = sent_batch_.records.front();
  bool again = false;
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    const Sent& s = sent_[i];
    const Reply& r = replies[i];
    if (r.status == PGRES_PIPELINE_ABORTED) continue;
    const bool ok = r.status == PGRES_COMMAND_OK;
    switch (s.step) {
      case Step::kRelease:
      case Step::kSavepoint:
      case Step::kBack:
        if (!ok) return stop(ImportOutcome::failed(postgres_error_message(reply_error(r.result.get())), inserted_, front), false);
        break;
      case Step::kPrepare:
        if (ok) {
          prepared_.push_back(s.rows);
        } else if (s.rows == 1) {
          // The one-row statement is what a batch falls back on: without it nothing is sent again.
          return stop(ImportOutcome::failed(postgres_error_message(reply_error(r.result.get())), inserted_, front), false);
        } else {
          again = true;
        }
        break;
      case Step::kPiece:
        if (!ok || r.result.command_tuples() != std::to_string(s.rows)) again = true;
        break;
      case Step::kRow: {
        const std::uint64_t record = sent_batch_.records[s.first];
        if (!ok) return refused_row(record, s.first, reply_error(r.result.get()));
        const std::string tuples = r.result.command_tuples();
        if (tuples != "1") {
          const std::int64_t affected = tuples.empty() ? 0 : std::stoll(tuples);
          return stop(ImportOutcome::failed(sources::import_row_count_mismatch(record, affected), inserted_, record), false);
        }
        count(1);
        break;
      }
    }
  }
  if (again) {
    if (!send_rows_one_by_one()) return lost();
    in_flight_ = true;
    return settle();
  }
  if (!sent_.empty() && sent_.back().step == Step::kPiece) count(sent_batch_.records.size());
  return std::nullopt;
}

bool Pipeline::wait(bool writing) {
  pollfd fds[2] = {{PQsocket(conn_), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0},
                   {wake_.fd(), POLLIN, 0}};
  if (fds[0].fd < 0) return false;
  const int n = ::poll(fds, 2, static_cast<int>(kWaitSlice.count()));
  return n >= 0 || errno == EINTR;
}

bool Pipeline::leave_pipeline() {
  if (!PQpipelineSync(conn_)) return false;
  const auto until = std::chrono::steady_clock::now() + kRollbackLimit;
  while (true) {
    const int flushed = PQflush(conn_);
    if (flushed < 0) return false;
    if (!PQconsumeInput(conn_)) return false;
    while (!PQisBusy(conn_)) {
      PGresult* raw = PQgetResult(conn_);
      if (!raw) continue;
      PgResult r(raw);
      if (r.status() == PGRES_PIPELINE_SYNC) return PQexitPipelineMode(conn_) == 1;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    pollfd fd{PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
    if (fd.fd < 0 || (::poll(&fd, 1, 50) < 0 && errno != EINTR)) return false;
  }
}

ImportOutcome Pipeline::stop(ImportOutcome outcome, bool cancel_running) {
  if (cancel_running && in_flight_) {
    // INSERTs still run or wait on the server: it is asked to stop them, and the session goes,
    // which ends its transaction with nothing kept.
    if (const auto& key = client_->cancel_key()) cancel_postgres_backend(request_.connection, *key);
    client_->interrupt();
    return outcome;
  }
  if (leave_pipeline()) rollback(client_);
  client_->interrupt();
  return outcome;
}

ImportOutcome Pipeline::refused_row(std::uint64_t record, std::size_t row, const PgError& error) {
  std::string sentence = postgres_error_message(error);
  if (leave_pipeline()) {
    rollback(client_);
    std::vector<RowValue> values;
    for (std::size_t c = 0; c < columns_; ++c) {
      const std::ptrdiff_t at = sent_batch_.cells[row * columns_ + c];
      values.emplace_back(request_.mappings[c].column.name,
                          at < 0 ? std::nullopt : std::optional<std::string>(sent_batch_.text.data() + at));
    }
    std::vector<std::string> columns;
    for (const auto& c : request_.target.columns) columns.push_back(c.name);
    // A few casts, bounded like the rollback and given up with the job.
    auto found = race_postgres_step(
        client_,
        [error, schema = std::string(request_.schema), table = std::string(request_.table), columns = std::move(columns),
         values = std::move(values)](PostgresClient& c) {
          return refusing_postgres_column(c, error, schema, table, columns, values);
        },
        &request_.cancel, std::min(start_ + kBudget, runtime::deadline_after(kRollbackLimit)));
    if (found.end == runtime::RaceEnd::kFinished && !found.threw && found.value && *found.value) {
      sentence = "Row " + std::to_string(record) + ", column " + **found.value + ": " + sentence;
    }
  }
  client_->interrupt();
  return ImportOutcome::failed(std::move(sentence), inserted_, record);
}

std::optional<ImportOutcome> Pipeline::run() {
  if (!PQenterPipelineMode(conn_)) return ImportOutcome::failed(postgres_error_message(lost_connection()));
  while (true) {
    if (auto stopped = fill()) return stopped;
    if (in_flight_) {
      if (auto ended = settle()) return ended;
    }
    if (building_.records.empty()) break;
    std::swap(sent_batch_, building_);
    building_.clear();
    if (!send_batch()) return lost();
    in_flight_ = true;
    target_rows_ = std::min(target_rows_ * 2, max_rows_);
  }
  if (unreadable_) {
    return stop(ImportOutcome::failed(std::move(unreadable_->message), inserted_, unreadable_->error_row), false);
  }
  if (!leave_pipeline()) {
    client_->interrupt();
    return ImportOutcome::failed(postgres_error_message(lost_connection()), inserted_);
  }
  return std::nullopt;
}

// The outcome of a lost guarded step: the statement it may have left running is stopped on the
// server and the session ends (its transaction with it).
ImportOutcome lost_step(runtime::RaceEnd end, const sources::ImportWriteRequest& request,
                        const PostgresClientPtr& client, std::uint64_t rows) {
  (void)end_postgres_statement(request.connection, client, client->cancel_key());
  if (end == runtime::RaceEnd::kCancelled) return ImportOutcome::cancelled(rows);
  return ImportOutcome::failed(timed_out(), rows);
}

// PostgreSQL text cannot hold U+0000 and would receive such a value cut short: a file that holds
// a NUL byte is looked through first, and a mapped value holding one refuses the import before
// anything is sent.
std::optional<ImportOutcome> refuse_nul_values(const sources::ImportWriteRequest& request) {
  if (!request.rows.file_holds_nul()) return std::nullopt;
  if (auto opened = request.rows.open(); !opened) {
    return ImportOutcome::failed(std::move(opened.error().message), 0, opened.error().error_row);
  }
  while (true) {
    if (request.cancel.is_cancelled()) return ImportOutcome::cancelled(0);
    auto next = request.rows.next();
    if (!next) return ImportOutcome::failed(std::move(next.error().message), 0, next.error().error_row);
    if (!*next) return std::nullopt;
    for (std::size_t i = 0; i < (*next)->values.size(); ++i) {
      const std::string* v = (*next)->values[i];
      if (!v) continue;
      if (auto ok = check_postgres_text(*v, "Column " + wire::quoted_name(request.mappings[i].column.name)); !ok) {
        return ImportOutcome::failed(std::move(ok.error()), 0, (*next)->record);
      }
    }
  }
}

std::expected<PostgresClientPtr, ImportOutcome> connect_for_import(const sources::ImportWriteRequest& request,
                                                                   runtime::SteadyTime deadline) {
  auto connected = race_postgres_connect(request.connection, &request.cancel, deadline);
  if (connected.end == runtime::RaceEnd::kCancelled) return std::unexpected(ImportOutcome::cancelled(0));
  if (connected.end == runtime::RaceEnd::kTimedOut) return std::unexpected(ImportOutcome::failed(timed_out()));
  if (connected.threw || !connected.value) {
    return std::unexpected(ImportOutcome::failed("PostgreSQL import task was interrupted; no changes were applied."));
  }
  if (!*connected.value) return std::unexpected(ImportOutcome::failed(connected.value->error()));
  return std::move(**connected.value);
}

// Ends the transaction and the session of a write that does not go on.
ImportOutcome abandon_import(const PostgresClientPtr& client, ImportOutcome outcome) {
  rollback(client);
  client->interrupt();
  return outcome;
}

// The steps before the rows, each raced against the cancel flag and what is left of the budget:
// a database error rolls back, a lost race stops the statement on the server. A step that lost
// its race may still run on its thread after the write has returned, so each owns copies of what
// it uses.
struct GuardedSteps {
  const sources::ImportWriteRequest& request;
  const PostgresClientPtr& client;
  runtime::SteadyTime deadline;

  template <class Step>
  std::optional<ImportOutcome> run(Step step) const {
    auto out = race_postgres_statement(client, std::move(step), &request.cancel, deadline);
    if (out.end != runtime::RaceEnd::kFinished) return lost_step(out.end, request, client, 0);
    if (out.threw || !out.value) {
      client->interrupt();
      return ImportOutcome::failed("PostgreSQL import task was interrupted; no changes were applied.");
    }
    if (!*out.value) return abandon_import(client, ImportOutcome::failed(out.value->error()));
    return std::nullopt;
  }
};

Result<void> as_sentence(PgResultOr<void> r) {
  if (!r) return fail(postgres_error_message(std::move(r.error())));
  return {};
}

// BEGIN, the table locked for rows, the target as it was mapped, and the INSERT prepared once with
// no declared parameter types (the server types each from its column).
std::optional<ImportOutcome> prepare_import(const GuardedSteps& steps, const Result<std::string>& insert) {
  const sources::ImportWriteRequest& request = steps.request;
  if (auto stopped = steps.run([](PostgresClient& c) { return as_sentence(c.execute_batch(kWritePrologue)); })) {
    return stopped;
  }
  auto quoted_schema = sql::quote_identifier(sql::Dialect::PostgreSql, request.schema);
  auto quoted_table = sql::quote_identifier(sql::Dialect::PostgreSql, request.table);
  if (!quoted_schema || !quoted_table || !insert) {
    return abandon_import(steps.client, ImportOutcome::failed("Invalid PostgreSQL column identifier."));
  }
  std::string lock = "LOCK TABLE " + *quoted_schema + "." + *quoted_table + " IN ROW EXCLUSIVE MODE";
  if (auto stopped = steps.run([lock](PostgresClient& c) { return as_sentence(c.execute_batch(lock)); })) {
    return stopped;
  }
  if (auto stopped = steps.run([read_only = request.connection.read_only, schema = std::string(request.schema),
                                table = std::string(request.table),
                                target = request.target](PostgresClient& c) -> Result<void> {
        auto now = describe_postgres_import_target(c, read_only, schema, table);
        if (!now) return fail(now.error());
        if (!sources::import_targets_equal(*now, target)) {
          return fail(std::string(sources::kImportMetadataChangedAfterMapping));
        }
        return {};
      })) {
    return stopped;
  }
  return steps.run([insert = *insert](PostgresClient& c) -> Result<void> {
    auto prepared = c.prepare_unnamed(insert);
    if (!prepared) return fail(postgres_error_message(std::move(prepared.error())));
    return {};
  });
}

// The rows written, the last checks, then COMMIT: once it is sent nothing is rolled back or
// retried, whatever happens.
ImportOutcome commit_import(const sources::ImportWriteRequest& request, const PostgresClientPtr& client,
                            runtime::SteadyTime start, runtime::SteadyTime deadline, std::uint64_t inserted) {
  if (request.cancel.is_cancelled()) return abandon_import(client, ImportOutcome::cancelled(inserted));
  if (request.same_connection && !request.same_connection()) {
    return abandon_import(
        client, ImportOutcome::failed(std::string(sources::kImportConnectionChangedBeforeCommit), inserted));
  }
  if (budget_spent(start)) return abandon_import(client, ImportOutcome::failed(timed_out(), inserted));
  auto committed = race_postgres_statement(client, [](PostgresClient& c) { return c.execute_batch("COMMIT"); },
                                           &request.cancel, deadline);
  if (committed.end != runtime::RaceEnd::kFinished || committed.threw || !committed.value) {
    (void)end_postgres_statement(request.connection, client, client->cancel_key());
    return ImportOutcome::unknown(std::string(kCommitUnknown), inserted);
  }
  client->interrupt();
  if (!*committed.value) {
    return ImportOutcome::unknown(commit_failed(postgres_error_message(std::move(committed.value->error()))),
                                  inserted);
  }
  return ImportOutcome::completed(inserted);
}

ImportOutcome PostgresImportTarget::write(const sources::ImportWriteRequest& request) const {
  const runtime::SteadyTime start = runtime::steady_now();
  const runtime::SteadyTime deadline = start + kBudget;
  if (request.connection.read_only) return ImportOutcome::failed(std::string(sources::kImportReadOnlyConnection));
  if (request.same_connection && !request.same_connection()) {
    return ImportOutcome::failed(std::string(sources::kImportConnectionChangedBeforeStart));
  }
  if (auto refused = refuse_nul_values(request)) return *refused;
  auto client = connect_for_import(request, deadline);
  if (!client) return std::move(client.error());
  auto insert = sources::build_insert_statement(sql::Dialect::PostgreSql, request.schema, request.table,
                                                request.mappings);
  const GuardedSteps steps{request, *client, deadline};
  if (auto stopped = prepare_import(steps, insert)) return *stopped;
  if (auto opened = request.rows.open(); !opened) {
    return abandon_import(*client,
                          ImportOutcome::failed(std::move(opened.error().message), 0, opened.error().error_row));
  }
  Pipeline pipeline(request, *client, start, *insert);
  if (auto ended = pipeline.run()) return *ended;
  return commit_import(request, *client, start, deadline, pipeline.inserted());
}

}  // namespace

std::shared_ptr<const sources::ImportTarget> import_target() {
  static const std::shared_ptr<const sources::ImportTarget> slot = std::make_shared<const PostgresImportTarget>();
  return slot;
}

}  // namespace tessary::engines::postgres
