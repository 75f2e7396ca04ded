SELECT 1
SELECT * FROM t AT (TIMESTAMP => '2020-01-01'::timestamp)
SELECT * FROM t BEFORE (STATEMENT => '8e5d0ca9')
SELECT * FROM t AT (OFFSET => -60 * 5) AS x
SELECT v:a.b, v:c[0], v:"Quoted"::string FROM t
SELECT * FROM TABLE(FLATTEN(input => v:items)) f
SELECT * FROM t, LATERAL FLATTEN(input => t.v) f
SELECT iff(a > 0, 1, 0), zeroifnull(a), div0(a, b), nvl(a, 0) FROM t
SELECT TOP 5 a FROM t
SELECT * EXCLUDE a FROM t
SELECT * RENAME (a AS b) FROM t
SELECT * FROM t SAMPLE (10)
SELECT * FROM t TABLESAMPLE BERNOULLI (10 ROWS)
SELECT * FROM t SAMPLE SYSTEM (5) SEED (7)
SELECT a FROM t QUALIFY rank() OVER (ORDER BY b) = 1
SELECT $$dollar string$$, 'it\'s', 'a''b'
SELECT a FROM t MINUS SELECT a FROM u
SELECT * FROM t MATCH_RECOGNIZE (PARTITION BY a ORDER BY b MEASURES MATCH_NUMBER() AS m ALL ROWS PER MATCH PATTERN (a+ b) DEFINE a AS a.x > 0, b AS b.x < 0)
SELECT * FROM (SELECT a, b, c FROM t) PIVOT (sum(c) FOR b IN ('x', 'y')) AS p
SELECT * FROM t UNPIVOT (v FOR k IN (a, b))
SELECT * FROM IDENTIFIER('t')
SELECT a FROM t // slash comment
SELECT listagg(a, ',') WITHIN GROUP (ORDER BY a), approx_count_distinct(b) FROM t
SELECT {'a': 1}, [1, 2]
SELECT try_to_number(a), to_varchar(b), convert_timezone('UTC', ts) FROM t
SELECT * FROM t CHANGES (INFORMATION => DEFAULT)
SELECT * FROM t START WITH p IS NULL CONNECT BY parent = PRIOR id
SHOW TABLES
USE WAREHOUSE w
