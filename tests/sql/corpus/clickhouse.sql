SELECT 1
SELECT * FROM t SETTINGS max_threads = 1
SELECT * FROM t FORMAT JSONEachRow
SELECT a FROM t FINAL WHERE b = 1
SELECT a FROM t PREWHERE b = 1 WHERE c = 2
SELECT * FROM t SAMPLE 0.1
SELECT * FROM t SAMPLE 1 / 10 OFFSET 1 / 2
SELECT a FROM t LIMIT 2 BY a
SELECT a FROM t LIMIT 10, 20
SELECT quantile(0.5)(x), uniq(y), countIf(z > 1) FROM t
SELECT arrayMap(x -> x * 2, [1, 2, 3]), arrayFilter((x, y) -> x > y, a, b) FROM t
SELECT toDate(ts), toStartOfMonth(ts), multiIf(a, 1, b, 2, 3) FROM t
SELECT `col`, "col2" FROM `db`.`t`
SELECT 'it\'s', 'a''b' FROM t
SELECT a FROM t GROUP BY a WITH TOTALS
SELECT * FROM a GLOBAL ANY LEFT JOIN b USING (id)
SELECT * FROM a ALL INNER JOIN b ON a.x = b.x
SELECT * FROM a LEFT ASOF JOIN b ON a.id = b.id AND a.t >= b.t
SELECT * FROM numbers(10)
SELECT tuple(1, 2), (1, 'a'), [1, 2][1] FROM t
SELECT CAST(a AS Nullable(String)), a::UInt64, CAST(b AS Array(Tuple(String, UInt8))) FROM t
SELECT a /* c */ FROM t // c
SELECT * FROM t WHERE a IN (1, 2) AND b NOT ILIKE 'x'
SELECT count() FROM t
WITH x AS (SELECT 1) SELECT * FROM x
SHOW TABLES
SYSTEM FLUSH LOGS
WITH 1 AS x, 'a' AS y SELECT x, y
WITH (SELECT max(a) FROM t) AS m, x AS (SELECT 1) SELECT m FROM x
INSERT INTO t (a, b) VALUES (1, 2)
CREATE TABLE t (a UInt32, b String DEFAULT 'x') ENGINE = MergeTree ORDER BY a
DROP TABLE IF EXISTS t ON CLUSTER c SYNC
TRUNCATE TABLE IF EXISTS t
ALTER TABLE t ON CLUSTER c DROP COLUMN x, DROP PARTITION 'p'
CREATE TABLE t (a Nullable(String), b LowCardinality(String) CODEC(ZSTD), c UInt32 MATERIALIZED a + 1) ENGINE = MergeTree ORDER BY tuple()
SELECT s, a, num FROM t ARRAY JOIN arr AS a, arrayEnumerate(arr) AS num LEFT ARRAY JOIN [1, 3] AS ts
SELECT argMin(x.1, x.2), (1, 'a').2, t.x.1 FROM t
SELECT * FROM t1 ANY LEFT JOIN t2 USING k, l WHERE (i, j) IN table_name
SELECT * FROM t WHERE a GLOBAL IN (SELECT a FROM u) AND b GLOBAL NOT IN (1, 2)
SELECT * FROM t LIMIT 1, 2 BY x, y LIMIT 10 OFFSET 5
SELECT * FROM t WHERE a = {p:String} AND b IN {ids:Array(UInt32)}
