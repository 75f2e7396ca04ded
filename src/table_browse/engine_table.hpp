// Private to table_browse: the reader of each engine, one entry per Source, and the readers.
#pragma once

#include "sources/work_handles.hpp"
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

}  // namespace tessary::table_browse
