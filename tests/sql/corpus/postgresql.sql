SELECT 1
SELECT 1 + 2 * 3 - 4 / 2 % 3
select a, b as c from t where x = 1 and y in (1, 2) order by a desc limit 5
SELECT DISTINCT ON (a) a, b FROM t ORDER BY a, b DESC NULLS LAST
SELECT * FROM t FOR UPDATE
SELECT * FROM t FOR NO KEY UPDATE OF t NOWAIT
SELECT * FROM t FOR SHARE SKIP LOCKED
SELECT * FROM t FOR KEY SHARE
SELECT a INTO b FROM t
SELECT a INTO TEMPORARY TABLE b FROM t
SELECT a INTO UNLOGGED b FROM t
WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 10) SELECT n FROM r
WITH x AS MATERIALIZED (SELECT 1) SELECT * FROM x
WITH x AS NOT MATERIALIZED (SELECT 1) SELECT * FROM x
WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d
WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x
VALUES (1, 'a'), (2, 'b')
VALUES (1, 2) ORDER BY 1 LIMIT 1
TABLE t
(SELECT 1) UNION (SELECT 2) ORDER BY 1
SELECT 1 UNION SELECT 2 INTERSECT SELECT 3 EXCEPT ALL SELECT 4
((SELECT 1) UNION ALL (SELECT 2))
SELECT * FROM a JOIN b ON a.id = b.id LEFT JOIN c USING (id) CROSS JOIN d
SELECT * FROM a NATURAL JOIN b FULL OUTER JOIN c ON true
SELECT * FROM a RIGHT OUTER JOIN b ON a.x = b.x INNER JOIN c ON c.y = b.y
SELECT * FROM (a JOIN b ON a.id = b.id) LEFT JOIN c ON c.id = a.id
SELECT * FROM (SELECT 1) AS x
SELECT * FROM (SELECT 1 AS a) x (b)
SELECT * FROM t, LATERAL (SELECT * FROM u WHERE u.t = t.id) s
SELECT * FROM generate_series(1, 3)
SELECT * FROM generate_series(1, 10, 2) WITH ORDINALITY AS g (v, n)
SELECT * FROM unnest(ARRAY[1, 2]) AS u
SELECT * FROM unnest(ARRAY[1, 2], ARRAY['a', 'b']) WITH ORDINALITY
SELECT * FROM json_each('{}')
SELECT * FROM pg_catalog.unnest(ARRAY[1])
SELECT * FROM t TABLESAMPLE SYSTEM (10)
SELECT * FROM t AS x TABLESAMPLE BERNOULLI (5) REPEATABLE (42)
SELECT md5(x) FROM t
SELECT pg_catalog.lower(x) FROM t
SELECT count(*) FROM t
SELECT count(DISTINCT a), sum(b) FILTER (WHERE b > 0) FROM t
SELECT string_agg(a, ',' ORDER BY a DESC) FROM t
SELECT array_agg(DISTINCT a ORDER BY a) FROM t
SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x) FROM t
SELECT row_number() OVER (PARTITION BY a ORDER BY b) FROM t
SELECT sum(x) OVER w FROM t WINDOW w AS (PARTITION BY y ORDER BY z ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)
SELECT avg(x) OVER (ORDER BY d RANGE BETWEEN INTERVAL '1 day' PRECEDING AND CURRENT ROW EXCLUDE TIES) FROM t
SELECT lag(x, 1) OVER (w ORDER BY y GROUPS 2 PRECEDING) FROM t WINDOW w AS (PARTITION BY z)
SELECT make_date(y => 2020, m => 1, d => 1)
SELECT f(a := 1)
SELECT CAST(a AS integer), a::text, b::varchar(10), c::numeric(10, 2)
SELECT '1'::int[], x::timestamp with time zone, y::double precision
SELECT CAST(x AS character varying(20))
SELECT EXTRACT(year FROM d), EXTRACT(EPOCH FROM ts)
SELECT SUBSTRING(s FROM 2 FOR 3), substring(s, 1, 2), SUBSTRING(s FOR 2)
SELECT TRIM(BOTH 'x' FROM s), TRIM(LEADING FROM s), trim(s), TRIM('x' FROM s)
SELECT POSITION('a' IN s), OVERLAY(s PLACING 'x' FROM 2 FOR 1)
SELECT ts AT TIME ZONE 'UTC', name COLLATE "C" FROM t
SELECT CASE WHEN a > 0 THEN 'p' WHEN a < 0 THEN 'n' ELSE 'z' END FROM t
SELECT CASE a WHEN 1 THEN 'one' END FROM t
SELECT EXISTS (SELECT 1), NOT EXISTS (SELECT 2)
SELECT * FROM t WHERE a IN (SELECT b FROM u) AND c NOT IN (1, 2, 3)
SELECT * FROM t WHERE a = ANY (ARRAY[1, 2]) OR b > ALL (SELECT c FROM u)
SELECT * FROM t WHERE a BETWEEN 1 AND 10 AND b NOT BETWEEN SYMMETRIC 5 AND 2
SELECT * FROM t WHERE a LIKE 'x%' ESCAPE '\' OR b NOT ILIKE '%y' OR c SIMILAR TO 'z'
SELECT * FROM t WHERE a IS NULL AND b IS NOT NULL AND c IS TRUE AND d IS NOT FALSE AND e IS UNKNOWN
SELECT * FROM t WHERE a IS DISTINCT FROM b OR c IS NOT DISTINCT FROM d
SELECT * FROM t WHERE a ISNULL OR b NOTNULL
SELECT DATE '2020-01-01', TIMESTAMP '2020-01-01 00:00:00', INTERVAL '1 day', INTERVAL '2' HOUR
SELECT E'a\nb\'c', U&'d\0061t', $$x$$, $tag$a$b$tag$, B'101', X'1F', 'it''s'
SELECT ARRAY[1, 2, 3], ARRAY[[1], [2]], ARRAY(SELECT 1), a[1], a[1:2], a[:2], a[2:]
SELECT ROW(1, 2), (1, 2), (a).b, (f(x)).y FROM t
SELECT data->'a'->>'b', data#>'{a,b}', data#>>'{a}', data @> '{}', data ? 'k', data ?| ARRAY['a'] FROM t
SELECT a || b, a ~ 'x', a !~* 'y', |/ 16, @ -5, 2 ^ 3
SELECT 1 OPERATOR(pg_catalog.+) 2
SELECT $1, $2::int
SELECT -a, +b, - -c, NOT d FROM t
SELECT a FROM t GROUP BY ROLLUP (a, b), CUBE (c), GROUPING SETS ((a), (b, c), ())
SELECT a, count(*) FROM t GROUP BY a HAVING count(*) > 1
SELECT * FROM t ORDER BY a LIMIT ALL OFFSET 5
SELECT * FROM t OFFSET 5 ROWS FETCH FIRST 10 ROWS ONLY
SELECT * FROM t ORDER BY a FETCH NEXT 1 ROW WITH TIES
SELECT "Quoted ""Id""", "select" FROM "My Table"
SELECT current_date, current_timestamp, localtimestamp, now()
SELECT coalesce(a, b), nullif(a, 0), greatest(1, 2), least(3, 4)
SELECT date_trunc('month', ts), date_part('year', ts) FROM t
SELECT 1 /* a comment */ + /* nested /* inner */ */ 2 -- line comment
SELECT a FROM t WHERE b = 'x' AND (c = 1 OR d = 2)
SELECT (SELECT max(a) FROM t) AS m
SELECT * FROM t1 WHERE EXISTS (SELECT 1 FROM t2 WHERE t2.id = t1.id)
SELECT 1.5e10, .5, 0.25, 42
SELECT x FROM t WHERE y = 'a' UNION DISTINCT SELECT x FROM u
SELECT jsonb_build_object('a', 1, 'b', ARRAY[1, 2])
EXPLAIN SELECT 1
SHOW search_path
SET search_path = public
BEGIN
COMMIT
INSERT INTO t (a) VALUES (1)
UPDATE t SET a = 1
DELETE FROM t WHERE id = 1
CREATE TABLE t (a int)
DROP TABLE t
SELECT FROM t WHERE a > 1
INSERT INTO t DEFAULT VALUES
INSERT INTO s.t AS x (a, b) VALUES (1, DEFAULT), (2, 3) RETURNING x.a, b AS bee
INSERT INTO t (a) SELECT a FROM u WHERE a > 1 ON CONFLICT DO NOTHING
INSERT INTO t (a, b) VALUES (1, 2) ON CONFLICT (a) WHERE b > 0 DO UPDATE SET b = excluded.b WHERE t.b < 10 RETURNING *
INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT t_pkey DO NOTHING
UPDATE t SET a = a + 1, (b, c) = (1, 2) FROM u WHERE t.id = u.id RETURNING t.a
UPDATE t AS x SET a = DEFAULT
DELETE FROM t USING u, v WHERE t.id = u.id AND u.k = v.k RETURNING t.*
DELETE FROM ONLY t
WITH x AS (UPDATE t SET a = 1 RETURNING a) INSERT INTO log SELECT a FROM x
MERGE INTO t AS d USING (SELECT 1 AS id) AS s ON d.id = s.id WHEN MATCHED AND d.x > 0 THEN UPDATE SET x = 1 WHEN MATCHED THEN DELETE WHEN NOT MATCHED THEN INSERT (id) VALUES (s.id)
MERGE INTO t USING s ON t.id = s.id WHEN NOT MATCHED THEN DO NOTHING
TRUNCATE TABLE ONLY a, b RESTART IDENTITY CASCADE
TRUNCATE t
CREATE TABLE IF NOT EXISTS s.t (id serial PRIMARY KEY, name varchar(40) NOT NULL DEFAULT 'x', price numeric(10, 2) CHECK (price > 0), parent int REFERENCES s.parent (id) ON DELETE CASCADE, g int GENERATED ALWAYS AS (id * 2) STORED, CONSTRAINT u UNIQUE (name, price), FOREIGN KEY (parent) REFERENCES p (id) ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED)
CREATE TEMPORARY TABLE t (a int GENERATED BY DEFAULT AS IDENTITY (START WITH 10), b text COLLATE "C", CONSTRAINT c CHECK (a <> 0) NO INHERIT)
CREATE UNLOGGED TABLE t (LIKE u INCLUDING ALL)
CREATE TABLE t AS SELECT 1 AS a
CREATE TABLE t (a int) PARTITION BY RANGE (a)
CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS i ON ONLY s.t USING btree (a DESC NULLS LAST, lower(b)) INCLUDE (c) WITH (fillfactor = 70) WHERE a > 0
CREATE INDEX ON t (a)
ALTER TABLE IF EXISTS ONLY t ADD COLUMN IF NOT EXISTS c int NOT NULL DEFAULT 0, DROP COLUMN IF EXISTS d CASCADE, DROP CONSTRAINT IF EXISTS k, ADD CONSTRAINT p PRIMARY KEY (a)
ALTER TABLE t ALTER COLUMN a SET DATA TYPE bigint USING a::bigint, ALTER b SET DEFAULT now(), ALTER c DROP DEFAULT, ALTER d SET NOT NULL, ALTER e DROP NOT NULL, ALTER f TYPE text
ALTER TABLE t RENAME COLUMN a TO b
ALTER TABLE t RENAME CONSTRAINT a TO b
ALTER TABLE t RENAME TO u
ALTER TABLE t OWNER TO bob
DROP TABLE IF EXISTS a, s.b CASCADE
DROP MATERIALIZED VIEW v
DROP INDEX i
DROP SCHEMA s RESTRICT
DROP FUNCTION f(int, text)
DROP EXTENSION IF EXISTS hstore
DROP PROCEDURE p
CREATE VIEW v AS SELECT 1
COPY t TO STDOUT
GRANT SELECT ON t TO bob
CALL p(1)
SELECT * FROM ONLY t JOIN ONLY s.u ON t.a = u.a
CREATE TABLE t (a int DEFAULT 0 NOT NULL, b boolean DEFAULT true NOT NULL, c text DEFAULT 'a' || 'b' COLLATE "C", d int DEFAULT -1 CHECK (d < 0) NOT NULL)
CREATE TABLE t (a int CONSTRAINT k NOT NULL CONSTRAINT u UNIQUE, b int, PRIMARY KEY (a) DEFERRABLE INITIALLY IMMEDIATE)
CREATE TABLE t ()
CREATE TABLE t (a int) INHERITS (p)
CREATE TABLE t PARTITION OF p FOR VALUES FROM (1) TO (10)
INSERT INTO t (SELECT 1)
INSERT INTO t (id) OVERRIDING SYSTEM VALUE VALUES (1)
SELECT a, b, GROUPING(a, b), sum(c) FROM t GROUP BY ROLLUP (a, b)
SELECT float8(count(*)) / 2, int4(a), pg_catalog.text(b), bool(c) FROM t
SELECT * FROM weather WHERE city = 'San Francisco' AND prcp > 0.0
SELECT city, (temp_hi+temp_lo)/2 AS temp_avg, date FROM weather
SELECT DISTINCT city FROM weather ORDER BY city
SELECT w1.city, w1.temp_lo AS low, w1.temp_hi AS high, w2.city, w2.temp_lo AS low, w2.temp_hi AS high FROM weather w1 JOIN weather w2 ON w1.temp_lo < w2.temp_lo AND w1.temp_hi > w2.temp_hi
SELECT city, count(*) FILTER (WHERE temp_lo < 45), max(temp_lo) FROM weather GROUP BY city HAVING max(temp_lo) < 40
SELECT depname, empno, salary, avg(salary) OVER (PARTITION BY depname) FROM empsalary
SELECT depname, empno, salary, rank() OVER (PARTITION BY depname ORDER BY salary DESC) FROM empsalary
SELECT salary, sum(salary) OVER (ORDER BY salary) FROM empsalary
SELECT depname, empno, salary, enroll_date FROM (SELECT depname, empno, salary, enroll_date, rank() OVER (PARTITION BY depname ORDER BY salary DESC, empno) AS pos FROM empsalary) AS ss WHERE pos < 3
SELECT sum(salary) OVER w, avg(salary) OVER w FROM empsalary WINDOW w AS (PARTITION BY depname ORDER BY salary DESC)
SELECT name, elevation FROM ONLY cities WHERE elevation > 500
SELECT c.tableoid::regclass, c.name, c.elevation FROM cities c WHERE c.elevation > 500
SELECT * FROM t1 CROSS JOIN t2
SELECT * FROM t1 INNER JOIN t2 USING (num)
SELECT * FROM t1 NATURAL INNER JOIN t2
SELECT * FROM t1 LEFT JOIN t2 ON t1.num = t2.num AND t2.value = 'xxx'
SELECT * FROM t1 FULL JOIN t2 ON t1.num = t2.num
SELECT * FROM my_table AS a CROSS JOIN my_table AS b
SELECT * FROM (my_table AS a CROSS JOIN my_table) AS b
SELECT a.* FROM (SELECT * FROM t1) AS a
SELECT * FROM (VALUES ('anne', 'smith'), ('bob', 'jones'), ('joe', 'blow')) AS names(first, last)
SELECT * FROM foo, LATERAL (SELECT * FROM bar WHERE bar.id = foo.bar_id) ss
SELECT p1.id, p2.id, v1, v2 FROM polygons p1, polygons p2, LATERAL vertices(p1.poly) v1, LATERAL vertices(p2.poly) v2 WHERE (v1 <-> v2) < 10 AND p1.id != p2.id
SELECT m.name FROM manufacturers m LEFT JOIN LATERAL get_product_names(m.id) pname ON true WHERE pname IS NULL
SELECT * FROM fdt WHERE c1 IN (1, 2, 3)
SELECT * FROM fdt WHERE c1 IN (SELECT c1 FROM t2)
SELECT * FROM fdt WHERE c1 IN (SELECT c3 FROM t2 WHERE c2 = fdt.c1 + 10)
SELECT * FROM fdt WHERE c1 BETWEEN (SELECT c3 FROM t2 WHERE c2 = fdt.c1 + 10) AND 100
SELECT * FROM fdt WHERE EXISTS (SELECT c1 FROM t2 WHERE c2 > fdt.c1)
SELECT x, sum(y) FROM test1 GROUP BY x
SELECT product_id, p.name, (sum(s.units) * p.price) AS sales FROM products p LEFT JOIN sales s USING (product_id) GROUP BY product_id, p.name, p.price
SELECT product_id, p.name, (sum(s.units) * (p.price - p.cost)) AS profit FROM products p LEFT JOIN sales s USING (product_id) WHERE s.date > CURRENT_DATE - INTERVAL '4 weeks' GROUP BY product_id, p.name, p.price, p.cost HAVING sum(p.price * s.units) > 5000
SELECT brand, size, sum(sales) FROM items_sold GROUP BY GROUPING SETS ((brand), (size), ())
SELECT a, b, c FROM t GROUP BY a, CUBE (b, c), GROUPING SETS ((d), (e))
SELECT a, b, c FROM t GROUP BY ROLLUP (a, b), ROLLUP (a, c)
SELECT a, b, c FROM t GROUP BY DISTINCT ROLLUP (a, b), ROLLUP (a, c)
SELECT a AS value, b + c AS sum FROM t
SELECT a "value", b + c AS sum FROM t
SELECT DISTINCT ON (location) location, time, report FROM weather_reports ORDER BY location, time DESC
SELECT a, b FROM table1 ORDER BY a + b, c
SELECT a + b AS sum, c FROM table1 ORDER BY sum
SELECT a, max(b) FROM table1 GROUP BY a ORDER BY 1
SELECT select_list FROM table_expression ORDER BY a LIMIT 10 OFFSET 20
VALUES (1, 'one'), (2, 'two'), (3, 'three')
SELECT 1 AS column1, 'one' AS column2 UNION ALL SELECT 2, 'two' UNION ALL SELECT 3, 'three'
SELECT * FROM (VALUES (1, 'one'), (2, 'two'), (3, 'three')) AS t (num, letter)
WITH regional_sales AS (SELECT region, SUM(amount) AS total_sales FROM orders GROUP BY region), top_regions AS (SELECT region FROM regional_sales WHERE total_sales > (SELECT SUM(total_sales)/10 FROM regional_sales)) SELECT region, product, SUM(quantity) AS product_units, SUM(amount) AS product_sales FROM orders WHERE region IN (SELECT region FROM top_regions) GROUP BY region, product
WITH RECURSIVE t(n) AS (VALUES (1) UNION ALL SELECT n+1 FROM t WHERE n < 100) SELECT sum(n) FROM t
WITH RECURSIVE search_tree(id, link, data) AS (SELECT t.id, t.link, t.data FROM tree t UNION ALL SELECT t.id, t.link, t.data FROM tree t, search_tree st WHERE t.id = st.link) SEARCH DEPTH FIRST BY id SET ordercol SELECT * FROM search_tree ORDER BY ordercol
WITH RECURSIVE search_graph(id, link, data, depth) AS (SELECT g.id, g.link, g.data, 1 FROM graph g UNION ALL SELECT g.id, g.link, g.data, sg.depth + 1 FROM graph g, search_graph sg WHERE g.id = sg.link) CYCLE id SET is_cycle USING path SELECT * FROM search_graph
WITH w AS MATERIALIZED (SELECT * FROM big_table) SELECT * FROM w AS w1 JOIN w AS w2 ON w1.key = w2.ref WHERE w2.key = 123
SELECT * FROM unnest(ARRAY[1,2], ARRAY['foo','bar','baz']) AS x(a,b)
SELECT * FROM generate_series('2008-03-01 00:00'::timestamp, '2008-03-04 12:00', '10 hours')
SELECT * FROM generate_series(1, 10) WITH ORDINALITY AS t(v, n)
SELECT f.title, f.did, d.name, f.date_prod, f.kind FROM distributors d JOIN films f USING (did)
SELECT kind, sum(len) AS total FROM films GROUP BY kind HAVING sum(len) < interval '5 hours'
SELECT * FROM distributors ORDER BY name USING <
SELECT distributors.name FROM distributors WHERE distributors.name LIKE 'W%' UNION SELECT actors.name FROM actors WHERE actors.name LIKE 'W%'
SELECT * FROM distributors_2(111) AS (f1 int, f2 text)
SELECT 2+2
SELECT m.name AS mname, pname FROM manufacturers m, LATERAL get_product_names(m.id) pname
SELECT * FROM generate_series(1,3) AS x, LATERAL (SELECT x * 2) AS y
SELECT CASE WHEN a=1 THEN 'one' WHEN a=2 THEN 'two' ELSE 'other' END FROM test
SELECT a, CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'other' END FROM test
SELECT COALESCE(description, short_description, '(none)') FROM t
SELECT NULLIF(value, '(none)') FROM t
SELECT x FROM t WHERE x = ANY (ARRAY[1, 2]) AND y <> ALL (SELECT y FROM u)
SELECT ROW(1,2.5,'this is a test') = ROW(1, 3, 'not the same')
SELECT ROW(tbl.*) IS NULL FROM tbl
SELECT array_agg(a ORDER BY b DESC) FROM tbl
SELECT string_agg(a, ',' ORDER BY a) FROM tbl
SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY income) FROM households
SELECT count(*) AS unfiltered, count(*) FILTER (WHERE i < 5) AS filtered FROM generate_series(1,10) AS s(i)
SELECT make, model, GROUPING(make,model), sum(sales) FROM items_sold GROUP BY ROLLUP(make,model)
SELECT '{"a":1,"b":2}'::json->>'b'
SELECT '{"a": {"b":{"c": "foo"}}}'::json #> '{a,b}'
SELECT '{"a":1, "b":2}'::jsonb @> '{"b":2}'::jsonb
SELECT jsonb_path_query('{"a":[1,2,3,4,5]}', '$.a[*] ? (@ >= $min && @ <= $max)', '{"min":2, "max":4}')
SELECT substring('Thomas' from 2 for 3), position('om' in 'Thomas'), overlay('Txxxxas' placing 'hom' from 2 for 4)
SELECT trim(both 'xyz' from 'yxTomxx'), 'Value: ' || 42
SELECT EXTRACT(CENTURY FROM TIMESTAMP '2000-12-16 12:21:13'), date_trunc('hour', TIMESTAMP '2001-02-16 20:38:40')
SELECT TIMESTAMP '2001-02-16 20:38:40' AT TIME ZONE 'America/Denver'
SELECT (DATE '2001-02-16', DATE '2001-12-21') OVERLAPS (DATE '2001-10-30', DATE '2002-10-30')
SELECT now()::date, CAST('5' AS integer), '1e3'::float8, 'abc' COLLATE "C" < 'ABC'
SELECT ARRAY[1,2] || ARRAY[3,4], ARRAY(SELECT oid FROM pg_proc WHERE proname LIKE 'bytea%')
SELECT f1[1][-2:3] FROM t
SELECT (arrayfunction(a,b))[42] FROM t
SELECT (compositecol).somefield FROM mytable
SELECT (myfunc(x)).* FROM some_table
SELECT 'fat & rat'::tsquery @@ 'a fat cat sat on a mat and ate a fat rat'::tsvector
SELECT E'\\xDEADBEEF', $$Dianne's horse$$, $SomeTag$Dianne's horse$SomeTag$, B'1001', X'1FF'
SELECT 1 FROM t WHERE a IS DISTINCT FROM b AND c IS NOT DISTINCT FROM d AND e NOTNULL AND f ISNULL
SELECT * FROM t WHERE a SIMILAR TO '%(b|d)%' AND b ~ '^ab' AND c !~* 'x' AND d ILIKE '%x%'
SELECT * FROM t TABLESAMPLE BERNOULLI (10) REPEATABLE (42)
SELECT * FROM t ORDER BY a FETCH FIRST 5 ROWS WITH TIES
SELECT * FROM t ORDER BY x USING >, y USING OPERATOR(pg_catalog.<) NULLS FIRST
SELECT * FROM person* p JOIN ONLY emp e ON e.id = p.id
SELECT U&'d\0061t\+000061', U&'d!0061t!+000061' UESCAPE '!'
SELECT name 'x', char(20) 'x', varchar(5) 'ab', int4 '1', pg_catalog.int8 '2', double precision '1.5', timestamp(3) with time zone '2020-01-01', bit(3) '101'
SELECT a, b, sum(c) FROM t GROUP BY GROUPING SETS ((a), ROLLUP (a, b), CUBE (b), GROUPING SETS ((a), ()))
SELECT concat_ws(',', VARIADIC ARRAY['a', 'b']), format('%s', VARIADIC ARRAY['x'])
SELECT * FROM ROWS FROM (generate_series(1, 3), generate_series(1, 2)) WITH ORDINALITY AS x(a, b, n)
SELECT * FROM generate_series(1, 3) AS t1(fooid int, foosubid int), json_to_record('{}') AS (a int, b text)
SELECT x FROM t WHERE x IN ((SELECT 1) UNION (SELECT 2)) AND y = (((SELECT 1)) UNION SELECT 2 LIMIT 1)
SELECT (a.*)::text, ROW(a.*), (a.*) IS NULL FROM t a
CREATE INDEX i ON t USING btree (c bpchar_ops DESC NULLS LAST, lower(d) text_pattern_ops, e COLLATE "C" pg_catalog.text_ops)
UPDATE t SET (a, b) = ROW(v.*) FROM v WHERE t.id = v.id
