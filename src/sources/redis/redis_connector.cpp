// The Redis connector's descriptor: its runner routes a statement to the bounded read or the
// guided key runner on the blocking pool, raced against the cancel signal and the query time
// limit. Whatever ends the wait, the run's Interrupt fires afterwards, which unblocks the
// connection's socket wait so that the abandoned call drops (closes) its connection at once.
#include "sources/redis/redis_connector.hpp"

#include <string>
#include <string_view>

#include "connection_transport/connection_transport.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/race.hpp"
#include "sources/redis/redis_rules.hpp"
#include "sources/redis/redis_source.hpp"
#include "sources/text_helpers.hpp"
#include "wire/connection.hpp"

namespace tessary::sources {

namespace {

// A bounded read stays a read in every mode; any other text is a guided key operation for the
// reviewed edit runner, which refuses edits outside mode "commit".
Result<wire::QueryResult> run_redis_statement(const std::string& sql, const std::string& mode,
                                              const wire::ConnectionInput& input, bool describe,
                                              std::shared_ptr<runtime::Interrupt> interrupt) {
  if (auto v = connection_transport::validate_connection_input(input); !v) {
    return fail(std::move(v.error()));
  }
  if (mode == "read" || redis::validate_redis_read_query(sql)) {
    return redis::run_redis_read(sql, input, describe, std::move(interrupt));
  }
  return redis::run_redis_edit(sql, mode, input, std::move(interrupt));
}

RunOutcome run_redis_route(const StatementRun& run) {
  auto interrupt = std::make_shared<runtime::Interrupt>();
  auto job = [input = wire::clone_connection_input(run.connection), sql = std::string(run.sql),
              mode = std::string(run.mode), describe = run.describe, interrupt,
              permit = run.settings_permit]() {
    return run_redis_statement(sql, mode, input, describe, interrupt);
  };
  auto outcome = runtime::race(std::move(job), &run.cancel, query_deadline(run.timeout_secs),
                               [interrupt] { interrupt->fire(); });
  interrupt->fire();
  switch (outcome.end) {
    case runtime::RaceEnd::kCancelled:
      return std::unexpected(
          stop(StopKind::kCancelled, format_read_stop_message("cancelled", run.mode)));
    case runtime::RaceEnd::kTimedOut:
      return std::unexpected(
          stop(StopKind::kTimedOut, format_time_limit_stop_message(run.mode, run.timeout_secs)));
    case runtime::RaceEnd::kFinished:
      break;
  }
  if (outcome.threw || !outcome.value) {
    return std::unexpected(stop(StopKind::kInterrupted, "Redis task interrupted."));
  }
  if (!*outcome.value) return std::unexpected(stop(StopKind::kFailed, std::move(outcome.value->error())));
  return std::move(**outcome.value);
}

}  // namespace

Connector redis_connector() {
  Connector c;
  c.ssh = true;
  c.run = run_redis_route;
  c.probe_read = {R"({"command":"PING"})", false};
  c.time_limited = true;
  c.discovery = DiscoveryRoute::kRaced;
  return c;
}

}  // namespace tessary::sources
