/*
 * Streams the rows of one query into an export file without collecting the result in memory. The
 * exporter lets the runner's stop fire a cancel guard and runs the row loop in a connection frame;
 * the loop's outcome comes back through a local, and the frame's own error counts only when the
 * loop gave none. Each row is fetched, turned into cell texts, held against the limits, written
 * and then published as progress.
 */
#include "sources/oracle/oracle_export.hpp"

#include "runtime/clock.hpp"
#include "sources/export_support.hpp"
#include "sources/oracle/oracle_worker.hpp"

namespace tessary::engines::oracle {

namespace {

using sources::ExportEnd;
using sources::ExportResult;

constexpr uint64_t kCellBytes = 1048576;

ExportResult export_oracle_rows(OracleConnection& c, const sources::ExportRequest& request,
                                const std::atomic<bool>& guard_flag, runtime::SteadyTime start) {
  // Must come first: Oracle accepts it only as the first statement of a transaction, and then
  // refuses inserts, updates and deletes made within it.
  if (auto r = execute_oracle_statement(c, "SET TRANSACTION READ ONLY"); !r) return std::unexpected(std::move(r.error()));
  auto kind = c.execute(trim_oracle_statement(request.sql), {});
  if (!kind) return std::unexpected(oracle_error_message(kind.error()));
  const std::vector<OracleColumn> columns = c.columns();
  sources::ExportWriter writer(request.format, request.file, request.limits.bytes);
  if (auto head = writer.write_head(oracle_result_columns(columns)); !head) return writer.outcome_of(head.error());
  std::vector<OracleValue> values;
  while (true) {
    auto more = c.fetch(values);
    // Both flags are tested before the fetch error, because a stop breaks the running fetch and
    // would otherwise be reported as an Oracle error.
    if (guard_flag.load()) return std::unexpected(std::string(kCancelledBeforeCommit));
    if (request.cancelled.load()) return writer.ended(ExportEnd::kCancelled, sources::kExportCancelled);
    if (!more) return std::unexpected(oracle_error_message(more.error()));
    if (!*more) break;
    // Tested only once a further row has arrived: with a limit of 100, a result of exactly 100
    // rows completes, while one of 101 ends as limited with 100 written.
    if (writer.rows_written() >= request.limits.rows) return writer.ended(ExportEnd::kLimited, sources::kExportRowLimit);
    wire::Row row;
    row.reserve(columns.size());
    uint64_t row_bytes = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      auto cell = oracle_cell_text(c, values, i, columns[i], kCellBytes);
      if (!cell) return std::unexpected(std::move(cell.error()));
      row_bytes += *cell ? (*cell)->size() : 0;
      row.push_back(std::move(*cell));
    }
    if (row_bytes > sources::kExportMaxRowBytes) return writer.ended(ExportEnd::kLimited, sources::kExportRowBound);
    if (auto w = writer.write_row(row); !w) return writer.outcome_of(w.error());
    request.publish(writer.rows_written(), writer.bytes_written());
  }
  if (auto r = c.rollback(); !r) return std::unexpected(oracle_error_message(r.error()));
  if (auto tail = writer.write_tail(runtime::steady_now() - start); !tail) return writer.outcome_of(tail.error());
  return writer.completed();
}

}  // namespace

sources::ExportRules OracleExporter::rules() const {
  sources::ExportRules r;
  r.runner_time_out = sources::kExportTimedOut;
  return r;
}

ExportResult OracleExporter::run(const sources::ExportRequest& request) const {
  const runtime::SteadyTime start = runtime::steady_now();
  OracleCancelGuard guard;
  auto state = guard.state();
  // The runner's stop raises the flag and breaks the call the connection is in.
  request.stop.arm([&guard] { guard.fire(); });
  std::optional<ExportResult> out;
  auto frame = run_in_oracle_frame(request.connection, state,
                                   [&](OracleConnection& c, const std::atomic<bool>& flag) -> Result<void> {
                                     out = export_oracle_rows(c, request, flag, start);
                                     return {};
                                   });
  // The armed lambda refers to the local guard, so the stop is disarmed before that guard goes out
  // of scope.
  request.stop.disarm();
  guard.disarm();
  if (!out) return std::unexpected(std::move(frame.error()));
  return std::move(*out);
}

}  // namespace tessary::engines::oracle
