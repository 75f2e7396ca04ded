// Stand-in for the shared connection records until the wire module lands (private header).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::wire {

enum class Source : std::uint8_t {
  kPostgres, kMysql, kMariadb, kSqlite, kLibsql, kRedis, kMongodb, kOracle, kSqlserver, kDuckdb,
  kClickhouse, kSnowflake, kBigquery, kRedshift, kDynamodb, kDatabricks, kTrino, kElasticsearch,
  kOpensearch,
};

inline std::string_view source_display_name(Source s) {
  static constexpr std::string_view kNames[] = {
      "PostgreSQL", "MySQL",     "MariaDB",   "SQLite",   "libSQL",     "Redis",
      "MongoDB",    "Oracle",    "SQL Server", "DuckDB",  "ClickHouse", "Snowflake",
      "BigQuery",   "Redshift",  "DynamoDB",  "Databricks", "Trino",    "Elasticsearch",
      "OpenSearch"};
  return kNames[static_cast<int>(s)];
}

enum class ManagedProvider : std::uint8_t { kNeon, kSupabase, kRds, kAurora, kCloudSql };
enum class EndpointMode : std::uint8_t { kDirect, kSession, kTransaction, kProxy };

struct ManagedProfile {
  ManagedProvider provider{};
  EndpointMode endpoint_mode{};
};

struct SshConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::optional<std::string> private_key_path;
  std::optional<std::string> known_hosts_path;
};

struct ClientIdentityInput {
  std::string path;
  std::string password;
};

struct ConnectionInput {
  Source source = Source::kPostgres;
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  bool tls = false;
  std::optional<std::string> ca_certificate;
  std::optional<SshConfig> ssh;
  std::optional<ClientIdentityInput> client_identity;
  bool read_only = false;
  std::optional<ManagedProfile> managed_profile;
};

}  // namespace tessary::wire
