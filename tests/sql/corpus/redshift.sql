SELECT 1
SELECT * FROM s.t
SELECT * FROM db.s.t
SELECT public.f(1)
SELECT nvl(a, 0), getdate(), dateadd(day, 1, d), datediff(day, a, b) FROM t
SELECT listagg(a, ',') WITHIN GROUP (ORDER BY a) FROM t
SELECT a::varchar, CAST(b AS int) FROM t
SELECT median(a), percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM t
SELECT * FROM t1 JOIN t2 ON t1.a = t2.a LEFT JOIN t3 USING (b)
SELECT top_t FROM t
SELECT 'a\'b', 'c''d'
SELECT a FROM t WHERE b ~ 'x' AND c SIMILAR TO 'y'
SELECT * FROM (SELECT 1) AS x
SELECT * FROM generate_series(1, 3)
SELECT a FROM t ORDER BY a LIMIT 10 OFFSET 5
WITH x AS (SELECT 1) SELECT * FROM x
SELECT $1
SELECT a FROM t MINUS SELECT a FROM u
VACUUM t
