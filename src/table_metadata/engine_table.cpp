/*
 * Picks the table metadata reader for a connection's source and returns it as a kind paired with a
 * function pointer. The pointer is set exactly when the kind is kReader, so a caller tests the
 * kind before calling through it. The switch keeps no state and has no default label.
 */
#include "table_metadata/engine_table.hpp"

namespace tessary::table_metadata {

TableMetadataEngine table_metadata_engine(wire::Source source) {
  switch (source) {
    case wire::Source::kPostgres: return {ReaderKind::kReader, &read_postgres_table_metadata};
    case wire::Source::kSqlite: return {ReaderKind::kReader, &read_sqlite_table_metadata};
    case wire::Source::kMysql:
    // MariaDB shares the MySQL reader.
    case wire::Source::kMariadb: return {ReaderKind::kReader, &read_mysql_table_metadata_for_command};
    case wire::Source::kOracle:
    case wire::Source::kSqlserver:
    case wire::Source::kClickhouse: return {ReaderKind::kReader, &read_clickhouse_table_metadata};
    case wire::Source::kDuckdb: return {ReaderKind::kReader, &read_duckdb_table_metadata_command};
    case wire::Source::kLibsql:
    case wire::Source::kRedis:
    case wire::Source::kMongodb:
    case wire::Source::kSnowflake:
    case wire::Source::kBigquery:
    case wire::Source::kRedshift:
    case wire::Source::kDynamodb:
    case wire::Source::kDatabricks:
    case wire::Source::kTrino:
    case wire::Source::kElasticsearch:
    case wire::Source::kOpensearch: return {ReaderKind::kUnavailable, nullptr};
  }
  // Reached only for a value outside the listed sources; the default members then give kNotLanded
  // with a null reader.
  return {};
}

}  // namespace tessary::table_metadata
