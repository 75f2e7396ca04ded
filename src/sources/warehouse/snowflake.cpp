/*
 * Runs one statement through the Snowflake SQL API and builds a bounded result from the JSON
 * replies. run_snowflake checks account, token and settings before it sends anything, submits the
 * statement asynchronously and keeps the returned handle in a SnowflakeStatement.
 * read_snowflake_statement polls that handle until the statement has ended, then fetches the
 * remaining partitions in order, while cell text goes through decode_snowflake_value. Submission
 * and read share one deadline, and finish_read receives a closure that cancels the statement by
 * the same handle.
 */
#include "sources/warehouse/snowflake.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

#include "query_analysis/query_analysis.hpp"
#include "runtime/uuid.hpp"
#include "sources/warehouse/warehouse_frame.hpp"
#include "sources/warehouse/warehouse_read.hpp"
#include "wire/connection.hpp"
#include "wire/writer.hpp"

namespace tessary::engines::warehouse {

namespace {

using sources::KeyValueSettings;
using sources::RunOutcome;
using sources::StopKind;

constexpr std::string_view kLabel = "Snowflake";
constexpr std::string_view kAccountHint = "Enter your Snowflake account, for example myorg-myaccount.";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text; text of nothing but spaces gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool starts_with_https(std::string_view s) {
  if (s.size() < 8) return false;
  std::string head(s.substr(0, 8));
  // tolower is undefined for negative values, which a non-ASCII byte has where char is signed;
  // hence the cast.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "https://";
}

// Strict whole-text parse: surrounding spaces, trailing characters and empty text all give
// nullopt.
std::optional<int64_t> parse_i64(std::string_view s) {
  // from_chars does not accept a plus sign, so it is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::string_view digits = s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number outside the int64_t range, such as 9223372036854775808, ends here with an error code
  // and gives nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Seconds since the epoch with an optional fraction of up to nine digits (more are ignored),
// held as the whole seconds at or before the instant and the nanoseconds after them.
struct Epoch {
  int64_t seconds;
  uint32_t nanos;
};

std::optional<Epoch> parse_snowflake_epoch(std::string_view text) {
  text = trim(text);
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  // Text without a dot gets the fraction "0", so "12" reads as 12 seconds and 0 nanoseconds.
  std::string_view fraction = dot == std::string_view::npos ? std::string_view("0") : text.substr(dot + 1);
  auto seconds = parse_i64(whole);
  if (!seconds) return std::nullopt;
  fraction = fraction.substr(0, 9);
  uint32_t nanos = 0;
  // Pads on the right to nine digits, so the place value is kept: "5" becomes 500000000 and "123"
  // becomes 123000000. An empty fraction, as in "12.", gives 0.
  for (size_t i = 0; i < 9; ++i) {
    char c = i < fraction.size() ? fraction[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    nanos = nanos * 10 + static_cast<uint32_t>(c - '0');
  }
  // The service writes one signed decimal: "-1.5" is an instant 1.5 seconds before the epoch,
  // 1969-12-31 23:59:58.5, as its own connector reads it ("-0.5" too, whose whole part is 0).
  if (whole.starts_with('-') && nanos != 0) {
    // One second is subtracted below, which would overflow at the smallest value.
    if (*seconds == INT64_MIN) return std::nullopt;
    // For "-1.5" the parts are -1 and 500000000, so the result is -2 seconds plus 500000000
    // nanoseconds.
    return Epoch{*seconds - 1, 1000000000u - nanos};
  }
  return Epoch{*seconds, nanos};
}

std::optional<std::string> epoch_text(const Epoch& e, int64_t shift_seconds = 0) {
  // The range is tested before the addition because signed overflow is undefined.
  if ((shift_seconds > 0 && e.seconds > INT64_MAX - shift_seconds) ||
      (shift_seconds < 0 && e.seconds < INT64_MIN - shift_seconds)) {
    return std::nullopt;
  }
  return calendar_text(e.seconds + shift_seconds, e.nanos);
}

std::string offset_text(int32_t minutes) {
  char sign = minutes < 0 ? '-' : '+';
  // The sign is split off first, since division and remainder of a negative number would both be
  // negative: -330 becomes 330, then 5 and 30, and prints as "-05:30".
  int32_t m = minutes < 0 ? -minutes : minutes;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, m / 60, m % 60);
  return buf;
}

// Accepts null and non-objects, so lookups can be chained without a test after each one. The
// result points into the parsed document and is valid only while that document lives.
const wire::Value* member(const wire::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

// A count sent as a JSON string, or a negative one, is treated as absent.
std::optional<uint64_t> unsigned_member(const wire::Value* v, std::string_view key) {
  const wire::Value* m = member(v, key);
  if (!m || !m->is_number()) return std::nullopt;
  auto info = wire::classify_number(m->number_text());
  if (info.kind != wire::NumberInfo::kPositive) return std::nullopt;
  return info.u;
}

Result<wire::Value> parse_body(std::string_view body) {
  // Repeated keys are tolerated in service replies, whereas the reader's default is to refuse
  // them.
  return wire::parse_json(body, wire::ParseOptions{.refuse_duplicate_keys = false});
}

// The six-digit Snowflake error code of a failure body, when it has one.
std::optional<std::string> snowflake_code(const wire::Value* doc) {
  const wire::Value* code = member(doc, "code");
  if (!code) return std::nullopt;
  if (code->is_string()) {
    const std::string& s = code->as_string();
    if (s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return s;
    return std::nullopt;
  }
  if (code->is_number()) {
    auto info = wire::classify_number(code->number_text());
    // The bound keeps the number within six digits, which also fits the buffer below.
    if (info.kind != wire::NumberInfo::kPositive || info.u > 999999) return std::nullopt;
    char buf[8];
    // Zero padding gives numbers and strings the same form: the number 1234 becomes "001234".
    std::snprintf(buf, sizeof buf, "%06llu", static_cast<unsigned long long>(info.u));
    return std::string(buf);
  }
  return std::nullopt;
}

void auth_headers(platform::HttpRequest& request, const std::string& token) {
  // A line break pasted along with the token would otherwise end up inside the header value.
  request.headers.emplace_back("Authorization", "Bearer " + std::string(trim(token)));
  request.headers.emplace_back("X-Snowflake-Authorization-Token-Type", "PROGRAMMATIC_ACCESS_TOKEN");
  request.headers.emplace_back("Accept", "application/json");
}

// Applied to the statement handle, which is put into URL paths without escaping: a slash, question
// mark or percent sign would change the request.
bool check_alnum_hyphen(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Holds its own copies of all it needs, so the read step and the cancel closure can each carry one
// without referring to the StatementRun. base ends in a slash, and paths are appended to it
// directly.
struct SnowflakeStatement {
  std::string base;
  std::string token;
  std::string handle;
  bool full = false;
  bool read_mode = true;
  runtime::SteadyTime started;
};

Result<void> push_snowflake_rows(BoundedQueryResult& out, const std::vector<SnowflakeColumnType>& types,
                                 const wire::Value* data, bool& stopped) {
  // A reply without "data" is an error; a statement with no rows has to send an empty array.
  if (!data || !data->is_array()) return fail("Snowflake result rows are malformed.");
  for (const wire::Value& row : data->items()) {
    // The columns were built one per type, so this width check also keeps the index into the row's
    // items below within range.
    if (!row.is_array() || row.items().size() != out.width()) return fail("Snowflake result rows are malformed.");
    wire::Row cells;
    cells.reserve(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      const wire::Value& cell = row.items()[i];
      // Only string cells are decoded by column type. Numbers keep the digits they were sent with,
      // so no precision is lost, and null, arrays and objects all become a null cell.
      if (cell.is_string()) cells.emplace_back(decode_snowflake_value(types[i].type, cell.as_string()));
      else if (cell.is_number()) cells.emplace_back(std::string(cell.number_text()));
      else if (cell.is_bool()) cells.emplace_back(cell.as_bool() ? "true" : "false");
      else cells.emplace_back(std::nullopt);
    }
    if (!out.push(std::move(cells))) {
      // A refused row is not a failure: the rows held so far stand, and the flag tells the caller
      // to fetch no more partitions.
      stopped = true;
      return {};
    }
  }
  return {};
}

// Without a partition the same address serves as the status poll, and its 200 reply carries the
// metadata and the first rows.
platform::HttpRequest statement_get(const SnowflakeStatement& s, std::optional<uint64_t> partition) {
  platform::HttpRequest request;
  request.url = s.base + "api/v2/statements/" + s.handle;
  if (partition) request.url += "?partition=" + std::to_string(*partition);
  auth_headers(request, s.token);
  return request;
}

Result<wire::QueryResult> read_snowflake_statement(platform::HttpClient& client, const SnowflakeStatement& s,
                                                   const runtime::CancelWatcher& abort) {
  uint32_t attempt = 0;
  CloudReply first;
  // No count limits this loop. It ends on a final status, a failed exchange or the abort watcher,
  // so the caller has to fire abort when the time is up.
  for (;;) {
    auto reply = cloud_exchange(client, statement_get(s, std::nullopt), &abort);
    if (!reply) {
      if (reply.error() == ExchangeFailure::kUnreached || reply.error() == ExchangeFailure::kCancelled) {
        return fail("Snowflake connection was interrupted.");
      }
      return fail(body_failure_sentence(kLabel, reply.error()));
    }
    // 202 means the statement is still running. The pause depends on the attempt number and gives
    // way to an abort.
    if (reply->status == 202) {
      if (!pause_unless_aborted(abort, poll_backoff(attempt))) return fail("Snowflake connection was interrupted.");
      ++attempt;
      continue;
    }
    if (reply->status != 200) return fail(snowflake_error_message(static_cast<uint16_t>(reply->status), reply->body));
    first = std::move(*reply);
    break;
  }
  auto doc = parse_body(first.body);
  first.body.clear();
  if (!doc) return fail("Snowflake returned an unreadable result.");
  const wire::Value* meta = member(&*doc, "resultSetMetaData");
  const wire::Value* row_type = member(meta, "rowType");
  if (!row_type || !row_type->is_array()) return fail("Snowflake result has no columns.");
  // One entry per element of rowType, malformed ones included, so the same index fits both lists
  // below.
  std::vector<SnowflakeColumnType> types = read_snowflake_row_types(*row_type);
  std::vector<std::pair<std::string, std::string>> columns;
  columns.reserve(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    const wire::Value* name = member(&row_type->items()[i], "name");
    // A column without a usable name keeps its place with an empty one; leaving it out would shift
    // the cells after it.
    columns.emplace_back(name && name->is_string() ? name->as_string() : std::string(),
                         snowflake_type_name(types[i].type, types[i].scale));
  }
  // started was taken before the submission, so a duration measured from it includes submitting
  // and polling.
  auto out = start_result_set(std::move(columns), s.full, s.started);
  if (!out) return fail(std::move(out.error()));
  bool stopped = false;
  if (auto pushed = push_snowflake_rows(*out, types, member(&*doc, "data"), stopped); !pushed) return fail(std::move(pushed.error()));
  const wire::Value* partitions = member(meta, "partitionInfo");
  // partitionInfo counts the partition already received: with three entries the loop fetches 1 and
  // 2. When it is missing, the count is 1 and nothing more is fetched.
  const size_t count = partitions && partitions->is_array() ? partitions->items().size() : 1;
  // Partitions are fetched one after another, which keeps the rows in order and avoids requests
  // once the result is full.
  for (size_t p = 1; p < count && !stopped && !out->result.truncated; ++p) {
    auto reply = cloud_exchange(client, statement_get(s, p), &abort);
    if (!reply) {
      if (reply.error() == ExchangeFailure::kUnreached || reply.error() == ExchangeFailure::kCancelled) {
        return fail("Snowflake connection was interrupted.");
      }
      return fail(body_failure_sentence(kLabel, reply.error()));
    }
    // A 202 is an error here, unlike in the loop above, because the statement has already reported
    // its end.
    if (reply->status != 200) return fail(snowflake_error_message(static_cast<uint16_t>(reply->status), reply->body));
    auto part = parse_body(reply->body);
    if (!part) return fail("Snowflake returned an unreadable result.");
    if (auto pushed = push_snowflake_rows(*out, types, member(&*part, "data"), stopped); !pushed) {
      return fail(std::move(pushed.error()));
    }
  }
  // Compares the service's own total with the rows kept: 10 reported and 8 held marks the result
  // as truncated, whatever the reason for the gap.
  if (auto total = unsigned_member(meta, "numRows"); total && *total > out->result.rows.size()) {
    out->result.truncated = true;
  }
  if (!s.read_mode) {
    const wire::Value* stats = member(&*doc, "stats");
    std::optional<uint64_t> sum;
    for (std::string_view key : {"numRowsInserted", "numRowsUpdated", "numRowsDeleted"}) {
      // The sum stays empty when none of the three counts is present, which differs from a
      // statement that changed 0 rows. With 3 inserted and 2 updated it is 5.
      if (auto n = unsigned_member(stats, key)) sum = sum.value_or(0) + *n;
    }
    set_count_text(out->result, sum);
  }
  return out->finish();
}

// One POST to the cancel path, 10 seconds at most, on a client of its own (the read's client may
// still be ending its aborted request on the pool).
bool cancel_snowflake_statement(const SnowflakeStatement& s) {
  auto client = build_cancel_client();
  // Nothing was sent in this case, so the cancellation counts as unconfirmed.
  if (!client) return false;
  platform::HttpRequest request;
  request.method = "POST";
  request.url = s.base + "api/v2/statements/" + s.handle + "/cancel";
  auth_headers(request, s.token);
  return confirm_cancel(*client, request);
}

}  // namespace

Result<std::string> snowflake_account_url(std::string_view host) {
  std::string_view account = trim(host);
  while (!account.empty() && account.back() == '/') account.remove_suffix(1);
  while (starts_with_https(account)) account.remove_prefix(8);
  if (account.empty()) return fail(std::string(kAccountHint));
  for (char c : account) {
    // With slash, colon, "@" and "?" refused, the text cannot carry a path, port, user part or
    // query into the URL.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return fail(std::string(kAccountHint));
  }
  std::string name(account);
  // Only a name without a dot is completed. One that has a dot is taken as a whole host name and
  // must already end in one of the two domains.
  if (name.find('.') == std::string::npos) name += "." + std::string(kSnowflakeDomain);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The added dot puts the match on a label boundary, so a host that merely ends in the same
  // letters is refused.
  if (!ends_with(name, "." + std::string(kSnowflakeDomain)) && !ends_with(name, "." + std::string(kSnowflakeChinaDomain))) {
    return fail("Snowflake account URLs end in ." + std::string(kSnowflakeDomain) + ".");
  }
  // The characters are a host name's already; only a label that no URL accepts remains.
  if (name.front() == '.' || name.find("..") != std::string::npos) return fail("Snowflake account URL is invalid.");
  return "https://" + name + "/";
}

std::string warehouse_statement_params(const KeyValueSettings& settings, std::string_view sql) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("statement");
  w.string(sql);
  w.key("timeout");
  // This limit goes to the service and is a constant; the caller's own timeout is enforced
  // separately in run_snowflake.
  w.u64(120);
  const size_t dot = settings.name.find('.');
  w.key("database");
  // Only the first dot divides: "SALES.PUBLIC" gives database SALES and schema PUBLIC. Without a
  // dot, the whole name is the database and no schema is sent.
  w.string(std::string_view(settings.name).substr(0, dot));
  w.key("parameters");
  w.begin_object();
  w.key("MULTI_STATEMENT_COUNT");
  // Makes the service refuse a text that holds more than one statement.
  w.string("1");
  w.end_object();
  if (dot != std::string::npos) {
    w.key("schema");
    w.string(std::string_view(settings.name).substr(dot + 1));
  }
  for (std::string_view key : {"warehouse", "role"}) {
    // A setting that was not given is left out rather than sent empty, so the user's default
    // applies.
    if (const std::string* v = settings.find(key)) {
      w.key(key);
      w.string(*v);
    }
  }
  w.end_object();
  return out;
}

std::string schema_filter_from_dotted_name(const KeyValueSettings& settings) {
  // Stays empty when the name has no dot, and the query then covers each schema of the database
  // except INFORMATION_SCHEMA.
  std::string filter;
  if (size_t dot = settings.name.find('.'); dot != std::string::npos) {
    filter = " AND table_schema = '";
    for (char c : settings.name.substr(dot + 1)) {
      filter += c;
      if (c == '\'') filter += '\'';
    }
    filter += "'";
  }
  return "SELECT table_schema, table_name, column_name, data_type, is_nullable FROM information_schema.columns "
         "WHERE table_schema <> 'INFORMATION_SCHEMA'" +
         filter + " ORDER BY table_schema, table_name, ordinal_position LIMIT 50001";
}

std::string snowflake_error_message(uint16_t status, std::string_view body) {
  auto doc = parse_body(body);
  // A body that is not JSON leaves this null; the lookups below accept that, and the sentence then
  // rests on the status alone.
  const wire::Value* root = doc ? &*doc : nullptr;
  std::optional<std::string> code = snowflake_code(root);
  const bool policy = code && *code == "390422";
  std::string sentence;
  // Tested before the plain 401 and 403 cases, which would otherwise give their more general
  // advice.
  if ((status == 401 || status == 403) && policy) {
    sentence = "Snowflake blocked this request under its network policy. Check that the policy for this user or "
               "account allows your current IP address.";
  } else if (status == 401) {
    sentence = "Snowflake rejected authentication. Check the token's validity, account and role restriction, and "
               "the user's network policy.";
  } else if (status == 403) {
    sentence = "Snowflake denied access. Check that the SQL API is enabled and the role, warehouse and network "
               "policy allow this request.";
  } else if (status == 404) {
    sentence = "Snowflake account not found. Check the account identifier.";
  } else if (status == 429) {
    sentence = "Snowflake is limiting requests. Try again shortly.";
  } else {
    // The service's own message is used only for statuses without a fixed sentence above.
    const wire::Value* message = member(root, "message");
    sentence = http_status_error(kLabel, status,
                                 message && message->is_string() ? std::optional<std::string_view>(message->as_string())
                                                                 : std::nullopt);
  }
  if (code) sentence += " (Snowflake code " + *code + ")";
  return sentence;
}

// row_type must be an array. An element without a usable type or scale still adds an entry, with
// an empty type or the default scale, because callers match entries to columns by index.
std::vector<SnowflakeColumnType> read_snowflake_row_types(const wire::Value& row_type) {
  std::vector<SnowflakeColumnType> out;
  for (const wire::Value& element : row_type.items()) {
    SnowflakeColumnType t;
    if (const wire::Value* type = member(&element, "type"); type && type->is_string()) {
      t.type = type->as_string();
      // snowflake_type_name and decode_snowflake_value compare with lower-case names, so the
      // letter case is settled here.
      for (char& c : t.type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (const wire::Value* scale = member(&element, "scale"); scale && scale->is_number()) {
      auto info = wire::classify_number(scale->number_text());
      // A larger value would not fit int64_t; the default scale is kept instead.
      if (info.kind == wire::NumberInfo::kPositive && info.u <= static_cast<uint64_t>(INT64_MAX)) {
        t.scale = static_cast<int64_t>(info.u);
      } else if (info.kind == wire::NumberInfo::kNegative) {
        t.scale = info.i;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string snowflake_type_name(std::string_view type, int64_t scale) {
  // Scale 0 gives "NUMBER" and scale 2 gives "NUMBER(38,2)". The precision is fixed text, not read
  // from the column.
  if (type == "fixed") return scale <= 0 ? "NUMBER" : "NUMBER(38," + std::to_string(scale) + ")";
  if (type == "real") return "FLOAT";
  if (type == "text") return "VARCHAR";
  std::string upper(type);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// out stays empty for types that need no decoding and for text that does not parse; either way the
// caller gets the original text, so an odd value is shown rather than lost.
std::string decode_snowflake_value(std::string_view type, std::string_view text) {
  std::optional<std::string> out;
  if (type == "date") {
    // The text is a count of days since 1970-01-01: 19723 is 2024-01-01.
    if (auto days = parse_i64(text)) out = calendar_date_text(*days);
  } else if (type == "time") {
    if (auto e = parse_snowflake_epoch(text)) {
      // A time is read as seconds after midnight on the epoch day, and the first 11 characters,
      // the date and its separator, are cut off: "3661" falls at 01:01:01.
      if (auto t = epoch_text(*e); t && t->size() > 11) out = t->substr(11);
    }
  } else if (type == "timestamp_ntz") {
    if (auto e = parse_snowflake_epoch(text)) out = epoch_text(*e);
  } else if (type == "timestamp_ltz") {
    if (auto e = parse_snowflake_epoch(text)) {
      // This type is an instant, so the text is marked as UTC; timestamp_ntz above has no zone and
      // gets no mark.
      if (auto t = epoch_text(*e)) out = *t + "Z";
    }
  } else if (type == "timestamp_tz") {
    size_t space = text.find(' ');
    if (space != std::string_view::npos) {
      std::string_view zone = text.substr(space + 1);
      auto value = parse_i64(zone);
      // The zone is sent as minutes plus 1440, so this range allows offsets from -1439 to 1439
      // minutes, less than a day either way. 1500 means 60 minutes, or "+01:00".
      if (value && *value >= 1 && *value <= 2879) {
        const auto minutes = static_cast<int32_t>(*value - 1440);
        if (auto e = parse_snowflake_epoch(text.substr(0, space))) {
          // The seconds are moved to local time before the offset is added; without the shift, the
          // text would name a different instant.
          if (auto t = epoch_text(*e, int64_t{minutes} * 60)) out = *t + offset_text(minutes);
        }
      }
    }
  }
  return out ? std::move(*out) : std::string(text);
}

RunOutcome run_snowflake(const sources::StatementRun& run) {
  const wire::ConnectionInput& input = run.connection;
  // For failures found before anything is sent, so the statement cannot have run.
  auto refused = [](std::string sentence) { return std::unexpected(sources::stop(StopKind::kRefused, std::move(sentence))); };
  auto base = snowflake_account_url(input.host);
  if (!base) return refused(std::move(base.error()));
  const std::string token(trim(input.password));
  if (token.empty()) return refused("Enter a Snowflake programmatic access token.");
  auto settings = sources::parse_key_value_settings(input.database, {"warehouse", "role"});
  if (!settings) return refused(std::move(settings.error()));
  std::string statement;
  if (run.describe) {
    // The describe query is built here, so run.sql is ignored and the statement check below is not
    // needed.
    statement = schema_filter_from_dotted_name(*settings);
  } else {
    if (auto gate = check_statement(run, wire::Source::kSnowflake); !gate) return refused(std::move(gate.error()));
    statement = std::string(run.sql);
  }
  // Last look before the network is used: nothing has been submitted, so no remote cancel is
  // needed.
  if (run.cancel.is_cancelled()) return std::unexpected(sources::stop(StopKind::kCancelled, "Query cancelled."));
  auto built = build_source_http_client();
  if (!built) return std::unexpected(sources::stop(StopKind::kFailed, std::move(built.error())));
  // Shared because the read step holds a copy of the pointer on the pool and may still be using
  // the client when this function returns.
  auto client = std::make_shared<platform::HttpClient>(std::move(*built));
  const runtime::SteadyTime started = runtime::steady_now();
  // The submission and the statement read together keep to the query time limit.
  const runtime::SteadyTime deadline = sources::query_deadline(run.timeout_secs);
  constexpr std::string_view kConfirmed = "Snowflake confirmed cancellation.";
  constexpr std::string_view kUnconfirmed =
      "Snowflake did not confirm cancellation. Check query history before retrying a write.";

  platform::HttpRequest submit;
  submit.method = "POST";
  // With async=true the service answers with a handle instead of holding the request until the
  // statement ends. That handle is what the polls and the cancel refer to.
  submit.url = *base + "api/v2/statements?async=true&requestId=" + runtime::new_uuid_v4();
  auth_headers(submit, token);
  submit.headers.emplace_back("Content-Type", "application/json");
  submit.body = warehouse_statement_params(*settings, statement);
  auto submitted = submit_within(client, std::move(submit), run.cancel, deadline);
  // The outer result is empty when time ran out without a reply. Whether the service took the
  // statement is then unknown, and there is no handle to cancel it by, hence the unconfirmed
  // sentence.
  if (!submitted) return submission_timed_out(run.timeout_secs, kUnconfirmed);
  auto& reply = *submitted;
  // The inner result tells how the exchange itself failed, as opposed to an HTTP error status,
  // which is handled after it.
  if (!reply) {
    switch (reply.error()) {
      case ExchangeFailure::kCancelled:
        return std::unexpected(sources::stop(StopKind::kCancelled, "Query cancelled before Snowflake accepted it."));
      case ExchangeFailure::kUnreached:
        return std::unexpected(
            sources::stop(StopKind::kFailed, "Snowflake could not be reached. Check the account and network."));
      default:
        return std::unexpected(sources::stop(StopKind::kFailed, body_failure_sentence(kLabel, reply.error())));
    }
  }
  // 200 is a statement that has already ended and 202 one still running. Both carry a handle and
  // take the same path, so rows in this first reply are not read.
  if (reply->status != 200 && reply->status != 202) {
    return std::unexpected(sources::stop(StopKind::kFailed, snowflake_error_message(static_cast<uint16_t>(reply->status), reply->body)));
  }
  auto doc = parse_body(reply->body);
  if (!doc) return std::unexpected(sources::stop(StopKind::kFailed, "Snowflake returned an unreadable response."));
  const wire::Value* handle = member(&*doc, "statementHandle");
  if (!handle || !handle->is_string() || !check_alnum_hyphen(handle->as_string())) {
    return std::unexpected(sources::stop(StopKind::kFailed, "Snowflake did not return a statement handle."));
  }

  // The fields are filled by position, so their order in SnowflakeStatement matters; run.describe
  // becomes full.
  SnowflakeStatement s{*base, token, handle->as_string(), run.describe, run.mode == wire::StatementMode::kRead, started};
  // client and s are captured by value: the step runs on another thread and must not refer to this
  // function's locals.
  auto race = race_cloud_step<Result<wire::QueryResult>>(
      [client, s](const runtime::CancelWatcher& abort) { return read_snowflake_statement(*client, s, abort); },
      run.cancel, deadline);
  // The cancel closure has its own copy of the statement and builds its own client, so it does not
  // depend on the read having let go of the shared one.
  return finish_read(std::move(race), kLabel, kConfirmed, kUnconfirmed, [s] { return cancel_snowflake_statement(s); },
                     run.timeout_secs);
}

}  // namespace tessary::engines::warehouse
