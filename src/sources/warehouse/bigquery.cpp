// BigQuery reads: the project and settings, the job insert, the results reader and the job's
// cancellation.
#include "sources/warehouse/bigquery.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "runtime/uuid.hpp"
#include "sources/warehouse/warehouse_frame.hpp"
#include "sources/warehouse/warehouse_read.hpp"
#include "wire/connection.hpp"
#include "wire/writer.hpp"

namespace tessary::engines::warehouse {

namespace {

using sources::RunOutcome;
using sources::StopKind;

// The name handed to the shared sentence builders; sentences written out in full below spell it
// themselves.
constexpr std::string_view kLabel = "BigQuery";

// Takes null and gives null: a missing value, a non-object and an absent key all end in nullptr,
// so lookups nest without checks in between, as in member(member(&page, "schema"), "fields").
const wire::Value* member(const wire::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

// A member of another JSON type counts as absent: the number 5 where the text "5" is expected
// gives nullptr, just as a missing key does.
const std::string* string_member(const wire::Value* v, std::string_view key) {
  const wire::Value* m = member(v, key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Repeated keys do not make an answer unreadable, unlike in read_credential, which parses the
// pasted credential with the default options.
Result<wire::Value> parse_body(std::string_view body) {
  return wire::parse_json(body, wire::ParseOptions{.refuse_duplicate_keys = false});
}

// An unsigned decimal text (an optional leading "+").
std::optional<uint64_t> unsigned_text(const std::string* s) {
  // "12" and "+12" give 12; a missing text, "", "+", "++5", "-1" and "1.5" give nothing, so
  // callers never mistake an unreadable count for zero.
  if (!s) return std::nullopt;
  std::string_view t(*s);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t v = 0;
  // The digits are already checked, so what can still fail is the range: 18446744073709551616
  // (2^64) gives nothing instead of a wrapped number.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Percent-encodes every byte outside the unreserved set, for path segments as well as query
// values: "a/b" becomes "a%2Fb" and so stays one segment. It works byte by byte, so a two-byte
// UTF-8 letter becomes two escapes. The loop variable must be unsigned, or bytes from 0x80 up
// would index kHex with a negative number.
std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// All that is needed to address one job after its insertion. The result read and the cancellation
// each take a copy, so neither depends on the lifetime of the other. A location, when set, goes
// along with every request about the job: in the body of the insertion, and as a query parameter
// of the results, the job lookup and the cancellation.
struct BigQueryJob {
  std::string api_base;
  std::string token;
  std::string project;
  std::string job_id;
  std::optional<std::string> location;
  // Stops at the project, so that callers append "/jobs" or "/queries/..." themselves.
  std::string job_path() const { return api_base + "/projects/" + query_escape(project); }
};

// Strips the wrappers of the REST row format, where "f" lists a record's fields and "v" holds a
// value: {"f":[{"v":"1"},{"v":null}]} becomes ["1",null], and the repeated value
// [{"v":"a"},{"v":"b"}] becomes ["a","b"]. It recurses, so records inside arrays unwrap too. Field
// names are not part of this format, so a nested record comes out as a plain list in schema order.
wire::Value normalize_bigquery_value(const wire::Value& v) {
  if (v.is_object()) {
    if (const wire::Value* f = v.find("f")) {
      wire::Value out = wire::Value::array();
      if (f->is_array()) {
        for (const wire::Value& e : f->items()) out.push_back(normalize_bigquery_value(e));
      }
      return out;
    }
    // An object with neither "f" nor "v" is no wrapper and is kept as it is.
    if (const wire::Value* inner = v.find("v")) return normalize_bigquery_value(*inner);
    return v;
  }
  if (v.is_array()) {
    wire::Value out = wire::Value::array();
    for (const wire::Value& e : v.items()) out.push_back(normalize_bigquery_value(e));
    return out;
  }
  return v;
}

// One GET of a URL of the job's with its bearer header; the parsed answer.
Result<wire::Value> fetch_bigquery_json(platform::HttpClient& client, const BigQueryJob& job, std::string url,
                                        const runtime::CancelWatcher& abort) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + job.token}, {"Accept", "application/json"}};
  auto reply = cloud_exchange(client, request, &abort);
  if (!reply) {
    // A lost connection and an abort share one sentence here; the remaining failures are worded by
    // kind.
    if (reply.error() == ExchangeFailure::kUnreached || reply.error() == ExchangeFailure::kCancelled) {
      return fail("BigQuery connection was interrupted.");
    }
    return fail(body_failure_sentence(kLabel, reply.error()));
  }
  // The status is judged before the body is parsed, so an error page that is not JSON still yields
  // a sentence about its status, not "unreadable result".
  if (reply->status != 200) return fail(bigquery_error_message(static_cast<uint16_t>(reply->status), reply->body));
  auto doc = parse_body(reply->body);
  if (!doc) return fail("BigQuery returned an unreadable result.");
  return std::move(*doc);
}

// Serves both as the completion poll and as the page reader. Without a page token it asks for the
// first page, and the service holds the answer for up to 10 seconds (timeoutMs) while the job
// runs. useInt64Timestamp makes timestamps arrive as whole microseconds, the form
// bigquery_cell_text converts; without it they would be shown as sent.
Result<wire::Value> fetch_bigquery_results_page(platform::HttpClient& client, const BigQueryJob& job, uint64_t page_size,
                                                const std::string* page_token, const runtime::CancelWatcher& abort) {
  std::string url = job.job_path() + "/queries/" + query_escape(job.job_id) + "?maxResults=" + std::to_string(page_size) +
                    "&timeoutMs=10000&formatOptions.useInt64Timestamp=true";
  if (job.location) url += "&location=" + query_escape(*job.location);
  if (page_token) url += "&pageToken=" + query_escape(*page_token);
  return fetch_bigquery_json(client, job, std::move(url), abort);
}

// The sentence of a job resource whose status carries an error result (the job finished and
// failed); none while it has none. Its `errors` alone may be warnings of a job that succeeded.
std::optional<std::string> job_failure(const wire::Value& job_resource) {
  // The failure arrives inside a job resource, not as an HTTP error, so a fixed 400 is passed as
  // its status.
  const wire::Value* result = member(member(&job_resource, "status"), "errorResult");
  if (!result || !result->is_object()) return std::nullopt;
  const std::string* message = string_member(result, "message");
  return http_status_error(kLabel, 400, message ? std::optional<std::string_view>(*message) : std::nullopt);
}

// The input of one result read, copied into the step that runs it. `full` selects the large page
// and result of schema discovery; a false `read_mode` adds the count of affected rows.
struct ResultRead {
  BigQueryJob job;
  bool full = false;
  bool read_mode = true;
  runtime::SteadyTime started;
};

// Works in two phases: it polls for the first page until the job is complete, then takes the
// columns from that page's schema and appends rows page by page. It has no time limit of its own;
// `abort` ends both the requests and the pauses between polls.
Result<wire::QueryResult> read_bigquery_results(platform::HttpClient& client, const ResultRead& r,
                                                const runtime::CancelWatcher& abort) {
  // One row beyond the round figure, so a longer result already shows in its first page. The full
  // size, 50001, equals the LIMIT in bigquery_columns_sql.
  const uint64_t page_size = (r.full ? 50000 : 1000) + 1;
  uint32_t attempt = 0;
  wire::Value page;
  for (;;) {
    auto got = fetch_bigquery_results_page(client, r.job, page_size, nullptr, abort);
    if (!got) return fail(std::move(got.error()));
    page = std::move(*got);
    const wire::Value* complete = member(&page, "jobComplete");
    // A missing or non-boolean jobComplete counts as not complete, and polling goes on.
    if (complete && complete->is_bool() && complete->as_bool()) {
      // `errors` holds the first errors or warnings of the job, which may have succeeded: the
      // job's own error result tells a failed job apart.
      if (const wire::Value* errors = member(&page, "errors"); errors && errors->is_array() && !errors->items().empty()) {
        std::string url = r.job.job_path() + "/jobs/" + query_escape(r.job.job_id);
        if (r.job.location) url += "?location=" + query_escape(*r.job.location);
        auto job = fetch_bigquery_json(client, r.job, std::move(url), abort);
        if (!job) return fail(std::move(job.error()));
        if (auto failed = job_failure(*job)) return fail(std::move(*failed));
      }
      // `page` is kept: the answer that reports completion also carries the schema and the first
      // rows.
      break;
    }
    // The pause ends early on an abort. `attempt` counts the incomplete answers and so sets the
    // length of the next pause.
    if (!pause_unless_aborted(abort, poll_backoff(attempt))) return fail("BigQuery connection was interrupted.");
    ++attempt;
  }
  // Two views of each column's type: `columns` holds the one shown, `types` the bare one that
  // cells are converted by. A REPEATED INTEGER column is shown as ARRAY<INTEGER>, while its cells
  // are converted as INTEGER. A column without a type is shown as STRING and has an empty bare
  // type. An answer without a schema gives no columns.
  std::vector<std::pair<std::string, std::string>> columns;
  std::vector<std::string> types;
  const wire::Value* fields = member(member(&page, "schema"), "fields");
  if (fields && fields->is_array()) {
    for (const wire::Value& field : fields->items()) {
      const std::string* name = string_member(&field, "name");
      const std::string* type = string_member(&field, "type");
      const std::string* mode = string_member(&field, "mode");
      std::string shown = type ? *type : "STRING";
      if (mode && *mode == "REPEATED") shown = "ARRAY<" + shown + ">";
      columns.emplace_back(name ? *name : std::string(), std::move(shown));
      types.push_back(type ? *type : std::string());
    }
  }
  auto out = start_result_set(std::move(columns), r.full, r.started);
  if (!out) return fail(std::move(out.error()));
  // The polling loop has already fetched the first page, so each round stores the rows at hand
  // before it asks for more.
  for (;;) {
    if (const wire::Value* rows = member(&page, "rows"); rows && rows->is_array()) {
      for (const wire::Value& row : rows->items()) {
        const wire::Value* f = member(&row, "f");
        // Cells are matched to columns by position alone, so a row of another length (two cells
        // under three columns) ends the read rather than shifting values or indexing past the row.
        if (!f || !f->is_array() || f->items().size() != types.size()) return fail("BigQuery result rows are malformed.");
        wire::Row cells;
        cells.reserve(types.size());
        for (size_t i = 0; i < types.size(); ++i) cells.push_back(bigquery_cell_text(member(&f->items()[i], "v"), types[i]));
        // False ends only the loop over this page's rows; whether another page is fetched is
        // decided by `truncated` below.
        if (!out->push(std::move(cells))) break;
      }
    }
    const std::string* next = string_member(&page, "pageToken");
    if (!next || out->result.truncated) break;
    // A copy, because `page`, which holds the token, is overwritten in this round.
    const std::string token = *next;
    auto got = fetch_bigquery_results_page(client, r.job, page_size, &token, abort);
    if (!got) return fail(std::move(got.error()));
    page = std::move(*got);
  }
  // Compares the service's total with the rows kept: a total of 5000 with 1000 rows kept marks the
  // result as truncated, even when no row was refused. A missing or unreadable total leaves the
  // flag as it was.
  if (auto total = unsigned_text(string_member(&page, "totalRows")); total && *total > out->result.rows.size()) {
    out->result.truncated = true;
  }
  // Only for statements not run in read mode; without a readable count, "nothing" is passed on
  // instead of 0.
  if (!r.read_mode) set_count_text(out->result, unsigned_text(string_member(&page, "numDmlAffectedRows")));
  return out->finish();
}

// Uses a client of its own, not the one the read was given, but the same token and location. True
// only when confirm_cancel accepts the answer; a client that cannot be built counts as not
// confirmed.
bool cancel_bigquery_job(const BigQueryJob& job) {
  auto client = build_cancel_client();
  if (!client) return false;
  platform::HttpRequest request;
  request.method = "POST";
  request.url = job.job_path() + "/jobs/" + query_escape(job.job_id) + "/cancel";
  if (job.location) request.url += "?location=" + query_escape(*job.location);
  request.headers = {{"Authorization", "Bearer " + job.token}, {"Content-Type", ""}};
  return confirm_cancel(*client, request);
}

// The JSON of a job insertion: which job it is (jobReference) and what it runs (configuration).
std::string job_body(const BigQueryJob& job, const sources::KeyValueSettings& settings, std::string_view statement) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  // The ID is chosen here, not by the service, so the results and the cancellation can be
  // addressed without reading an ID from the reply.
  w.key("jobReference");
  w.begin_object();
  w.key("projectId");
  w.string(job.project);
  w.key("jobId");
  w.string(job.job_id);
  if (job.location) {
    w.key("location");
    w.string(*job.location);
  }
  w.end_object();
  w.key("configuration");
  w.begin_object();
  w.key("query");
  w.begin_object();
  w.key("query");
  w.string(statement);
  // Must be sent: the service takes a query for legacy SQL when this is left out.
  w.key("useLegacySql");
  w.boolean(false);
  // Lets unqualified table names resolve to the chosen dataset, which is looked up in the job's
  // own project.
  if (const std::string* dataset = settings.find("dataset")) {
    w.key("defaultDataset");
    w.begin_object();
    w.key("projectId");
    w.string(job.project);
    w.key("datasetId");
    w.string(*dataset);
    w.end_object();
  }
  w.end_object();
  // The service's own limit for the job, 120 seconds, whatever run.timeout_secs is. It is sent as
  // text because the API carries 64-bit integers as JSON strings.
  w.key("jobTimeoutMs");
  w.string("120000");
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace

Result<std::string> validate_bigquery_project_id(std::string_view project) {
  // empty() must be tested before front(), which is undefined on an empty view. Lengths 1 to 128
  // pass, and so does a domain-scoped ID such as "example.com:my-project".
  if (project.size() > 128 || project.find("..") != std::string_view::npos || project.empty() ||
      project.front() == '-' || project.front() == '.') {
    return fail("Enter a valid Google Cloud project ID.");
  }
  return std::string(project);
}

std::string bigquery_error_message(uint16_t status, std::string_view body) {
  auto doc = parse_body(body);
  // With an unreadable body `error` is null, and the lookups below then give null as well, so the
  // status alone decides the sentence.
  const wire::Value* error = doc ? member(&*doc, "error") : nullptr;
  std::string reason;
  // Only the first entry's reason is used; it separates a 403 for missing rights from the others.
  if (const wire::Value* errors = member(error, "errors"); errors && errors->is_array() && !errors->items().empty()) {
    if (const std::string* r = string_member(&errors->items()[0], "reason")) reason = *r;
  }
  const std::string* message = string_member(error, "message");
  auto text = [&]() { return message ? std::optional<std::string_view>(*message) : std::nullopt; };
  if (status == 401) return "BigQuery rejected the credential.";
  // A 403 with another reason, such as quotaExceeded, passes on to the general sentence, since
  // granting roles would not help there.
  if (status == 403 && (reason.empty() || reason == "accessDenied")) {
    return http_status_error(kLabel, 403, message ? std::string_view(*message)
                                                  : std::string_view("access denied. Grant the BigQuery Job User and Data Viewer roles."));
  }
  // Looked up again without regard to its type: "not found" is said only when the message is
  // absent or null. A 404 that names a missing dataset or table keeps the service's own text.
  const wire::Value* raw = member(error, "message");
  if (status == 404 && (!raw || raw->is_null())) return "BigQuery project not found.";
  return http_status_error(kLabel, status, text());
}

// With the dataset "d" in project "p" it reads `p.d`.INFORMATION_SCHEMA.COLUMNS; with only the
// location "EU" it reads `p`.`region-eu`.INFORMATION_SCHEMA.COLUMNS, which covers the datasets of
// that region. If a setting is repeated, the first one counts.
std::string bigquery_columns_sql(std::string_view project, const sources::KeyValueSettings& settings) {
  std::string qualifier;
  const std::string* dataset = nullptr;
  const std::string* location = nullptr;
  for (const auto& [k, v] : settings.settings) {
    if (k == "dataset" && !dataset) dataset = &v;
    if (k == "location" && !location) location = &v;
  }
  if (dataset) {
    qualifier = "`" + std::string(project) + "." + *dataset + "`";
  } else {
    // Without a location the listing covers the US multi-region.
    std::string region = location ? *location : "us";
    for (char& c : region) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    qualifier = "`" + std::string(project) + "`.`region-" + region + "`";
  }
  return "SELECT table_schema, table_name, column_name, data_type, is_nullable FROM " + qualifier +
         ".INFORMATION_SCHEMA.COLUMNS ORDER BY table_schema, table_name, ordinal_position LIMIT 50001";
}

// NULL is returned only for a missing or null value; an empty string stays an empty text.
std::optional<std::string> bigquery_cell_text(const wire::Value* v, std::string_view type) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) {
    const std::string& s = v->as_string();
    if (type == "TIMESTAMP") {
      std::string_view t(s);
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      int64_t micros = 0;
      // from_chars accepts a leading "-" but no "+", hence the sign stripped above. Text that is
      // not one whole number is returned as it was sent.
      bool digits = !t.empty() && t != "-" && (t.front() != '+');
      if (digits) {
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), micros);
        digits = ec == std::errc() && p == t.data() + t.size();
      }
      if (digits) {
        int64_t seconds = micros / 1000000;
        int64_t rest = micros % 1000000;
        // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives
        // seconds 0 and rest -1, corrected to seconds -1 and rest 999999. The rest is then never
        // negative, and times 1000 it is below 10^9 nanoseconds, which fits 32 bits.
        if (rest < 0) {
          rest += 1000000;
          --seconds;
        }
        // A time that calendar_text cannot express falls through and is shown as the number
        // received.
        if (auto text = calendar_text(seconds, static_cast<uint32_t>(rest * 1000))) return *text + "Z";
      }
    }
    return s;
  }
  if (v->is_array() || v->is_object()) return wire::to_json(normalize_bigquery_value(*v));
  // Numbers and booleans are not sent as cells by the service; keep their JSON text.
  return wire::to_json(*v);
}

// Checks the settings and the statement, then takes three network steps: the access token, the job
// insertion and the result read. The stop kinds tell how far it came: kRefused is used only before
// anything is sent. Once the insertion has been sent, a job may exist, so running out of time from
// then on brings in kUnconfirmed.
RunOutcome run_bigquery(const sources::StatementRun& run) {
  const wire::ConnectionInput& input = run.connection;
  auto refused = [](std::string s) { return std::unexpected(sources::stop(StopKind::kRefused, std::move(s))); };
  const BigQueryEndpoints endpoints = bigquery_default_endpoints();
  auto settings = sources::parse_key_value_settings(input.database, {"location", "dataset"});
  if (!settings) return refused(std::move(settings.error()));
  auto project = validate_bigquery_project_id(settings->name);
  if (!project) return refused(std::move(project.error()));
  std::string statement;
  // Schema discovery runs the listing built here and skips check_statement; the user's SQL has to
  // pass it first.
  if (run.describe) {
    statement = bigquery_columns_sql(*project, *settings);
  } else {
    if (auto gate = check_statement(run, wire::Source::kBigquery); !gate) return refused(std::move(gate.error()));
    statement = std::string(run.sql);
  }
  if (run.cancel.is_cancelled()) return std::unexpected(sources::stop(StopKind::kCancelled, "Query cancelled."));
  auto built = build_source_http_client();
  if (!built) return std::unexpected(sources::stop(StopKind::kFailed, std::move(built.error())));
  // Shared, because the steps' closures hold the client by copy: it lives as long as the last of
  // them, even if that one outlasts this call.
  auto client = std::make_shared<platform::HttpClient>(std::move(*built));
  const runtime::SteadyTime started = runtime::steady_now();
  // The sign-in, the job's insertion and its results together keep to the query time limit.
  const runtime::SteadyTime deadline = sources::query_deadline(run.timeout_secs);
  constexpr std::string_view kUnconfirmed =
      "BigQuery did not confirm cancellation. Check the job before retrying a write.";

  auto token_race = race_cloud_step<Result<std::string>>(
      [client, endpoints, credential = input.password](const runtime::CancelWatcher& abort) {
        return fetch_bigquery_access_token(*client, endpoints, credential, &abort);
      },
      run.cancel, deadline);
  // The checks go from the outside in: how the race ended, whether the step left a value, and
  // whether that value is a token or an error. Each makes the next one's dereference valid.
  if (token_race.end == RaceEnd::kDeadline) {
    return std::unexpected(sources::stop(StopKind::kTimedOut, sources::query_time_limit_text(run.timeout_secs)));
  }
  if (token_race.end != RaceEnd::kFinished) return std::unexpected(sources::stop(StopKind::kCancelled, "Query cancelled."));
  if (!token_race.value) return std::unexpected(sources::stop(StopKind::kInterrupted, "BigQuery task interrupted."));
  if (!*token_race.value) return std::unexpected(sources::stop(StopKind::kFailed, std::move(token_race.value->error())));

  // Without its dashes the UUID has 32 hex digits, so an ID is "tessary_" and those digits. It is
  // new for each run, so no two runs share a job.
  std::string id = runtime::new_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  BigQueryJob job{endpoints.api_base, std::move(**token_race.value), *project, "tessary_" + id, std::nullopt};
  // Must be set before job_body and the later URLs are built, as they all read it from the job.
  if (const std::string* location = settings->find("location")) job.location = *location;

  platform::HttpRequest insert;
  insert.method = "POST";
  insert.url = job.job_path() + "/jobs";
  insert.headers = {{"Authorization", "Bearer " + job.token}, {"Content-Type", "application/json"}};
  insert.body = job_body(job, *settings, statement);
  auto submitted = submit_within(client, std::move(insert), run.cancel, deadline);
  // No reply within the deadline says nothing about the job, which may have been created, so the
  // sentence tells the user to check.
  if (!submitted) return submission_timed_out(run.timeout_secs, kUnconfirmed);
  auto& reply = *submitted;
  if (!reply) {
    switch (reply.error()) {
      case ExchangeFailure::kCancelled:
        return std::unexpected(sources::stop(StopKind::kCancelled, "Query cancelled before BigQuery accepted it."));
      case ExchangeFailure::kUnreached:
        return std::unexpected(sources::stop(StopKind::kFailed, "BigQuery could not be reached."));
      default:
        return std::unexpected(sources::stop(StopKind::kFailed, body_failure_sentence(kLabel, reply.error())));
    }
  }
  if (reply->status != 200) {
    return std::unexpected(sources::stop(StopKind::kFailed, bigquery_error_message(static_cast<uint16_t>(reply->status), reply->body)));
  }
  // A 200 may already carry a failed job, which spares the polling. An unreadable body is no
  // failure here: the ID is known, and the result read finds out how the job went.
  if (auto accepted = parse_body(reply->body)) {
    if (auto failed = job_failure(*accepted)) return std::unexpected(sources::stop(StopKind::kFailed, std::move(*failed)));
  }
  ResultRead read{job, run.describe, run.mode == wire::StatementMode::kRead, started};
  auto race = race_cloud_step<Result<wire::QueryResult>>(
      [client, read](const runtime::CancelWatcher& abort) { return read_bigquery_results(*client, read, abort); },
      run.cancel, deadline);
  // The cancellation closure holds its own copy of the job, with token and location, and so needs
  // nothing from the read.
  return finish_read(std::move(race), kLabel, "BigQuery accepted the cancellation.", kUnconfirmed,
                     [job] { return cancel_bigquery_job(job); }, run.timeout_secs);
}

}  // namespace tessary::engines::warehouse
