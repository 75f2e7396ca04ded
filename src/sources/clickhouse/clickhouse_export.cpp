/*
 * Streams the result of one read query into an export file, carrying at most one unfinished line
 * between chunks. The exporter checks the query, swaps its FORMAT clause, prepares the endpoint
 * and posts the request; the transport then passes each chunk to Stream::feed, which cuts it into
 * lines for Stream::handle. The first non-empty line is taken as names, the second as types and
 * the later ones as rows, so each export needs its own Stream. An early end is recorded in
 * Stream::ended, which is read before the transport's result, since stopping the transfer makes
 * that a failure too.
 */
#include "sources/clickhouse/clickhouse_export.hpp"

#include <algorithm>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "sources/clickhouse/clickhouse.hpp"
#include "sources/clickhouse/clickhouse_internal.hpp"
#include "sources/clickhouse/clickhouse_sql.hpp"
#include "sources/export_support.hpp"
#include "sources/text_helpers.hpp"
#include "wire/utf8_text.hpp"
#include "wire/value.hpp"

namespace tessary::engines::clickhouse {

namespace {

using sources::ExportEnd;
using sources::ExportOutcome;
using sources::ExportResult;

// The leading line break keeps the clause out of a -- comment on the query's last line.
constexpr std::string_view kFormat = "\nFORMAT JSONCompactEachRowWithNamesAndTypes";
constexpr std::size_t kMaxColumns = 256;
constexpr std::string_view kInvalidQuery = "Invalid export query.";
constexpr std::string_view kRequestFailed = "ClickHouse export request failed; destination preserved.";
constexpr std::string_view kInterrupted = "ClickHouse export response was interrupted; destination preserved.";
constexpr std::string_view kBadNames = "ClickHouse export column names are malformed.";
constexpr std::string_view kColumnCount = "ClickHouse export has an unsupported column count.";
constexpr std::string_view kBadTypes = "ClickHouse export column types are malformed.";
constexpr std::string_view kWidthsDiffer = "ClickHouse export metadata widths differ.";
// Once the server has sent a 200 it can report an error only inside the body, where the text fails
// to parse as a row; hence one sentence for both cases.
constexpr std::string_view kMalformedRow =
    "ClickHouse export returned malformed data or a late server error; destination preserved.";
constexpr std::string_view kRowWidth = "ClickHouse export row width differs from metadata.";
constexpr std::string_view kInvalidString = "Invalid exported string.";
constexpr std::string_view kIncomplete = "ClickHouse export ended without complete data; destination preserved.";
constexpr std::string_view kRowLimit = "Export reached its row limit; destination preserved.";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, not a copy; blank text gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The strings of a names or types line, or nothing when it is not an array of strings.
std::optional<std::vector<std::string>> string_list(std::string_view line) {
  // UTF-8 is not validated because the server may send names with broken bytes.
  auto v = wire::parse_json(line, {.refuse_duplicate_keys = true, .validate_utf8 = false});
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->items()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

// What one export is doing while its body arrives.
struct Stream {
  // Held by reference, so the request must outlive the stream.
  const sources::ExportRequest& request;
  sources::ExportWriter writer;
  std::string line;
  // Doubles as the mark that the names line was read, and keeps the width for the row checks.
  std::optional<std::size_t> names_count;
  std::vector<std::string> names;
  bool types = false;
  // Set when the lines end the export early.
  std::optional<ExportResult> ended;
  // Reused from row to row, so its storage is not allocated anew each time.
  std::vector<std::optional<std::string>> values;

  Stream(const sources::ExportRequest& r) : request(r), writer(r.format, r.file, r.limits.bytes) {}

  // One complete line; false when it ended the export.
  bool handle(std::string_view text) {
    // Blank lines are skipped in every state and count neither as metadata nor as rows.
    if (text.empty()) return true;
    if (!names_count) {
      auto list = string_list(text);
      if (!list) return fail(kBadNames);
      if (list->empty() || list->size() > kMaxColumns) return fail(kColumnCount);
      names = std::move(*list);
      names_count = names.size();
      return true;
    }
    if (!types) {
      auto list = string_list(text);
      if (!list) return fail(kBadTypes);
      if (list->size() != names.size()) return fail(kWidthsDiffer);
      std::vector<wire::Column> columns;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Moves the name strings out, so from here on names no longer holds usable text.
        columns.push_back(wire::make_column(std::move(names[i]), i, std::move((*list)[i])));
      }
      types = true;
      if (auto head = writer.write_head(std::move(columns)); !head) {
        ended = writer.outcome_of(head.error());
        return false;
      }
      return true;
    }
    // Connection, cancel and row limit are checked before each row is decoded, so none of them
    // lets a further row into the file.
    if (auto changed = request.check_connection()) return fail(*changed);
    if (request.cancelled.load()) {
      ended = writer.ended(ExportEnd::kCancelled, sources::kExportCancelled);
      return false;
    }
    // Tested when a further row arrives: with a limit of 1000, a result of exactly 1000 rows
    // completes and row 1001 ends the export.
    if (writer.rows_written() >= request.limits.rows) {
      ended = writer.ended(ExportEnd::kLimited, kRowLimit);
      return false;
    }
    // The elements are views into text, which stays unchanged until this call returns.
    auto elements = clickhouse_export_elements(text);
    if (!elements) return fail(kMalformedRow);
    if (elements->size() != *names_count) return fail(kRowWidth);
    values.resize(elements->size());
    for (std::size_t i = 0; i < elements->size(); ++i) {
      auto value = decode_clickhouse_export_value((*elements)[i]);
      if (!value) return fail(value.error());
      values[i] = std::move(*value);
    }
    if (auto w = writer.write_row(values); !w) {
      ended = writer.outcome_of(w.error());
      return false;
    }
    request.publish(writer.rows_written(), writer.bytes_written());
    return true;
  }

  // The bytes of one chunk; false when the export ended.
  bool feed(std::string_view chunk) {
    // With the chunks [1,"a"]\n[2, and "b"]\n the first line is handled straight from the chunk,
    // [2, is kept in line, and the second chunk completes it to [2,"b"].
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      // Checked before appending, so the kept line never outgrows the bound; the line break is not
      // counted.
      if (line.size() + piece.size() > sources::kExportMaxRowBytes) {
        ended = writer.ended(ExportEnd::kLimited, sources::kExportRowBound);
        return false;
      }
      if (lf == std::string_view::npos) {
        line.append(piece);
        return true;
      }
      bool ok;
      if (line.empty()) {
        ok = handle(piece);
      } else {
        line.append(piece);
        ok = handle(line);
        line.clear();
      }
      if (!ok) return false;
      chunk.remove_prefix(lf + 1);
    }
    return true;
  }

  // Always returns false, so handle can end the export and return in one statement. Within Stream
  // it hides the free fail that builds a Result.
  bool fail(std::string_view message) {
    ended = ExportResult(std::unexpected(std::string(message)));
    return false;
  }
};

// Stays at the maximum instead of wrapping to 0, which the server reads as no limit.
uint64_t plus_one(uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

}  // namespace

// Splits at top-level commas after a full parse has proved the text valid, so the scan need not
// check nesting. [1, "a,b", [2,3]] gives 1, "a,b" and [2,3]. Raw text keeps a number's digits as
// sent. The views point into line and last only as long as its bytes.
std::optional<std::vector<std::string_view>> clickhouse_export_elements(std::string_view line) {
  if (!wire::parse_json(line, {.refuse_duplicate_keys = true, .validate_utf8 = false})) return std::nullopt;
  std::string_view s = trim(line);
  if (s.size() < 2 || s.front() != '[') return std::nullopt;
  s = s.substr(1, s.size() - 2);  // a valid array ends in its bracket
  std::vector<std::string_view> out;
  // Without this, [] would yield one empty element from the final push.
  if (trim(s).empty()) return out;
  int depth = 0;
  bool in_string = false;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Skips the escaped character, so \" does not close the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') --depth;
    else if (c == ',' && depth == 0) {
      out.push_back(trim(s.substr(begin, i - begin)));
      begin = i + 1;
    }
  }
  out.push_back(trim(s.substr(begin)));
  return out;
}

// ClickHouse writes a String's bytes as they are, well-formed UTF-8 or not (in an array or a
// tuple as well); the file takes each broken sequence as U+FFFD, as the other engines' exports do,
// so that a JSON file stays JSON and a CSV file UTF-8.
Result<std::optional<std::string>> decode_clickhouse_export_value(std::string_view raw) {
  // Only the bare word is NULL; a quoted "null" goes on to be decoded as text.
  if (raw == "null") return std::optional<std::string>();
  if (raw.starts_with('"')) {
    auto v = wire::parse_json(raw, {.refuse_duplicate_keys = true, .validate_utf8 = false});
    if (!v || !v->is_string()) return fail(std::string(kInvalidString));
    return std::optional<std::string>(wire::repair_utf8(std::move(v->as_string())));
  }
  return std::optional<std::string>(wire::repair_utf8(std::string(raw)));
}

sources::ExportRules ClickhouseExporter::rules() const {
  sources::ExportRules r;
  r.runner_time_out = sources::kExportTimedOutPreserved;
  return r;
}

ExportResult ClickhouseExporter::run(const sources::ExportRequest& request) const {
  const runtime::SteadyTime start = runtime::steady_now();
  if (auto target = sources::clickhouse_request_target(request.connection); !target) {
    return std::unexpected(std::move(target.error()));
  }
  // The checked query must end in the connector's own format suffix, which is cut off so that the
  // export's format can take its place.
  auto read = sources::validate_clickhouse_read_query(request.sql);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->ends_with(sources::kClickHouseFormatSuffix)) return std::unexpected(std::string(kInvalidQuery));
  std::string body = read->substr(0, read->size() - sources::kClickHouseFormatSuffix.size());
  body += kFormat;
  // May open an SSH tunnel, so it comes after the checks that can refuse the query without one.
  auto endpoint = sources::prepare_clickhouse_endpoint(request.connection);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  if (request.stop.fired()) return std::unexpected(std::string(sources::kExportCancelled));

  sources::ClickHouseKillGuard guard;
  // Armed before anything is sent; every return above the disarm below leaves it armed.
  guard.arm(*endpoint);
  // The runner's stop aborts the transfer; the guard then kills the query on the server.
  auto signal = runtime::make_cancel_signal();
  // The callback holds a pointer to the local trigger, so it must be disarmed before signal goes
  // out of scope.
  request.stop.arm([trigger = &signal.trigger] { trigger->fire_always(); });

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request.limits.time);
  // The server is allowed one row more than the limit, so that the extra row can reach Stream and
  // end the export with the row-limit sentence. With throw, a result beyond the server's limits
  // fails instead of being cut short unnoticed.
  const std::string url = sources::clickhouse_url_with(
      *endpoint, {{"query_id", endpoint->query_id},
                  {"max_execution_time", std::to_string(seconds.count())},
                  {"max_result_rows", std::to_string(plus_one(request.limits.rows))},
                  {"max_result_bytes", std::to_string(request.limits.bytes)},
                  {"result_overflow_mode", "throw"},
                  // Without it the JSON formats write NaN and the infinities as null, which the
                  // file would show as NULL; quoted, they arrive as their text. Before readonly,
                  // which forbids changing settings after it.
                  {"output_format_json_quote_denormals", "1"},
                  {"readonly", "1"}});
  Stream stream(request);
  std::optional<long> status;
  std::optional<uint32_t> code;
  platform::HttpStreamHandlers handlers;
  // Refuses the body of a failed answer; the error sentence is built from the status and the code
  // header alone.
  handlers.on_head = [&](const platform::HttpHead& head) {
    status = head.status;
    if (head.status >= 200 && head.status <= 299) return true;
    if (auto h = head.header("X-ClickHouse-Exception-Code")) code = sources::parse_clickhouse_exception_code(*h);
    return false;
  };
  handlers.on_chunk = [&](std::string_view chunk) { return stream.feed(chunk); };
  auto answered = sources::stream_clickhouse_request(
      *endpoint, url, std::move(body), std::chrono::duration_cast<std::chrono::milliseconds>(request.limits.time),
      handlers, &signal.watcher);
  request.stop.disarm();

  // From the most specific cause to the least: the stream's own end, no answer at all, a failed
  // status, then a broken transfer.
  if (stream.ended) return std::move(*stream.ended);
  if (!status) return std::unexpected(std::string(kRequestFailed));
  if (*status < 200 || *status > 299) return std::unexpected(sources::clickhouse_http_error(*status, code));
  if (!answered) return std::unexpected(std::string(kInterrupted));
  // Every complete line ends in a line break, so text left in line is a row cut off or a trailing
  // message; missing types mean the metadata never fully arrived.
  if (!stream.types || !trim(stream.line).empty()) return std::unexpected(std::string(kIncomplete));
  if (auto changed = request.check_connection()) return std::unexpected(std::move(*changed));
  // The body is complete and the server has nothing left to kill, even if writing the tail fails.
  guard.disarm();
  if (auto tail = stream.writer.write_tail(runtime::steady_now() - start); !tail) {
    return stream.writer.outcome_of(tail.error());
  }
  return stream.writer.completed();
}

}  // namespace tessary::engines::clickhouse
