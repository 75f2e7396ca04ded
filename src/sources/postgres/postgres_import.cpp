#include "sources/postgres/postgres_import.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <vector>

#include "runtime/interrupt.hpp"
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

// The row loop: INSERTs sent ahead of their replies, at most kImportPipelineWindow at a time.
class Pipeline {
 public:
  Pipeline(const sources::ImportWriteRequest& request, const PostgresClientPtr& client, runtime::SteadyTime start)
      : request_(request), client_(client), conn_(client->native()), start_(start) {
    // A cancel wakes the waits below at once.
    wake_subscription_ = request.cancel.on_cancel([this] { wake_.fire(); });
  }

  // The outcome once the file has been written and every reply read, or the end of the import.
  std::optional<ImportOutcome> run();
  std::uint64_t inserted() const { return inserted_; }

 private:
  enum class Stop { kNone, kCancelled, kChanged, kTimedOut, kFailed };

  bool send(const sources::ImportRow& row);
  // Asks for the replies of the INSERTs sent since the last request.
  bool request_replies();
  // Reads every reply that has arrived; false when the session broke.
  bool read_replies();
  bool wait(bool writing);
  // Leaves pipeline mode after a Sync whose reply is read within 2 seconds; false otherwise.
  bool leave_pipeline();
  // The end of an import stopped part-way: in-flight INSERTs are cancelled on the server and the
  // session given up, else the transaction is rolled back.
  ImportOutcome stop(ImportOutcome outcome, bool cancel_running);

  const sources::ImportWriteRequest& request_;
  const PostgresClientPtr& client_;
  PGconn* conn_;
  runtime::SteadyTime start_;
  runtime::Interrupt wake_;
  runtime::CancelSubscription wake_subscription_;
  std::deque<std::uint64_t> in_flight_;  // record numbers, oldest first
  std::size_t unflushed_ = 0;            // INSERTs sent since the last request for replies
  bool reply_seen_ = false;              // the front record's reply has been taken
  std::uint64_t inserted_ = 0;
  std::optional<ImportOutcome> failure_;  // a reply that ended the import
  std::vector<const char*> values_;
};

bool Pipeline::send(const sources::ImportRow& row) {
  values_.clear();
  for (const std::string* v : row.values) values_.push_back(v ? v->c_str() : nullptr);
  if (!PQsendQueryPrepared(conn_, "", static_cast<int>(values_.size()), values_.data(), nullptr, nullptr, 0)) {
    return false;
  }
  in_flight_.push_back(row.record);
  if (++unflushed_ == kRepliesPerFlush) return request_replies();
  return true;
}

bool Pipeline::request_replies() {
  if (unflushed_ == 0) return true;
  unflushed_ = 0;
  // The server sends the replies so far now rather than at the next Sync.
  return PQsendFlushRequest(conn_) == 1;
}

bool Pipeline::read_replies() {
  if (!PQconsumeInput(conn_)) return false;
  while (!in_flight_.empty() && !PQisBusy(conn_)) {
    PGresult* raw = PQgetResult(conn_);
    if (!raw) {  // the end of the front record's replies
      if (!reply_seen_) return false;
      in_flight_.pop_front();
      reply_seen_ = false;
      continue;
    }
    PgResult r(raw);
    const std::uint64_t record = in_flight_.front();
    reply_seen_ = true;
    if (failure_) continue;  // after the first failure the rest only drains
    const int status = r.status();
    if (status == PGRES_COMMAND_OK) {
      const std::string tuples = r.command_tuples();
      if (tuples != "1") {
        const std::int64_t n = tuples.empty() ? 0 : std::stoll(tuples);
        failure_ = ImportOutcome::failed(sources::import_row_count_mismatch(record, n), inserted_, record);
        continue;
      }
      if (inserted_ < UINT64_MAX) ++inserted_;
      request_.publish(inserted_);
    } else if (status == PGRES_PIPELINE_ABORTED) {
      continue;
    } else {
      failure_ = ImportOutcome::failed(postgres_error_message(reply_error(r.get())), inserted_, record);
    }
  }
  return true;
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
  if (cancel_running && !in_flight_.empty()) {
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

std::optional<ImportOutcome> Pipeline::run() {
  if (!PQenterPipelineMode(conn_)) return ImportOutcome::failed(postgres_error_message(lost_connection()));
  bool at_end = false;
  // A record that could not be read ends the sending; the replies of the records before it come
  // first, since one of them may have failed already.
  std::optional<sources::ImportRowFailure> unreadable;
  while (true) {
    // Checks stop the sending between records; replies already on their way are still read.
    while (!at_end && !failure_ && in_flight_.size() < kImportPipelineWindow) {
      if (request_.cancel.is_cancelled()) return stop(ImportOutcome::cancelled(inserted_), true);
      if (request_.same_connection && !request_.same_connection()) {
        return stop(ImportOutcome::failed(std::string(sources::kImportConnectionChangedDuring), inserted_), true);
      }
      if (budget_spent(start_)) return stop(ImportOutcome::failed(timed_out(), inserted_), true);
      auto next = request_.rows.next();
      if (!next) {
        unreadable = std::move(next.error());
        at_end = true;
        break;
      }
      if (!*next) {
        at_end = true;
        break;
      }
      if (!send(**next)) return stop(ImportOutcome::failed(postgres_error_message(lost_connection()), inserted_), true);
    }
    // Before any wait for replies, the last ones are asked for too.
    const bool waiting = in_flight_.size() >= kImportPipelineWindow || at_end || failure_;
    if (waiting && !request_replies()) {
      return stop(ImportOutcome::failed(postgres_error_message(lost_connection()), inserted_), true);
    }
    const int flushed = PQflush(conn_);
    if (flushed < 0) return stop(ImportOutcome::failed(postgres_error_message(lost_connection()), inserted_), true);
    if (!read_replies()) return stop(ImportOutcome::failed(postgres_error_message(lost_connection()), inserted_), true);
    if (failure_) return stop(std::move(*failure_), false);
    if (at_end && in_flight_.empty()) break;
    if (in_flight_.size() >= kImportPipelineWindow || at_end || flushed == 1) {
      if (request_.cancel.is_cancelled()) return stop(ImportOutcome::cancelled(inserted_), true);
      if (budget_spent(start_)) {
        return stop(ImportOutcome::failed(timed_out(), inserted_, in_flight_.empty() ? std::nullopt
                                                                                     : std::optional(in_flight_.front())),
                    true);
      }
      if (!wait(flushed == 1)) {
        return stop(ImportOutcome::failed(postgres_error_message(lost_connection()), inserted_), true);
      }
    }
  }
  if (unreadable) return stop(ImportOutcome::failed(std::move(unreadable->message), inserted_, unreadable->error_row), false);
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

ImportOutcome PostgresImportTarget::write(const sources::ImportWriteRequest& request) const {
  const runtime::SteadyTime start = runtime::steady_now();
  const runtime::SteadyTime deadline = start + kBudget;
  if (request.connection.read_only) return ImportOutcome::failed(std::string(sources::kImportReadOnlyConnection));
  if (request.same_connection && !request.same_connection()) {
    return ImportOutcome::failed(std::string(sources::kImportConnectionChangedBeforeStart));
  }

  // PostgreSQL text cannot hold U+0000 and would receive such a value cut short: a file that
  // holds a NUL byte is looked through first, and a mapped value holding one refuses the import
  // before anything is sent.
  if (request.rows.file_holds_nul()) {
    if (auto opened = request.rows.open(); !opened) {
      return ImportOutcome::failed(std::move(opened.error().message), 0, opened.error().error_row);
    }
    while (true) {
      if (request.cancel.is_cancelled()) return ImportOutcome::cancelled(0);
      auto next = request.rows.next();
      if (!next) return ImportOutcome::failed(std::move(next.error().message), 0, next.error().error_row);
      if (!*next) break;
      for (std::size_t i = 0; i < (*next)->values.size(); ++i) {
        const std::string* v = (*next)->values[i];
        if (!v) continue;
        if (auto ok = check_postgres_text(*v, "Column " + wire::quoted_name(request.mappings[i].column.name)); !ok) {
          return ImportOutcome::failed(std::move(ok.error()), 0, (*next)->record);
        }
      }
    }
  }

  const runtime::CancelWatcher* watcher = &request.cancel;
  auto connected = race_postgres_connect(request.connection, watcher, deadline);
  if (connected.end == runtime::RaceEnd::kCancelled) return ImportOutcome::cancelled(0);
  if (connected.end == runtime::RaceEnd::kTimedOut) return ImportOutcome::failed(timed_out());
  if (connected.threw || !connected.value) {
    return ImportOutcome::failed("PostgreSQL import task was interrupted; no changes were applied.");
  }
  if (!*connected.value) return ImportOutcome::failed(connected.value->error());
  const PostgresClientPtr client = std::move(**connected.value);

  // BEGIN, LOCK, verify and prepare: each raced against the cancel flag and what is left of the
  // budget. A database error rolls back; a lost race stops the statement on the server.
  auto guarded = [&](auto step) -> std::optional<ImportOutcome> {
    auto out = race_postgres_statement(client, std::move(step), watcher, deadline);
    if (out.end != runtime::RaceEnd::kFinished) return lost_step(out.end, request, client, 0);
    if (out.threw || !out.value) {
      client->interrupt();
      return ImportOutcome::failed("PostgreSQL import task was interrupted; no changes were applied.");
    }
    if (!*out.value) {
      rollback(client);
      client->interrupt();
      return ImportOutcome::failed(out.value->error());
    }
    return std::nullopt;
  };
  auto as_sentence = [](PgResultOr<void> r) -> Result<void> {
    if (!r) return fail(postgres_error_message(std::move(r.error())));
    return {};
  };
  // A step that lost its race may still run on its thread after this function has returned, so
  // each owns copies of what it uses.
  if (auto stopped = guarded([as_sentence](PostgresClient& c) { return as_sentence(c.execute_batch(kWritePrologue)); })) {
    return *stopped;
  }
  auto quoted_schema = sql::quote_identifier(sql::Dialect::PostgreSql, request.schema);
  auto quoted_table = sql::quote_identifier(sql::Dialect::PostgreSql, request.table);
  auto insert = sources::build_insert_statement(sql::Dialect::PostgreSql, request.schema, request.table,
                                                request.mappings);
  if (!quoted_schema || !quoted_table || !insert) {
    rollback(client);
    client->interrupt();
    return ImportOutcome::failed("Invalid PostgreSQL column identifier.");
  }
  std::string lock = "LOCK TABLE " + *quoted_schema + "." + *quoted_table + " IN ROW EXCLUSIVE MODE";
  if (auto stopped = guarded([as_sentence, lock](PostgresClient& c) { return as_sentence(c.execute_batch(lock)); })) {
    return *stopped;
  }
  if (auto stopped = guarded([read_only = request.connection.read_only, schema = std::string(request.schema),
                              table = std::string(request.table),
                              target = request.target](PostgresClient& c) -> Result<void> {
        auto now = describe_postgres_import_target(c, read_only, schema, table);
        if (!now) return fail(now.error());
        if (!sources::import_targets_equal(*now, target)) {
          return fail(std::string(sources::kImportMetadataChangedAfterMapping));
        }
        return {};
      })) {
    return *stopped;
  }
  // Prepared once, with no declared parameter types: the server types each from its column.
  if (auto stopped = guarded([insert = *insert](PostgresClient& c) -> Result<void> {
        auto prepared = c.prepare_unnamed(insert);
        if (!prepared) return fail(postgres_error_message(std::move(prepared.error())));
        return {};
      })) {
    return *stopped;
  }

  if (auto opened = request.rows.open(); !opened) {
    rollback(client);
    client->interrupt();
    return ImportOutcome::failed(std::move(opened.error().message), 0, opened.error().error_row);
  }
  Pipeline pipeline(request, client, start);
  if (auto ended = pipeline.run()) return *ended;
  const std::uint64_t inserted = pipeline.inserted();

  if (request.cancel.is_cancelled()) {
    rollback(client);
    client->interrupt();
    return ImportOutcome::cancelled(inserted);
  }
  if (request.same_connection && !request.same_connection()) {
    rollback(client);
    client->interrupt();
    return ImportOutcome::failed(std::string(sources::kImportConnectionChangedBeforeCommit), inserted);
  }
  if (budget_spent(start)) {
    rollback(client);
    client->interrupt();
    return ImportOutcome::failed(timed_out(), inserted);
  }
  // Once COMMIT is sent nothing is rolled back or retried, whatever happens.
  auto committed = race_postgres_statement(client, [](PostgresClient& c) { return c.execute_batch("COMMIT"); },
                                           watcher, deadline);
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

}  // namespace

std::shared_ptr<const sources::ImportTarget> import_target() {
  static const std::shared_ptr<const sources::ImportTarget> slot = std::make_shared<const PostgresImportTarget>();
  return slot;
}

}  // namespace tessary::engines::postgres
