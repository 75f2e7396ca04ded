// Private to table_browse: the reader of each engine, one entry per Source, and the readers.
#pragma once

#include "sources/work_handles.hpp"
#include "sql/dialect.hpp"
#include "table_browse/table_browse.hpp"

namespace tessary::table_browse {

enum class BrowseEngineKind {
  kPostgres,   // read on the calling thread, every wait raced against the query's signal
  kSqlite,     // a blocking worker supervised by run_browse
  kClickhouse, // two requests through the connector's runner, which owns cancellation
  kDuckdb,     // a blocking worker supervised by run_browse
  kMysql,      // a read raced as a whole against the query's signal, killed on the server when it loses
  kNotLanded,  // the kind browses tables, but its reader is not built yet: the placeholder
  kNone,       // the kind has no table browsing
};

BrowseEngineKind browse_engine(wire::Source source);

// The query fragments of table_browse.hpp with names quoted for `dialect`, for the readers whose
// engine quotes names its own way (those fragments quote with PostgreSQL's double quotes).
Result<std::string> browse_table_reference(const BrowsePlan& plan, sql::Dialect dialect);
Result<std::string> browse_select_list(const BrowsePlan& plan, bool cast_to_text, sql::Dialect dialect);
// The order items alone (empty without any): each the optional qualifier and ".", the quoted
// identifier, " ASC" or " DESC", joined with ", ".
Result<std::string> browse_order_items(const BrowsePlan& plan, sql::Dialect dialect,
                                       std::optional<std::string_view> qualifier);
// For readers whose driver already bounded the rows it read: the first `limit` rows become the
// page's rows, their cells counted into its bytes (a null as 4); true when more rows followed.
bool take_browse_rows(BrowsePage& page, std::vector<wire::Row>&& rows, std::uint64_t limit);
// The SQL operator of a comparison filter ("=", "<>", "<", "<=", ">", ">="); empty for the other
// operators.
std::string_view browse_comparison(wire::BrowseOperator op);

Result<BrowseResponse> browse_postgres(const wire::ConnectionInput& input, const BrowsePlan& plan,
                                       const runtime::CancelWatcher& watcher);

// Runs on a blocking worker; `stop` set by the supervisor makes it stop at its next look.
Result<BrowseResponse> browse_sqlite(const wire::ConnectionInput& input, const BrowsePlan& plan,
                                     const sources::StopFlag& stop);

// ClickHouse: the count and the page, each raced against the query's signal by the connector.
Result<BrowseResponse> browse_clickhouse(const wire::ConnectionInput& input, const BrowsePlan& plan,
                                         const runtime::CancelWatcher& watcher);
// " WHERE " and the conditions (values as escaped literals), or empty without filters.
Result<std::string> build_clickhouse_browse_where(const BrowsePlan& plan);
Result<std::string> build_clickhouse_browse_page_sql(const BrowsePlan& plan, std::string_view where);
// Runs on a blocking worker, like browse_sqlite, on a lease of the DuckDB file.
Result<BrowseResponse> browse_duckdb(const wire::ConnectionInput& input, const BrowsePlan& plan,
                                     const sources::StopFlag& stop);
inline constexpr std::string_view kMysqlBrowseCancelled =
    "Browse cancelled; MySQL/MariaDB connection discarded.";

Result<BrowseResponse> browse_mysql(const wire::ConnectionInput& input, const BrowsePlan& plan,
                                    const runtime::CancelWatcher& watcher);

// The filter builder of the MySQL, Oracle and SQL Server readers: the clause (" WHERE " and the
// conditions joined with " AND ", or empty) and one parameter per valued filter, in filter
// order. The variants differ only in identifier quoting and placeholders (?, :n, @Pn).
enum class WhereVariant { kMysql, kOracle, kSqlServer };
struct BrowseWhere {
  std::string clause;
  std::vector<std::optional<std::string>> params;
};
Result<BrowseWhere> build_browse_where_clause(const std::vector<PlanFilter>& filters,
                                              WhereVariant variant);

// The MySQL count and page statements of a plan (LIMIT limit + 1 OFFSET offset, as numbers) and
// the parameters both take.
struct MysqlBrowseStatements {
  std::string count_sql;
  std::string page_sql;
  std::vector<std::optional<std::string>> params;
};
Result<MysqlBrowseStatements> build_mysql_browse_statements(const BrowsePlan& plan);

// The WHERE conditions of the SQLite reader (empty without filters) and their text values.
struct SqliteWhere {
  std::string conditions;
  std::vector<std::string> params;
};
Result<SqliteWhere> build_sqlite_browse_where(const BrowsePlan& plan, std::string_view placeholder);

// The SQL that the SQLite and DuckDB readers share: the table with the WHERE part (for the
// count), the page statement, whose last two "?" take limit + 1 and the offset, and the filter
// values its first parameters take, in order.
struct EmbeddedBrowseSql {
  std::string from;  // " FROM <table>" and " WHERE <conditions>" with filters
  std::string page_sql;
  std::vector<std::string> params;
};
Result<EmbeddedBrowseSql> build_embedded_browse_sql(const BrowsePlan& plan);

}  // namespace tessary::table_browse
