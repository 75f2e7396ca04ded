// Small routines the table-metadata reader relies on while it assembles a TableMetadata record.
// None of them performs input or output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "wire/descriptions.hpp"
#include "wire/query_result.hpp"

namespace tessary::connections {

// Whether a row of `result` begins with the two texts (exact bytes; NULL never matches).
bool contains_column_pair(const wire::QueryResult& result, std::string_view first,
                          std::string_view second);

// A record whose six sections are all unavailable, for kinds without an authoritative reader.
wire::TableMetadata metadata_unavailable_message(wire::Source source, std::string schema,
                                                 std::string table);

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

// The text of the first column of a row, or none without a row.
std::optional<std::string> first_column_text(const std::optional<wire::Row>& row);

}  // namespace tessary::connections
