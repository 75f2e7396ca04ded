/*
 * Ties the engine modules to the layers that need facts about a source kind. A constant table
 * pairs each engine with a declaring function, and declare_engines runs those functions against
 * whatever registrar it is given. register_connectors first installs the reader callbacks, then
 * declares the engines and turns the registrar's collected failures into one Result. The callbacks
 * that look up a connector do so when they are called, which is why they can be installed before
 * any engine is declared.
 */
#include "lib/connectors.hpp"

#include <string_view>

#include "connection_transport/connection_transport.hpp"
#include "query_analysis/statement_rules.hpp"
#include "settings/settings.hpp"
#include "sources/clickhouse/clickhouse_connector.hpp"
#include "sources/connector.hpp"
#include "sources/engine_registrar.hpp"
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

namespace {

// An engine: its folder below src/sources and the function that declares the kinds it serves.
struct EngineLine {
  std::string_view folder;
  // A plain function pointer keeps the table constexpr, so it needs no construction at start-up.
  void (*declare)(sources::EngineRegistrar& registrar);
};

// The engines, one line each. The module check holds the lines to the engine folders
// (cmake/check_module_includes.cmake): an engine folder without a line, or a line whose folder
// holds no engine, fails the build.
constexpr EngineLine kEngines[] = {
    {"postgres", engines::postgres::register_engine},
    {"mysql", engines::mysql::register_engine},  // mysql and mariadb
    {"sqlite", engines::sqlite::register_engine},
    {"redis", engines::redis::register_engine},
    {"mongodb", engines::mongodb::register_engine},
    {"oracle", engines::oracle::register_engine},
    {"sqlserver", engines::sqlserver::register_engine},
    {"duckdb", engines::duckdb::register_engine},
    {"clickhouse", engines::clickhouse::register_engine},
    {"libsql", engines::libsql::register_engine},
    {"warehouse", engines::warehouse::register_engine},  // snowflake and bigquery
    {"dynamodb", engines::dynamodb::register_engine},
    {"search", engines::search::register_engine},  // elasticsearch and opensearch
    {"warehouse/redshift", engines::warehouse::redshift::register_engine},
    {"warehouse/databricks", engines::databricks::register_engine},
    {"warehouse/trino", engines::trino::register_engine},
};

}  // namespace

// Returns nothing: refusals gather in the registrar, so the caller has to look at failures()
// afterwards.
void declare_engines(sources::EngineRegistrar& registrar) {
  for (const EngineLine& engine : kEngines) engine.declare(registrar);
}

// A failure undoes nothing; the readers installed on the way stay in place.
Result<void> register_connectors() {
  using wire::Source;
  // Passes the function itself rather than a timeout read once at start-up.
  sources::set_query_timeout_reader(&settings::query_timeout_secs);
  connection_transport::set_kind_settings_reader([](Source kind) {
    // The lookup result is used without a test, so a kind must have its descriptor registered
    // before this reader is asked about it.
    auto c = sources::connector_for(kind);
    // Designated initializers must follow the member order of KindSettingsRules. Names match on
    // both sides except own_check, which takes the descriptor's validate.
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
  // Answers with the first kind in every_source() order that has file_snapshots set; a second such
  // kind would not be reported. No such kind gives nullopt.
  workspace::set_file_snapshot_kind_reader([]() -> std::optional<Source> {
    for (const Source kind : wire::every_source()) {
      if (sources::connector_for(kind)->file_snapshots) return kind;
    }
    return std::nullopt;
  });
  query_analysis::set_statement_rules_reader(
      [](Source kind) { return sources::connector_for(kind)->statement_rules; });
  sources::EngineRegistrar registrar;
  declare_engines(registrar);
  // Has to follow declare_engines: before it, kinds still waiting for their engine would count as
  // undeclared.
  registrar.require_every_kind();
  if (registrar.failures().empty()) return {};
  std::string sentence;
  // Joins the failures with single blanks, so "A." and "B." become "A. B." with no leading blank.
  for (const auto& f : registrar.failures()) sentence += (sentence.empty() ? "" : " ") + f;
  return fail(std::move(sentence));
}

}  // namespace tessary::lib
