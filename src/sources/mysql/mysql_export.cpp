#include "sources/mysql/mysql_export.hpp"

#include <string>

#include "runtime/clock.hpp"
#include "sources/export_support.hpp"
#include "sources/mysql/mysql_session.hpp"

namespace tessary::engines::mysql {

namespace {

using sources::ExportEnd;
using sources::ExportOutcome;
using sources::ExportResult;
using tessary::mysql::MysqlRowStream;
using tessary::mysql::MysqlSession;


std::unexpected<std::string> error_of(tessary::mysql::MysqlError e) {
  return fail(tessary::mysql::mysql_error_message(std::move(e)));
}

// The export on an open, guarded session. `stream` is the caller's, so that the caller decides
// when an unfinished result goes (after the guard has fired).
ExportResult export_rows(MysqlSession& session, tessary::mysql::MysqlCancelGuard& guard,
                         std::optional<MysqlRowStream>& stream, const sources::ExportRequest& request,
                         runtime::SteadyTime start) {
  if (auto begun = tessary::mysql::run_mysql_statement(session, "START TRANSACTION READ ONLY"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  auto opened = tessary::mysql::stream_mysql_rows(
      session, request.sql, {sources::kExportMaxValueBytes, sources::kExportMaxRowBytes});
  if (!opened) return error_of(std::move(opened.error()));
  stream.emplace(std::move(*opened));

  sources::ExportWriter writer(request.format, request.file, request.limits.bytes);
  if (auto head = writer.write_head(stream->columns()); !head) return writer.outcome_of(head.error());
  const std::string value_limit =
      "A value exceeds the " + std::to_string(sources::kExportMaxValueBytes) + " byte value limit.";
  // A row refused by its packet's size was larger than a row of the row bound. With no more
  // columns than a row bound holds of values at the value limit, one of its values passed that
  // limit; with more, only the row is known to be too large.
  const bool refused_row_holds_long_value =
      stream->columns().size() * sources::kExportMaxValueBytes <= sources::kExportMaxRowBytes;
  wire::Row row;
  while (true) {
    auto more = stream->next(row);
    if (!more) return error_of(std::move(more.error()));
    using Next = MysqlRowStream::Next;
    if (*more == Next::kEnd) break;
    if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
    if (request.cancelled.load()) return writer.ended(ExportEnd::kCancelled, sources::kExportCancelled);
    if (writer.rows_written() >= request.limits.rows) {
      return writer.ended(ExportEnd::kLimited, sources::kExportRowLimit);
    }
    if (*more == Next::kValueOverBound) return writer.ended(ExportEnd::kLimited, value_limit);
    if (*more == Next::kPacketOverBound) {
      return writer.ended(ExportEnd::kLimited,
                          refused_row_holds_long_value ? std::string_view(value_limit) : sources::kExportRowBound);
    }
    uint64_t row_bytes = 0;
    for (const auto& cell : row) row_bytes += cell ? cell->size() : 0;
    if (row_bytes > sources::kExportMaxRowBytes) return writer.ended(ExportEnd::kLimited, sources::kExportRowBound);
    if (auto w = writer.write_row(row); !w) return writer.outcome_of(w.error());
    request.publish(writer.rows_written(), writer.bytes_written());
  }
  if (auto finished = stream->finish(); !finished) return error_of(std::move(finished.error()));
  stream.reset();
  if (auto rolled = tessary::mysql::run_mysql_statement(session, "ROLLBACK"); !rolled) {
    return std::unexpected(std::move(rolled.error()));
  }
  if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
  guard.disarm();
  if (auto tail = writer.write_tail(runtime::steady_now() - start); !tail) return writer.outcome_of(tail.error());
  return writer.completed();
}

}  // namespace

sources::ExportRules MysqlExporter::rules() const {
  sources::ExportRules r;
  r.runner_time_out = sources::kExportTimedOut;
  return r;
}

ExportResult MysqlExporter::run(const sources::ExportRequest& request) const {
  const runtime::SteadyTime start = runtime::steady_now();
  auto session = tessary::mysql::open_mysql_session(request.connection);
  if (!session) return std::unexpected(std::move(session.error()));
  tessary::mysql::MysqlCancelGuard guard(request.connection, session->connection_id());
  // The runner's stop kills the session on the server and shuts its socket, so that the read
  // waiting on it returns at once; the hook is withdrawn before the session goes.
  MysqlSession* open = &*session;
  request.stop.arm([fire = guard.remote_fire(), open] {
    fire();
    open->shutdown_socket();
  });
  std::optional<MysqlRowStream> stream;
  ExportResult out = request.stop.fired() ? ExportResult(std::unexpected(std::string(sources::kExportCancelled)))
                                          : export_rows(*session, guard, stream, request, start);
  request.stop.disarm();
  // Every ending but completion: the kill first, then the unfinished result and the session.
  guard.fire();
  if (stream) {
    stream.reset();
    session->release_unread();
  } else {
    (void)session->close();
  }
  return out;
}

}  // namespace tessary::engines::mysql
