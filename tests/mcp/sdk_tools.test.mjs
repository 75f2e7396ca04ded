// The MCP tools as an agent uses them: the official TypeScript SDK client against tessary-bridge,
// on a PostgreSQL database made for this run and on a SQLite file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parse as parseCsv } from 'csv-parse/sync';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Bridge, freePort, pgInput, psql, services, sqliteInput, waitFor } from './harness.mjs';

let env, home, bridge, url, client, database;
let pgLive, pgSaved, liteFile, lite;

const tool = async (name, args = {}) => (await client.callTool({ name, arguments: args })).structuredContent;
const failure = async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.isError, true, `${name} answered ${JSON.stringify(r.structuredContent).slice(0, 200)}`);
  return r.structuredContent;
};
const codeOf = async (name, args) => (await failure(name, args)).code;
const status = () => bridge.ok('mcp_status');
const pg = () => pgSaved;  // the agent's connection_id of the PostgreSQL connection
const checksum = (table) => psql(env, `SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, ',' ORDER BY t::text)), '') FROM ${table} t`, { database });

async function connectClient() {
  const c = new Client({ name: 'tessary-tools-test', version: '1.0.0' });
  await c.connect(new StreamableHTTPClientTransport(url));
  return c;
}

async function describe(connectionId) {
  await bridge.ok('describe_postgres', { connectionId, queryId: crypto.randomUUID() });
}

before(async () => {
  env = services();
  home = mkdtempSync(path.join(os.tmpdir(), 'tessary-mcp-tools-'));
  database = `tessary_mcp_${randomBytes(6).toString('hex')}`;
  psql(env, `CREATE DATABASE ${database} OWNER ${env.PG_USER}`, { admin: true });
  psql(env, `
    CREATE SCHEMA sales; CREATE SCHEMA "Sales"; CREATE SCHEMA archive; CREATE SCHEMA "My Schema";
    CREATE TABLE sales.t (id int); CREATE TABLE "Sales".t (id int); CREATE TABLE archive.orders (id int);
    CREATE TABLE public.orders (id int PRIMARY KEY, customer_order_id int, total int, name text);
    INSERT INTO public.orders SELECT g, g, g * 10, 'n' || g FROM generate_series(1, 250) g;
    CREATE TABLE public.empty_t (id int);
    CREATE TABLE public.vals (v text); INSERT INTO public.vals VALUES ('a'), ('b'), ('c'), (NULL), ('a');
    CREATE TABLE "My Schema"."Big Table" (id int, "Name" text);
    INSERT INTO "My Schema"."Big Table" SELECT g, 'x' FROM generate_series(1, 30) g;
    CREATE TABLE public.parent (a int, b int, PRIMARY KEY (a, b));
    CREATE TABLE public.child (x int, y int, CONSTRAINT child_parent FOREIGN KEY (x, y) REFERENCES public.parent (a, b));
    CREATE TABLE public.solo (id int PRIMARY KEY);
    CREATE TABLE public."o'hara" (sid int REFERENCES public.solo (id));
    CREATE TABLE public.wide (id int, payload text);
    INSERT INTO public.wide SELECT g, repeat('x', 50 * 1024) FROM generate_series(1, 5) g;
    CREATE TABLE public.w (id int PRIMARY KEY, v text); INSERT INTO public.w VALUES (1, 'one'), (2, 'two');
  `, { database });

  liteFile = path.join(home, 'lite.sqlite');
  execFileSync('sqlite3', [liteFile, `
    PRAGMA foreign_keys = ON;
    CREATE TABLE parent (a INTEGER, b INTEGER, PRIMARY KEY (a, b));
    CREATE TABLE child (x INTEGER, y INTEGER, FOREIGN KEY (x, y) REFERENCES parent (a, b));
    CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);`]);

  bridge = new Bridge(home);
  const port = await freePort();
  url = new URL(`http://127.0.0.1:${port}/mcp`);
  await bridge.ok('mcp_start', { port });
  client = await connectClient();
  pgLive = (await bridge.ok('connect_postgres', { input: pgInput(env, { database }) })).id;
  pgSaved = (await bridge.ok('save_postgres_connection', { name: 'Main', connectionId: pgLive })).id;
  lite = `session:${(await bridge.ok('connect_postgres', { input: sqliteInput(liteFile) })).id}`;
});

after(async () => {
  if (client) await client.close().catch(() => {});
  if (bridge) await bridge.finish();
  if (database) psql(env, `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`, { admin: true });
  if (home) rmSync(home, { recursive: true, force: true });
});

test('discovery listings answer from the captured schema', async () => {
  assert.equal(await codeOf('list_tables', { connection_id: pg() }), 'SCHEMA_UNAVAILABLE');
  await describe(pgLive);
  const schemas = await tool('list_schemas', { connection_id: pg() });
  assert.deepEqual(schemas.items.map((s) => s.name), ['My Schema', 'Sales', 'archive', 'public', 'sales']);
  assert.deepEqual({ ...schemas, items: undefined }, { items: undefined, next_offset: null, schema_partial: false, origin: 'cached_discovery' });

  const tables = await tool('list_tables', { connection_id: pg(), schema: 'public' });
  assert.deepEqual(tables.items[0], { schema: 'public', table: 'child', kind: 'table_or_view' });
  assert.equal(tables.items.filter((t) => t.table === 'orders').length, 1);

  const found = await tool('search_schema', { connection_id: pg(), search: 'ORD', schema: 'public' });
  const hits = found.items.map((i) => `${i.table}.${i.column}`);
  assert.ok(hits.includes('orders.id') && hits.includes('orders.customer_order_id'), hits.join());
  assert.deepEqual(Object.keys(found.items[0]), ['schema', 'table', 'column', 'data_type', 'nullable']);

  const orders = await tool('get_table_schema', { connection_id: pg(), table: 'public.orders' });
  assert.deepEqual(orders.items.map((i) => `${i.schema}.${i.table}.${i.column}`),
    ['public.orders.id', 'public.orders.customer_order_id', 'public.orders.total', 'public.orders.name']);
  assert.equal(await codeOf('get_table_schema', { connection_id: pg(), table: 'Orders', schema: 'public' }), 'TABLE_NOT_FOUND');
});

test('run_query keeps a bounded snapshot and refuses every write', async () => {
  const many = await tool('run_query', { connection_id: pg(), query: 'SELECT g AS id FROM generate_series(1, 250) g', max_rows: 100 });
  assert.equal(many.snapshot_rows, 100);
  assert.equal(many.truncated, true);
  assert.deepEqual(many.warnings, ['Partial result: row or byte limit reached']);
  assert.equal(many.transaction_mode, 'read');
  assert.match(many.query_hash, /^[0-9a-f]{64}$/);
  assert.deepEqual(Object.keys(many), ['result_id', 'connection_id', 'source', 'columns', 'rows', 'truncated', 'duration_ms',
    'observed_at', 'query_hash', 'transaction_mode', 'warnings', 'snapshot_rows', 'returned_rows', 'next_offset']);
  const exact = await tool('run_query', { connection_id: pg(), query: 'SELECT g AS id FROM generate_series(1, 100) g', max_rows: 100 });
  assert.equal(exact.truncated, false);
  assert.deepEqual(exact.warnings, []);

  const before = checksum('public.w');
  for (const query of ['SELECT 1; SELECT 2', "UPDATE public.w SET v = 'x'",
    "WITH gone AS (DELETE FROM public.w RETURNING *) SELECT * FROM gone", "/* just a read */ DELETE FROM public.w"]) {
    const e = await failure('run_query', { connection_id: pg(), query });
    assert.equal(e.code, 'QUERY_REJECTED', query);
    assert.equal(typeof e.detail, 'string', query);
    assert.ok(e.detail.length > 0, query);
  }
  assert.equal(checksum('public.w'), before);

  const failed = await failure('run_query', { connection_id: pg(), query: 'SELECT * FROM public.no_such_table' });
  assert.equal(failed.code, 'QUERY_FAILED');
  assert.match(failed.detail, /no_such_table.*\(42P01\)/);
});

test('pages of a retained result and what ends them', async () => {
  const dup = await tool('run_query', { connection_id: pg(), query: "SELECT 1 AS id, 'a' AS name, 2 AS id" });
  assert.deepEqual(dup.rows, [{ id: '1', name: 'a', id_2: '2' }]);
  assert.deepEqual(Object.keys(dup.rows[0]), ['id', 'name', 'id_2']);
  assert.deepEqual(dup.columns.map((c) => c.key), ['id', 'name', 'id_2']);

  const first = await tool('run_query', { connection_id: pg(), query: 'SELECT id, name FROM public.orders ORDER BY id', max_rows: 1000 });
  assert.equal(first.snapshot_rows, 250);
  const id = first.result_id;
  const pages = [];
  for (const offset of [0, 100, 200]) pages.push(await tool('get_result', { result_id: id, offset, limit: 100 }));
  assert.deepEqual(pages.map((p) => p.returned_rows), [100, 100, 50]);
  assert.deepEqual(pages.map((p) => p.next_offset), [100, 200, null]);
  assert.equal(pages[2].rows.at(-1).id, '250');
  const end = await tool('get_result', { result_id: id, offset: 250 });
  assert.deepEqual([end.returned_rows, end.next_offset, end.rows], [0, null, []]);
  assert.equal(await codeOf('get_result', { result_id: id, offset: 251 }), 'INVALID_ARGUMENT');

  const wide = await tool('run_query', { connection_id: pg(), query: 'SELECT id, payload FROM public.wide ORDER BY id' });
  assert.deepEqual([wide.returned_rows, wide.next_offset], [2, 2]);
  const rest = await tool('get_result', { result_id: wide.result_id, offset: 2, limit: 200 });
  assert.deepEqual([rest.returned_rows, rest.next_offset], [2, 4]);

  // Restore-on-start-up is no part of the configuration a result belongs to; a group is.
  await bridge.ok('set_saved_connection_restore', { savedId: pgSaved, restore: true });
  assert.equal((await tool('get_result', { result_id: id, limit: 1 })).returned_rows, 1);
  await bridge.ok('update_saved_connection_organization', { savedId: pgSaved, organization: { favorite: false, group: 'g1', environment: null } });
  assert.equal(await codeOf('get_result', { result_id: id }), 'CONNECTION_CHANGED');
  assert.equal(await codeOf('export_results', { result_id: id, format: 'csv' }), 'CONNECTION_CHANGED');

  const kept = (await tool('run_query', { connection_id: pg(), query: 'SELECT 1 AS one' })).result_id;
  await bridge.ok('mcp_set_writes', { allowWrites: false });
  assert.equal(await codeOf('get_result', { result_id: kept }), 'RESULT_EXPIRED');
  const beforeRestart = (await tool('run_query', { connection_id: pg(), query: 'SELECT 1 AS one' })).result_id;
  await bridge.ok('mcp_stop');
  const port = await freePort();
  url = new URL(`http://127.0.0.1:${port}/mcp`);
  await bridge.ok('mcp_start', { port });
  await client.close().catch(() => {});
  client = await connectClient();
  assert.equal(await codeOf('get_result', { result_id: beforeRestart }), 'RESULT_EXPIRED');
});

test('a closed saved connection: identity answers, reads are offline, results unavailable', async () => {
  const held = (await tool('run_query', { connection_id: pg(), query: 'SELECT 1 AS one' })).result_id;
  await bridge.ok('disconnect_postgres', { connectionId: pgLive });
  assert.equal(await codeOf('get_result', { result_id: held }), 'CONNECTION_UNAVAILABLE');
  assert.equal(await codeOf('list_tables', { connection_id: pg() }), 'CONNECTION_OFFLINE');
  assert.equal(await codeOf('run_query', { connection_id: pg(), query: 'SELECT 1' }), 'CONNECTION_OFFLINE');
  assert.deepEqual(await tool('list_databases', { connection_id: pg() }),
    { scope: 'configured_only', databases: [{ connection_id: pgSaved, name: 'Main' }] });
  assert.equal((await tool('server_info', { connection_id: pg() })).source, 'postgres');
  assert.equal(await codeOf('server_info', { connection_id: 'no-such-connection' }), 'CONNECTION_UNAVAILABLE');
  pgLive = (await bridge.ok('reconnect_postgres', { savedId: pgSaved })).id;
  await describe(pgLive);
});

test('table tools: counts, distinct values, samples and foreign keys', async () => {
  const count = await tool('count_rows', { connection_id: pg(), table: 'public.empty_t' });
  assert.deepEqual(Object.keys(count), ['connection_id', 'schema', 'table', 'row_count', 'observed_at']);
  assert.equal(count.row_count, '0');
  assert.equal((await tool('count_rows', { connection_id: pg(), table: 'orders', schema: 'public' })).row_count, '250');
  assert.equal(await codeOf('count_rows', { connection_id: pg(), table: 'nope', schema: 'public' }), 'TABLE_NOT_FOUND');

  const three = await tool('distinct_values', { connection_id: pg(), table: 'public.vals', column: 'v', limit: 3 });
  assert.deepEqual([three.returned_values, three.values, three.truncated], [3, ['a', 'b', 'c'], true]);
  const all = await tool('distinct_values', { connection_id: pg(), table: 'public.vals', column: 'v' });
  assert.deepEqual([all.values, all.truncated], [['a', 'b', 'c', null], false]);
  assert.equal(await codeOf('distinct_values', { connection_id: pg(), table: 'public.vals', column: 'V' }), 'COLUMN_NOT_FOUND');

  const sample = await tool('sample_rows', { connection_id: pg(), table: '"My Schema"."Big Table"' });
  assert.equal(sample.returned_rows, 20);
  assert.deepEqual(sample.columns.map((c) => c.name), ['id', 'Name']);
  assert.equal(await codeOf('sample_rows', { connection_id: pg(), table: 't' }), 'AMBIGUOUS_TABLE');
  assert.equal((await tool('sample_rows', { connection_id: pg(), table: 't', schema: 'Sales' })).returned_rows, 0);

  const fk = await tool('foreign_keys', { connection_id: pg(), table: 'public.child' });
  assert.deepEqual(fk, {
    connection_id: pg(), schema: 'public', table: 'child',
    items: [
      { constraint_name: 'child_parent', column: 'x', referenced_schema: 'public', referenced_table: 'parent', referenced_column: 'a', ordinal: '1' },
      { constraint_name: 'child_parent', column: 'y', referenced_schema: 'public', referenced_table: 'parent', referenced_column: 'b', ordinal: '2' },
    ],
    truncated: false, origin: 'live_catalog', constraint_names_synthetic: false,
  });
  const quoted = await tool('foreign_keys', { connection_id: pg(), table: "o'hara", schema: 'public' });
  assert.deepEqual(quoted.items.map((i) => [i.column, i.referenced_table]), [['sid', 'solo']]);
  assert.deepEqual((await tool('foreign_keys', { connection_id: pg(), table: 'public.orders' })).items, []);

  await bridge.ok('describe_postgres', { connectionId: lite.slice('session:'.length), queryId: crypto.randomUUID() });
  const liteFk = await tool('foreign_keys', { connection_id: lite, table: 'child' });
  assert.equal(liteFk.constraint_names_synthetic, true);
  assert.deepEqual(liteFk.items, [
    { constraint_name: 'fk_0', column: 'x', referenced_schema: 'main', referenced_table: 'parent', referenced_column: 'a', ordinal: '1' },
    { constraint_name: 'fk_0', column: 'y', referenced_schema: 'main', referenced_table: 'parent', referenced_column: 'b', ordinal: '2' },
  ]);
  assert.equal((await tool('count_rows', { connection_id: lite, table: 'parent' })).row_count, '0');
});

test('the write tool: switch, policy, rollback, commit and unknown outcomes', async () => {
  const write = (args) => ({ connection_id: pg(), mode: 'commit', ...args });
  await bridge.ok('mcp_set_writes', { allowWrites: false });
  assert.equal(await codeOf('execute_write', write({ query: "DELETE FROM public.w" })), 'WRITES_DISABLED');
  assert.equal(await codeOf('execute_write', write({ connection_id: 'nothing', query: "DELETE FROM public.w" })), 'CONNECTION_UNAVAILABLE');
  assert.equal((await tool('server_info', { connection_id: pg() })).capabilities.writes, false);

  await bridge.ok('mcp_set_writes', { allowWrites: true });
  const info = await tool('server_info', { connection_id: pg() });
  assert.deepEqual(info, { source: 'postgres', name: 'Main', server_version: null, timezone: null, capabilities: {
    read: true, writes: true, metadata: 'cached', explain: false, foreign_keys: true, count_rows: true,
    distinct_values: true, retained_result_export: true } });
  const readOnly = `session:${(await bridge.ok('connect_postgres', { input: pgInput(env, { database, readOnly: true }) })).id}`;
  assert.equal((await tool('server_info', { connection_id: readOnly })).capabilities.writes, false);
  // The source writes; the connection's own setting forbids it, and the agent reads that.
  assert.deepEqual(await failure('execute_write', write({ connection_id: readOnly, query: "DELETE FROM public.w" })), {
    code: 'QUERY_REJECTED', message: 'Tessary did not run this statement. See detail for the reason when present.',
    detail: 'This connection is read-only. Turn off Read-only in its connection settings before making changes.' });

  const before = checksum('public.w');
  const rolled = await tool('execute_write', write({ mode: 'rollback', query: "INSERT INTO public.w VALUES (3, 'three') RETURNING id, v" }));
  assert.deepEqual([rolled.transaction_mode, rolled.rows], ['rollback', [{ id: '3', v: 'three' }]]);
  assert.equal(checksum('public.w'), before);

  const updated = await tool('execute_write', write({ query: "UPDATE public.w SET v = 'uno' WHERE id = 1" }));
  assert.deepEqual([updated.columns, updated.rows, updated.truncated, updated.transaction_mode], [[], [], false, 'commit']);
  assert.equal(psql(env, 'SELECT v FROM public.w WHERE id = 1', { database }), 'uno');

  const violation = await failure('execute_write', write({ query: "INSERT INTO public.w VALUES (1, 'dup')" }));
  assert.deepEqual(violation, { code: 'WRITE_OUTCOME_UNKNOWN',
    message: 'The write may have completed. Verify database state before retrying; do not retry automatically.' });
  const rejected = await failure('execute_write', write({ query: 'BEGIN' }));
  assert.equal(rejected.code, 'QUERY_REJECTED');
  assert.ok(rejected.detail);

  const liteInsert = await tool('execute_write', { connection_id: lite, mode: 'commit', query: "INSERT INTO notes (body) VALUES ('kept')" });
  assert.equal(liteInsert.transaction_mode, 'commit');
  assert.equal(execFileSync('sqlite3', [liteFile, 'SELECT body FROM notes']).toString().trim(), 'kept');

  // Switching writes off cancels a running write, whose outcome is then unknown.
  const slow = client.callTool({ name: 'execute_write', arguments: write({
    query: "UPDATE public.w SET v = v WHERE id = (SELECT 1 FROM pg_sleep(5))" }) });
  // The request is active before its policy check; only a statement the server runs has an
  // unknown outcome.
  const running = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%FROM pg_sleep(5))' AND pid <> pg_backend_pid()";
  await waitFor(async () => (await status()).active.length === 1 &&
    psql(env, running, { database, admin: true }) === '1', 'the running write');
  await bridge.ok('mcp_set_writes', { allowWrites: false });
  assert.equal((await slow).structuredContent.code, 'WRITE_OUTCOME_UNKNOWN');
});

// Cancelling a read (mcp_cancel, the client's notifications/cancelled) or dropping its HTTP
// connection ends the statement on the server; the cancellation is answered as such only once
// the server has stopped it.
test('a cancelled or dropped run_query ends its statement on the server', async () => {
  const active = (m) => psql(env, `SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%${m}%' AND state = 'active' AND pid <> pg_backend_pid()`, { database, admin: true });
  const longRead = (m) => ({ connection_id: pg(), query: `SELECT count(*) FROM generate_series(1, 2000000000) AS ${m}` });
  const marker = (how) => `mcp_${how}_${randomBytes(4).toString('hex')}`;
  const running = async (m) => waitFor(async () => active(m) === '1' && (await status()).active.length === 1, `the read ${m}`);

  const cancelled = marker('cancel');
  const call = client.callTool({ name: 'run_query', arguments: longRead(cancelled) });
  await running(cancelled);
  await bridge.ok('mcp_cancel', { id: (await status()).active[0] });
  const answer = await call;
  assert.equal(answer.structuredContent.code, 'CANCELLED');
  assert.equal(active(cancelled), '0');

  const notified = marker('notified');
  const abort = new AbortController();
  const gone = client.callTool({ name: 'run_query', arguments: longRead(notified) }, undefined, { signal: abort.signal })
    .catch(() => 'aborted');
  await running(notified);
  abort.abort();
  assert.equal(await gone, 'aborted');
  await waitFor(async () => (await status()).active.length === 0, 'the notified call to end');
  assert.equal(active(notified), '0');

  // A dropped connection: nobody waits for the answer, but the statement stops within the cancel
  // request's bound, long before the server's own limit (the query time limit) would end it.
  const dropped = marker('dropped');
  const other = new StreamableHTTPClientTransport(url);
  const side = new Client({ name: 'tessary-drop-test', version: '1.0.0' });
  await side.connect(other);
  const drop = new AbortController();
  const request = fetch(url, {
    method: 'POST', signal: drop.signal,
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream',
      'mcp-session-id': other.sessionId, 'mcp-protocol-version': other.protocolVersion ?? '2025-06-18' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'run_query', arguments: longRead(dropped) } }),
  }).catch(() => 'dropped');
  await running(dropped);
  drop.abort();
  assert.equal(await request, 'dropped');
  const droppedAt = Date.now();
  await waitFor(async () => active(dropped) === '0', 'the dropped read to stop');
  assert.ok(Date.now() - droppedAt < 30000, 'the dropped read ran on until the server ended it');
  await side.close();
});

test('export_results renders a result as CSV and JSON', async () => {
  const query = `SELECT * FROM (VALUES (1, NULL, '', '=x'), (2, 'say "hi"', E'two\\nlines', '+1')) AS t(n, a, b, c) ORDER BY n`;
  const result = await tool('run_query', { connection_id: pg(), query });
  const csv = await tool('export_results', { result_id: result.result_id, format: 'csv' });
  assert.deepEqual([csv.suggested_filename, csv.mime_type, csv.returned_rows, csv.partial],
    ['tessary-result.csv', 'text/csv; charset=utf-8', 2, false]);
  assert.ok(csv.content.includes(',,"",'), 'NULL unquoted, empty text quoted');
  assert.deepEqual(parseCsv(csv.content, { bom: true }), [
    ['n', 'a', 'b', 'c'], ['1', '', '', "'=x"], ['2', 'say "hi"', 'two\nlines', "'+1"]]);
  const json = await tool('export_results', { result_id: result.result_id, format: 'json', filename: 'mine.json' });
  assert.equal(json.suggested_filename, 'mine.json');
  const doc = JSON.parse(json.content);
  assert.deepEqual([doc.format, doc.version], ['tessary-result', 1]);
  assert.deepEqual(doc.result.rows, [['1', null, '', '=x'], ['2', 'say "hi"', 'two\nlines', '+1']]);
  assert.equal(await codeOf('export_results', { result_id: result.result_id, format: 'csv', filename: 'a/b.csv' }), 'INVALID_EXPORT_FILENAME');
});

test('workspace listings: saved queries and the query history', async () => {
  const empty = await tool('list_saved_queries');
  assert.deepEqual(empty, { items: [], next_offset: null, origin: 'local_workspace', connection_identity: 'recorded_label_and_source_only' });
  for (let i = 0; i < 30; i++)
    await bridge.ok('saved_query_save', { input: { id: null, expectedVersion: null, name: `q${i}`, sql: 'SELECT 1', connectionLabel: null, source: 'postgres' } });
  const saved = await tool('list_saved_queries');
  assert.deepEqual([saved.items.length, saved.next_offset], [25, 25]);
  assert.deepEqual(Object.keys(saved.items[0]), ['id', 'name', 'sql', 'connection_label', 'source', 'created_at', 'updated_at', 'version']);
  assert.equal(await codeOf('list_saved_queries', { offset: 31 }), 'INVALID_ARGUMENT');

  // The history keeps the text of its newest 100 rows; an older row is found by its label.
  const oldest = (await tool('run_query', { connection_id: lite, query: 'SELECT 1 AS marker_query' })).result_id;
  for (let i = 0; i < 100; i++) await tool('run_query', { connection_id: pg(), query: `SELECT ${i} AS n` });
  const recent = await tool('list_recent_queries', { search: 'sqlite', limit: 100 });
  const row = recent.items.find((r) => r.id === oldest);
  assert.ok(row, 'the old SQLite row is found by its label');
  assert.deepEqual([row.sql_available, row.sql, row.source, row.status], [false, null, 'sqlite', 'completed']);
  assert.equal((await tool('list_recent_queries', { search: 'marker_query' })).items.length, 0);
});

// The in-test MongoDB server (tests/mongo_server), answering the real client of the bridge.
async function startMongo() {
  const script = new URL('../mongo_server/server.mjs', import.meta.url).pathname;
  const server = spawn(process.execPath, [script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [port, control] = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (c) => {
      out += c;
      const m = /^PORT (\d+) (\d+)\n/.exec(out);
      if (m) resolve([Number(m[1]), m[2]]);
    });
    server.once('exit', () => reject(new Error('the MongoDB test server ended')));
  });
  const post = async (what, body) => (await fetch(`http://127.0.0.1:${control}/${what}`, { method: 'POST', body: JSON.stringify(body) })).json();
  return { server, port, post };
}

test('a MongoDB connection: discovery from its described collections, bounded document reads, refusals', async () => {
  const mongo = await startMongo();
  try {
    const int = (n) => ({ $numberInt: String(n) });
    await mongo.post('seed', { db: 'shop', collection: 'orders', documents: [1, 2, 3].map((n) => ({ _id: int(n), item: `i${n}`, qty: int(n * 10) })) });
    const live = (await bridge.ok('connect_postgres', { input: {
      source: 'mongodb', host: '127.0.0.1', port: mongo.port, database: 'shop', user: '', password: '', tls: false,
      caCertificate: null, ssh: null, clientIdentity: null, readOnly: false, managedProfile: null,
    } })).id;
    const id = `session:${live}`;
    assert.equal(await codeOf('list_tables', { connection_id: id }), 'SCHEMA_UNAVAILABLE');
    await describe(live);
    const tables = await tool('list_tables', { connection_id: id });
    assert.deepEqual(tables.items.map((t) => t.table), ['orders']);
    const fields = await tool('get_table_schema', { connection_id: id, table: 'orders' });
    assert.deepEqual(fields.items.map((i) => i.column), ['_id', 'item', 'qty']);

    const read = await tool('run_query', { connection_id: id, query: '{"collection":"orders","filter":{},"sort":{"_id":1},"limit":10}', max_rows: 2 });
    assert.deepEqual([read.source, read.snapshot_rows, read.truncated, read.transaction_mode], ['mongodb', 2, true, 'read']);
    assert.deepEqual(read.columns.map((c) => c.name), ['_id', 'item', 'qty']);
    assert.deepEqual(read.rows, [{ _id: '1', item: 'i1', qty: '10' }, { _id: '2', item: 'i2', qty: '20' }]);
    const json = JSON.parse((await tool('export_results', { result_id: read.result_id, format: 'json' })).content);
    assert.deepEqual(json.result.rows, [['1', 'i1', '10'], ['2', 'i2', '20']]);

    // Script evaluation and write stages never reach the server; a tool this kind lacks says so.
    const sent = (await mongo.post('commands', {})).length;
    for (const query of ['{"collection":"orders","filter":{"$where":"sleep(1)"}}',
      '{"collection":"orders","pipeline":[{"$merge":{"into":"copy"}}]}', 'SELECT * FROM orders']) {
      assert.equal(await codeOf('run_query', { connection_id: id, query }), 'QUERY_REJECTED', query);
    }
    assert.equal((await mongo.post('commands', {})).length, sent);
    assert.equal(await codeOf('count_rows', { connection_id: id, table: 'orders' }), 'UNSUPPORTED_CAPABILITY');
    assert.equal((await tool('server_info', { connection_id: id })).source, 'mongodb');
    const stored = await mongo.post('store', { db: 'shop', collection: 'orders' });
    assert.deepEqual(stored.map((d) => d.item), ['i1', 'i2', 'i3']);
  } finally {
    mongo.server.kill();
  }
});
