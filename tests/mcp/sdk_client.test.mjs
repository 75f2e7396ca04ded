// The MCP endpoint as agents see it: tessary-bridge runs the backend, the official TypeScript SDK
// client and plain HTTP requests talk to it, and a stalling proxy before PostgreSQL makes
// connection probes hang.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parse as parseCsv } from 'csv-parse/sync';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startStallingProxy } from '../support/stalling_proxy.mjs';
import { Bridge, freePort, services, waitFor } from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const golden = JSON.parse(readFileSync(path.join(here, 'tools_list.golden.json'), 'utf8'));

let home, bridge, env, proxy, port, url;

function pgInput(viaProxy) {
  return {
    source: 'postgres', host: env.PG_HOST, port: viaProxy ? proxy.port : Number(env.PG_PORT),
    // Without TLS: the health checks under test are the same, and a probe's login then fits its
    // 2 seconds even on a busy machine running sanitizer builds.
    database: env.PG_DATABASE, user: env.PG_USER, password: env.PG_PASSWORD, tls: false,
    caCertificate: null, ssh: null, clientIdentity: null,
    readOnly: false, managedProfile: null,
  };
}

async function connectClient() {
  const client = new Client({ name: 'tessary-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(url);
  await client.connect(transport);
  return { client, transport };
}

// One JSON-RPC request over plain HTTP; the parsed answer and the response.
async function rpc(body, headers = {}) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await response.text();
  return { response, json: text ? JSON.parse(text) : null };
}

async function initialize(version) {
  const { response, json } = await rpc({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
  });
  return { session: response.headers.get('mcp-session-id'), result: json.result };
}

const status = () => bridge.ok('mcp_status');

before(async () => {
  env = services();
  home = mkdtempSync(path.join(os.tmpdir(), 'tessary-mcp-'));
  bridge = new Bridge(home);
  proxy = await startStallingProxy('127.0.0.1', Number(env.PG_PORT));
});

after(async () => {
  if (bridge) await bridge.finish();
  if (proxy) await proxy.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

test('start, stop and status commands', async () => {
  for (const bad of [1023, 0])
    assert.deepEqual(await bridge.call('mcp_start', { port: bad }).then((r) => r.err), 'Choose a port from 1024 to 65535.');
  const holder = net.createServer();
  await new Promise((r) => holder.listen(0, '127.0.0.1', r));
  const r = await bridge.call('mcp_start', { port: holder.address().port });
  assert.equal(r.err, 'Port unavailable. Choose another port and retry.');
  assert.equal((await status()).port, null);
  await new Promise((r) => holder.close(r));
  port = await freePort();
  url = new URL(`http://127.0.0.1:${port}/mcp`);
  assert.equal(await bridge.ok('mcp_start', { port }), null);
  assert.equal((await bridge.call('mcp_start', { port })).err, 'MCP is already running. Stop it before changing ports.');
  const s = await status();
  assert.deepEqual(Object.keys(s), ['port', 'protocolVersion', 'allowWrites', 'activity', 'active']);
  assert.deepEqual(s, { port, protocolVersion: '2026-07-28', allowWrites: false, activity: [], active: [] });
  assert.equal(await bridge.ok('mcp_stop'), null);
  assert.equal(await bridge.ok('mcp_stop'), null);
  assert.equal(await bridge.ok('mcp_start', { port }), null);
  assert.equal(await bridge.ok('mcp_cancel', { id: 'nothing-runs-under-this-id' }), null);
});

test('the SDK client connects and lists the catalogue', async () => {
  const { client, transport } = await connectClient();
  assert.deepEqual(client.getServerVersion(), { name: 'tessary', title: 'Tessary', version: '1.0.9' });
  assert.equal(transport.protocolVersion, '2025-11-25');
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  let { tools } = await client.listTools();
  assert.equal(tools.length, 16);
  assert.equal(tools[2].name, 'export_results');
  await bridge.ok('mcp_set_writes', { allowWrites: true });
  ({ tools } = await client.listTools());
  assert.equal(tools.length, 17);
  assert.equal(tools[2].name, 'execute_write');
  assert.deepEqual(tools, golden);
  await bridge.ok('mcp_set_writes', { allowWrites: false });
  await client.close();
});

test('protocol answers over plain HTTP', async () => {
  for (const [asked, answered] of [['2025-06-18', '2025-06-18'], ['2026-07-28', '2025-11-25'], ['1.0', '2025-11-25']])
    assert.equal((await initialize(asked)).result.protocolVersion, answered);
  const { session } = await initialize('2025-11-25');
  const h = { 'mcp-session-id': session };
  const listed = await rpc({ jsonrpc: '2.0', id: 2, method: 'tools/list' }, h);
  // The wire form, member order included.
  assert.equal(JSON.stringify(listed.json.result.tools), JSON.stringify(golden.filter((t) => t.name !== 'execute_write')));

  const old = await rpc({ jsonrpc: '2.0', id: 3, method: 'tools/list',
    params: { _meta: { 'io.modelcontextprotocol/protocolVersion': '2024-11-05' } } }, h);
  assert.deepEqual(old.json.error, { code: -32022, message: 'Unsupported protocol version',
    data: { requested: '2024-11-05', supported: ['2026-07-28', '2025-11-25', '2025-06-18', '2025-03-26'] } });
  const noCaps = await rpc({ jsonrpc: '2.0', id: 4, method: 'tools/call',
    params: { name: 'list_connections', _meta: { 'io.modelcontextprotocol/protocolVersion': '2026-07-28' } } }, h);
  assert.equal(noCaps.json.error.code, -32602);
  assert.ok(noCaps.json.error.message.endsWith(': io.modelcontextprotocol/clientCapabilities'));
  const cursor = await rpc({ jsonrpc: '2.0', id: 5, method: 'tools/list', params: { cursor: '' } }, h);
  assert.deepEqual(cursor.json.error, { code: -32602, message: 'No continuation cursor' });
  const foo = await rpc({ jsonrpc: '2.0', id: 6, method: 'foo/bar' }, h);
  assert.deepEqual(foo.json.error, { code: -32601, message: 'foo/bar' });
  const garbage = await rpc('{"jsonrpc": "2.0", "id": 7,', h);
  assert.equal(garbage.json.error.code, -32700);

  const before = await status();
  const call = (name, args) => rpc({ jsonrpc: '2.0', id: 8, method: 'tools/call', params: { name, arguments: args } }, h);
  assert.equal((await call('Run_Query', { connection_id: 'c', query: 'SELECT 1' })).json.error.message, 'Unknown tool');
  for (const max_rows of [1001, 0, 10.5, '10']) {
    const r = await call('run_query', { connection_id: 'c', query: 'SELECT 1', max_rows });
    assert.deepEqual(r.json.error, { code: -32602, message: 'Arguments do not match the tool schema' }, String(max_rows));
  }
  const wide = await call('run_query', { connection_id: 'c', query: '€'.repeat(30000) });
  assert.equal(wide.json.error.message, 'Arguments do not match the tool schema');
  // Refused calls take no permit and leave no activity.
  const afterRefusals = await status();
  assert.deepEqual(afterRefusals.activity, before.activity);
  assert.deepEqual(afterRefusals.active, []);
  const unknown = await call('list_schemas', { connection_id: 'c' });
  assert.equal(unknown.json.result.isError, true);
  assert.deepEqual(unknown.json.result.structuredContent,
    { code: 'CONNECTION_UNAVAILABLE', message: 'No connected source has this connection_id. Use list_connections.' });
});

test('health: an open PostgreSQL connection is online, a removed SQLite file is not', async () => {
  const direct = await bridge.ok('connect_postgres', { input: pgInput(false) });
  const file = path.join(home, 'gone.sqlite');
  const { DatabaseSync } = await import('node:sqlite').catch(() => ({}));
  if (DatabaseSync) new DatabaseSync(file).close();
  else writeFileSync(file, '');
  const lite = await bridge.ok('connect_postgres', { input: {
    source: 'sqlite', host: '', port: 0, database: file, user: '', password: '', tls: false,
    caCertificate: null, ssh: null, clientIdentity: null, readOnly: false, managedProfile: null } });
  rmSync(file);
  const { client } = await connectClient();
  // A probe has 2 seconds; on a busy machine a TLS login can take longer, so a few listings may
  // pass before one sees the server answer in time.
  let connections, pg;
  for (let attempt = 0; attempt < 5; attempt++) {
    ({ connections } = (await client.callTool({ name: 'list_connections', arguments: {} })).structuredContent);
    pg = connections.find((c) => c.connection_id === `session:${direct.id}`);
    if (pg.health === 'online') break;
  }
  assert.equal(pg.health, 'online', pg.health_detail);
  assert.deepEqual(Object.keys(pg), ['connection_id', 'name', 'source', 'online', 'health', 'checked_at',
    'read_data', 'writes_enabled', 'write_supported', 'file_backed']);
  assert.equal(pg.health, 'online');
  assert.equal(pg.source, 'postgres');
  assert.equal(pg.write_supported, true);
  const sqlite = connections.find((c) => c.connection_id === `session:${lite.id}`);
  assert.equal(sqlite.health, 'unreachable');
  assert.equal(sqlite.file_backed, true);
  assert.equal(sqlite.health_detail, 'Tessary could not read the local database. Check that the file is still available.');
  await client.close();
});

// A listing is held only while its probe of the stalled proxy waits (about two seconds). On a busy
// machine a status poll can miss that window; calls that ended before they were seen running are
// started again, so the step that follows always acts on running calls. `start` returns the calls.
async function whileRunning(start, seen, what) {
  for (let attempt = 0; attempt < 10; attempt++) {
    const calls = await start();
    let settled = false;
    Promise.allSettled(calls).then(() => (settled = true));
    const end = Date.now() + 60000;
    while (!settled && Date.now() < end) {
      if (await seen()) return calls;
      await new Promise((r) => setTimeout(r, 25));
    }
    if (!settled) break;
  }
  assert.fail(`timed out waiting for ${what}`);
}

test('admission: rate limit, client cancellation, user cancellation and policy changes', async () => {
  const viaProxy = `session:${(await bridge.ok('connect_postgres', { input: pgInput(true) })).id}`;
  proxy.stall();
  const { client } = await connectClient();
  const listing = () => client.callTool({ name: 'list_connections', arguments: {} });
  let activityBefore = 0;
  const [first, second] = await whileRunning(async () => {
    activityBefore = (await status()).activity.length;
    return [listing(), listing()];
  }, async () => (await status()).active.length === 2, 'two running calls');
  const third = await listing();
  assert.equal(third.isError, true);
  assert.deepEqual(third.structuredContent,
    { code: 'RATE_LIMITED', message: 'Two MCP requests are already running. Retry shortly.' });
  for (const r of await Promise.all([first, second])) {
    assert.equal(r.isError, false);
    assert.equal(r.structuredContent.connections.find((c) => c.connection_id === viaProxy).health, 'unknown');
  }
  assert.equal((await status()).activity.length, activityBefore + 2);

  // The client's AbortSignal: its call rejects, the server ends the call as failed.
  let abort;
  const [aborted] = await whileRunning(() => {
    abort = new AbortController();
    return [client.callTool({ name: 'list_connections', arguments: {} }, undefined, { signal: abort.signal })];
  }, async () => (await status()).activity[0]?.status === 'running', 'a running call');
  const id = (await status()).activity[0].id;
  abort.abort();
  await assert.rejects(aborted);
  await waitFor(async () => (await status()).activity[0].status === 'failed', 'the cancelled call to fail');
  assert.equal((await status()).activity[0].id, id);
  await waitFor(async () => (await status()).active.length === 0, 'the permit to come back');

  // mcp_cancel from the user.
  const [cancelled] = await whileRunning(() => [listing()], async () => (await status()).active.length === 1, 'a running call');
  await bridge.ok('mcp_cancel', { id: (await status()).active[0] });
  assert.deepEqual((await cancelled).structuredContent, { code: 'CANCELLED', message: 'CANCELLED' });

  // A change of the write switch ends running calls.
  const [changed] = await whileRunning(() => [listing()], async () => (await status()).active.length === 1, 'a running call');
  await bridge.ok('mcp_set_writes', { allowWrites: false });
  assert.ok(['POLICY_CHANGED', 'CANCELLED'].includes((await changed).structuredContent.code));
  await client.close();
});

test('health: hanging probes end as unknown within the listing deadline', async () => {
  for (let i = 0; i < 5; i++) {
    proxy.resume();
    await bridge.ok('connect_postgres', { input: pgInput(true) });
  }
  proxy.stall();
  const { client } = await connectClient();
  const started = Date.now();
  const r = await client.callTool({ name: 'list_connections', arguments: {} });
  const elapsed = Date.now() - started;
  const connections = r.structuredContent.connections.filter((c) => c.health_detail?.includes(`:${proxy.port}.`));
  assert.equal(connections.length, 6);
  for (const c of connections) {
    assert.equal(c.health, 'unknown');
    assert.equal(c.online, false);
    assert.equal(c.health_detail,
      `PostgreSQL connection at ${env.PG_HOST}:${proxy.port}. Connection check timed out. Check the host, port, and tunnel if applicable.`);
    assert.equal(typeof c.checked_at, 'number');
  }
  // The sentence shows that the checks' own deadline ended them; the upper bound only shows that
  // the listing did not wait for the stalled probes, and leaves room for a loaded machine.
  assert.ok(elapsed >= 2500 && elapsed < 30000, `listing took ${elapsed} ms`);
  await client.close();
});

test('an exported CSV reads back with a CSV reader', () => {
  const text = readFileSync(process.env.TESSARY_MCP_EXPORT_SAMPLE, 'utf8');
  assert.ok(text.startsWith('\ufeff'));
  assert.ok(text.includes('\r\n,""\r\n'));
  const rows = parseCsv(text, { bom: true, relax_quotes: false });
  assert.deepEqual(rows, [['a', "'=b"], ['', ''], ["'=1+1", 'say "hi"']]);
});

test('workspace_close with a running call stops the server and proceeds', async () => {
  proxy.stall();
  const { client } = await connectClient();
  const running = client.callTool({ name: 'list_connections', arguments: {} }).catch((e) => e);
  await waitFor(async () => (await status()).active.length === 1, 'a running call');
  const started = Date.now();
  assert.equal(await bridge.ok('workspace_close'), null);
  const elapsed = Date.now() - started;
  assert.ok(elapsed < 30000, `close took ${elapsed} ms`);  // the stalled call alone never ends
  proxy.dropAll();
  const outcome = await running;
  if (!(outcome instanceof Error)) assert.ok(['POLICY_CHANGED', 'CANCELLED'].includes(outcome.structuredContent.code));
  await client.close().catch(() => {});
  assert.equal(await bridge.finish(), 0);
  bridge = null;
});
