SELECT 1
SELECT TOP 10 a FROM t ORDER BY a
SELECT TOP (5) PERCENT WITH TIES a FROM t ORDER BY a
SELECT DISTINCT TOP 3 a FROM t
SELECT [a], [b]]c], "d" FROM [dbo].[t]
SELECT * FROM t WITH (NOLOCK)
SELECT * FROM t AS x WITH (UPDLOCK, INDEX(ix1)) WHERE a = 1
SELECT a INTO #tmp FROM t
SELECT a, b FROM t FOR XML PATH('row'), ROOT('rows')
SELECT a FROM t FOR JSON AUTO
SELECT a FROM t FOR JSON PATH, WITHOUT_ARRAY_WRAPPER
SELECT * FROM t ORDER BY a OFFSET 10 ROWS FETCH NEXT 5 ROWS ONLY
SELECT * FROM a CROSS APPLY f(a.x) AS y OUTER APPLY (SELECT 1 AS z) AS w
SELECT CONVERT(varchar(10), d, 120), CONVERT(int, '1'), TRY_CAST(a AS int) FROM t
SELECT isnull(a, 0), len(b), dateadd(day, 1, d), datediff(day, a, b), getdate() FROM t
SELECT iif(a > 0, 1, 0), choose(2, 'a', 'b'), charindex('a', s) FROM t
SELECT @P1, @name, ? FROM t
SELECT N'unicode', 'it''s', 0x1F FROM t
SELECT * FROM t FOR SYSTEM_TIME AS OF '2020-01-01'
SELECT count_big(*) FROM t
SELECT {fn ucase(a)} FROM t
SELECT a FROM t /* outer /* nested */ still comment */ WHERE b = 1
SELECT * FROM OPENJSON_t
SELECT STRING_AGG(a, ',') WITHIN GROUP (ORDER BY a) FROM t
EXEC sp_who
DECLARE @x int
UPDATE t SET a = 1 WHERE b = 2
