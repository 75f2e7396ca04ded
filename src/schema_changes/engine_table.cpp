#include "schema_changes/engine_table.hpp"

#include <array>

namespace tessary::schema_changes {

const SchemaChangeEngine* schema_change_engine(wire::Source source) {
  switch (source) {
    case wire::Source::kPostgres: return &kPostgresSchemaChange;
    case wire::Source::kSqlite: return &kSqliteSchemaChange;
    case wire::Source::kDuckdb: return &kDuckdbSchemaChange;
    case wire::Source::kMysql:
    case wire::Source::kMariadb: return &kMysqlSchemaChange;
    case wire::Source::kLibsql:
    case wire::Source::kRedis:
    case wire::Source::kMongodb:
    case wire::Source::kOracle:
    case wire::Source::kSqlserver:
    case wire::Source::kClickhouse:
    case wire::Source::kSnowflake:
    case wire::Source::kBigquery:
    case wire::Source::kRedshift:
    case wire::Source::kDynamodb:
    case wire::Source::kDatabricks:
    case wire::Source::kTrino:
    case wire::Source::kElasticsearch:
    case wire::Source::kOpensearch: return nullptr;
  }
  return nullptr;
}

}  // namespace tessary::schema_changes
