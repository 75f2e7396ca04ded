SELECT 1
SELECT * FROM catalog.schema.t
SELECT * FROM t FOR VERSION AS OF 5
SELECT * FROM t FOR TIMESTAMP AS OF TIMESTAMP '2020-01-01 00:00:00'
SELECT * FROM t TABLESAMPLE BERNOULLI (10)
SELECT * FROM UNNEST(ARRAY[1, 2]) WITH ORDINALITY AS x (v, n)
SELECT * FROM t CROSS JOIN UNNEST(t.arr) AS u (x)
SELECT * FROM t, LATERAL (SELECT 1) AS l
SELECT transform(arr, x -> x + 1) FROM t
SELECT try(a / b), if(a > 0, 1, 0), count_if(a) FROM t
SELECT date_add('day', 1, d), date_diff('day', a, b), from_unixtime(ts) FROM t
SELECT a[1], element_at(m, 'k'), cardinality(a) FROM t
SELECT CAST(a AS varchar), TRY_CAST(b AS bigint) FROM t
SELECT a FROM t ORDER BY a OFFSET 5 LIMIT 10
SELECT * FROM t FETCH FIRST 5 ROWS ONLY
SELECT * FROM t MATCH_RECOGNIZE (ORDER BY ts MEASURES A.x AS ax ONE ROW PER MATCH PATTERN (A B*) DEFINE B AS B.x > A.x)
SELECT "Mixed Case", ümlaut_col, _under FROM t
SELECT json_extract(j, '$.a'), json_format(j) FROM t
SELECT approx_distinct(a) FROM t
SELECT a FROM t WHERE b LIKE 'x%' ESCAPE '\'
WITH x AS (SELECT 1) SELECT * FROM x
WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x
TABLE t
SHOW CATALOGS
INSERT INTO t (a) VALUES (1)
DELETE FROM t WHERE a = 1
DROP TABLE t
CREATE TABLE t (a bigint, b varchar) WITH (format = 'ORC')
