#include "lib/connectors.hpp"

#include "connection_transport/connection_transport.hpp"
#include "query_analysis/statement_rules.hpp"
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
#include "sources/warehouse/databricks/databricks_connector.hpp"
#include "sources/warehouse/trino/trino_connector.hpp"
#include "sources/warehouse/warehouse_connector.hpp"
#include "sources/warehouse/redshift/redshift_connector.hpp"
#include "workspace/workspace.hpp"

namespace tessary::lib {

void register_connectors() {
  using wire::Source;
  sources::set_query_timeout_reader(&settings::query_timeout_secs);
  connection_transport::set_kind_settings_reader([](Source kind) {
    auto c = sources::connector_for(kind);
    return connection_transport::KindSettingsRules{
        .ssh = c->ssh,
        .own_check = c->validate,
        .client_identity = c->client_identity,
        .managed_profiles = c->managed_profiles,
        .single_engine_managed_profiles = c->single_engine_managed_profiles,
        .local_file = c->local_file,
        .database_optional = c->database_optional,
        .user_optional = c->user_optional,
        .field_check = c->field_check,
        .address_check = c->address_check,
        .file_snapshots = c->file_snapshots,
        .auth_mode_credentials = c->auth_mode_credentials,
        .saved_test_fills_first = c->saved_test_fills_first,
        .saved_test_whole_target = c->saved_test_whole_target};
  });
  workspace::set_file_snapshot_kind_reader([]() -> std::optional<Source> {
    for (std::size_t k = 0; k < wire::kSourceCount; ++k) {
      if (sources::connector_for(static_cast<Source>(k))->file_snapshots)
        return static_cast<Source>(k);
    }
    return std::nullopt;
  });
  query_analysis::set_statement_rules_reader(
      [](Source kind) { return sources::connector_for(kind)->statement_rules; });

  // One line per engine.
  engines::postgres::register_engine();
  engines::mysql::register_engine();  // mysql and mariadb
  engines::sqlite::register_engine();
  engines::redis::register_engine();
  engines::mongodb::register_engine();
  engines::oracle::register_engine();
  engines::sqlserver::register_engine();
  engines::duckdb::register_engine();
  engines::clickhouse::register_engine();
  engines::libsql::register_engine();
  engines::warehouse::register_engine();  // snowflake and bigquery
  engines::dynamodb::register_engine();
  engines::search::register_engine();  // elasticsearch and opensearch
  engines::warehouse::redshift::register_engine();
  engines::databricks::register_engine();
  engines::trino::register_engine();
}

}  // namespace tessary::lib
