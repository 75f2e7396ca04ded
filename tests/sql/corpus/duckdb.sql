SELECT 1
SELECT * EXCLUDE (a) FROM t
SELECT * REPLACE (a + 1 AS a) FROM t
SELECT t.* EXCLUDE (b) FROM t
SELECT [1, 2, 3], {'a': 1, 'b': 'x'}, MAP {'k': 1}
SELECT list_transform([1, 2], x -> x + 1), list_filter(l, (x, i) -> x > i) FROM t
SELECT a[1], a[1:2], s.field FROM t
SELECT * FROM read_csv('x.csv')
SELECT * FROM range(10) AS r (i)
SELECT * FROM t USING SAMPLE 10%
SELECT * FROM t TABLESAMPLE 10 PERCENT
SELECT a FROM t UNION BY NAME SELECT a FROM u
SELECT a FROM t UNION ALL BY NAME SELECT a FROM u
SELECT * FROM t ORDER BY ALL
SELECT a, count(*) FROM t GROUP BY ALL
SELECT a FROM t QUALIFY row_number() OVER (PARTITION BY b ORDER BY c) = 1
SELECT $1, $2
SELECT 'it''s', E'x\ty', $$dollar$$
SELECT a::INTEGER, CAST(b AS VARCHAR), TRY_CAST(c AS DATE) FROM t
SELECT * FROM t ASOF JOIN u ON t.ts >= u.ts
SELECT * FROM t POSITIONAL JOIN u
SELECT * FROM t SEMI JOIN u ON t.a = u.a
SELECT * FROM t ANTI JOIN u USING (a)
SELECT * FROM unnest([1, 2]) AS x (v)
SELECT * FROM generate_series(1, 5)
SELECT * FROM t AT (VERSION => 1)
WITH x AS (SELECT 1 AS a) SELECT * FROM x
SELECT date_trunc('day', ts), strftime(ts, '%Y') FROM t
SELECT /* nested /* comment */ */ 1
SELECT count(*) FILTER (WHERE a) FROM t
SELECT * FROM (VALUES (1), (2)) v (x)
PRAGMA version
INSTALL httpfs
CREATE TABLE t AS SELECT 1
FROM t
FROM t WHERE a > 1 ORDER BY a
FROM t JOIN u ON t.a = u.a SELECT t.a, u.b
