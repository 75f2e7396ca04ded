// The PostgreSQL edit engine (the EditEngine slot of kPostgres) and the pieces of it that the
// session statements and tests share: the context reader, the query-result table check and the
// edit target of a single-table query result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sources/capabilities/edit_engine.hpp"
#include "sources/postgres/postgres_client.hpp"
#include "wire/query_result.hpp"

namespace tessary::engines::postgres {

// Every value a text parameter cast to the column's canonical type; cell updates of query
// results.
inline constexpr sources::EditStatementForm kEditForm{sql::Dialect::PostgreSql, sources::EditMatch::kTypedText,
                                                      sources::EditEmptyInsert::kDefaultValues,
                                                      /*partial_originals=*/true};

// The slot of this engine's descriptor.
std::shared_ptr<const sources::EditEngine> edit_engine();

// "PostgreSQL identifiers are limited to 63 UTF-8 bytes." for a longer schema or table name.
Result<void> check_postgres_identifier_lengths(std::string_view schema, std::string_view table);

// One row of the attribute query (name, type, nullable, default, generated, identity) as an edit
// column with its canonical cast type.
Result<sources::EditColumn> read_postgres_edit_column(const tessary::postgres::PgResult& rows, int row);

// The context of schema.table from three catalogue queries on `client`, in whatever transaction
// it is in; one sentence on failure.
Result<sources::EditContext> read_postgres_edit_columns(tessary::postgres::PostgresClient& client,
                                                        const std::string& schema, const std::string& table);

// The relation oid of a query result still names schema.table, a permanent ordinary table
// without inheritance children or a partitioned table.
Result<void> check_postgres_result_table(tessary::postgres::PostgresClient& client,
                                         std::optional<std::uint32_t> relation_oid, const std::string& schema,
                                         const std::string& table);

// The edit target of a collected PostgreSQL result, read on the client that produced it (inside
// its transaction, or idle), from the prepared statement's description. Never fails: any error
// or unmet rule gives none.
std::optional<wire::QueryResultEditTarget> resolve_postgres_edit_target(
    tessary::postgres::PostgresClient& client, const tessary::postgres::PgResult& description);

namespace test_hooks {
// Runs on the apply after the last statement and before "COMMIT", with the backend pid.
void set_before_postgres_commit(std::function<void(int backend_pid)> hook);
}  // namespace test_hooks

}  // namespace tessary::engines::postgres
