#include "sources/postgres/postgres_export.hpp"

#include <libpq-fe.h>

#include <fmt/format.h>

#include <limits>

#include "runtime/clock.hpp"
#include "sources/export_support.hpp"
#include "sources/postgres/postgres_client.hpp"
#include "sources/postgres/transactions.hpp"

namespace tessary::engines::postgres {

namespace {

namespace pg = tessary::postgres;
using sources::ExportEnd;
using sources::ExportOutcome;
using sources::ExportResult;

constexpr std::string_view kNotVerified = "Database read-only enforcement could not be verified.";

ExportOutcome ended(ExportEnd end, std::string_view message,
                    const sources::ExportWriter* writer = nullptr) {
  return ExportOutcome{end, std::string(message), writer ? writer->rows_written() : 0,
                       writer ? writer->bytes_written() : 0};
}

// The prologue is our own text: the statement time-out equals the job's time limit, and a
// session left idle in its transaction ends 15 seconds after that.
std::string export_prologue(uint64_t seconds) {
  const uint64_t idle = seconds > std::numeric_limits<uint64_t>::max() - 15
                            ? std::numeric_limits<uint64_t>::max()
                            : seconds + 15;
  return fmt::format(
      "BEGIN READ ONLY; SET LOCAL statement_timeout = '{}s'; SET LOCAL lock_timeout = '2s'; SET "
      "LOCAL "
      "idle_in_transaction_session_timeout = '{}s'; SET LOCAL search_path = pg_catalog, public; "
      "SET "
      "LOCAL standard_conforming_strings = on;",
      seconds, idle);
}

}  // namespace

sources::ExportRules PostgresExporter::rules() const {
  sources::ExportRules r;
  r.runner_time_out = sources::kExportTimeLimit;
  r.changed_at_start =
      "The connection changed while the export was starting; the destination was preserved.";
  return r;
}

ExportResult PostgresExporter::run(const sources::ExportRequest& request) const {
  if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
  const runtime::SteadyTime start = runtime::steady_now();
  const runtime::SteadyTime deadline = start + request.limits.time;
  auto past_deadline = [&] { return runtime::steady_now() >= deadline; };
  auto cancelled = [&] { return request.cancelled.load() || request.stop.fired(); };

  // Every wait of the session polls the stop's interrupt: the runner's cancellation and its
  // timer end a connect, a statement or the row stream at once.
  auto client = pg::connect_postgres_client(request.connection, request.stop.interrupt());
  if (!client) {
    if (past_deadline()) return ended(ExportEnd::kLimited, sources::kExportTimeLimit);
    return std::unexpected(std::move(client.error()));
  }
  pg::PostgresClient& session = **client;
  if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
  if (cancelled()) return ended(ExportEnd::kCancelled, sources::kExportCancelled);

  auto fail_with = [&](pg::PgError error) -> ExportResult {
    if (past_deadline()) return ended(ExportEnd::kLimited, sources::kExportTimeLimit);
    return std::unexpected(pg::postgres_error_message(std::move(error)));
  };
  if (auto begun = session.execute_batch(
          export_prologue(static_cast<uint64_t>(request.limits.time.count())));
      !begun) {
    return fail_with(std::move(begun.error()));
  }
  auto read_only = session.query_one("SHOW transaction_read_only");
  if (!read_only) return fail_with(std::move(read_only.error()));
  if (read_only->columns() < 1 || read_only->is_null(0, 0) || read_only->text(0, 0) != "on") {
    return ended(ExportEnd::kFailed, kNotVerified);
  }
  if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
  if (cancelled()) return ended(ExportEnd::kCancelled, sources::kExportCancelled);

  // The prepared statement gives the column types. Looking up a type that is not built in runs
  // a query of its own on the unnamed statement, so the query is prepared again before it runs.
  auto described = session.prepare_unnamed(request.sql);
  if (!described) return fail_with(std::move(described.error()));
  std::vector<uint32_t> oids;
  for (int i = 0; i < described->columns(); ++i) oids.push_back(described->column_type(i));
  auto type_names = pg::postgres_type_names(session, oids);
  std::vector<wire::Column> columns;
  for (int i = 0; i < described->columns(); ++i) {
    auto type = type_names.find(oids[static_cast<size_t>(i)]);
    columns.push_back(wire::make_column(described->column_name(i), static_cast<size_t>(i),
                                        type == type_names.end() ? "unknown" : type->second));
  }
  if (auto again = session.prepare_unnamed(request.sql); !again)
    return fail_with(std::move(again.error()));

  sources::ExportWriter writer(request.format, request.file, request.limits.bytes);
  // The head is written from the statement's description, before the first row can arrive.
  if (auto head = writer.write_head(std::move(columns)); !head)
    return writer.outcome_of(head.error());

  // A row stream given up early (a limit, a cancellation) ends the session at once instead of
  // reading the rest; the session is discarded in any case.
  session.stop_abandoned_rows_with([] {});
  std::optional<ExportOutcome> stopped;
  std::vector<std::optional<std::string_view>> values;
  auto on_result = [&](const pg::PgResult& r) -> bool {
    if (!r.is_row()) return true;  // the completion
    if (cancelled()) {
      stopped = ended(ExportEnd::kCancelled, sources::kExportCancelled, &writer);
      return false;
    }
    if (past_deadline()) {
      stopped = ended(ExportEnd::kLimited, sources::kExportTimeLimit, &writer);
      return false;
    }
    if (writer.rows_written() >= request.limits.rows) {
      stopped = ended(ExportEnd::kLimited, sources::kExportRowLimit, &writer);
      return false;
    }
    const int n = r.columns();
    values.clear();
    uint64_t row_bytes = 0;
    for (int c = 0; c < n; ++c) {
      if (r.is_null(0, c)) {
        values.emplace_back(std::nullopt);
        continue;
      }
      const std::string_view text = r.text(0, c);
      if (text.size() > sources::kExportMaxValueBytes) {
        stopped = ended(
            ExportEnd::kLimited,
            fmt::format("A value exceeds the {} byte value limit.", sources::kExportMaxValueBytes),
            &writer);
        return false;
      }
      row_bytes += text.size();
      if (row_bytes > sources::kExportMaxRowBytes) {
        stopped = ended(
            ExportEnd::kLimited,
            fmt::format("A row exceeds the {} byte memory limit.", sources::kExportMaxRowBytes),
            &writer);
        return false;
      }
      values.emplace_back(text);
    }
    if (auto w = writer.write_row(values); !w) {
      stopped = writer.outcome_of(w.error());
      return false;
    }
    request.publish(writer.rows_written(), writer.bytes_written());
    return true;
  };
  if (auto streamed = session.run_unnamed_rows(on_result); !streamed) {
    if (stopped) return *stopped;
    if (cancelled()) return ended(ExportEnd::kCancelled, sources::kExportCancelled, &writer);
    if (past_deadline()) return ended(ExportEnd::kLimited, sources::kExportTimeLimit, &writer);
    return ended(ExportEnd::kFailed, pg::postgres_error_message(std::move(streamed.error())).sentence,
                 &writer);
  }
  if (stopped) return *stopped;

  if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
  if (cancelled()) return ended(ExportEnd::kCancelled, sources::kExportCancelled, &writer);
  if (past_deadline()) return ended(ExportEnd::kLimited, sources::kExportTimeLimit, &writer);
  if (auto tail = writer.write_tail(runtime::steady_now() - start); !tail)
    return writer.outcome_of(tail.error());
  const ExportOutcome done = writer.completed();
  if (auto rolled = session.execute_batch("ROLLBACK"); !rolled) {
    if (cancelled()) return ended(ExportEnd::kCancelled, sources::kExportCancelled, &writer);
    if (past_deadline()) return ended(ExportEnd::kLimited, sources::kExportTimeLimit, &writer);
    return std::unexpected(pg::postgres_error_message(std::move(rolled.error())));
  }
  return done;
}

}  // namespace tessary::engines::postgres
