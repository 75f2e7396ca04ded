#!/usr/bin/env bash
# One run of the figures that compare Tessary with each engine's own tool or client library, every
# one beside its peer in interleaved rounds (wall time min and median, CPU time, peak memory):
#   - full exports as CSV: PostgreSQL beside psql's \copy (ROWS rows of five columns, and 1,000,000
#     rows of ten), SQLite beside the sqlite3 shell (ROWS and 1,000,000 rows);
#   - reads of 1,000 rows x 20 columns and of 2 MB: MariaDB beside libmariadb, ClickHouse beside
#     libcurl, DuckDB and SQLite beside their C APIs, PostgreSQL beside libpq and psql;
#   - a Redis MGET of 1,000 keys beside hiredis (with the floor that the read's history rows and
#     reply set), and the two history writes of a read beside their SQLite floor.
# Usage: bench/engine_pace.sh [BUILD_DIR] (default build-rel, a Release build with -DTESSARY_BENCH=ON)
#   ROUNDS=11 (at least 10), ROWS=10000000, TESSARY_SERVICES_ENV=<dir>/services.env (the test
#   services), TESSARY_BENCH_BASELINE=<an earlier tessary-bridge> to time it in the same rounds.
# The large exports need about 2 GB of free disk beside the temporary folder while they run.
set -euo pipefail
build=${1:-build-rel}
rounds=${ROUNDS:-11}
rows=${ROWS:-10000000}
if [ "$rounds" -lt 10 ]; then
  echo "engine_pace: ROUNDS must be at least 10" >&2
  exit 2
fi
: "${TESSARY_SERVICES_ENV:?set TESSARY_SERVICES_ENV to the test services file}"
bench=$build/bench
failed=0
run() {
  echo
  echo "### $*"
  "$bench/$@" || { echo "### $1 failed"; failed=1; }
}
run transfer_export_bench "$rounds" "$rows" narrow
run transfer_export_bench "$rounds" 1000000
run transfer_export_sqlite_bench "$rounds" "$rows"
run transfer_export_sqlite_bench "$rounds" 1000000
run mysql_read_bench "$rounds"
run clickhouse_read_bench "$rounds"
run duckdb_read_bench "$rounds"
run sqlite_read_bench "$rounds"
run read_query_bench "$rounds" pg
run redis_read_bench "$rounds" mget
run history_writes_bench "$rounds"
exit "$failed"
