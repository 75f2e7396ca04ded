// Private to table_edits: the PostgreSQL context reader shared by the edit commands, the apply and
// the edit targets of query results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "table_edits/table_edits.hpp"

namespace tessary::table_edits {

// One row of the attribute query (name, type, nullable, default, generated, identity) as an edit
// column with its canonical cast type.
Result<EditColumn> read_postgres_edit_column(const postgres::PgResult& rows, int row);

// The context of schema.table from three catalogue queries on `client`, in whatever transaction
// it is in; one sentence on failure.
Result<EditContext> read_postgres_edit_columns(postgres::PostgresClient& client, const std::string& schema,
                                               const std::string& table);

// The relation oid of a query result still names schema.table, a permanent ordinary table
// without inheritance children or a partitioned table.
Result<void> check_postgres_result_table(postgres::PostgresClient& client,
                                         std::optional<std::uint32_t> relation_oid,
                                         const std::string& schema, const std::string& table);

}  // namespace tessary::table_edits
