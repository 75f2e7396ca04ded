/*
 * Reads the columns and foreign keys of a live connection and stores them in the registry with a
 * fingerprint of the column rows. describe_schema drives the run: it registers the query, lets the
 * connector choose the route, runs discover_schema directly or raced against a deadline, then
 * gathers relationships, hashes the columns and stores the capture. The store comes last and
 * checks that the connection is still open, since it may have closed during the read. A failed
 * column read ends the run before anything is stored, whereas a failed foreign-key read through
 * the dispatcher only yields an empty list.
 */
#include "connections/schema_discovery.hpp"

#include <utility>

#include <openssl/evp.h>

#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "sources/dispatch/dispatch.hpp"
#include "wire/writer.hpp"

namespace tessary::connections {
namespace {

using wire::Source;

constexpr auto kDiscoveryDeadline = std::chrono::seconds(15);
// Starts after the column read has ended, so a kRaced kind can spend up to about 15 + 5 = 20
// seconds in its two races.
constexpr auto kRelationshipDeadline = std::chrono::seconds(5);
constexpr size_t kMaxRelationships = 5000;

constexpr std::string_view kConnectionStateSentence = "Connection state unavailable.";
constexpr std::string_view kSchemaStateSentence = "Schema state unavailable.";
constexpr std::string_view kFingerprintSentence =
    "Knowledge/evidence storage is unavailable; existing data was preserved.";

// The foreign keys of a dispatcher kind: any failure, refusal or the 5-second limit gives none.
std::vector<SchemaRelationship> dispatcher_relationships(const LiveConnection& connection,
                                                         const runtime::CancelWatcher& watcher) {
  auto sql = relationship_query_sql(connection.input.source);
  if (!sql) return {};
  // The task shares ownership of its own copy of the input, so it does not depend on the caller's
  // reference.
  auto input = std::make_shared<const wire::ConnectionInput>(connection.input);
  auto outcome = runtime::race(
      [sql = std::move(*sql), watcher, input] {
        return sources::run_source_query(sql, wire::StatementMode::kRead, watcher, *input, false);
      },
      nullptr, runtime::deadline_after(kRelationshipDeadline));
  // Cancellation reaches this read through the watcher given to the query, not through the race. A
  // read that fails for that reason also gives an empty list, and the columns already found are
  // still stored.
  if (outcome.end != runtime::RaceEnd::kFinished || !outcome.value || !*outcome.value) return {};
  return collect_relationships((*outcome.value)->rows);
}

// A wall clock set before the epoch gives 0, so the stamp is never negative.
int64_t observed_now_ms() { return std::max<int64_t>(runtime::wall_now_ms(), 0); }

}  // namespace

std::optional<std::string> relationship_query_sql(Source kind) {
  const sources::ConnectorHandle connector = sources::connector_for(kind);
  if (!connector->relationships_sql) return std::nullopt;
  return connector->relationships_sql(kRelationshipMaxRows);
}

std::optional<SchemaRelationship> relationship_from_row(const wire::Row& row) {
  if (row.size() != 6) return std::nullopt;
  for (const auto& cell : row) {
    // The null test must come first, because the cell is dereferenced to look at its text.
    if (!cell || cell->empty()) return std::nullopt;
  }
  return SchemaRelationship{*row[0], *row[1], *row[2], *row[3], *row[4], *row[5]};
}

std::vector<SchemaRelationship> collect_relationships(const std::vector<wire::Row>& rows) {
  std::vector<SchemaRelationship> out;
  out.reserve(4);
  // The limit counts rows examined, not relationships kept: with 5,200 rows of which 10 among the
  // first 5,000 are malformed, the result has 4,990 entries.
  const size_t n = std::min(rows.size(), kMaxRelationships);
  for (size_t i = 0; i < n; ++i) {
    if (auto r = relationship_from_row(rows[i])) out.push_back(std::move(*r));
  }
  return out;
}

// Row order is part of the hash, so the same rows in another order give a different fingerprint. A
// row holding the text a and a NULL becomes [["a",null]]; a text "null" keeps its quotes and so
// differs from NULL. No rows hash as [].
Result<std::string> schema_fingerprint(const std::vector<wire::Row>& rows) {
  std::string json = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) json += ',';
    json += '[';
    for (size_t j = 0; j < rows[i].size(); ++j) {
      if (j) json += ',';
      if (rows[i][j]) wire::append_json_string(json, *rows[i][j]);
      else json += "null";
    }
    json += ']';
  }
  json += ']';
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(json.data(), json.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return fail(std::string(kFingerprintSentence));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xAF gives index 10, then 15, so "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Result<DiscoveredSchema> discover_schema(const LiveConnection& connection,
                                         const runtime::CancelWatcher& watcher,
                                         std::shared_ptr<runtime::Interrupt> interrupt) {
  const sources::ConnectorHandle connector = sources::connector_for(connection.input.source);
  // A kReader kind without a reader function falls through to the dispatcher. Only the reader
  // receives the interrupt; the dispatcher path can be stopped through the watcher alone.
  if (connector->discovery == sources::DiscoveryRoute::kReader && connector->discovery_reader) {
    return connector->discovery_reader(connection.input, std::move(interrupt));
  }
  auto columns =
      sources::run_source_query("", wire::StatementMode::kRead, watcher, connection.input, true);
  if (!columns) return fail(std::move(columns.error()));
  return DiscoveredSchema{std::move(*columns), std::nullopt};
}

Result<bool> ConnectionRegistry::store_discovered_schema(
    const std::string& connection_id, CapturedSchema schema,
    std::vector<SchemaRelationship> relationships) {
  // Held until return, so the connection cannot leave the map between the check and the two
  // stores. The schema lock ends with its own block, so it is never held together with the
  // relationship lock.
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionStateSentence));
  if (!(*live)->contains(connection_id)) return false;
  {
    auto schemas = schemas_.lock();
    if (!schemas) return fail(std::string(kSchemaStateSentence));
    (**schemas)[connection_id] = std::move(schema);
  }
  auto rels = relationships_.lock();
  if (!rels) return fail(std::string(kSchemaStateSentence));
  (**rels)[connection_id] = std::move(relationships);
  return true;
}

Result<wire::QueryResult> describe_schema(ConnectionRegistry& registry,
                                            std::string_view connection_id,
                                            std::string_view query_id) {
  auto tracked = registry.begin_tracked_query(connection_id, query_id);
  if (!tracked) return fail(std::move(tracked.error()));
  // Released when this returns, before the reply leaves.
  TrackedQuery query = std::move(*tracked);
  // This shared handle, copied into the raced task, keeps the input alive even if the connection
  // is removed from the registry meanwhile.
  const LiveConnectionHandle connection = query.connection;
  const sources::ConnectorHandle connector = sources::connector_for(connection->input.source);

  // A starting failure that both branches below either replace or return past.
  Result<DiscoveredSchema> discovered = fail(std::string(kDiscoveryInterrupted));
  if (connector->discovery == sources::DiscoveryRoute::kRunner) {
    // Runs on the calling thread without a race, so the 15-second limit does not apply here.
    discovered = discover_schema(*connection, query.watcher);
  } else {
    auto deadline = runtime::deadline_after(kDiscoveryDeadline);
    auto interrupt = std::make_shared<runtime::Interrupt>();
    // Closing the session ends the server's work; no cancel request is sent.
    auto outcome = runtime::race(
        [connection, watcher = query.watcher, interrupt] {
          return discover_schema(*connection, watcher, interrupt);
        },
        &query.watcher, deadline, [interrupt] { interrupt->fire(); });
    // How the race ended is checked before the value, so cancellation and timeout keep their own
    // sentences.
    if (outcome.end == runtime::RaceEnd::kCancelled) return fail(std::string(kDiscoveryCancelled));
    if (outcome.end == runtime::RaceEnd::kTimedOut) return fail(std::string(kDiscoveryTimedOut));
    if (outcome.threw || !outcome.value) return fail(std::string(kDiscoveryInterrupted));
    discovered = std::move(*outcome.value);
  }
  if (!discovered) return fail(std::move(discovered.error()));

  // Stays empty for a kRunner kind, and the store then replaces any earlier list with the empty
  // one.
  std::vector<SchemaRelationship> relationships;
  if (connector->discovery == sources::DiscoveryRoute::kReader) {
    if (discovered->relationships) relationships = collect_relationships(discovered->relationships->rows);
  } else if (connector->discovery == sources::DiscoveryRoute::kRaced) {
    relationships = dispatcher_relationships(*connection, query.watcher);
  }

  wire::QueryResult& columns = discovered->columns;
  // Computed before any registry lock is taken: the locks only cover map work.
  auto fingerprint = schema_fingerprint(columns.rows);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  // The columns are copied here because the registry keeps one set and the caller receives the
  // other.
  CapturedSchema captured{std::move(*fingerprint), observed_now_ms(), columns.truncated, columns};
  auto stored = registry.store_discovered_schema(std::string(connection_id), std::move(captured),
                                                 std::move(relationships));
  // Only an error ends the run. A stored value of false, meaning the connection closed during
  // discovery, still lets the caller have the columns.
  if (!stored) return fail(std::move(stored.error()));
  // The explicit move is needed: columns is a reference into discovered, so a plain return would
  // copy the rows.
  return std::move(columns);
}

}  // namespace tessary::connections
