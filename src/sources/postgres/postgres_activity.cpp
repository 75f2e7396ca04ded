// The activity view of a PostgreSQL connection: one bounded snapshot of pg_stat_activity, read
// on a diagnostic session of its own inside a read-only transaction, which ends with the load
// (after a cancel request when the load failed).
#include "sources/postgres/postgres_activity.hpp"

#include <charconv>

#include "sources/postgres/postgres_client.hpp"
#include "sources/postgres/transactions.hpp"

namespace tessary::engines::postgres {

namespace {

namespace pg = tessary::postgres;
using runtime::RaceEnd;
using namespace sources;  // the activity records, bounds and sentences

constexpr const char* kConnectTimedOut = "Activity connection timed out.";
constexpr const char* kTransactionTimedOut = "Activity transaction timed out.";
constexpr const char* kIdentityTimedOut = "Activity identity query timed out.";
constexpr const char* kSessionsTimedOut = "Activity session query timed out.";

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

// The steps of a load after its registration: connect, begin a read-only transaction, read who
// the session is and what the others are doing, bound the answer, end the transaction.
Result<std::string> load(const sources::ActivityRequest& request, Diagnostic& diagnostic) {
  const auto& input = request.connection;
  const runtime::CancelWatcher* watcher = &request.cancel;
  auto start = runtime::steady_now();
  auto check_cancelled = [&]() -> Result<void> {
    if (watcher->is_cancelled()) return fail(std::string(kActivityCancelled));
    return {};
  };
  auto deadline = [&] { return runtime::deadline_after(activity_time_left(start)); };
  // The sentence of a raced step that did not finish with a value.
  auto unfinished = [&](RaceEnd end, std::string_view timed_out) -> std::string {
    if (end == RaceEnd::kCancelled) return std::string(kActivityCancelled);
    if (end == RaceEnd::kTimedOut) return std::string(timed_out);
    return std::string(kActivityInterrupted);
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
  if (!own_pid) return fail(std::string(kActivityInterrupted));
  auto who = query("SELECT current_database(), current_user, current_setting('server_version')", {},
                   1, kIdentityTimedOut);
  if (!who) return fail(who.error());
  if (who->columns() != 3) return fail(std::string(kActivityInterrupted));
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
  if (rows->columns() != 12) return fail(std::string(kActivityInterrupted));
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
  if (auto u = request.unchanged(); !u) return fail(u.error());
  // The transaction only read; its end changes nothing, so its outcome does not matter.
  pg::race_postgres_step(
      client, [](pg::PostgresClient& c) { return c.execute_batch("ROLLBACK").has_value(); }, watcher,
      deadline());
  if (auto c = check_cancelled(); !c) return fail(c.error());
  return text;
}

}  // namespace

Result<std::string> read_postgres_activity(const sources::ActivityRequest& request) {
  Result<std::string> result;
  {
    Diagnostic diagnostic;
    diagnostic.input = &request.connection;
    result = load(request, diagnostic);
    diagnostic.failed = !result.has_value();
  }  // the cancel request (after a failure) and the end of the session come before the answer
  return result;
}

}  // namespace tessary::engines::postgres
