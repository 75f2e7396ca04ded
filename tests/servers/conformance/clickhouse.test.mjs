// The current-engine ClickHouse front (tests/clickhouse_server) judged by @clickhouse/client over
// HTTPS: every credential form the HTTP interface documents (Basic, the X-ClickHouse-User and
// X-ClickHouse-Key headers that the client sends when it is given a CA, the user and password URL
// parameters, which win over an Authorization header), the refusal of mixed forms and wrong
// secrets, and KILL QUERY in each of its documented forms against queries the front holds running.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { createClient, ClickHouseLogLevel } from '@clickhouse/client';
import { certificates, startServer, call } from './lib.mjs';

const user = 'tessary';
const secret = 'pw-1';
let server, base, certs;

before(async () => {
  certs = certificates();
  const data = fs.mkdtempSync(path.join(os.tmpdir(), 'tessary-clickhouse-conformance-'));
  process.on('exit', () => fs.rmSync(data, { recursive: true, force: true }));
  server = await startServer('clickhouse_server', [data, certs.cert, certs.key, user, secret]);
  base = `https://localhost:${server.match[1]}`;
});
after(() => server?.stop());

// Through an agent that trusts the run's CA the client signs in with Basic (or as told); given the
// CA itself it sends the X-ClickHouse headers. The failures here are expected: the client need not
// log them.
const client = (options = {}) => createClient({
  url: base, username: user, password: secret, http_agent: new https.Agent({ ca: certs.caPem }),
  log: { level: ClickHouseLogLevel.OFF }, ...options,
});
const tls = () => ({ http_agent: undefined, tls: { ca_cert: Buffer.from(certs.caPem) } });

async function one(c) {
  const rs = await c.query({ query: 'SELECT 1 AS one', format: 'JSONEachRow' });
  return rs.json();
}

test('every documented credential form signs in; mixed forms and wrong secrets are refused', async () => {
  const headers = { 'X-ClickHouse-User': user, 'X-ClickHouse-Key': secret };
  const inUrl = `${base}/?ch_user=${user}&ch_password=${secret}`;
  const cases = [
    ['Basic', {}, null],
    ['the headers of a client given the CA', tls(), null],
    ['headers', { set_basic_auth_header: false, http_headers: headers }, null],
    ['URL parameters', { url: inUrl, set_basic_auth_header: false }, null],
    ['URL parameters over a wrong Basic', { url: inUrl, username: 'nobody', password: 'wrong' }, null],
    ['headers and Basic', { http_headers: headers },
      'Invalid authentication: it is not allowed to use X-ClickHouse HTTP headers and Authorization HTTP header simultaneously'],
    ['headers and URL parameters', { url: inUrl, set_basic_auth_header: false, http_headers: headers },
      'Invalid authentication: it is not allowed to use X-ClickHouse HTTP headers and authentication via parameters simultaneously'],
    ['a key without a user', { set_basic_auth_header: false, http_headers: { 'X-ClickHouse-Key': secret } },
      'Got an empty user name from X-ClickHouse HTTP headers'],
    ['a wrong password', { password: 'wrong' }, `${user}: Authentication failed`],
    ['a wrong key', { ...tls(), password: 'wrong' }, `${user}: Authentication failed`],
    ['nothing: the user default', { set_basic_auth_header: false }, 'default: Authentication failed'],
  ];
  for (const [name, options, refused] of cases) {
    const c = client(options);
    try {
      if (refused === null) {
        assert.deepEqual(await one(c), [{ one: 1 }], name);
      } else {
        await assert.rejects(one(c), (err) => {
          assert.equal(err.code, '516', name);
          assert.equal(err.type, 'AUTHENTICATION_FAILED', name);
          assert.ok(err.message.includes(refused), `${name}: ${err.message}`);
          return true;
        });
      }
    } finally {
      await c.close();
    }
  }
});

// Starts a query that the front holds running until it is killed; resolves once it is registered.
async function held(c, marker) {
  const id = `held-${marker}-${Math.random().toString(36).slice(2)}`;
  const ended = c.query({ query: `SELECT '${marker}' /* hold */`, query_id: id, format: 'JSONEachRow' })
    .then(() => 'answered', () => 'ended');
  for (let i = 0; i < 400; i += 1) {
    const log = (await call(base + '/__requests', { ca: certs.caPem })).body;
    if (log.some((r) => r.url.includes(id))) return { id, ended };
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`the held query ${id} never arrived`);
}

async function killRows(c, statement) {
  const rs = await c.query({ query: statement, format: 'JSONEachRow' });
  return rs.json();
}

test('KILL QUERY picks running queries by any expression, in each mode and format', async () => {
  const c = client();
  const k = client();
  try {
    const cases = [
      ['the default, ASYNC', (q) => `KILL QUERY WHERE query_id = '${q.id}'`, 'waiting'],
      ['SYNC', (q) => `KILL QUERY WHERE query_id='${q.id}' SYNC`, 'finished'],
      ['ASYNC by user and text, lower case', (q) => `kill query where user = '${user}' and query like '%${q.marker}%' and elapsed >= 0 async`, 'waiting'],
      ['SYNC by a list of ids', (q) => `KILL QUERY WHERE query_id IN ('not-this-one', '${q.id}') SYNC;`, 'finished'],
    ];
    for (const [name, statement, status] of cases) {
      const marker = `m${Math.random().toString(36).slice(2, 8)}`;
      const q = { ...(await held(c, marker)), marker };
      const rows = await killRows(k, statement(q));
      assert.deepEqual(rows.map((r) => [r.kill_status, r.query_id, r.user]), [[status, q.id, user]], name);
      assert.ok(rows[0].query.includes(marker), name);
      assert.equal(await q.ended, 'ended', name);
    }

    // TEST lists what would be stopped and stops nothing.
    const q = await held(c, 'tested');
    const tested = await killRows(k, `KILL QUERY WHERE query_id = '${q.id}' TEST`);
    assert.deepEqual(tested.map((r) => r.kill_status), ['unknown_status']);
    assert.equal((await killRows(k, `KILL QUERY WHERE query_id = '${q.id}' TEST`)).length, 1);
    // The product's own form, with its FORMAT clause, read as the raw answer.
    const raw = await k.exec({ query: `KILL QUERY WHERE query_id = '${q.id}' SYNC FORMAT JSONCompact` });
    const text = await new Response(raw.stream).text();
    const answer = JSON.parse(text);
    assert.deepEqual(answer.meta.map((m) => m.name), ['kill_status', 'query_id', 'user', 'query']);
    assert.deepEqual(answer.data.map((r) => r.slice(0, 2)), [['finished', q.id]]);
    assert.equal(await q.ended, 'ended');

    // Nothing matched: ClickHouse answers nothing at all.
    const none = await k.exec({ query: "KILL QUERY WHERE query_id = 'nothing-runs-here' SYNC FORMAT JSONCompact" });
    assert.equal(await new Response(none.stream).text(), '');
    // An expression the engine cannot evaluate is the engine's own error.
    await assert.rejects(killRows(k, 'KILL QUERY WHERE no_such_column = 1'), (err) => err.code === '47');
  } finally {
    await c.close();
    await k.close();
  }
});

// The request of a query a kill stopped ends with ClickHouse's answer for it, which the client
// reads as that error.
test('a killed query\'s own request ends with the error of a cancelled query', async () => {
  const c = client();
  const k = client();
  try {
    const id = `killed-${Math.random().toString(36).slice(2)}`;
    const outcome = c.query({ query: "SELECT 'killed' /* hold */", query_id: id, format: 'JSONEachRow' }).then(() => null, (err) => err);
    for (let i = 0; i < 400 && !(await call(base + '/__requests', { ca: certs.caPem })).body.some((r) => r.url.includes(id)); i += 1) {
      await new Promise((r) => setTimeout(r, 25));
    }
    await killRows(k, `KILL QUERY WHERE query_id = '${id}' SYNC`);
    const err = await outcome;
    assert.ok(err, 'the killed query failed');
    assert.deepEqual([err.code, err.type], ['394', 'QUERY_WAS_CANCELLED']);
    assert.match(err.message, /Query was cancelled/);
  } finally {
    await c.close();
    await k.close();
  }
});

// A Memory table's rows last for the server's life, across requests and across the requests of
// another scope, which moves the engine to another data folder and back.
test('a Memory table keeps its rows across requests and scopes', async () => {
  const c = client();
  assert.equal((await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: { scope: 'memory_other' } })).status, 200);
  const other = client({ username: 'memory_other' });
  try {
    await c.command({ query: 'CREATE TABLE kept (id UInt32, label String, amount Decimal(38, 10)) ENGINE = Memory' });
    await c.command({ query: "INSERT INTO kept VALUES (1, 'a\\0b', 12345678901234567890.0123456789), (2, '', -0.0000000001)" });
    const read = async () => (await c.query({ query: 'SELECT id, label, toString(amount) AS amount FROM kept ORDER BY id', format: 'JSONEachRow' })).json();
    const rows = [{ id: 1, label: 'a\u0000b', amount: '12345678901234567890.0123456789' }, { id: 2, label: '', amount: '-0.0000000001' }];
    assert.deepEqual(await read(), rows);
    await other.command({ query: 'CREATE TABLE theirs (x UInt8) ENGINE = Memory' });
    await other.command({ query: 'INSERT INTO theirs VALUES (7)' });
    assert.deepEqual(await read(), rows);
    assert.deepEqual(await (await other.query({ query: 'SELECT x FROM theirs', format: 'JSONEachRow' })).json(), [{ x: 7 }]);
    assert.deepEqual(await read(), rows);
  } finally {
    await c.close();
    await other.close();
  }
});
