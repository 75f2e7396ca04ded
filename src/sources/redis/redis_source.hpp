// The Redis runners behind the connector: the bounded read (one allow-listed command turned into
// rows by the shape of its reply, or the key-space description), and the guided key operations
// (a complete inspection of one key with a snapshot digest, or one reviewed edit, guarded by
// WATCH against the snapshot when it carries one).
//
// Each call opens its own connection with connect_redis and drops it when it returns, so a WATCH
// never concerns other work and an abandoned call closes its socket. Calls block; the connector
// runs them on the blocking pool and fires `interrupt` when it stops waiting.
// Never: sends a command the read allow-list or the edit review has not admitted; writes before
// every check of the edit's path has passed; retries.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/redis/redis_client.hpp"
#include "sources/stop_kind.hpp"
#include "wire/query_result.hpp"
#include "wire/statement_mode.hpp"

namespace tessary::sources::redis {

// One read: a guided operation goes to run_redis_edit as a read; with `describe` the key
// space is described; otherwise the text is one allow-listed RedisQuery. Every wait of the
// connection ends at `deadline` (the query time limit), its set-up also after kConnectDeadline.
Result<wire::QueryResult> run_redis_read(std::string_view text, const wire::ConnectionInput& input,
                                         bool describe,
                                         std::shared_ptr<runtime::Interrupt> interrupt,
                                         runtime::SteadyTime deadline = runtime::SteadyTime::max());
// run_redis_read, a connection that could not be opened failing with its kind. With `packed`,
// the value rows of a read stay in the table they were written into (`cells`).
RunOutcome run_redis_read_outcome(std::string_view text, const wire::ConnectionInput& input, bool describe,
                                  std::shared_ptr<runtime::Interrupt> interrupt,
                                  runtime::SteadyTime deadline = runtime::SteadyTime::max(),
                                  bool packed = false);

// One validated read command on an open connection, its reply rendered by shape.
Result<wire::QueryResult> read_on_connection(RedisConnection& c, std::string_view text,
                                             runtime::SteadyTime start);

// The key-space description on an open connection: the four "keys" rows, then one table per
// sampled key pattern.
Result<wire::QueryResult> describe_redis_keys(RedisConnection& c,
                                              const wire::ConnectionInput& input,
                                              runtime::SteadyTime start);

// A guided key operation (inspectKey in any mode; editKey only in commit mode on a writable
// connection).
Result<wire::QueryResult> run_redis_edit(std::string_view text, wire::StatementMode mode,
                                         const wire::ConnectionInput& input,
                                         std::shared_ptr<runtime::Interrupt> interrupt,
                                         runtime::SteadyTime deadline = runtime::SteadyTime::max());

// The bounds of a complete inspection: the DUMP payload (none for a missing key) and the
// PEXPIRETIME value, or the refusal.
struct InspectionBounds {
  std::optional<std::string> payload;
  int64_t expires_at_ms = -2;
};
Result<InspectionBounds> check_redis_inspection_bounds(RedisConnection& c, const std::string& key);

// SHA-256 (lower-case hex) of the presence byte, the payload and the big-endian expiry.
std::string redis_edit_snapshot(const std::optional<std::string>& payload, int64_t expires_at_ms);

// The compact JSON text of a reply as an edit or inspection cell.
std::string redis_value_cell(const Reply& reply);

// Test seam: called after WATCH and the checks of an inspection, a snapshot-guarded edit or a
// key's capture by the export, just before its MULTI, with the key. Empty in the application.
void set_redis_watch_seam(std::function<void(const std::string& key)> seam);
void run_redis_watch_seam(const std::string& key);

}  // namespace tessary::sources::redis
