#include "sources/clickhouse/clickhouse_import.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/clock.hpp"
#include "sources/clickhouse/clickhouse.hpp"
#include "sources/clickhouse/clickhouse_table_metadata.hpp"
#include "sql/quote.hpp"

namespace tessary::engines::clickhouse {

namespace {

using namespace std::chrono_literals;
using sources::ImportOutcome;
using sources::ImportTargetDescription;

constexpr auto kBudget = 300s;
constexpr auto kSupervision = 100ms;

constexpr std::string_view kReadOnly = "Connection is read-only.";
constexpr std::string_view kNotATable = "Choose an ordinary ClickHouse table.";
constexpr std::string_view kColumnsUnavailable = "Import columns unavailable.";
constexpr std::string_view kChanged = "Target schema changed; select the file again.";
constexpr std::string_view kCancelledOrChanged = "Import cancelled or connection changed.";
constexpr std::string_view kTimedOut = "Import timed out.";
constexpr std::string_view kAcknowledged =
    " row inserts were acknowledged and remain applied. The next insert may also have applied. ClickHouse "
    "imports are not transactional; verify the table before retrying. No rows were automatically retried.";

// The one statement of a record: its values as escaped literals cast to their column's type, the
// NULL token as NULL.
std::string insert_statement(const std::string& head, const sources::ImportRow& row,
                             std::span<const sources::ImportMapping> mappings) {
  std::string sql = head;
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    if (i) sql += ", ";
    if (!row.values[i]) {
      sql += "NULL";
      continue;
    }
    sql += "CAST(" + sources::escape_clickhouse_string(*row.values[i]) + ", " +
           sources::escape_clickhouse_string(mappings[i].column.data_type) + ")";
  }
  return sql;
}

class ClickhouseImportTarget final : public sources::ImportTarget {
 public:
  bool keeps_acknowledged_rows() const override { return true; }

  Result<ImportTargetDescription> describe(const sources::ImportDescribeRequest& request) const override {
    return describe_clickhouse_import_target(request.connection, std::string(request.schema),
                                             std::string(request.table), runtime::CancelWatcher());
  }

  ImportOutcome write(const sources::ImportWriteRequest& request) const override {
    const runtime::SteadyTime start = runtime::steady_now();
    std::uint64_t acknowledged = 0;
    auto stopped = [&acknowledged](std::string sentence) {
      return ImportOutcome::unknown(sentence + " " + std::to_string(acknowledged) + std::string(kAcknowledged),
                                    acknowledged);
    };
    auto spent = [start] { return runtime::steady_now() - start > kBudget; };
    auto must_stop = [&] {
      return request.cancel.is_cancelled() || (request.same_connection && !request.same_connection());
    };

    auto fresh = describe_clickhouse_import_target(request.connection, std::string(request.schema),
                                                   std::string(request.table), request.cancel);
    if (!fresh) return stopped(fresh.error());
    if (!sources::import_targets_equal(*fresh, request.target)) return stopped(std::string(kChanged));
    if (auto opened = request.rows.open(); !opened) return stopped(opened.error().message);
    auto database = sql::quote_identifier(sql::Dialect::ClickHouse, request.schema);
    if (!database) return stopped(database.error());
    auto table = sql::quote_identifier(sql::Dialect::ClickHouse, request.table);
    if (!table) return stopped(table.error());
    std::string columns;
    for (std::size_t i = 0; i < request.mappings.size(); ++i) {
      auto name = sql::quote_identifier(sql::Dialect::ClickHouse, request.mappings[i].column.name);
      if (!name) return stopped(name.error());
      if (i) columns += ", ";
      columns += *name;
    }
    const std::string head = "INSERT INTO " + *database + "." + *table + " (" + columns + ") SELECT ";

    // The supervision of the running insert: every 100 ms without an answer, the job's checks
    // are made again; once one fails, that insert's own signal is raised (its operation kills
    // the query on the server) and its answer is awaited.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    runtime::CancelTrigger* running = nullptr;
    std::thread watch([&] {
      std::unique_lock lock(mu);
      while (!done) {
        cv.wait_until(lock, runtime::real_instant(runtime::steady_now() + kSupervision));
        if (done) return;
        if (running && (must_stop() || spent())) running->fire();
      }
    });
    auto ending = [&](ImportOutcome outcome) {
      {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
      }
      watch.join();
      return outcome;
    };

    while (true) {
      auto next = request.rows.next();
      if (!next) {
        const auto& f = next.error();
        if (f.wrong_width && f.error_row) {
          return ending(stopped("Row " + std::to_string(*f.error_row) + " has a different number of fields."));
        }
        return ending(stopped(f.message));
      }
      if (!*next) break;
      if (must_stop()) return ending(stopped(std::string(kCancelledOrChanged)));
      if (spent()) return ending(stopped(std::string(kTimedOut)));
      const std::string sql = insert_statement(head, **next, request.mappings);
      auto signal = runtime::make_cancel_signal();
      {
        std::lock_guard lock(mu);
        running = &signal.trigger;
      }
      auto ran = sources::run_clickhouse_operation(
          sources::ClickHouseOperationRequest{request.connection, signal.watcher, sql, "commit", false, false, std::nullopt});
      {
        std::lock_guard lock(mu);
        running = nullptr;
      }
      if (!ran) return ending(stopped(std::move(ran.error().sentence)));
      ++acknowledged;
      request.publish(acknowledged);
    }
    return ending(ImportOutcome::completed(acknowledged));
  }
};

}  // namespace

Result<ImportTargetDescription> describe_clickhouse_import_target(const wire::ConnectionInput& input,
                                                                  const std::string& schema,
                                                                  const std::string& table,
                                                                  const runtime::CancelWatcher& watcher) {
  auto metadata = read_clickhouse_table_metadata(sources::MetadataRead{input, schema, table, watcher});
  if (!metadata) return fail(metadata.error());
  if (!metadata->columns.is_available()) return fail(std::string(kColumnsUnavailable));
  ImportTargetDescription d;
  d.source = wire::Source::kClickhouse;
  d.schema = schema;
  d.table = table;
  d.object_kind = metadata->object_kind.is_available() ? std::get<0>(metadata->object_kind.content) : "table";
  for (const auto& c : std::get<0>(metadata->columns.content)) {
    sources::ImportTargetColumn column;
    column.name = c.name;
    column.data_type = c.data_type;
    column.nullable = c.nullable;
    column.default_expression = c.default_expression;
    column.generated = c.generated;
    column.identity = false;
    d.columns.push_back(std::move(column));
  }
  if (input.read_only) d.reason = std::string(kReadOnly);
  else if (d.object_kind != "table") d.reason = std::string(kNotATable);
  d.eligible = !d.reason;
  if (auto bound = sources::check_import_metadata_bound(d); !bound) return fail(bound.error());
  return d;
}

std::shared_ptr<const sources::ImportTarget> import_target() {
  static const std::shared_ptr<const sources::ImportTarget> slot = std::make_shared<const ClickhouseImportTarget>();
  return slot;
}

}  // namespace tessary::engines::clickhouse
