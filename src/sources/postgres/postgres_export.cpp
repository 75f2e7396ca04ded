#include "sources/postgres/postgres_export.hpp"

#include <libpq-fe.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// The job as a run sees it: its clock against the time limit, and its cancellation.
struct ExportRun {
  const sources::ExportRequest& request;
  runtime::SteadyTime start;
  runtime::SteadyTime deadline;

  bool past_deadline() const { return runtime::steady_now() >= deadline; }
  bool cancelled() const { return request.cancelled.load() || request.stop.fired(); }
  // A failure that came with the time limit is the time limit's.
  ExportResult failed_with(pg::PgError error) const {
    if (past_deadline()) return ended(ExportEnd::kLimited, sources::kExportTimeLimit);
    return std::unexpected(pg::postgres_error_message(std::move(error)));
  }
  // The connection replaced, or the job cancelled, ends it.
  std::optional<ExportResult> interrupted(const sources::ExportWriter* writer = nullptr) const {
    if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
    if (cancelled()) return ended(ExportEnd::kCancelled, sources::kExportCancelled, writer);
    return std::nullopt;
  }
};

// A session in a read-only transaction bounded by the job's time limit; every wait of it polls the
// stop's interrupt, so the runner's cancellation and its timer end a connect, a statement or the
// row stream at once. A transaction that does not say it is read-only is refused.
std::expected<pg::PostgresClientPtr, ExportResult> open_export_session(const ExportRun& run) {
  const sources::ExportRequest& request = run.request;
  auto client = pg::connect_postgres_client(request.connection, request.stop.interrupt());
  if (!client) {
    if (run.past_deadline()) return std::unexpected(ended(ExportEnd::kLimited, sources::kExportTimeLimit));
    return std::unexpected(ExportResult(std::unexpected(std::move(client.error()))));
  }
  if (auto stop = run.interrupted()) return std::unexpected(std::move(*stop));
  pg::PostgresClient& session = **client;
  if (auto begun = session.execute_batch(export_prologue(static_cast<uint64_t>(request.limits.time.count())));
      !begun) {
    return std::unexpected(run.failed_with(std::move(begun.error())));
  }
  auto read_only = session.query_one("SHOW transaction_read_only");
  if (!read_only) return std::unexpected(run.failed_with(std::move(read_only.error())));
  if (read_only->columns() < 1 || read_only->is_null(0, 0) || read_only->text(0, 0) != "on") {
    return std::unexpected(ended(ExportEnd::kFailed, kNotVerified));
  }
  if (auto stop = run.interrupted()) return std::unexpected(std::move(*stop));
  return std::move(*client);
}

// The query's columns from its prepared statement, whether its rows come marked, and how they
// come.
struct ExportStatement {
  std::vector<wire::Column> columns;
  // The rows come from the cutting projection: no value over the value limit is sent, and a
  // last column says whether the row lost one.
  bool marked = false;
  // A plain query without parameters sends its rows in the server's own text form, as COPY
  // (...) TO STDOUT: every value is the text a data row would carry, one line a row, with no
  // result to build per row. Only a text the server parsed alone as one statement, which our
  // parser reads as one plain query, is put inside the COPY, whose own words are fixed. Any other
  // statement (one with a parameter, say) runs as the prepared statement, one row per result.
  std::optional<std::string> copy;
};

// Looking up a type that is not built in runs a query of its own on the unnamed statement, so
// the statement that runs is prepared after it: the query within the projection that keeps
// values over the value limit on the server (libpq would hold such a row twice, once as it came
// and once as its result), or the query itself where no column can be cut.
std::expected<ExportStatement, ExportResult> export_statement(const ExportRun& run, pg::PostgresClient& session) {
  auto described = session.prepare_unnamed(run.request.sql);
  if (!described) return std::unexpected(run.failed_with(std::move(described.error())));
  std::vector<uint32_t> oids;
  for (int i = 0; i < described->columns(); ++i) oids.push_back(described->column_type(i));
  const auto projection = pg::server_cut_query(run.request.sql, *described, sources::kExportMaxValueBytes);
  std::optional<std::string> plain;
  if (described->parameters() == 0) plain = pg::plain_query_text(run.request.sql);
  auto type_names = pg::postgres_type_names(session, oids);
  ExportStatement out;
  for (int i = 0; i < described->columns(); ++i) {
    auto type = type_names.find(oids[static_cast<size_t>(i)]);
    out.columns.push_back(wire::make_column(described->column_name(i), static_cast<size_t>(i),
                                            type == type_names.end() ? "unknown" : type->second));
  }
  out.marked = projection.has_value();
  if (plain) {
    // The line break ends a comment that may close the statement's text.
    out.copy = "COPY (\n" + (projection ? *projection : *plain) + "\n) TO STDOUT";
    return out;
  }
  if (auto again = session.prepare_unnamed(projection ? *projection : run.request.sql); !again) {
    return std::unexpected(run.failed_with(std::move(again.error())));
  }
  return out;
}

const std::string& value_limit_sentence() {
  static const std::string sentence =
      fmt::format("A value exceeds the {} byte value limit.", sources::kExportMaxValueBytes);
  return sentence;
}

// When the row stream looks at the clock: before its first row, then once 256 rows or 1 MiB
// have been written since the last look. A look costs about half of what writing a short row
// does, and the time limit needs no finer grain: the runner's own timer stops the export at the
// limit however slowly the rows come.
class ClockLooks {
 public:
  bool due(const sources::ExportWriter& writer) {
    if (writer.rows_written() < next_rows_ && writer.bytes_written() < next_bytes_) return false;
    next_rows_ = writer.rows_written() + 256;
    next_bytes_ = writer.bytes_written() + (uint64_t{1} << 20);
    return true;
  }

 private:
  uint64_t next_rows_ = 0;
  uint64_t next_bytes_ = 0;
};

// Writes one row of the stream, its values as the server's texts (absent: NULL), the
// projection's mark last when the rows are marked: nothing, or the outcome that ends the export
// first (cancelled, the time, row, value or row-memory limit, a failed write).
std::optional<ExportOutcome> export_row(const ExportRun& run, sources::ExportWriter& writer, ClockLooks& clock,
                                        std::span<const std::optional<std::string_view>> fields, bool marked) {
  if (run.cancelled()) return ended(ExportEnd::kCancelled, sources::kExportCancelled, &writer);
  if (clock.due(writer) && run.past_deadline()) {
    return ended(ExportEnd::kLimited, sources::kExportTimeLimit, &writer);
  }
  if (writer.rows_written() >= run.request.limits.rows) {
    return ended(ExportEnd::kLimited, sources::kExportRowLimit, &writer);
  }
  // The projection's last column is its mark: a value of the row was over the value limit.
  const size_t width = marked && !fields.empty() ? fields.size() - 1 : fields.size();
  if (marked && fields.size() > width && fields[width] && *fields[width] == "t") {
    return ended(ExportEnd::kLimited, value_limit_sentence(), &writer);
  }
  const auto values = fields.first(width);
  uint64_t row_bytes = 0;
  for (const auto& value : values) {
    if (!value) continue;
    if (value->size() > sources::kExportMaxValueBytes) return ended(ExportEnd::kLimited, value_limit_sentence(), &writer);
    row_bytes += value->size();
    if (row_bytes > sources::kExportMaxRowBytes) {
      return ended(ExportEnd::kLimited,
                   fmt::format("A row exceeds the {} byte memory limit.", sources::kExportMaxRowBytes), &writer);
    }
  }
  if (auto w = writer.write_row(values); !w) return writer.outcome_of(w.error());
  run.request.publish(writer.rows_written(), writer.bytes_written());
  return std::nullopt;
}

// The first tab or backslash in [p, end), or end.
const char* next_tab_or_backslash(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int found = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, tab), _mm_cmpeq_epi8(block, backslash)));
    if (found) return p + __builtin_ctz(static_cast<unsigned>(found));
    p += 16;
  }
#endif
  while (p != end && *p != '\t' && *p != '\\') ++p;
  return p;
}

// The fields of one line of COPY's text form: a tab between fields (a tab inside a value is
// always escaped), \N alone for NULL, and a backslash before b, f, n, r, t, v or itself for the
// byte it stands for (the only escapes COPY writes). Fields without a backslash are views of the
// line; the others are unescaped into one buffer for the line, which a line can never outgrow.
class CopyFields {
 public:
  // `width`: the statement's columns. A row of none is an empty line.
  explicit CopyFields(size_t width) : width_(width) {}

  std::span<const std::optional<std::string_view>> split(std::string_view line) {
    fields_.clear();
    if (width_ == 0 && line.empty()) return fields_;
    unescaped_.clear();
    unescaped_.reserve(line.size());
    const char* p = line.data();
    const char* const end = p + line.size();
    while (true) {
      const char* stop = next_tab_or_backslash(p, end);
      if (stop != end && *stop == '\\') {
        const void* tab = std::memchr(stop, '\t', static_cast<size_t>(end - stop));
        stop = tab ? static_cast<const char*>(tab) : end;
        fields_.push_back(unescaped(std::string_view(p, static_cast<size_t>(stop - p))));
      } else {
        fields_.push_back(std::string_view(p, static_cast<size_t>(stop - p)));
      }
      if (stop == end) break;
      p = stop + 1;
    }
    return fields_;
  }

 private:
  std::optional<std::string_view> unescaped(std::string_view text) {
    if (text == "\\N") return std::nullopt;
    const size_t at = unescaped_.size();
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\' && i + 1 < text.size()) {
        switch (c = text[++i]) {
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'v': c = '\v'; break;
          default: break;  // the character itself: a backslash
        }
      }
      unescaped_.push_back(c);
    }
    return std::string_view(unescaped_).substr(at);
  }

  size_t width_;
  std::vector<std::optional<std::string_view>> fields_;
  std::string unescaped_;
};

// How a row stream that the server or the session ended early ends the export.
ExportResult stream_failed(const ExportRun& run, const sources::ExportWriter& writer, pg::PgError error) {
  if (run.cancelled()) return ended(ExportEnd::kCancelled, sources::kExportCancelled, &writer);
  if (run.past_deadline()) return ended(ExportEnd::kLimited, sources::kExportTimeLimit, &writer);
  return ended(ExportEnd::kFailed, pg::postgres_error_message(std::move(error)).sentence, &writer);
}

// The rows of the query into the writer: nothing once they are all written, else how the export
// ended. A row stream given up early ends the session at once instead of reading the rest.
std::optional<ExportResult> stream_export_rows(const ExportRun& run, pg::PostgresClient& session,
                                               sources::ExportWriter& writer, const ExportStatement& statement) {
  session.stop_abandoned_rows_with([] {});
  std::optional<ExportOutcome> stopped;
  pg::PgResultOr<void> streamed;
  ClockLooks clock;
  if (statement.copy) {
    CopyFields fields(writer.columns().size() + (statement.marked ? 1 : 0));
    streamed = session.copy_out_rows(*statement.copy, [&](std::string_view line) {
      stopped = export_row(run, writer, clock, fields.split(line), statement.marked);
      return !stopped;
    });
  } else {
    std::vector<std::optional<std::string_view>> fields;
    streamed = session.run_unnamed_rows([&](const pg::PgResult& r) -> bool {
      if (!r.is_row()) return true;  // the completion
      fields.clear();
      for (int c = 0; c < r.columns(); ++c) {
        fields.push_back(r.is_null(0, c) ? std::nullopt : std::optional<std::string_view>(r.text(0, c)));
      }
      stopped = export_row(run, writer, clock, fields, statement.marked);
      return !stopped;
    });
  }
  if (stopped) return *stopped;
  if (!streamed) return stream_failed(run, writer, std::move(streamed.error()));
  return std::nullopt;
}

}  // namespace

ExportResult PostgresExporter::run(const sources::ExportRequest& request) const {
  if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
  const runtime::SteadyTime start = runtime::steady_now();
  const ExportRun run{request, start, start + request.limits.time};
  auto client = open_export_session(run);
  if (!client) return std::move(client.error());
  pg::PostgresClient& session = **client;
  auto statement = export_statement(run, session);
  if (!statement) return std::move(statement.error());

  sources::ExportWriter writer(request.format, request.file, request.limits.bytes);
  // The head is written from the statement's description, before the first row can arrive.
  if (auto head = writer.write_head(std::move(statement->columns)); !head) return writer.outcome_of(head.error());
  if (auto stopped = stream_export_rows(run, session, writer, *statement)) return std::move(*stopped);

  if (auto stop = run.interrupted(&writer)) return std::move(*stop);
  if (run.past_deadline()) return ended(ExportEnd::kLimited, sources::kExportTimeLimit, &writer);
  if (auto tail = writer.write_tail(runtime::steady_now() - start); !tail) return writer.outcome_of(tail.error());
  const ExportOutcome done = writer.completed();
  if (auto rolled = session.execute_batch("ROLLBACK"); !rolled) {
    if (run.cancelled()) return ended(ExportEnd::kCancelled, sources::kExportCancelled, &writer);
    if (run.past_deadline()) return ended(ExportEnd::kLimited, sources::kExportTimeLimit, &writer);
    return std::unexpected(pg::postgres_error_message(std::move(rolled.error())));
  }
  return done;
}

}  // namespace tessary::engines::postgres
