SELECT 1
SELECT * FROM main.sales.orders
SELECT * FROM t VERSION AS OF 3
SELECT * FROM t TIMESTAMP AS OF '2020-01-01'
SELECT * FROM t TABLESAMPLE (10 PERCENT)
SELECT * FROM t TABLESAMPLE (5 ROWS)
SELECT a FROM t LATERAL VIEW explode(arr) e AS x
SELECT a FROM t LATERAL VIEW OUTER explode(m) e AS k, v
SELECT /*+ BROADCAST(u) */ * FROM t JOIN u ON t.a = u.a
SELECT `weird col`, "string", 'it\'s', r'raw\n' FROM t
SELECT v:a.b, v:c[0] FROM t
SELECT transform(arr, x -> x + 1), filter(arr, x -> x > 0) FROM t
SELECT * EXCEPT (a) FROM t
SELECT :param, a FROM t
SELECT count_if(a), try_divide(a, b), date_add(d, 1) FROM t
SELECT a DIV 2 FROM t
SELECT a FROM t WHERE b RLIKE 'x' OR c REGEXP 'y'
SELECT a FROM t QUALIFY row_number() OVER (ORDER BY b) = 1
SELECT * FROM t LEFT SEMI JOIN u ON t.a = u.a LEFT ANTI JOIN v ON t.b = v.b
SELECT * FROM IDENTIFIER('main.sales.t')
SELECT STRUCT(1 AS a), named_struct('a', 1), array(1, 2), map('k', 1)
SELECT * FROM t /* outer /* inner */ */
SELECT a FROM t MINUS SELECT a FROM u
SELECT * FROM range(10)
SELECT * FROM t PIVOT (sum(v) FOR k IN ('a' AS a, 'b' AS b))
WITH x AS (SELECT 1) SELECT * FROM x
DESCRIBE TABLE t
OPTIMIZE t
SELECT 'adjacent''literals', 'a' 'b'
INSERT INTO TABLE t VALUES (1)
INSERT OVERWRITE TABLE t SELECT * FROM u
DROP TABLE IF EXISTS t
