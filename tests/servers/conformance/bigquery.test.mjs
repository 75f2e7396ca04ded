// The BigQuery and OAuth server judged by @google-cloud/bigquery signing in with a service
// account through google-auth-library: typed rows over pages (NUMERIC and BIGNUMERIC with every
// digit, BOOL, TIMESTAMP in the format asked for), a job inserted without its reference, job
// statistics, a failed query's error, and the cancel of a held job. Every connection the clients open goes to the in-test server (the
// service's names resolve nowhere else), so nothing reaches the network.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import https from 'node:https';
import tls from 'node:tls';
import { BigQuery } from '@google-cloud/bigquery';
import { certificates, startServer, call, until } from './lib.mjs';

process.env.METADATA_SERVER_DETECTION = 'none';
let server, port, certs, bigquery;
const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const email = 'reader@conformance.iam.gserviceaccount.com';

// Every HTTPS agent of this process (the auth library's, the API client's pool) connects to the
// in-test server, under the name the client asked for, trusting the run's CA alone.
https.Agent.prototype.createConnection = function loopback(options, cb) {
  return tls.connect({ ...options, host: '127.0.0.1', port, servername: options.servername || options.host, ca: certs.caPem }, cb);
};

before(async () => {
  certs = certificates(['oauth2.googleapis.com', 'bigquery.googleapis.com', 'www.googleapis.com']);
  server = await startServer('bigquery_server', ['--cert', certs.cert, '--key', certs.key]);
  port = +server.match[1];
  const r = await call(`https://localhost:${port}/__control`, { method: 'POST', ca: certs.caPem, body: {
    serviceAccounts: { [email]: publicKey.export({ type: 'spki', format: 'pem' }) }, pageRows: 2, hold: ['held_job'],
    setup: `CREATE TABLE t(id INTEGER, big INTEGER, x REAL, name TEXT);
            INSERT INTO t VALUES (1, 9223372036854775807, 0.5, 'one'), (2, -1, 2.25, NULL), (3, NULL, NULL, 'three');`,
  } });
  assert.equal(r.status, 200);
  bigquery = new BigQuery({
    projectId: 'conf-project',
    credentials: { client_email: email, private_key: privateKey.export({ type: 'pkcs8', format: 'pem' }) },
  });
});
after(() => server?.stop());

test('rows over pages with their schema; INT64 exact as the service writes it', async () => {
  const [job] = await bigquery.createQueryJob({ query: 'SELECT id, big AS `big:INTEGER`, x, name FROM t ORDER BY id', location: 'US' });
  const [rows] = await job.getQueryResults({ wrapIntegers: true });
  assert.deepEqual(rows.map((r) => [r.id.value, r.big?.value ?? null, r.x, r.name]),
    [['1', '9223372036854775807', 0.5, 'one'], ['2', '-1', 2.25, null], ['3', null, null, 'three']]);
  const [firstPage, next, response] = await job.getQueryResults({ autoPaginate: false, maxResults: 2 });
  assert.equal(firstPage.length, 2);
  assert.ok(next?.pageToken);
  assert.deepEqual(response.schema.fields.map((f) => [f.name, f.type]), [['id', 'INTEGER'], ['big', 'INTEGER'], ['x', 'FLOAT'], ['name', 'STRING']]);
  // jobs.query: the statement and its first page in one call.
  const [quick] = await bigquery.query({ query: 'SELECT name FROM t WHERE id = 3', location: 'US' });
  assert.deepEqual(quick, [{ name: 'three' }]);
  const log = (await call(`https://localhost:${port}/__requests`, { ca: certs.caPem })).body;
  assert.ok(log.some((r) => r.method === 'POST' && r.path === '/bigquery/v2/projects/conf-project/queries'), 'answered by jobs.query');
});

const bignumeric = '578960446186580977117854925043439539266.34992332820282019728792003956564819967';
const numericMax = '99999999999999999999999999999.999999999';

test('NUMERIC and BIGNUMERIC with every digit, BOOL as true and false, TIMESTAMP as the int64 microseconds asked for', async () => {
  assert.equal((await call(`https://localhost:${port}/__control`, { method: 'POST', ca: certs.caPem, body: { setup: `CREATE TABLE exact(id INTEGER,
      n NUMERIC, p NUMERIC(20, 2), b38 BIGNUMERIC(38, 0), f38 BIGNUMERIC(38, 10), big BIGNUMERIC, flag BOOL, at TIMESTAMP);
    INSERT INTO exact VALUES (1, ${numericMax}, 123456789012345678.91, 12345678901234567890123456789012345678,
        1234567890123456789012345678.0123456789, ${bignumeric}, TRUE, '2026-01-02 03:04:05.123456'),
      (2, -${numericMax}, 1.5, -99999999999999999999999999999999999999, -0.0000000001, -${bignumeric}, FALSE, '1969-12-31 23:59:59.999999');` } })).status, 200);
  const [job] = await bigquery.createQueryJob({ query: 'SELECT n, p, b38, f38, big, flag, at FROM exact ORDER BY id', location: 'US' });
  const [rows, , response] = await job.getQueryResults({ autoPaginate: false });
  assert.deepEqual(response.schema.fields.map((f) => [f.name, f.type, f.precision, f.scale]), [['n', 'NUMERIC', undefined, undefined],
    ['p', 'NUMERIC', '20', '2'], ['b38', 'BIGNUMERIC', '38', '0'], ['f38', 'BIGNUMERIC', '38', '10'], ['big', 'BIGNUMERIC', undefined, undefined],
    ['flag', 'BOOLEAN', undefined, undefined], ['at', 'TIMESTAMP', undefined, undefined]]);
  assert.deepEqual(rows.map((r) => [r.n.toFixed(), r.p.toFixed(), r.b38.toFixed(), r.f38.toFixed(), r.big.toFixed(), r.flag]), [
    [numericMax, '123456789012345678.91', '12345678901234567890123456789012345678', '1234567890123456789012345678.0123456789', bignumeric, true],
    [`-${numericMax}`, '1.5', '-99999999999999999999999999999999999999', '-0.0000000001', `-${bignumeric}`, false],
  ]);
  // Microseconds before the epoch are negative (the client's own reading of them is off by a second,
  // so the answer is checked as sent).
  const [sent] = await job.getQueryResults({ autoPaginate: false, skipParsing: true });
  assert.deepEqual(sent.map((r) => r.f[6].v), ['1767323045123456', '-1']);
  assert.equal(rows[0].at.value, '2026-01-02T03:04:05.123456000Z');
  const log = (await call(`https://localhost:${port}/__requests`, { ca: certs.caPem })).body;
  assert.equal(log.filter((r) => r.path.endsWith(`/queries/${job.id}`)).at(-1).query['formatOptions.useInt64Timestamp'], 'true');
  // Without the option the service sends floating seconds.
  const [floating] = await job.getQueryResults({ autoPaginate: false, skipParsing: true, 'formatOptions.useInt64Timestamp': false });
  assert.deepEqual(floating.map((r) => r.f[6].v), ['1.767323045123456E9', '-1.0E-6']);
  // jobs.query asks for int64 timestamps in its body.
  const [quick] = await bigquery.query({ query: 'SELECT at, flag FROM exact WHERE id = 1', location: 'US' });
  assert.deepEqual(quick.map((r) => [r.at.value, r.flag]), [['2026-01-02T03:04:05.123456000Z', true]]);
  const posted = (await call(`https://localhost:${port}/__requests`, { ca: certs.caPem })).body.filter((r) => r.path.endsWith('/queries'));
  assert.deepEqual(JSON.parse(posted.at(-1).body).formatOptions, { useInt64Timestamp: true });
});

test('a job inserted without a jobReference gets its generated one; job resources carry their statistics', async () => {
  const inserted = await call(`https://localhost:${port}/bigquery/v2/projects/conf-project/jobs`, { method: 'POST', ca: certs.caPem,
    headers: { authorization: 'Bearer t' }, body: { configuration: { query: { query: 'SELECT name FROM t WHERE id = 1', useLegacySql: false } } } });
  assert.equal(inserted.status, 200, JSON.stringify(inserted.body));
  const ref = inserted.body.jobReference;
  assert.equal(ref.projectId, 'conf-project');
  assert.match(ref.jobId, /^[A-Za-z0-9_-]{1,1024}$/);
  assert.match(inserted.body.statistics.creationTime, /^\d+$/);
  const job = bigquery.job(ref.jobId, { location: ref.location });
  assert.deepEqual((await job.getQueryResults())[0], [{ name: 'one' }]);
  const [metadata] = await job.getMetadata();
  assert.equal(metadata.status.state, 'DONE');
  const { creationTime, startTime, endTime, query } = metadata.statistics;
  assert.ok(Number(creationTime) <= Number(startTime) && Number(startTime) <= Number(endTime), JSON.stringify(metadata.statistics));
  assert.equal(query.statementType, 'SELECT');
});

test('a failed query rejects with the service error', async () => {
  await assert.rejects(bigquery.query({ query: 'SELECT * FROM missing_table', location: 'US' }), (err) => {
    assert.equal(err.code, 400);
    assert.equal(err.errors[0].reason, 'invalidQuery');
    assert.match(err.message, /missing_table/);
    return true;
  });
});

test('a held job is cancelled and reports its stop', async () => {
  const [job] = await bigquery.createQueryJob({ query: 'SELECT 1 AS held_job', location: 'US' });
  const [metadata] = await job.getMetadata();
  assert.equal(metadata.status.state, 'RUNNING');
  await job.cancel();
  const [after] = await until(async () => {
    const m = await job.getMetadata();
    return m[0].status.state === 'DONE' ? m : null;
  }, 'the job is done');
  assert.equal(after.status.errorResult.reason, 'stopped');
});

// CAST and typed literals of the exact types keep every digit, as a declared column does, and
// the column is typed as the CAST names it; arithmetic over them is exact.
test('CAST to NUMERIC and BIGNUMERIC, typed literals and their sums keep every digit', async () => {
  const [rows, , response] = await bigquery.query({ location: 'US', autoPaginate: false, query: `SELECT
      CAST('12345678901234567890123456789' AS NUMERIC) AS n29,
      CAST('12345678901234567890123456789012345678' AS BIGNUMERIC) AS b38,
      CAST(${bignumeric} AS BIGNUMERIC) AS wide, NUMERIC '0.1' + NUMERIC '0.2' AS tenths,
      BIGNUMERIC '99999999999999999999999999999999999999' * 10 + 9 AS grown, CAST(0.5 AS FLOAT64) AS half` });
  assert.deepEqual(response.schema.fields.map((f) => [f.name, f.type]),
    [['n29', 'NUMERIC'], ['b38', 'BIGNUMERIC'], ['wide', 'BIGNUMERIC'], ['tenths', 'NUMERIC'], ['grown', 'BIGNUMERIC'], ['half', 'FLOAT']]);
  assert.deepEqual(rows.map((r) => [r.n29.toFixed(), r.b38.toFixed(), r.wide.toFixed(), r.tenths.toFixed(), r.grown.toFixed(), r.half]),
    [['12345678901234567890123456789', '12345678901234567890123456789012345678', bignumeric, '0.3', '9'.repeat(39), 0.5]]);
});

// GoogleSQL's lexing: a backslash escapes a quote inside a literal (the request is one SELECT and
// deletes nothing), and its other literal forms; a request of several statements is a script that
// runs each in turn and answers with the last; a text GoogleSQL cannot read is a syntax error.
test('a request is read as GoogleSQL reads it, and several statements run as a script', async () => {
  await call(`https://localhost:${port}/__control`, { method: 'POST', ca: certs.caPem, body: {
    setup: "CREATE TABLE items(id INTEGER, name TEXT); INSERT INTO items VALUES (1, 'pen'), (2, 'ink');" } });
  const [escaped] = await bigquery.query({ location: 'US', query: "SELECT 'a\\'; DELETE FROM items; -- ' AS v" });
  assert.deepEqual(escaped, [{ v: "a'; DELETE FROM items; -- " }]);
  const [forms] = await bigquery.query({ location: 'US',
    query: "SELECT \"dq\" AS a, r'\\d+' AS b, '''it's''' AS c, 'con' \"cat\" AS d, '\\x41\\u00e9\\000' AS e, `name` AS f FROM (SELECT 1 AS name) # comment" });
  assert.deepEqual(forms, [{ a: 'dq', b: '\\d+', c: "it's", d: 'concat', e: 'Aé\u0000', f: 1 }]);
  const [script] = await bigquery.query({ location: 'US', query: "DELETE FROM items WHERE id = 2; SELECT COUNT(*) AS n FROM items;" });
  assert.deepEqual(script.map((r) => r.n), [1]);
  // A text holding NUL is stored and read back whole.
  const [stored] = await bigquery.query({ location: 'US', query: "INSERT INTO items VALUES (3, 'x\\000y'); SELECT name FROM items WHERE id = 3" });
  assert.deepEqual(stored, [{ name: 'x\u0000y' }]);
  for (const [query, message] of [["SELECT 'a''b'", 'Syntax error: concatenated string literals must be separated by whitespace or comments at [1:11]'],
    ["SELECT 'a\\q'", 'Syntax error: Illegal escape sequence: \\q at [1:10]'], ["SELECT 'open", 'Syntax error: Unclosed string literal at [1:8]']]) {
    await assert.rejects(bigquery.query({ location: 'US', query }), (err) => {
      assert.equal(err.errors[0].reason, 'invalidQuery');
      assert.equal(err.errors[0].message, message);
      return true;
    }, query);
  }
});

// INFORMATION_SCHEMA.COLUMNS of a dataset answers what a query asks of it.
test('INFORMATION_SCHEMA.COLUMNS answers its select list, WHERE and ORDER BY', async () => {
  await call(`https://localhost:${port}/__control`, { method: 'POST', ca: certs.caPem, body: {
    setup: 'CREATE TABLE a(x INT64, y STRING); CREATE TABLE b(p FLOAT64 NOT NULL, q STRING, r NUMERIC);' } });
  const [rows] = await bigquery.query({ location: 'US', query: `SELECT column_name, ordinal_position, table_schema
    FROM \`conf-project.sales\`.INFORMATION_SCHEMA.COLUMNS WHERE table_name = 'b' AND column_name != 'q' ORDER BY ordinal_position DESC` });
  assert.deepEqual(rows, [{ column_name: 'r', ordinal_position: 3, table_schema: 'sales' }, { column_name: 'p', ordinal_position: 1, table_schema: 'sales' }]);
});

// A job's results and resource without ?location= for a US or EU job; a single-region job needs
// its location, and a job asked for in another location is not found.
test('result pages answer without a location for US and EU jobs', async () => {
  for (const location of ['US', 'EU', 'asia-northeast1']) {
    const [job] = await bigquery.createQueryJob({ query: `SELECT '${location}' AS here`, location });
    const unplaced = bigquery.job(job.id);
    if (location === 'asia-northeast1') {
      await assert.rejects(unplaced.getQueryResults(), (err) => err.code === 404);
      await assert.rejects(unplaced.getMetadata(), (err) => err.code === 404);
    } else {
      assert.deepEqual((await unplaced.getQueryResults())[0], [{ here: location }]);
      assert.equal((await unplaced.getMetadata())[0].status.state, 'DONE');
    }
    assert.deepEqual((await bigquery.job(job.id, { location }).getQueryResults())[0], [{ here: location }]);
    await assert.rejects(bigquery.job(job.id, { location: location === 'EU' ? 'US' : 'EU' }).getQueryResults(), (err) => err.code === 404);
  }
  const log = (await call(`https://localhost:${port}/__requests`, { ca: certs.caPem })).body;
  assert.ok(log.some((r) => r.path.includes('/queries/') && r.query.location === undefined), 'a page asked for without a location');
});
