// run_query of 1,000 rows through the official TypeScript SDK client (max_rows 1000, then
// get_result until next_offset is null), beside psql fetching the same rows, on the test
// PostgreSQL server. Both open a fresh database session per round, as each does for a user.
//
//   node bench/mcp/tools_bench.mjs <path of tessary-bridge> [rounds, default 20]
//
// Needs the test services (TESSARY_SERVICES_ENV) and the test client (tests/mcp/node_modules).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const { Bridge, freePort, pgInput, services } = await import(path.join(repo, 'tests/mcp/harness.mjs'));
const sdk = (p) => import(path.join(repo, 'tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm', p));
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const bridgePath = process.argv[2];
const rounds = Number(process.argv[3] ?? 20);
if (!bridgePath) {
  console.error('usage: tools_bench.mjs <tessary-bridge> [rounds]');
  process.exit(2);
}
const env = services();
const query = "SELECT g AS id, 'row ' || g AS label, g * 2 AS twice FROM generate_series(1, 1000) AS g";

const home = mkdtempSync(path.join(os.tmpdir(), 'tessary-mcp-tools-bench-'));
const bridge = new Bridge(home, bridgePath);
const port = await freePort();
await bridge.ok('mcp_start', { port });
const live = (await bridge.ok('connect_postgres', { input: pgInput(env) })).id;
const client = new Client({ name: 'tessary-bench', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));

async function viaTools() {
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    if (r.isError) throw new Error(JSON.stringify(r.structuredContent));
    return r.structuredContent;
  };
  let page = await call('run_query', { connection_id: `session:${live}`, query, max_rows: 1000 });
  let rows = page.returned_rows;
  while (page.next_offset !== null) {
    page = await call('get_result', { result_id: page.result_id, offset: page.next_offset, limit: 200 });
    rows += page.returned_rows;
  }
  return rows;
}

function viaPsql() {
  const r = spawnSync('psql', ['-X', '-q', '-A', '-t', '-h', env.PG_HOST, '-p', env.PG_PORT, '-U', env.PG_USER,
    '-d', env.PG_DATABASE, '-c', query], {
    env: { ...process.env, PGPASSWORD: env.PG_PASSWORD, PGSSLMODE: 'disable' }, encoding: 'utf8', maxBuffer: 1 << 26,
  });
  if (r.status !== 0) throw new Error(r.stderr);
  return r.stdout.trim().split('\n').length;
}

async function time(fn) {
  const samples = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now();
    const rows = await fn();
    samples.push(performance.now() - t0);
    if (rows !== 1000) throw new Error(`fetched ${rows} rows`);
  }
  samples.sort((a, b) => a - b);
  return samples[Math.floor(samples.length / 2)];
}

await viaTools();  // warm both paths once
viaPsql();
const tools = await time(viaTools);
const plain = await time(async () => viaPsql());
console.log(`rows per round: 1000; rounds: ${rounds}`);
console.log(`tessary run_query + get_result (median): ${tools.toFixed(1)} ms`);
console.log(`psql (median):                           ${plain.toFixed(1)} ms`);
console.log(`ratio tessary / psql: ${(tools / plain).toFixed(2)}`);

await client.close();
await bridge.finish();
rmSync(home, { recursive: true, force: true });
