/*
 * Turns workspace replies into a bounded query result, checking each reply before its content is
 * used. send_databricks_request accepts only a 200 whose body is one strict JSON object; the
 * polling loop then matches the statement ID and state, and on SUCCEEDED the chunk manifest is
 * checked as a whole before a row is read. Failures come back as finished sentences, and exchange
 * errors also say whether the request may have taken effect. The abort watcher ends pauses and
 * exchanges early, while the `ended` flag tells the caller that a final state was seen.
 * Cancellation runs apart from the read, with its own client and deadline.
 */
#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/http_client.hpp"
#include "runtime/uuid.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/text_helpers.hpp"
#include "sources/warehouse/databricks/databricks.hpp"
#include "sources/warehouse/warehouse_columns.hpp"
#include "sources/warehouse/warehouse_frame.hpp"
#include "wire/connection.hpp"
#include "wire/utf8_text.hpp"
#include "wire/writer.hpp"

namespace tessary::engines::databricks {

namespace {

using sources::RunOutcome;
using sources::StopKind;
using namespace warehouse;

constexpr std::string_view kLabel = "Databricks";
// No leading slash: the connection's base ends with one and the two are joined as they stand.
constexpr std::string_view kStatements = "api/2.0/sql/statements";
// Shared by nearly all shape checks below, so the sentence alone does not tell which check failed.
constexpr std::string_view kInvalid = "Databricks returned an invalid or incomplete statement response.";
constexpr std::string_view kExternal =
    "Databricks returned external result links instead of inline data. This preview does not fetch external URLs.";
constexpr std::string_view kOversized = "Databricks returned an invalid or oversized chunk manifest (maximum 1,000 chunks).";
// Bounds the waiting as well as the memory: 1,000 chunks mean 999 pauses of 50 ms, about 50
// seconds besides the requests.
constexpr size_t kMaxChunks = 1000;
// Covers the whole cancellation, the request and its status polls together, not each exchange.
constexpr auto kCancelLimit = std::chrono::seconds(10);
constexpr auto kChunkPause = std::chrono::milliseconds(50);
constexpr auto kCancelPollPause = std::chrono::milliseconds(200);

// Accepts null and non-objects so that lookups can be chained: a missing "status" makes the
// "state" lookup inside it null as well. The pointer refers into `v` and is valid only as long as
// that value is.
const wire::Value* member(const wire::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

// A non-negative integer member (nullopt when absent, null, or anything else).
std::optional<uint64_t> count_of(const wire::Value* v, std::string_view key) {
  const wire::Value* m = member(v, key);
  if (!m || !m->is_number()) return std::nullopt;
  auto info = wire::classify_number(m->number_text());
  // Callers rely on zero passing here, since the first chunk has index 0 and offset 0. A negative
  // number gives nullopt, and so does a quoted one such as "5".
  if (info.kind != wire::NumberInfo::kPositive) return std::nullopt;
  return info.u;
}

// For members that must be present: where count_of leaves the decision to the caller, an absent or
// unusable count here fails the read.
Result<uint64_t> read_databricks_count(const wire::Value* v, std::string_view key) {
  if (auto n = count_of(v, key)) return *n;
  return fail(std::string(kInvalid));
}

// Passes only an object whose external_links is absent or an empty array. A null external_links is
// refused like a filled one, and so is a result that is not an object.
Result<void> refuse_databricks_external_links(const wire::Value* result) {
  if (!result || !result->is_object()) return fail(std::string(kExternal));
  const wire::Value* links = result->find("external_links");
  if (links && !(links->is_array() && links->items().empty())) return fail(std::string(kExternal));
  return {};
}

std::string lower_ascii(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<uint64_t> unsigned_text(std::string_view s) {
  // Drops one plus sign at most: "+10" gives 10, while "+", "++1", "-1" and "1.5" give nullopt.
  // Digits too large for 64 bits are caught by from_chars below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// decimal(p,s) from the type text, checked against the precision and scale members.
Result<std::string> decimal_type(const wire::Value& meta) {
  std::string text;
  // Dereferences type_text unchecked, so the caller must have made sure that it is a string, as
  // databricks_result_column does. Dropping the spaces and raising the case turns "decimal(10, 2)"
  // into "DECIMAL(10,2)".
  for (char c : member(&meta, "type_text")->as_string()) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (!text.starts_with("DECIMAL(") || !text.ends_with(")")) return fail(std::string(kInvalid));
  // The prefix has 8 characters and the closing bracket is the ninth: "DECIMAL(10,2)" has 13, so 4
  // characters from position 8 give "10,2". The two tests above guarantee at least 9 characters,
  // so the subtraction cannot wrap.
  std::string_view inner = std::string_view(text).substr(8, text.size() - 9);
  const size_t comma = inner.find(',');
  if (comma == std::string_view::npos) return fail(std::string(kInvalid));
  auto precision = unsigned_text(inner.substr(0, comma));
  auto scale = unsigned_text(inner.substr(comma + 1));
  // The scale may equal the precision: (38,38) passes, (10,11) and (0,0) do not.
  if (!precision || !scale || *precision < 1 || *precision > 38 || *scale > *precision) return fail(std::string(kInvalid));
  // Both members may be absent or null, but a given one must agree with the text: "DECIMAL(10,2)"
  // with a type_scale of 3 is refused, not settled in favour of one side.
  for (auto [key, value] : {std::pair{"type_precision", *precision}, std::pair{"type_scale", *scale}}) {
    const wire::Value* m = member(&meta, key);
    if (m && !m->is_null()) {
      auto given = count_of(&meta, key);
      if (!given || *given != value) return fail(std::string(kInvalid));
    }
  }
  return "decimal(" + std::to_string(*precision) + "," + std::to_string(*scale) + ")";
}

// Needs at least one column, even for a result without rows. The order is kept, because the cells
// of a row are matched to columns by position alone.
Result<std::vector<std::pair<std::string, std::string>>> databricks_result_columns(const wire::Value* schema) {
  const wire::Value* columns = member(schema, "columns");
  if (!columns || !columns->is_array() || columns->items().empty() || columns->items().size() > kMaxResultColumns) {
    return fail(std::string(kInvalid));
  }
  auto count = count_of(schema, "column_count");
  // A column list that was cut short would otherwise pass and surface only later as rows of the
  // wrong width.
  if (!count || *count != columns->items().size()) return fail(std::string(kInvalid));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(columns->items().size());
  for (size_t i = 0; i < columns->items().size(); ++i) {
    auto c = databricks_result_column(columns->items()[i], i);
    if (!c) return fail(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

// The cells of one row: strings stay as sent, null is NULL, anything else is invalid.
Result<wire::Row> databricks_row_cells(const wire::Value& row, size_t width) {
  if (!row.is_array() || row.items().size() != width) return fail(std::string(kInvalid));
  wire::Row cells;
  cells.reserve(width);
  for (const wire::Value& cell : row.items()) {
    // Values are expected as JSON strings, so "7" is kept as text and a bare 7 is refused.
    if (cell.is_string()) cells.emplace_back(cell.as_string());
    else if (cell.is_null()) cells.emplace_back(std::nullopt);
    else return fail(std::string(kInvalid));
  }
  return cells;
}

// Joins the ID without escaping, so `id` must be text that databricks_statement_id has accepted as
// a UUID.
std::string statement_path(const std::string& id) { return std::string(kStatements) + "/" + id; }

// Asks for the cancellation, then believes only the state it reads back: the answer to the POST is
// ignored, since the polls show the statement's state either way. The loop has no limit of its own
// and counts on `abort` to end it. A failed poll ends it at once, as an unconfirmed cancellation.
Result<std::string> cancel_databricks_request(const DatabricksConnection& connection, const std::string& id,
                                              const runtime::CancelWatcher& abort) {
  (void)send_databricks_request(connection, "POST", statement_path(id) + "/cancel", std::nullopt, &abort);
  for (;;) {
    auto answer = send_databricks_request(connection, "GET", statement_path(id), std::nullopt, &abort);
    if (!answer) return fail(std::move(answer.error().message));
    auto state = databricks_statement_state(*answer, id);
    if (!state) return fail(std::move(state.error()));
    if (*state == "CANCELED") return std::string("Databricks confirmed cancellation.");
    if (*state == "FAILED") return std::string("Databricks reports that the read failed and is no longer running.");
    // The statement finished before the cancellation took hold. This still counts as a confirmed
    // end, because nothing is running any more.
    if (*state == "SUCCEEDED" || *state == "CLOSED") {
      return std::string("The Databricks read completed before cancellation; its results were not retained.");
    }
    if (!pause_unless_aborted(abort, kCancelPollPause)) return fail("Databricks cancellation was stopped.");
  }
}

// The read's result from the chunks; `answer` is the final SUCCEEDED status answer.
Result<wire::QueryResult> read_inline_result(const DatabricksConnection& connection, const std::string& id,
                                             const wire::Value& answer, bool full, runtime::SteadyTime started,
                                             const runtime::CancelWatcher& abort) {
  // A missing manifest needs no test of its own: member() passes the null on, and the format check
  // refuses it.
  const wire::Value* manifest = member(&answer, "manifest");
  const wire::Value* format = member(manifest, "format");
  if (!format || !format->is_string() || format->as_string() != "JSON_ARRAY") return fail(std::string(kInvalid));
  auto columns = databricks_result_columns(member(manifest, "schema"));
  if (!columns) return fail(std::move(columns.error()));
  auto out = start_result_set(std::move(*columns), full, started);
  if (!out) return fail(std::move(out.error()));
  auto total_rows = read_databricks_count(manifest, "total_row_count");
  if (!total_rows) return fail(std::move(total_rows.error()));
  auto total_chunks = read_databricks_count(manifest, "total_chunk_count");
  if (!total_chunks) return fail(std::move(total_chunks.error()));
  const wire::Value* truncated = member(manifest, "truncated");
  if (!truncated || !truncated->is_bool()) return fail(std::string(kInvalid));
  struct Chunk {
    uint64_t row_offset, row_count;
  };
  std::vector<Chunk> chunks;
  // The chunk list may be absent only when the manifest announces zero chunks. A list longer than
  // the limit, or one that differs from total_chunk_count, gets the oversized sentence; a
  // malformed entry gets the general one.
  if (const wire::Value* list = member(manifest, "chunks")) {
    if (!list->is_array()) return fail(std::string(kInvalid));
    if (list->items().size() > kMaxChunks) return fail(std::string(kOversized));
    for (const wire::Value& c : list->items()) {
      auto index = count_of(&c, "chunk_index");
      auto offset = count_of(&c, "row_offset");
      auto count = count_of(&c, "row_count");
      if (!index || !offset || !count) return fail(std::string(kInvalid));
      chunks.push_back({*offset, *count});
      // The entry is already in the vector, so its index must be the size less one: the third
      // entry must carry 2. Gaps, repeats and reordered entries fail here.
      if (*index != chunks.size() - 1) return fail(std::string(kInvalid));
    }
    if (*total_chunks > kMaxChunks || *total_chunks != chunks.size()) return fail(std::string(kOversized));
  } else if (*total_chunks != 0) {
    return fail(std::string(kInvalid));
  }
  uint64_t sum = 0;
  for (const Chunk& c : chunks) {
    // Chunks must cover the rows without gap or overlap: counts of 400, 400 and 200 need offsets
    // 0, 400 and 800, and a total of 1,000. Comparing with UINT64_MAX - sum finds an overflow
    // before the addition could wrap.
    if (c.row_offset != sum || c.row_count > UINT64_MAX - sum) return fail(std::string(kInvalid));
    sum += c.row_count;
  }
  if (sum != *total_rows) return fail(std::string(kInvalid));
  // Only raises the flag, so a value of false from Databricks does not clear a mark that the
  // result already has.
  if (truncated->as_bool()) out->result.truncated = true;

  const wire::Value* result = member(&answer, "result");
  // Zero chunks imply zero rows, as the sum above had to match the total. The result object may
  // then be absent, but if present it must not contradict this with rows, a next chunk or a count
  // other than 0.
  if (chunks.empty()) {
    if (result) {
      if (auto r = refuse_databricks_external_links(result); !r) return fail(std::move(r.error()));
      const wire::Value* data = member(result, "data_array");
      if ((data && !(data->is_array() && data->items().empty())) || member(result, "next_chunk_index")) {
        return fail(std::string(kInvalid));
      }
      for (std::string_view key : {"row_count", "row_offset", "chunk_index"}) {
        const wire::Value* m = member(result, key);
        // Compares the optional itself, so an unreadable count is as much a mismatch as a wrong
        // one.
        if (m && count_of(result, key) != uint64_t{0}) return fail(std::string(kInvalid));
      }
    }
    return out->finish();
  }
  // The first chunk comes inside the status answer and needs no request; without it the read
  // cannot start.
  if (!result) return fail(std::string(kInvalid));
  wire::Value current = *result;  // chunk 0; later chunks replace it
  // Has no end condition because the body leaves by return: at the last chunk, at a row limit or
  // on a failure. The return at the last chunk also keeps `k` within `chunks`.
  for (size_t k = 0;; ++k) {
    if (auto r = refuse_databricks_external_links(&current); !r) return fail(std::move(r.error()));
    auto index = count_of(&current, "chunk_index");
    auto offset = count_of(&current, "row_offset");
    auto count = count_of(&current, "row_count");
    // Holds the chunk to the promise of the manifest: with the counts 400, 400 and 200, the chunk
    // at k = 1 must report offset 400 and 400 rows.
    if (!index || !offset || !count || *index != k || *offset != chunks[k].row_offset || *count != chunks[k].row_count) {
      return fail(std::string(kInvalid));
    }
    const wire::Value* data = member(&current, "data_array");
    // A chunk may leave out data_array only if it has no rows.
    if (data ? (!data->is_array() || data->items().size() != *count) : *count != 0) return fail(std::string(kInvalid));
    // Checked for agreement but not followed: the next path is built from `k`. On the last chunk
    // its presence is an error, because k + 1 is then past the end.
    if (const wire::Value* next = member(&current, "next_chunk_index")) {
      auto n = count_of(&current, "next_chunk_index");
      if (!n || *n != k + 1 || *n >= chunks.size()) return fail(std::string(kInvalid));
      (void)next;
    }
    // The whole chunk is converted before its first row is pushed, so a malformed row fails the
    // read even if the result would have filled up before reaching it.
    std::vector<wire::Row> rows;
    if (data) {
      rows.reserve(data->items().size());
      for (const wire::Value& row : data->items()) {
        auto cells = databricks_row_cells(row, out->width());
        if (!cells) return fail(std::move(cells.error()));
        rows.push_back(std::move(*cells));
      }
    }
    for (wire::Row& row : rows) {
      // A refused row ends the read successfully with what was collected, and the remaining chunks
      // are not requested.
      if (!out->push(std::move(row))) return out->finish();
    }
    if (k + 1 == chunks.size()) {
      if (out->result.rows.size() != *total_rows) return fail(std::string(kInvalid));
      return out->finish();
    }
    // The result is full exactly at a chunk border, with chunks still to come. With a cap of 800
    // and chunks of 400, 400 and 200, the third is not fetched and the result is marked as
    // truncated.
    if (out->result.rows.size() >= out->row_cap) {
      out->result.truncated = true;
      return out->finish();
    }
    if (!pause_unless_aborted(abort, kChunkPause)) return fail("Databricks HTTPS request was interrupted.");
    auto fetched = send_databricks_request(connection, "GET",
                                           statement_path(id) + "/result/chunks/" + std::to_string(k + 1),
                                           std::nullopt, &abort);
    if (!fetched) return fail(std::move(fetched.error().message));
    // A fetched chunk is the answer object itself, without the "result" wrapper of the status
    // answer, so both can go through the same checks.
    current = std::move(*fetched);
  }
}

}  // namespace

// Each failure sets acceptance_unknown, because an unreadable reply does not show that the request
// had no effect.
DatabricksAnswer check_databricks_json(std::string_view body) {
  if (!wire::is_well_formed_utf8(body)) return std::unexpected(DatabricksRequestError{std::string(kInvalid), true});
  if (!wire::check_strict_json(body)) {
    return std::unexpected(DatabricksRequestError{"Databricks JSON must be valid and must not repeat object keys.", true});
  }
  auto v = wire::parse_json(body);
  // An array or a bare value can be valid JSON too, but later lookups need members.
  if (!v || !v->is_object()) return std::unexpected(DatabricksRequestError{std::string(kInvalid), true});
  return std::move(*v);
}

// Chooses by status alone; the body of an error reply is not quoted.
std::string databricks_http_error_message(uint16_t status) {
  switch (status) {
    case 400:
      return "Databricks rejected the request. Check the warehouse, catalog/schema and supported SQL.";
    case 401:
      return "Databricks rejected this token or it expired. Replace the saved personal access token.";
    case 403:
      return "Databricks denied access. Check warehouse, catalog, schema and table permissions.";
    case 404:
      return "Databricks workspace, warehouse or statement result was not found. Check the connection and result "
             "retention.";
    case 429:
      return "Databricks is limiting requests. Wait before retrying; no automatic retry was sent.";
    default:
      return "Databricks could not complete the request. Check service availability and connection settings; no "
             "automatic retry was sent.";
  }
}

std::string build_databricks_statement_request(const DatabricksConnection& connection, std::string_view sql,
                                               bool full) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("warehouse_id");
  w.string(connection.target.warehouse_id);
  w.key("catalog");
  w.string(connection.target.catalog);
  w.key("schema");
  w.string(connection.target.schema);
  w.key("statement");
  w.string(sql);
  w.key("disposition");
  // Must stay in step with read_inline_result, which refuses external links and any format other
  // than JSON_ARRAY.
  w.string("INLINE");
  w.key("format");
  w.string("JSON_ARRAY");
  w.key("wait_timeout");
  // With "0s" and CONTINUE the submission answers without waiting for the statement, which runs
  // on; read_databricks_statement does the waiting.
  w.string("0s");
  w.key("on_wait_timeout");
  w.string("CONTINUE");
  w.key("row_limit");
  w.u64(full ? 50001 : 1000);
  w.key("byte_limit");
  // 16 MiB for a full read, otherwise 2 MiB. A result cut by a limit is reported through the
  // manifest's truncated member.
  w.u64(full ? 16777216 : 2097152);
  w.end_object();
  return out;
}

DatabricksAnswer send_databricks_request(const DatabricksConnection& connection, std::string_view method,
                                         std::string_view path, std::optional<std::string> body,
                                         const runtime::CancelWatcher* abort) {
  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = connection.base + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + connection.token);
  request.headers.emplace_back("Accept", "application/json");
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  } else if (method == "POST") {
    request.headers.emplace_back("Content-Type", "");
  }
  auto reply = cloud_exchange(*connection.client, request, abort);
  if (!reply) {
    // Nothing reached the workspace: the statement was never submitted.
    if (reply.error() == ExchangeFailure::kUntrusted) {
      return std::unexpected(DatabricksRequestError{body_failure_sentence(kLabel, reply.error()), false});
    }
    // The request may already have left when the exchange broke off, so the outcome stays open.
    if (reply.error() == ExchangeFailure::kUnreached || reply.error() == ExchangeFailure::kCancelled) {
      return std::unexpected(DatabricksRequestError{"Databricks HTTPS request was interrupted.", true});
    }
    return std::unexpected(DatabricksRequestError{body_failure_sentence(kLabel, reply.error()), true});
  }
  // Other success codes and redirects do not count as answers; they get the default sentence
  // below.
  if (reply->status == 200) return check_databricks_json(reply->body);
  const auto status = static_cast<uint16_t>(reply->status);
  // A 4xx status is a refusal, so the request is known not to have been accepted; after a 503, for
  // instance, that remains unknown.
  return std::unexpected(DatabricksRequestError{databricks_http_error_message(status), !(status >= 400 && status <= 499)});
}

Result<std::string> databricks_statement_id(const wire::Value& answer) {
  const wire::Value* id = member(&answer, "statement_id");
  // The UUID form is required because the ID becomes part of later request paths and of sentences
  // shown to the user.
  if (!id || !id->is_string() || !runtime::is_uuid_text(id->as_string())) {
    return fail(std::string(kInvalid));
  }
  return id->as_string();
}

// Matching the ID keeps the answer for another statement from steering this read. An unfamiliar
// state fails here, as it would otherwise be polled like a running one.
Result<std::string> databricks_statement_state(const wire::Value& answer, std::string_view id) {
  const wire::Value* given = member(&answer, "statement_id");
  const wire::Value* state = member(member(&answer, "status"), "state");
  if (!given || !given->is_string() || given->as_string() != id || !state || !state->is_string()) {
    return fail(std::string(kInvalid));
  }
  const std::string& s = state->as_string();
  if (s == "PENDING" || s == "RUNNING" || databricks_state_is_terminal(s)) return s;
  return fail(std::string(kInvalid));
}

// Each state listed here needs its own branch in read_databricks_statement and
// cancel_databricks_request; without one, their loops would go on polling a statement that has
// ended.
bool databricks_state_is_terminal(std::string_view state) {
  return state == "SUCCEEDED" || state == "FAILED" || state == "CANCELED" || state == "CLOSED";
}

Result<std::pair<std::string, std::string>> databricks_result_column(const wire::Value& meta, size_t index) {
  const wire::Value* name = member(&meta, "name");
  const wire::Value* type_name = member(&meta, "type_name");
  const wire::Value* type_text = member(&meta, "type_text");
  auto position = count_of(&meta, "position");
  if (!name || !name->is_string() || !type_name || !type_name->is_string() || !type_text || !type_text->is_string() ||
      !position || *position != index || name->as_string().size() > 1024 || type_text->as_string().empty() ||
      type_text->as_string().size() > 8192 || type_name->as_string().empty() || type_name->as_string().size() > 64) {
    return fail(std::string(kInvalid));
  }
  // Applies to all types, not just decimals: absent or null is fine, but a given value must be a
  // non-negative integer.
  for (std::string_view key : {"type_precision", "type_scale"}) {
    const wire::Value* m = member(&meta, key);
    if (m && !m->is_null() && !count_of(&meta, key)) return fail(std::string(kInvalid));
  }
  // A nameless column is numbered from one, so index 2 becomes "column_3".
  std::string column = name->as_string().empty() ? "column_" + std::to_string(index + 1) : name->as_string();
  const std::string& t = type_name->as_string();
  // Matches are exact and case-sensitive. A name that is not in this table, not DECIMAL and not a
  // timestamp falls through to the last line, which keeps the type text as sent.
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"INT", "int"},        {"BYTE", "tinyint"},    {"SHORT", "smallint"}, {"LONG", "bigint"}, {"FLOAT", "float"},
      {"DOUBLE", "double"},  {"BOOLEAN", "boolean"}, {"DATE", "date"},      {"STRING", "text"}, {"CHAR", "text"}};
  for (auto [from, to] : kTypes) {
    if (t == from) return std::pair{std::move(column), std::string(to)};
  }
  if (t == "DECIMAL") {
    auto d = decimal_type(meta);
    if (!d) return fail(std::move(d.error()));
    return std::pair{std::move(column), std::move(*d)};
  }
  if (t == "TIMESTAMP" || t == "TIMESTAMP_NTZ" || t == "TIMESTAMP_LTZ") {
    return std::pair{std::move(column), lower_ascii(type_text->as_string())};
  }
  return std::pair{std::move(column), type_text->as_string()};
}

Result<wire::QueryResult> read_databricks_statement(const DatabricksConnection& connection, const std::string& id,
                                                    wire::Value answer, bool full, runtime::SteadyTime started,
                                                    std::atomic<bool>& ended, const runtime::CancelWatcher& abort) {
  for (uint32_t polls = 0;;) {
    auto state = databricks_statement_state(answer, id);
    if (!state) return fail(std::move(state.error()));
    // Set before the branches below, so the caller sees it even when this function returns a
    // failure. A chunk that fails to load after SUCCEEDED then does not make the statement look as
    // if it were still running.
    if (databricks_state_is_terminal(*state)) ended.store(true);
    if (*state == "FAILED") return fail("The Databricks read failed. Check SQL, object names and catalog/table permissions.");
    if (*state == "CLOSED") return fail("The Databricks read completed, but its result is closed and no longer available.");
    if (*state == "CANCELED") return fail("Databricks reports that the read was canceled.");
    if (*state == "SUCCEEDED") return read_inline_result(connection, id, answer, full, started, abort);
    // The first wait uses a count of 0. The submission's own answer is examined before it, so a
    // statement that has already ended needs no pause or poll.
    if (!pause_unless_aborted(abort, poll_backoff(polls))) return fail("Databricks HTTPS request was interrupted.");
    ++polls;
    auto next = send_databricks_request(connection, "GET", statement_path(id), std::nullopt, &abort);
    if (!next) return fail(std::move(next.error().message));
    answer = std::move(*next);
  }
}

CancelOutcome cancel_databricks_statement(const DatabricksConnection& connection, const std::string& id,
                                          std::string_view prefix) {
  // Taken before the client is built, so the setup counts towards the ten seconds.
  const runtime::SteadyTime deadline = runtime::deadline_after(kCancelLimit);
  std::optional<Result<std::string>> outcome;
  if (auto client = build_source_http_client()) {
    // A client of its own: an abandoned step may still be ending its request on the read's.
    DatabricksConnection own = connection;
    own.client = std::make_shared<platform::HttpClient>(std::move(*client));
    // The step holds copies of the connection and the ID, so it does not depend on this function's
    // arguments if it is still winding down after the deadline.
    RemoteStep<Result<std::string>> step(
        [own, id](const runtime::CancelWatcher& abort) { return cancel_databricks_request(own, id, abort); });
    // At the deadline `outcome` stays empty, just as when no client could be built.
    if (step.wait(nullptr, deadline) == RaceEnd::kFinished) outcome = step.take();
  }
  // Two tests: the step finished in time, and it saw a final state. A step that finished with an
  // error gets the unconfirmed sentence below, without its own message.
  if (outcome && *outcome) {
    return {std::string(prefix) + " " + **outcome + " Statement ID: " + id + ".", true};
  }
  return {std::string(prefix) + " Databricks did not confirm termination; cloud execution may continue. Statement ID: " +
              id + ". Check its status before retrying.",
          false};
}

}  // namespace tessary::engines::databricks
