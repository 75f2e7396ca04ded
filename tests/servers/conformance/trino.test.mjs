// The Trino coordinator judged by trino-client: typed columns with their signatures read over
// pages (declared decimals with every digit as strings, arrays as arrays), failed queries' standard
// errors, and the cancel of a held query by its id.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Trino, BasicAuth } from 'trino-client';
import { certificates, startServer, call, until } from './lib.mjs';

let server, base, certs;

before(async () => {
  certs = certificates();
  server = await startServer('trino_server', ['--cert', certs.cert, '--key', certs.key]);
  base = `https://localhost:${server.match[1]}`;
  const r = await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: {
    users: { ana: 'pw-1' }, pageRows: 2, hold: ['held_query'],
    setup: `CREATE TABLE t(id INTEGER, d TEXT, big INTEGER, tags TEXT, x DOUBLE);
            INSERT INTO t VALUES (1, '12345678901234567890123456789012345678', 9007199254740991, '[1, 2]', 0.5),
              (2, '-1', -3, '[]', 1), (3, NULL, NULL, NULL, NULL);`,
  } });
  assert.equal(r.status, 200);
});
after(() => server?.stop());

const trino = (password = 'pw-1') => Trino.create({ server: base, catalog: 'memory', schema: 'default',
  auth: new BasicAuth('ana', password), ssl: { ca: certs.caPem } });

async function drain(iter) {
  const pages = [];
  for await (const page of iter) pages.push(page);
  return pages;
}

test('typed columns over pages: decimal(38,0) as its digits, arrays as arrays, bigint and double', async () => {
  const pages = await drain(await trino().query(
    'SELECT id AS "id:integer", d AS "d:decimal(38,0)", big AS "big:bigint", tags AS "tags:array(bigint)", x FROM t ORDER BY id'));
  assert.ok(pages.every((p) => !p.error), JSON.stringify(pages.find((p) => p.error)?.error));
  const columns = pages.find((p) => p.columns).columns;
  assert.deepEqual(columns.map((c) => [c.name, c.type]),
    [['id', 'integer'], ['d', 'decimal(38,0)'], ['big', 'bigint'], ['tags', 'array(bigint)'], ['x', 'double']]);
  assert.deepEqual(columns[1].typeSignature, { rawType: 'decimal', arguments: [{ kind: 'LONG', value: 38 }, { kind: 'LONG', value: 0 }] });
  assert.deepEqual(columns[3].typeSignature, { rawType: 'array', arguments: [{ kind: 'TYPE', value: { rawType: 'bigint', arguments: [] } }] });
  const rows = pages.flatMap((p) => p.data ?? []);
  assert.ok(pages.filter((p) => p.data).length >= 2, 'more than one page of data');
  assert.deepEqual(rows, [
    [1, '12345678901234567890123456789012345678', 9007199254740991, [1, 2], 0.5],
    [2, '-1', -3, [], 1],
    [3, null, null, null, null],
  ]);
  assert.equal(pages[pages.length - 1].stats.state, 'FINISHED');
});

test('columns typed from their declared types, expressions by their values\' kind, never by the first value', async () => {
  await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: { setup: `CREATE TABLE typed(i INTEGER, b BIGINT, r REAL,
      d DOUBLE, n DECIMAL(10,2), v VARCHAR(5), s TEXT, f BOOLEAN, e INTEGER);
    INSERT INTO typed VALUES (1, 2, 1, 2, 1.5, 'ab', 'x', 1, NULL), (2, NULL, 1.5, 0.25, 3, NULL, NULL, 0, NULL);` } });
  const pages = await drain(await trino().query('SELECT *, 1 AS lit, 0.5 AS half, \'t\' AS word, NULL AS nil FROM typed ORDER BY i'));
  assert.ok(pages.every((p) => !p.error), JSON.stringify(pages.find((p) => p.error)?.error));
  const columns = pages.find((p) => p.columns).columns;
  assert.deepEqual(columns.map((c) => [c.name, c.type]), [['i', 'integer'], ['b', 'bigint'], ['r', 'real'], ['d', 'double'],
    ['n', 'decimal(10,2)'], ['v', 'varchar(5)'], ['s', 'varchar'], ['f', 'boolean'], ['e', 'integer'], ['lit', 'bigint'],
    ['half', 'double'], ['word', 'varchar'], ['nil', 'unknown']]);
  assert.deepEqual(columns[5].typeSignature, { rawType: 'varchar', arguments: [{ kind: 'LONG', value: 5 }] });
  assert.deepEqual(pages.flatMap((p) => p.data ?? []), [
    [1, 2, 1, 2, '1.50', 'ab', 'x', true, null, 1, 0.5, 't', null],
    [2, null, 1.5, 0.25, '3.00', null, null, false, null, 1, 0.5, 't', null],
  ]);
});

test('declared decimal(38,0) and decimal(38,10) columns: every digit of their literals, at their scale', async () => {
  await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: { setup: `CREATE TABLE amounts(id INTEGER, big DECIMAL(38,0),
      fraction DECIMAL(38,10), plain NUMERIC(20,2));
    INSERT INTO amounts VALUES (1, 12345678901234567890123456789012345678, 1234567890123456789012345678.0123456789, 123456789012345678.91),
      (2, -99999999999999999999999999999999999999, -0.0000000001, 1.5), (3, 0, 1234567890.0123456789, NULL);` } });
  const pages = await drain(await trino().query('SELECT big, fraction, plain FROM amounts ORDER BY id'));
  assert.ok(pages.every((p) => !p.error), JSON.stringify(pages.find((p) => p.error)?.error));
  assert.deepEqual(pages.find((p) => p.columns).columns.map((c) => c.type), ['decimal(38,0)', 'decimal(38,10)', 'decimal(20,2)']);
  assert.deepEqual(pages.flatMap((p) => p.data ?? []), [
    ['12345678901234567890123456789012345678', '1234567890123456789012345678.0123456789', '123456789012345678.91'],
    ['-99999999999999999999999999999999999999', '-0.0000000001', '1.50'],
    ['0', '1234567890.0123456789', null],
  ]);
});

test('a failed query carries the coordinator\'s standard error; a wrong password is refused', async () => {
  await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: { deny: ['payroll'] } });
  const cases = [  // [SQL, errorName, errorCode, message, errorLocation]
    ['SELECT * FROM missing_table', 'TABLE_NOT_FOUND', 46, "line 1:15: Table 'memory.default.missing_table' does not exist", { lineNumber: 1, columnNumber: 15 }],
    ['SELECT nope FROM t', 'COLUMN_NOT_FOUND', 47, "line 1:8: Column 'nope' cannot be resolved", { lineNumber: 1, columnNumber: 8 }],
    ['SELECT id FROM t WHERE', 'SYNTAX_ERROR', 1, "line 1:23: mismatched input '<EOF>'", { lineNumber: 1, columnNumber: 23 }],
    ['SELECT * FROM payroll', 'PERMISSION_DENIED', 4, 'Access Denied: Cannot select from table memory.default.payroll', undefined],
  ];
  for (const [sql, errorName, errorCode, message, errorLocation] of cases) {
    const pages = await drain(await trino().query(sql));
    const { error } = pages.find((p) => p.error);
    assert.deepEqual({ errorName: error.errorName, errorCode: error.errorCode, errorType: error.errorType, message: error.message, errorLocation: error.errorLocation },
      { errorName, errorCode, errorType: 'USER_ERROR', message, errorLocation }, sql);
    assert.equal(error.failureInfo.message, message);
  }
  await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: { deny: [] } });
  await assert.rejects(trino('wrong').query('SELECT 1'), (err) => err.response?.status === 401);
});

test('a held query cancelled by its id ends as USER_CANCELED', async () => {
  const client = trino();
  const pending = drain(await client.query('SELECT 1 AS held_query'));
  // The iterator keeps the query's id to itself while it polls; the coordinator's log shows it.
  const id = await until(async () => {
    const log = (await call(base + '/__requests', { ca: certs.caPem })).body;
    const posted = log.findIndex((r) => r.method === 'POST' && r.body.includes('held_query'));
    const polled = posted >= 0 ? log.slice(posted + 1).find((r) => r.method === 'GET') : undefined;
    return polled?.path.split('/')[4];
  }, 'the held query is polled');
  assert.deepEqual(await client.cancel(id), { id });
  const pages = await pending;
  const last = pages[pages.length - 1];
  assert.deepEqual([last.error.errorName, last.error.errorCode, last.error.errorType], ['USER_CANCELED', 3, 'USER_ERROR']);
  assert.equal(last.stats.state, 'FAILED');
});

// information_schema.columns of the catalog the query names answers what the query asks of it.
test('information_schema.columns answers its select list, WHERE and ORDER BY', async () => {
  await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: {
    setup: 'CREATE TABLE a(x INTEGER, y VARCHAR); CREATE TABLE b(p REAL NOT NULL, q VARCHAR, r DECIMAL(10,2));' } });
  const pages = await drain(await Trino.create({ server: base, catalog: 'hive', schema: 'web', auth: new BasicAuth('ana', 'pw-1'), ssl: { ca: certs.caPem } })
    .query(`SELECT column_name, data_type, ordinal_position FROM "hive".information_schema.columns WHERE lower(table_catalog) = lower('hive')
      AND lower(table_schema) = lower('web') AND table_name = 'b' AND column_name <> 'q' ORDER BY ordinal_position DESC`));
  assert.ok(pages.every((p) => !p.error), JSON.stringify(pages.find((p) => p.error)?.error));
  assert.deepEqual(pages.flatMap((p) => p.data ?? []), [['r', 'decimal(10,2)', 3], ['p', 'real', 1]]);
});

// Non-finite doubles as the protocol writes them (strings), read so by the client; a text with NUL
// kept whole; one statement a request, a semicolon refused as the coordinator refuses it.
test('±Infinity and NaN as the protocol writes them, NUL kept in text, and a semicolon refused', async () => {
  await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: { setup: `CREATE TABLE odd(id INTEGER, d DOUBLE, r REAL, s VARCHAR);
    INSERT INTO odd VALUES (1, 1e999, -1e999, 'a' || char(0) || 'b'), (2, 'NaN', 'NaN', char(0)), (3, 0.5, -0.0, '');` } });
  const pages = await drain(await trino().query('SELECT d, r, s FROM odd ORDER BY id'));
  assert.ok(pages.every((p) => !p.error), JSON.stringify(pages.find((p) => p.error)?.error));
  assert.deepEqual(pages.find((p) => p.columns).columns.map((c) => c.type), ['double', 'real', 'varchar']);
  assert.deepEqual(pages.flatMap((p) => p.data ?? []), [['Infinity', '-Infinity', 'a\u0000b'], ['NaN', 'NaN', '\u0000'], [0.5, 0, '']]);
  const literal = await drain(await trino().query("SELECT 'nul\u0000kept' AS v"));
  assert.deepEqual(literal.flatMap((p) => p.data ?? []), [['nul\u0000kept']]);
  const two = await drain(await trino().query('SELECT 1; SELECT 2'));
  const failed = two.find((p) => p.error)?.error;
  assert.deepEqual([failed?.errorName, failed?.errorCode, failed?.message], ['SYNTAX_ERROR', 1, "line 1:9: mismatched input ';'"]);
});
