#include "sources/sqlserver/sqlserver_export.hpp"

#include <optional>

#include "runtime/clock.hpp"
#include "sources/export_support.hpp"
#include "sources/sqlserver/sqlserver_session.hpp"

namespace tessary::engines::sqlserver {

namespace {

using sources::ExportEnd;
using sources::ExportResult;
using tessary::sqlserver::SqlserverSession;

constexpr std::string_view kOneResultSet = "Export supports one result set; split the query.";

ExportResult export_rows(SqlserverSession& session, const sources::ExportRequest& request,
                         runtime::SteadyTime start) {
  if (auto begun = tessary::sqlserver::sqlserver_batch(session, "BEGIN TRANSACTION"); !begun) {
    return std::unexpected(tessary::sqlserver::sqlserver_error_message(begun.error()));
  }
  std::optional<sources::ExportWriter> writer;
  // The first ending a callback meets; none while the rows keep coming.
  std::optional<ExportResult> ended;
  auto on_result = [&](std::vector<wire::Column> columns) {
    if (writer) {
      ended = std::unexpected(std::string(kOneResultSet));
      return false;
    }
    writer.emplace(request.format, request.file, request.limits.bytes);
    if (auto head = writer->write_head(std::move(columns)); !head) {
      ended = writer->outcome_of(head.error());
      return false;
    }
    return true;
  };
  auto on_row = [&](const wire::Row& row) {
    if (auto changed = request.check_connection()) {
      ended = std::unexpected(std::move(*changed));
      return false;
    }
    if (request.cancelled.load()) {
      ended = writer->ended(ExportEnd::kCancelled, sources::kExportCancelled);
      return false;
    }
    if (writer->rows_written() >= request.limits.rows) {
      ended = writer->ended(ExportEnd::kLimited, sources::kExportRowLimit);
      return false;
    }
    uint64_t row_bytes = 0;
    for (const auto& cell : row) row_bytes += cell ? cell->size() : 0;
    if (row_bytes > sources::kExportMaxRowBytes) {
      ended = writer->ended(ExportEnd::kLimited, sources::kExportRowBound);
      return false;
    }
    if (auto w = writer->write_row(row); !w) {
      ended = writer->outcome_of(w.error());
      return false;
    }
    request.publish(writer->rows_written(), writer->bytes_written());
    return true;
  };
  auto read = tessary::sqlserver::sqlserver_each_row(session, request.sql, on_result, on_row);
  if (ended) return std::move(*ended);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!writer && !on_result({})) return std::move(*ended);  // a batch without rows: an empty file
  if (auto rolled = tessary::sqlserver::sqlserver_batch(session, "ROLLBACK TRANSACTION"); !rolled) {
    return std::unexpected(tessary::sqlserver::sqlserver_error_message(rolled.error()));
  }
  if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
  if (auto tail = writer->write_tail(runtime::steady_now() - start); !tail) return writer->outcome_of(tail.error());
  return writer->completed();
}

}  // namespace

sources::ExportRules SqlserverExporter::rules() const {
  sources::ExportRules r;
  r.runner_time_out = sources::kExportTimedOut;
  return r;
}

ExportResult SqlserverExporter::run(const sources::ExportRequest& request) const {
  const runtime::SteadyTime start = runtime::steady_now();
  auto session = tessary::sqlserver::open_sqlserver_session(request.connection);
  if (!session) return std::unexpected(std::move(session.error()));
  // The runner's stop shuts the socket down, so that the read waiting on it returns at once.
  request.stop.arm(session->remote_shutdown());
  ExportResult out = request.stop.fired() ? ExportResult(std::unexpected(std::string(sources::kExportCancelled)))
                                          : export_rows(*session, request, start);
  request.stop.disarm();
  return out;
}

}  // namespace tessary::engines::sqlserver
