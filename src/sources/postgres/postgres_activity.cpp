#include "connection_activity/connection_activity.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sources/postgres/postgres_client.hpp"
#include "sources/postgres/transactions.hpp"
#include "wire/writer.hpp"

namespace tessary::connection_activity {

namespace {

namespace pg = postgres;
using runtime::RaceEnd;

constexpr const char* kCancelled = "Activity query cancelled; the diagnostic session was discarded.";
constexpr const char* kNotPostgres = "Connection activity is available only for PostgreSQL.";
constexpr const char* kConnectTimedOut = "Activity connection timed out.";
constexpr const char* kTransactionTimedOut = "Activity transaction timed out.";
constexpr const char* kIdentityTimedOut = "Activity identity query timed out.";
constexpr const char* kSessionsTimedOut = "Activity session query timed out.";
constexpr const char* kChanged = "The connection changed while loading activity. Refresh and retry.";
constexpr const char* kInterrupted = "Database connection interrupted or query could not complete.";

constexpr const char* kSessionsStatement =
    "SELECT a.pid::bigint, a.state, a.application_name, a.usename, a.client_addr::text, "
    "a.client_port, "
    "(EXTRACT(EPOCH FROM (clock_timestamp() - a.query_start)) * 1000)::double precision, "
    "(EXTRACT(EPOCH FROM (clock_timestamp() - a.xact_start)) * 1000)::double precision, "
    "a.wait_event_type, a.wait_event, "
    "ARRAY(SELECT blockers.pid FROM unnest(pg_catalog.pg_blocking_pids(a.pid)) AS blockers(pid) "
    "LIMIT 33), "
    "pg_catalog.left(a.query, $2) "
    "FROM pg_catalog.pg_stat_activity AS a "
    "WHERE a.datname = current_database() "
    "AND a.pid <> $1 "
    "ORDER BY a.query_start DESC NULLS LAST, a.pid "
    "LIMIT $3::integer";

template <class T>
std::optional<T> parse_int(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_double(const std::string& s) {
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

void write_opt_string(wire::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

// One load's diagnostic session: a cancel request when the load failed, then the session ends.
struct Diagnostic {
  const wire::ConnectionInput* input = nullptr;
  pg::PostgresClientPtr client;
  bool failed = true;
  ~Diagnostic() {
    if (!client) return;
    if (failed && client->cancel_key()) pg::cancel_postgres_backend(*input, *client->cancel_key());
    client->interrupt();
  }
};

}  // namespace

runtime::Duration activity_time_left(runtime::SteadyTime start) {
  auto left = std::chrono::duration_cast<runtime::Duration>(kActivityBudget) -
              (runtime::steady_now() - start);
  return left.count() < 0 ? runtime::Duration::zero() : left;
}

std::pair<std::optional<std::string>, bool> trim_activity_query_text(std::optional<std::string> text) {
  if (!text || *text == "<insufficient privilege>") return {std::nullopt, false};
  if (text->size() <= kQueryBytesKept) return {std::move(text), false};
  size_t cut = kQueryBytesKept;
  // Back up to the start of the character that crosses the limit.
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  text->resize(cut);
  return {std::move(text), true};
}

std::optional<uint64_t> activity_age_ms(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  double r = std::round(*value);
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

Result<ActivitySession> activity_session_from_row(const wire::Row& row) {
  const Result<ActivitySession> bad = fail(kInterrupted);
  if (row.size() != 12 || !row[0]) return bad;
  ActivitySession s;
  auto pid = parse_int<int64_t>(*row[0]);
  if (!pid) return bad;
  s.pid = *pid;
  s.state = row[1];
  s.application_name = row[2];
  s.user_name = row[3];
  s.client_address = row[4];
  if (row[5]) {
    auto port = parse_int<int32_t>(*row[5]);
    if (!port) return bad;
    s.client_port = port;
  }
  for (int i : {6, 7}) {
    std::optional<double> d;
    if (row[i]) {
      d = parse_double(*row[i]);
      if (!d) return bad;
    }
    (i == 6 ? s.query_age_ms : s.transaction_age_ms) = activity_age_ms(d);
  }
  s.wait_event_type = row[8];
  s.wait_event = row[9];
  if (!row[10] || row[10]->size() < 2 || row[10]->front() != '{' || row[10]->back() != '}') return bad;
  std::string_view list = std::string_view(*row[10]).substr(1, row[10]->size() - 2);
  size_t count = 0;
  while (!list.empty()) {
    size_t comma = list.find(',');
    auto item = parse_int<int32_t>(list.substr(0, comma));
    if (!item) return bad;
    if (++count <= kBlockersKept) s.blocking_pids.push_back(*item);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  s.blockers_truncated = count > kBlockersKept;
  auto [query, cut] = trim_activity_query_text(row[11]);
  s.query = std::move(query);
  s.query_truncated = cut;
  return s;
}

Result<std::string> serialize_activity_snapshot(const ConnectionActivity& a) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("identity");
  w.begin_object();
  w.key("host"), w.string(a.identity.host);
  w.key("port"), w.u64(a.identity.port);
  w.key("tls"), w.boolean(a.identity.tls);
  w.key("serverVersion"), w.string(a.identity.server_version);
  w.key("currentDatabase"), w.string(a.identity.current_database);
  w.key("currentUser"), w.string(a.identity.current_user);
  w.end_object();
  w.key("sessions");
  w.begin_array();
  for (const auto& s : a.sessions) {
    w.begin_object();
    w.key("pid"), w.i64(s.pid);
    write_opt_string(w, "state", s.state);
    write_opt_string(w, "applicationName", s.application_name);
    write_opt_string(w, "userName", s.user_name);
    write_opt_string(w, "clientAddress", s.client_address);
    w.key("clientPort");
    if (s.client_port) w.i64(*s.client_port);
    else w.null();
    for (auto [key, age] : {std::pair{"queryAgeMs", s.query_age_ms},
                            std::pair{"transactionAgeMs", s.transaction_age_ms}}) {
      w.key(key);
      if (age) w.u64(*age);
      else w.null();
    }
    write_opt_string(w, "waitEventType", s.wait_event_type);
    write_opt_string(w, "waitEvent", s.wait_event);
    w.key("blockingPids");
    w.begin_array();
    for (auto p : s.blocking_pids) w.i64(p);
    w.end_array();
    w.key("blockersTruncated"), w.boolean(s.blockers_truncated);
    write_opt_string(w, "query", s.query);
    w.key("queryTruncated"), w.boolean(s.query_truncated);
    w.end_object();
  }
  w.end_array();
  w.key("permissionsNote"), w.string(a.permissions_note);
  w.key("capturedAt"), w.i64(a.captured_at);
  w.key("truncated"), w.boolean(a.truncated);
  w.end_object();
  return out;
}

Result<std::string> bound_activity_response(ConnectionActivity& a) {
  while (true) {
    auto text = serialize_activity_snapshot(a);
    if (!text) return fail("Activity response could not be serialized.");
    if (text->size() <= kResponseBound) return text;
    if (a.sessions.empty()) return fail("Activity response exceeded its 2 MiB bound.");
    a.sessions.pop_back();
    a.truncated = true;
  }
}

Result<void> ensure_activity_connection_unchanged(const connections::ConnectionRegistry& registry,
                                                  std::string_view connection_id,
                                                  const connections::LiveConnectionHandle& handle) {
  auto now = registry.get_live_connection(connection_id);
  if (!now || now->get() != handle.get()) return fail(kChanged);
  return {};
}

namespace {

// Steps 3 to 11 of a load, on a registered query.
Result<std::string> load(connections::ConnectionRegistry& registry, std::string_view connection_id,
                         connections::TrackedQuery& tracked, Diagnostic& diagnostic) {
  const auto& input = tracked.connection->input;
  const runtime::CancelWatcher* watcher = &tracked.watcher;
  auto start = runtime::steady_now();
  auto check_cancelled = [&]() -> Result<void> {
    if (watcher->is_cancelled()) return fail(kCancelled);
    return {};
  };
  auto deadline = [&] { return runtime::deadline_after(activity_time_left(start)); };
  // The sentence of a raced step that did not finish with a value.
  auto unfinished = [&](RaceEnd end, std::string_view timed_out) -> std::string {
    if (end == RaceEnd::kCancelled) return kCancelled;
    if (end == RaceEnd::kTimedOut) return std::string(timed_out);
    return kInterrupted;
  };

  if (auto c = check_cancelled(); !c) return fail(c.error());
  auto connected = pg::race_postgres_connect(input, watcher, deadline());
  if (connected.end != RaceEnd::kFinished || !connected.value) {
    return fail(unfinished(connected.end, kConnectTimedOut));
  }
  if (!*connected.value) return fail(connected.value->error());
  diagnostic.client = std::move(**connected.value);
  auto& client = diagnostic.client;

  if (auto c = check_cancelled(); !c) return fail(c.error());
  auto begun = pg::race_postgres_read_only_begin(client, watcher, deadline());
  if (begun.end != RaceEnd::kFinished || !begun.value) {
    return fail(unfinished(begun.end, kTransactionTimedOut));
  }
  if (!*begun.value) return fail(begun.value->error());

  auto query = [&](std::string sql, std::vector<std::optional<std::string>> params, int rows,
                   std::string_view timed_out) -> Result<pg::PgResult> {
    if (auto c = check_cancelled(); !c) return fail(c.error());
    auto out = pg::race_postgres_step(
        client,
        [sql = std::move(sql), params = std::move(params), rows](pg::PostgresClient& c) {
          return c.query(sql, params, rows);
        },
        watcher, deadline());
    if (out.end != RaceEnd::kFinished || !out.value) return fail(unfinished(out.end, timed_out));
    if (!*out.value) return fail(pg::postgres_error_message(std::move(out.value->error())));
    return std::move(**out.value);
  };

  auto own = query("SELECT pg_catalog.pg_backend_pid()", {}, 1, kIdentityTimedOut);
  if (!own) return fail(own.error());
  auto own_pid = parse_int<int32_t>(own->text(0, 0));
  if (!own_pid) return fail(kInterrupted);
  auto who = query("SELECT current_database(), current_user, current_setting('server_version')", {},
                   1, kIdentityTimedOut);
  if (!who) return fail(who.error());
  if (who->columns() != 3) return fail(kInterrupted);
  ConnectionActivity activity;
  activity.identity.host = input.host;
  activity.identity.port = input.port;
  activity.identity.tls = input.tls;
  activity.identity.current_database = who->cell(0, 0).value_or("");
  activity.identity.current_user = who->cell(0, 1).value_or("");
  activity.identity.server_version = who->cell(0, 2).value_or("");

  auto rows = query(kSessionsStatement,
                    {std::to_string(*own_pid), std::to_string(kQueryCharsFetched),
                     std::to_string(kSessionsFetched)},
                    -1, kSessionsTimedOut);
  if (!rows) return fail(rows.error());
  if (rows->columns() != 12) return fail(kInterrupted);
  activity.truncated = static_cast<size_t>(rows->rows()) >= kSessionsFetched;
  for (int r = 0; r < rows->rows() && static_cast<size_t>(r) < kSessionsKept; ++r) {
    wire::Row row;
    for (int c = 0; c < 12; ++c) row.push_back(rows->cell(r, c));
    auto session = activity_session_from_row(row);
    if (!session) return fail(session.error());
    activity.truncated = activity.truncated || session->query_truncated || session->blockers_truncated;
    activity.sessions.push_back(std::move(*session));
  }
  activity.captured_at = std::max<int64_t>(0, runtime::wall_now_ms());

  auto text = bound_activity_response(activity);
  if (!text) return fail(text.error());
  if (auto c = check_cancelled(); !c) return fail(c.error());
  if (auto u = ensure_activity_connection_unchanged(registry, connection_id, tracked.connection); !u) {
    return fail(u.error());
  }
  // The transaction only read; its end changes nothing, so its outcome does not matter.
  pg::race_postgres_step(
      client, [](pg::PostgresClient& c) { return c.execute_batch("ROLLBACK").has_value(); }, watcher,
      deadline());
  if (auto c = check_cancelled(); !c) return fail(c.error());
  return text;
}

}  // namespace

Result<std::string> connection_activity(connections::ConnectionRegistry& registry,
                                        std::string_view connection_id, std::string_view query_id) {
  auto tracked = registry.begin_tracked_query(connection_id, query_id);
  if (!tracked) return fail(tracked.error());
  if (tracked->connection->input.source != wire::Source::kPostgres) return fail(kNotPostgres);
  Result<std::string> result;
  {
    Diagnostic diagnostic;
    diagnostic.input = &tracked->connection->input;
    result = load(registry, connection_id, *tracked, diagnostic);
    diagnostic.failed = !result.has_value();
  }  // the cancel request (after a failure) and the end of the session come before the release
  return result;
}

}  // namespace tessary::connection_activity
