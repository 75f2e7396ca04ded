// The SQLite Connector descriptor (its runner, plan prefix, foreign-key listing and traits) and
// the rowid helpers of its table-metadata reader.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "sources/connector.hpp"
#include "sources/engine_registrar.hpp"
#include "wire/descriptions.hpp"
#include "wire/query_result.hpp"

namespace tessary::sources {

// The foreign-key listing of at most `max_rows` rows. A key that names no target column takes
// the target's primary-key column at its position.
std::string sqlite_relationships_sql(uint64_t max_rows);

// The name of a SQLite rowid-alias column from a row of pragma_table_xinfo (name, type, notnull,
// dflt_value, pk, hidden), and the names among several rows.
std::optional<std::string> is_sqlite_rowid_alias(const wire::Row& row);
std::vector<std::string> sqlite_rowid_alias_columns(const std::vector<wire::Row>& rows);

// An index as the SQLite reader collects it: the record, and the origin column of
// pragma_index_list ("pk" for the index behind a PRIMARY KEY), kept in memory only.
struct SqliteIndexRecord {
  wire::MetadataIndex index;
  std::string origin;
};

// Replaces the index's columns with the first cells of the index-column rows (NULL for an
// expression); more than 256 rows fail and leave the index unchanged.
Result<void> read_sqlite_index_columns(wire::MetadataIndex& index, const wire::QueryResult& rows);

// A single rowid-alias column (INTEGER PRIMARY KEY, not backed by a "pk" index) is not nullable.
void mark_sqlite_rowid_alias_not_null(std::vector<wire::MetadataColumn>& columns,
                                      const wire::QueryResult& table_info,
                                      const std::vector<SqliteIndexRecord>& indexes);

}  // namespace tessary::sources

namespace tessary::engines::sqlite {

// Fills this engine's descriptor and capability slots (kSqlite); the application's one
// list of engines (lib/connectors.cpp) calls it once at start-up.
void register_engine(sources::EngineRegistrar& registrar);

}  // namespace tessary::engines::sqlite
