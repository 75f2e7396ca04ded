/*
 * Picks the table reader for a connection kind with one stateless switch, where related kinds can
 * share a reader, as MySQL and MariaDB do, and kinds without table browsing answer kNone.
 */
#include "table_browse/engine_table.hpp"

namespace tessary::table_browse {

BrowseEngineKind browse_engine(wire::Source source) {
  switch (source) {
    case wire::Source::kPostgres: return BrowseEngineKind::kPostgres;
    case wire::Source::kSqlite: return BrowseEngineKind::kSqlite;
    case wire::Source::kMysql:
    case wire::Source::kMariadb: return BrowseEngineKind::kMysql;
    case wire::Source::kOracle:
    case wire::Source::kSqlserver:
    case wire::Source::kClickhouse: return BrowseEngineKind::kClickhouse;
    case wire::Source::kDuckdb: return BrowseEngineKind::kDuckdb;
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
    case wire::Source::kOpensearch: return BrowseEngineKind::kNone;
  }
  // The switch has no default, so compilers can warn when a new Source lacks a case; a value that
  // matches no enumerator ends here as not browsable.
  return BrowseEngineKind::kNone;
}

}  // namespace tessary::table_browse
