// The engine table of staged editing: one row per engine, each defined in its own file.
#include "table_edits/engine_table.hpp"

namespace tessary::table_edits {

// The pointer refers to a constant with static storage, so the caller must not delete it. Null
// means that the kind has no row in the table and must be checked before use.
const EditEngine* edit_engine(wire::Source source) {
  switch (source) {
    case wire::Source::kPostgres: return &kPostgresEdits;
    case wire::Source::kSqlite: return &kSqliteEdits;
    case wire::Source::kDuckdb: return &kDuckdbEdits;
    // Both kinds share one row, so a change to kMysqlEdits affects MariaDB as well.
    case wire::Source::kMysql:
    case wire::Source::kMariadb: return &kMysqlEdits;
    case wire::Source::kOracle:
    case wire::Source::kSqlserver:
    case wire::Source::kLibsql:
    case wire::Source::kRedis:
    case wire::Source::kMongodb:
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

}  // namespace tessary::table_edits
