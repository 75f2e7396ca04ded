#include "connections/schema_discovery.hpp"

#include <utility>

#include <openssl/evp.h>

#include "sources/postgres/transactions.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "sources/dispatch/dispatch.hpp"
#include "wire/writer.hpp"

namespace tessary::connections {
namespace {

using wire::Source;

constexpr auto kDiscoveryDeadline = std::chrono::seconds(15);
constexpr auto kRelationshipDeadline = std::chrono::seconds(5);
constexpr size_t kMaxRelationships = 5000;

constexpr std::string_view kConnectionStateSentence = "Connection state unavailable.";
constexpr std::string_view kSchemaStateSentence = "Schema state unavailable.";
constexpr std::string_view kFingerprintSentence =
    "Knowledge/evidence storage is unavailable; existing data was preserved.";

constexpr std::string_view kPostgresRelationships =
    "SELECT src_ns.nspname, src_rel.relname, src.attname, ref_ns.nspname, ref_rel.relname, "
    "ref_col.attname FROM pg_catalog.pg_constraint con JOIN pg_catalog.pg_class src_rel ON "
    "src_rel.oid = con.conrelid JOIN pg_catalog.pg_namespace src_ns ON src_ns.oid = "
    "src_rel.relnamespace JOIN pg_catalog.unnest(con.conkey) WITH ORDINALITY AS src_key(attnum, "
    "ordinal) ON TRUE JOIN pg_catalog.pg_attribute src ON src.attrelid = con.conrelid AND "
    "src.attnum = src_key.attnum AND NOT src.attisdropped JOIN pg_catalog.pg_class ref_rel ON "
    "ref_rel.oid = con.confrelid JOIN pg_catalog.pg_namespace ref_ns ON ref_ns.oid = "
    "ref_rel.relnamespace JOIN pg_catalog.unnest(con.confkey) WITH ORDINALITY AS "
    "ref_key(attnum, ordinal) ON ref_key.ordinal = src_key.ordinal JOIN pg_catalog.pg_attribute "
    "ref_col ON ref_col.attrelid = con.confrelid AND ref_col.attnum = ref_key.attnum AND NOT "
    "ref_col.attisdropped WHERE con.contype = 'f' AND src_ns.nspname NOT IN ('pg_catalog', "
    "'information_schema') ORDER BY src_ns.nspname, src_rel.relname, con.conname, "
    "src_key.ordinal LIMIT ";
constexpr std::string_view kMysqlRelationships =
    "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_SCHEMA, "
    "REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE "
    "WHERE TABLE_SCHEMA NOT IN ('mysql','information_schema','performance_schema','sys') AND "
    "REFERENCED_TABLE_NAME IS NOT NULL ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION "
    "LIMIT ";
// A key that names no target column takes the target's primary-key column at its position.
constexpr std::string_view kSqliteRelationships =
    "SELECT 'main', m.name, f.\"from\", 'main', f.\"table\", COALESCE(f.\"to\", parent.name) "
    "FROM sqlite_schema m JOIN pragma_foreign_key_list(m.name) f LEFT JOIN "
    "pragma_table_info(f.\"table\") parent ON f.\"to\" IS NULL AND parent.pk = f.seq + 1 WHERE "
    "m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, f.id, f.seq LIMIT ";
constexpr std::string_view kOracleRelationships[2] = {
    "SELECT c.owner, c.table_name, k.column_name, p.owner, p.table_name, pk.column_name FROM "
    "all_constraints c JOIN all_constraints p ON p.owner = c.r_owner AND p.constraint_name = "
    "c.r_constraint_name JOIN all_cons_columns k ON k.owner = c.owner AND k.constraint_name = "
    "c.constraint_name JOIN all_cons_columns pk ON pk.owner = p.owner AND pk.constraint_name = "
    "p.constraint_name AND pk.position = k.position WHERE c.constraint_type = 'R' AND c.owner "
    "NOT IN ('SYS', 'SYSTEM') ORDER BY c.owner, c.table_name, c.constraint_name, k.position "
    "FETCH FIRST ",
    " ROWS ONLY"};
constexpr std::string_view kSqlserverRelationships[2] = {
    "SELECT TOP ",
    " ps.name, po.name, pc.name, rs.name, ro.name, rc.name FROM sys.foreign_keys fk JOIN "
    "sys.foreign_key_columns fc ON fc.constraint_object_id = fk.object_id JOIN sys.objects po ON "
    "po.object_id = fk.parent_object_id JOIN sys.schemas ps ON ps.schema_id = po.schema_id JOIN "
    "sys.objects ro ON ro.object_id = fk.referenced_object_id JOIN sys.schemas rs ON "
    "rs.schema_id = ro.schema_id JOIN sys.columns pc ON pc.object_id = po.object_id AND "
    "pc.column_id = fc.parent_column_id JOIN sys.columns rc ON rc.object_id = ro.object_id AND "
    "rc.column_id = fc.referenced_column_id ORDER BY ps.name, po.name, fk.name, "
    "fc.constraint_column_id"};
// The target schema is the source schema.
constexpr std::string_view kDuckdbRelationships =
    "SELECT c.schema_name, c.table_name, n.name, c.schema_name, c.referenced_table, "
    "list_extract(c.referenced_column_names, n.ordinal) FROM duckdb_constraints() c JOIN "
    "UNNEST(c.constraint_column_names) WITH ORDINALITY AS n(name, ordinal) ON true WHERE "
    "c.database_name = current_database() AND c.constraint_type = 'FOREIGN KEY' ORDER BY "
    "c.schema_name, c.table_name, c.constraint_index, n.ordinal LIMIT ";

// How a kind is discovered: its own catalog query, or the dispatcher's listing with or without
// this command's deadline and race, and whether foreign keys are listed afterwards.
enum class Group { kPostgres, kRacedWithKeys, kRaced, kRunnerOnly };

Group group_of(Source kind) {
  switch (kind) {
    case Source::kPostgres:
      return Group::kPostgres;
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kSqlite:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kDuckdb:
      return Group::kRacedWithKeys;
    case Source::kRedis:
    case Source::kMongodb:
      return Group::kRaced;
    case Source::kLibsql:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDynamodb:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      return Group::kRunnerOnly;
  }
  std::unreachable();  // every kind is listed above
}

std::string cap_text() { return std::to_string(kRelationshipMaxRows); }

Result<DiscoveredSchema> discover_postgres(const wire::ConnectionInput& input,
                                           std::shared_ptr<postgres::Interrupt> interrupt) {
  auto connected = postgres::connect_postgres_client(input, std::move(interrupt));
  if (!connected) return fail(std::move(connected.error()));
  postgres::PostgresClientPtr client = std::move(*connected);
  auto columns = postgres::run_postgres_transaction(runtime::steady_now(), *client, kPostgresDiscoverySql,
                                          "read", kDiscoveryMaxRows, kDiscoveryMaxBytes, false);
  if (!columns) return fail(std::move(columns.error()));
  DiscoveredSchema out{std::move(*columns), std::nullopt};
  // A failed foreign-key listing only leaves the relationships out.
  auto keys = postgres::run_postgres_transaction(runtime::steady_now(), *client,
                                       *relationship_query_sql(Source::kPostgres), "read",
                                       kRelationshipMaxRows, kRelationshipMaxBytes, false);
  if (keys) out.relationships = std::move(*keys);
  return out;
}

// The foreign keys of a dispatcher kind: any failure, refusal or the 5-second limit gives none.
std::vector<SchemaRelationship> dispatcher_relationships(const LiveConnection& connection,
                                                         const runtime::CancelWatcher& watcher) {
  auto sql = relationship_query_sql(connection.input.source);
  if (!sql) return {};
  auto input = std::make_shared<const wire::ConnectionInput>(connection.input);
  auto outcome = runtime::race(
      [sql = std::move(*sql), watcher, input] {
        return sources::run_source_query(sql, "read", watcher, *input, false);
      },
      nullptr, runtime::deadline_after(kRelationshipDeadline));
  if (outcome.end != runtime::RaceEnd::kFinished || !outcome.value || !*outcome.value) return {};
  return collect_relationships((*outcome.value)->rows);
}

int64_t observed_now_ms() { return std::max<int64_t>(runtime::wall_now_ms(), 0); }

}  // namespace

std::optional<std::string> relationship_query_sql(Source kind) {
  switch (kind) {
    case Source::kPostgres:
      return std::string(kPostgresRelationships) + cap_text();
    case Source::kMysql:
    case Source::kMariadb:
      return std::string(kMysqlRelationships) + cap_text();
    case Source::kSqlite:
      return std::string(kSqliteRelationships) + cap_text();
    case Source::kOracle:
      return std::string(kOracleRelationships[0]) + cap_text() + std::string(kOracleRelationships[1]);
    case Source::kSqlserver:
      return std::string(kSqlserverRelationships[0]) + cap_text() +
             std::string(kSqlserverRelationships[1]);
    case Source::kDuckdb:
      return std::string(kDuckdbRelationships) + cap_text();
    case Source::kLibsql:
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDynamodb:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      return std::nullopt;
  }
  std::unreachable();  // every kind is listed above
}

std::optional<SchemaRelationship> relationship_from_row(const wire::Row& row) {
  if (row.size() != 6) return std::nullopt;
  for (const auto& cell : row) {
    if (!cell || cell->empty()) return std::nullopt;
  }
  return SchemaRelationship{*row[0], *row[1], *row[2], *row[3], *row[4], *row[5]};
}

std::vector<SchemaRelationship> collect_relationships(const std::vector<wire::Row>& rows) {
  std::vector<SchemaRelationship> out;
  out.reserve(4);
  const size_t n = std::min(rows.size(), kMaxRelationships);
  for (size_t i = 0; i < n; ++i) {
    if (auto r = relationship_from_row(rows[i])) out.push_back(std::move(*r));
  }
  return out;
}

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
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

Result<DiscoveredSchema> discover_schema(const LiveConnection& connection,
                                         const runtime::CancelWatcher& watcher,
                                         std::shared_ptr<postgres::Interrupt> interrupt) {
  if (connection.input.source == Source::kPostgres) {
    return discover_postgres(connection.input, std::move(interrupt));
  }
  auto columns = sources::run_source_query("", "read", watcher, connection.input, true);
  if (!columns) return fail(std::move(columns.error()));
  return DiscoveredSchema{std::move(*columns), std::nullopt};
}

Result<bool> ConnectionRegistry::store_discovered_schema(
    const std::string& connection_id, CapturedSchema schema,
    std::vector<SchemaRelationship> relationships) {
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

Result<wire::QueryResult> describe_postgres(ConnectionRegistry& registry,
                                            std::string_view connection_id,
                                            std::string_view query_id) {
  auto tracked = registry.begin_tracked_query(connection_id, query_id);
  if (!tracked) return fail(std::move(tracked.error()));
  // Released when this returns, before the reply leaves.
  TrackedQuery query = std::move(*tracked);
  const LiveConnectionHandle connection = query.connection;
  const Group group = group_of(connection->input.source);

  Result<DiscoveredSchema> discovered = fail(std::string(kDiscoveryInterrupted));
  if (group == Group::kRunnerOnly) {
    discovered = discover_schema(*connection, query.watcher);
  } else {
    auto deadline = runtime::deadline_after(kDiscoveryDeadline);
    auto interrupt = std::make_shared<postgres::Interrupt>();
    // Closing the session ends the server's work; no cancel request is sent.
    auto outcome = runtime::race(
        [connection, watcher = query.watcher, interrupt] {
          return discover_schema(*connection, watcher, interrupt);
        },
        &query.watcher, deadline, [interrupt] { interrupt->fire(); });
    if (outcome.end == runtime::RaceEnd::kCancelled) return fail(std::string(kDiscoveryCancelled));
    if (outcome.end == runtime::RaceEnd::kTimedOut) return fail(std::string(kDiscoveryTimedOut));
    if (outcome.threw || !outcome.value) return fail(std::string(kDiscoveryInterrupted));
    discovered = std::move(*outcome.value);
  }
  if (!discovered) return fail(std::move(discovered.error()));

  std::vector<SchemaRelationship> relationships;
  if (group == Group::kPostgres) {
    if (discovered->relationships) relationships = collect_relationships(discovered->relationships->rows);
  } else if (group == Group::kRacedWithKeys) {
    relationships = dispatcher_relationships(*connection, query.watcher);
  }

  wire::QueryResult& columns = discovered->columns;
  // Computed before any registry lock is taken: the locks only cover map work.
  auto fingerprint = schema_fingerprint(columns.rows);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  CapturedSchema captured{std::move(*fingerprint), observed_now_ms(), columns.truncated, columns};
  auto stored = registry.store_discovered_schema(std::string(connection_id), std::move(captured),
                                                 std::move(relationships));
  if (!stored) return fail(std::move(stored.error()));
  return std::move(columns);
}

}  // namespace tessary::connections
