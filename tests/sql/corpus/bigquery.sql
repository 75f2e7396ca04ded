SELECT 1
SELECT * FROM `project.dataset.table`
SELECT * FROM `project`.dataset.table AS t
SELECT "double", 'single', 'it\'s', r'raw\d', r"raw2", '''triple ' quote''', """tri"ple""", b'bytes', rb'raw bytes'
SELECT * EXCEPT (a, b) FROM t
SELECT * REPLACE (a + 1 AS a) FROM t
SELECT ARRAY<INT64>[1, 2], ARRAY[1, 2], STRUCT(1 AS a, 'x' AS b), STRUCT<a INT64, b STRING>(1, 'x')
SELECT a[OFFSET(0)], a[SAFE_OFFSET(1)], a[ORDINAL(1)] FROM t
SELECT * FROM UNNEST([1, 2, 3]) AS x WITH OFFSET AS off
SELECT * FROM t, UNNEST(t.arr) AS a
SELECT * FROM t FOR SYSTEM_TIME AS OF TIMESTAMP_SUB(CURRENT_TIMESTAMP(), INTERVAL 1 HOUR)
SELECT SAFE_CAST(a AS INT64), CAST(b AS STRING FORMAT 'YYYY') FROM t
SELECT date_add(d, INTERVAL 1 DAY), timestamp_trunc(ts, MONTH), date_diff(a, b, DAY) FROM t
SELECT countif(a > 0), logical_or(b), safe_divide(a, b) FROM t
SELECT string_agg(a, ',' ORDER BY a LIMIT 10), array_agg(b IGNORE NULLS) FROM t
SELECT @param, @@project_id
SELECT a FROM t WHERE b IN UNNEST(@list)
SELECT * FROM t TABLESAMPLE SYSTEM (10 PERCENT)
SELECT a FROM t QUALIFY row_number() OVER (PARTITION BY b ORDER BY c) = 1
SELECT a FROM t |> WHERE a > 1 |> SELECT a, b
SELECT 1 # hash comment
SELECT a FROM t |> AGGREGATE count(*) AS c GROUP BY a |> ORDER BY c DESC |> LIMIT 5
SELECT DATE '2020-01-01', TIMESTAMP '2020-01-01', DATETIME '2020-01-01 00:00:00', JSON '{}'
WITH x AS (SELECT 1 AS a) SELECT a FROM x
SELECT first_value(a IGNORE NULLS) OVER (ORDER BY b) FROM t
SELECT ERROR('x')
FROM t |> WHERE a > 1 |> SELECT a
INSERT INTO ds.t (a) VALUES (1)
DELETE FROM ds.t WHERE true
CREATE TABLE ds.t (a INT64, b ARRAY<STRING>)
