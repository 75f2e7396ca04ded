#include "lib/connectors.hpp"

#include "connection_transport/connection_transport.hpp"
#include "query_sessions/query_sessions.hpp"
#include "settings/settings.hpp"
#include "sources/clickhouse/clickhouse_connector.hpp"
#include "sources/connector.hpp"
#include "sources/duckdb/duckdb_connector.hpp"
#include "sources/dynamodb/dynamodb_connector.hpp"
#include "sources/libsql/libsql_connector.hpp"
#include "sources/mongodb/mongodb_connector.hpp"
#include "sources/mysql/mysql_connector.hpp"
#include "sources/oracle/oracle_connector.hpp"
#include "sources/postgres/postgres_connector.hpp"
#include "sources/redis/redis_connector.hpp"
#include "sources/search/search_connector.hpp"
#include "sources/sqlite/sqlite_connector.hpp"
#include "sources/sqlserver/sqlserver_connector.hpp"
#include "sources/text_helpers.hpp"
#include "sources/warehouse/warehouse_connector.hpp"

namespace tessary::lib {

void register_connectors() {
  using sources::register_connector;
  using wire::Source;
  sources::set_query_timeout_reader(&settings::query_timeout_secs);
  connection_transport::set_kind_settings_reader([](Source kind) {
    auto connector = sources::connector_for(kind);
    return connection_transport::KindSettingsRules{.ssh = connector->ssh, .own_check = connector->validate};
  });

  // One line per kind with a descriptor; snowflake and bigquery have none yet.
  register_connector(Source::kPostgres, postgres::postgres_connector());
  register_connector(Source::kMysql, sources::mysql_connector());
  register_connector(Source::kMariadb, sources::mysql_connector());
  register_connector(Source::kSqlite, sources::sqlite_connector());
  register_connector(Source::kRedis, sources::redis_connector());
  register_connector(Source::kMongodb, sources::mongodb_connector());
  register_connector(Source::kOracle, sources::oracle_connector());
  register_connector(Source::kSqlserver, sources::sqlserver_connector());
  register_connector(Source::kDuckdb, sources::duckdb_connector());
  register_connector(Source::kClickhouse, sources::clickhouse_connector());
  register_connector(Source::kLibsql, sources::libsql_connector());
  register_connector(Source::kRedshift, sources::redshift_connector());
  register_connector(Source::kDynamodb, sources::dynamodb_connector());
  register_connector(Source::kDatabricks, sources::databricks_connector());
  register_connector(Source::kTrino, sources::trino_connector());
  register_connector(Source::kElasticsearch, sources::search_connector());
  register_connector(Source::kOpensearch, sources::search_connector());

  // The session engines of the kinds that keep query sessions, one line per engine.
  query_sessions::register_session_engine(Source::kPostgres, query_sessions::postgres_session_engine());
  query_sessions::register_session_engine(Source::kSqlite, query_sessions::sqlite_session_engine());
  query_sessions::register_session_engine(Source::kMysql, query_sessions::mysql_session_engine());
  query_sessions::register_session_engine(Source::kMariadb, query_sessions::mysql_session_engine());
  query_sessions::register_session_engine(Source::kDuckdb, query_sessions::duckdb_session_engine());
}

}  // namespace tessary::lib
