#include "sources/duckdb/duckdb_import.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/clock.hpp"
#include "sources/duckdb/duckdb_edit.hpp"
#include "sources/import_support.hpp"

namespace tessary::engines::duckdb {

namespace {

using namespace std::chrono_literals;
using sources::DuckDbCancelHandle;
using sources::DuckDbConnection;
using sources::ImportOutcome;
using sources::ImportTargetDescription;

constexpr std::uint64_t kResultRows = 1;
constexpr std::uint64_t kResultBytes = 1024;

constexpr std::string_view kNotATable = "Atomic mapped import requires an ordinary DuckDB table.";
constexpr std::string_view kJobCancelled = "Import cancelled.";
constexpr std::string_view kCommitUnknown =
    "DuckDB commit outcome is unknown; verify the database before retrying. Tessary did not retry the import.";
constexpr std::string_view kRollbackUnconfirmed =
    "DuckDB rollback could not be confirmed; verify the database before retrying.";
constexpr std::string_view kWorkerInterrupted =
    "DuckDB import worker interrupted; verify the database before retrying.";

constexpr std::array<std::string_view, 19> kSupportedTypes = {
    "BOOLEAN", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
    "UHUGEINT", "FLOAT", "REAL", "DOUBLE", "DECIMAL", "CHAR", "VARCHAR", "DATE", "TIMESTAMP"};

// The type text up to its first space or opening parenthesis, in upper case, is one of the list.
bool type_supported(std::string_view type) {
  std::string base;
  for (char c : type) {
    if (c == ' ' || c == '(') break;
    base += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
  for (auto name : kSupportedTypes) {
    if (base == name) return true;
  }
  return false;
}

// How the worker stopped before its end: the sentence, and the record it stopped on.
struct Stop {
  std::string message;
  std::optional<std::uint64_t> record;
  // The values of a row DuckDB refused, whose column the sentence names once it is rolled back.
  std::vector<ProbedValue> refused = {};
};

// `settle` waits until the interrupt of a stop that the watch asked for has been delivered.
ImportOutcome run_duckdb_import(DuckDbConnection& connection, const sources::ImportWriteRequest& request,
                                const DuckDbCancelHandle& handle, const std::function<void()>& settle) {
  std::uint64_t inserted = 0;
  bool begun = false;
  // The ending of a stopped import: a transaction that was begun is rolled back; the flags tell
  // a cancel from the budget.
  auto end = [&](Stop stop) {
    if (begun) {
      // A stop the watch asked for: its interrupt is delivered first. An interrupt that found no
      // statement running stays pending in DuckDB and ends the next one, so a ROLLBACK it ended
      // is sent once more; the transaction is still open then. A job cancel the writer saw first
      // is one too: the watch interrupts for it, perhaps only while the ROLLBACK runs.
      const bool interrupted = handle->cancelled || request.cancel.is_cancelled();
      if (interrupted) settle();
      bool rolled_back = static_cast<bool>(sources::duckdb_exec(connection, "ROLLBACK"));
      if (!rolled_back && interrupted) rolled_back = static_cast<bool>(sources::duckdb_exec(connection, "ROLLBACK"));
      if (!rolled_back) return ImportOutcome::unknown(std::string(kRollbackUnconfirmed), inserted);
      if (!interrupted && stop.record) {
        if (auto column = refusing_duckdb_column(connection, stop.refused, handle->cancelled)) {
          stop.message = "Row " + std::to_string(*stop.record) + ", column " + *column + ": " + stop.message;
        }
      }
    }
    if (request.cancel.is_cancelled()) return ImportOutcome::cancelled(inserted);
    const std::optional<std::uint64_t> error_row =
        stop.record ? stop.record : std::optional<std::uint64_t>();
    if (!handle->cancelled) return ImportOutcome::failed(std::move(stop.message), inserted, error_row);
    return ImportOutcome::failed(sources::import_timed_out(wire::Source::kDuckdb), inserted, error_row);
  };
  if (handle->cancelled) return end({std::string(sources::kDuckDbCancelled), {}});
  if (request.cancel.is_cancelled()) return end({std::string(kJobCancelled), {}});
  if (request.connection.read_only) return end({std::string(sources::kImportImmutable), {}});
  if (auto b = sources::duckdb_exec(connection, "BEGIN TRANSACTION"); !b) return end({b.error(), {}});
  begun = true;
  auto fresh = describe_duckdb_import_target(connection, request.connection, std::string(request.schema),
                                             std::string(request.table), handle->cancelled);
  if (!fresh) return end({fresh.error(), {}});
  if (!fresh->eligible || !sources::import_targets_equal(*fresh, request.target)) {
    return end({std::string(sources::kImportTargetChanged), {}});
  }
  auto sql = sources::build_insert_statement(sql::Dialect::DuckDb, request.schema, request.table, request.mappings);
  if (!sql) return end({sql.error(), {}});
  if (auto opened = request.rows.open(); !opened) return end({opened.error().message, opened.error().error_row});
  std::uint64_t last_record = 0;
  std::vector<std::optional<std::string>> values;
  auto stop_asked = [&] { return request.cancel.is_cancelled() || (request.same_connection && !request.same_connection()); };
  while (true) {
    auto next = request.rows.next();
    if (!next) return end({next.error().message, next.error().error_row});
    if (!*next) break;
    const auto& row = **next;
    last_record = row.record;
    if (auto c = sources::duckdb_cancel_check(handle->cancelled); !c) return end({c.error(), row.record});
    if (stop_asked()) return end({std::string(sources::kImportCancelledOrChanged), row.record});
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const auto& column = request.mappings[i].column;
      if (!row.values[i]) continue;
      if (auto what = duckdb_value_stored_changed(column.data_type, *row.values[i])) {
        return end({"Row " + std::to_string(row.record) + ", column " + column.name + ": the value is " + *what + ".", row.record});
      }
    }
    values.clear();
    for (const std::string* v : row.values) values.push_back(v ? std::optional(*v) : std::nullopt);
    auto ran = sources::execute_duckdb_statement(connection, *sql, values, kResultRows, kResultBytes, handle->cancelled);
    if (!ran) {
      std::vector<ProbedValue> refused;
      for (std::size_t i = 0; i < row.values.size(); ++i) {
        const auto& column = request.mappings[i].column;
        refused.push_back({column.name, column.data_type, row.values[i] ? std::optional(*row.values[i]) : std::nullopt});
      }
      return end({ran.error(), row.record, std::move(refused)});
    }
    if (ran->affected_rows != std::optional<std::string>("1")) return end({std::string(sources::kImportNotOneRow), row.record});
    ++inserted;
    request.publish(inserted);
  }
  const std::optional<std::uint64_t> after = inserted > 0 ? std::optional(last_record) : std::nullopt;
  if (auto c = sources::duckdb_cancel_check(handle->cancelled); !c) return end({c.error(), after});
  if (stop_asked()) return end({std::string(sources::kImportCancelledOrChanged), after});
  if (!sources::duckdb_exec(connection, "COMMIT")) return ImportOutcome::unknown(std::string(kCommitUnknown), inserted);
  return ImportOutcome::completed(inserted);
}

class DuckdbImportTarget final : public sources::ImportTarget {
 public:
  Result<ImportTargetDescription> describe(const sources::ImportDescribeRequest& request) const override {
    auto out = sources::run_on_duckdb_worker<ImportTargetDescription>(
        request.connection,
        [schema = std::string(request.schema), table = std::string(request.table)](
            const wire::ConnectionInput& input, const DuckDbCancelHandle& guard) -> Result<ImportTargetDescription> {
          auto lease = sources::duckdb_job_prologue(input, guard);
          if (!lease) return fail(lease.error());
          DuckDbConnection& c = *lease->connection();
          if (auto b = sources::duckdb_exec(c, "BEGIN TRANSACTION READ ONLY"); !b) return fail(b.error());
          // Never committed: the lease's connection goes with the transaction.
          return describe_duckdb_import_target(c, input, schema, table, guard->cancelled);
        });
    if (out.end != runtime::RaceEnd::kFinished) return fail(std::string(sources::kDuckDbWorkerInterrupted));
    return std::move(out.value);
  }

  ImportOutcome write(const sources::ImportWriteRequest& request) const override {
    if (request.cancel.is_cancelled()) return ImportOutcome::cancelled(0);
    auto handle = std::make_shared<sources::DuckDbCancelState>();
    std::mutex mu;
    std::condition_variable cv;
    bool interrupted = false;
    ImportOutcome outcome;
    // A cancel or the spent budget interrupts the worker's statement once; the worker then stops
    // at its next look and rolls back.
    sources::watch_import_writer(
        request.cancel,
        [&] {
          try {
            auto lease = sources::open_duckdb_connection(request.connection);
            if (!lease) {
              outcome = ImportOutcome::failed(lease.error());
              return;
            }
            {
              std::lock_guard lock(handle->mu);
              if (!handle->poisoned) handle->slot = lease->connection();
            }
            auto settle = [&] {
              std::unique_lock lock(mu);
              cv.wait(lock, [&] { return interrupted; });
            };
            outcome = run_duckdb_import(*lease->connection(), request, handle, settle);
            std::lock_guard lock(handle->mu);
            handle->slot.reset();
          } catch (...) {
            outcome = ImportOutcome::unknown(std::string(kWorkerInterrupted), 0);
          }
        },
        [&] {
          sources::request_cancel(handle);
          std::lock_guard lock(mu);
          interrupted = true;
          cv.notify_all();
        });
    return outcome;
  }
};

}  // namespace

Result<ImportTargetDescription> describe_duckdb_import_target(DuckDbConnection& connection,
                                                              const wire::ConnectionInput& input,
                                                              const std::string& schema, const std::string& table,
                                                              const std::atomic<bool>& cancelled) {
  auto metadata = sources::read_duckdb_table_metadata(connection, schema, table, cancelled);
  if (!metadata) return fail(metadata.error());
  if (!metadata->columns.is_available()) return fail(std::string(sources::kImportColumnsUnavailable));
  return sources::describe_import_target(wire::Source::kDuckdb, schema, table, *metadata, input.read_only, true,
                                         kNotATable, [](const std::string& t) { return type_supported(t); });
}

std::shared_ptr<const sources::ImportTarget> import_target() {
  static const std::shared_ptr<const sources::ImportTarget> slot = std::make_shared<const DuckdbImportTarget>();
  return slot;
}

}  // namespace tessary::engines::duckdb
