// One MCP tool call that reads (run_query of 100 rows through the official TypeScript SDK client,
// as plain JSON-RPC over fetch, and as plain JSON-RPC written straight to a kept-alive socket)
// beside the same read through the bridge (execute_read_query on the same PostgreSQL connection),
// in interleaved rounds: min and median of each and the ratios of the SDK call to the others.
// The socket client does what the bridge's pipe client does (write one request, read one answer,
// parse it), so its ratio is the server's cost beside the bridge's; the SDK client's own cost is
// printed apart. The activity log is first filled to its bound of 1,000 entries, as in a
// workspace in use (TESSARY_BENCH_FILL sets how many calls fill it). Then throughput: 8 clients (8 MCP sessions; 8 callers of the bridge) keep calling
// for a while, at most 2 calls in flight at once (the admission limit of the MCP server, which
// refuses a third), and the reads per second of each.
// With TESSARY_BENCH_BASELINE naming an earlier tessary-bridge, its MCP calls (SDK and socket
// client) and its bridge read are timed in the same rounds, and its throughput in the same
// rotation, each against its own bridge read.
//
//   node bench/mcp/call_bench.mjs <path of tessary-bridge> [rounds, default 30]
//
// Needs the test services (TESSARY_SERVICES_ENV) and the test client (tests/mcp/node_modules).
import { randomUUID } from 'node:crypto';
import net from 'node:net';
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
const rounds = Number(process.argv[3] ?? 30);
if (!bridgePath) {
  console.error('usage: call_bench.mjs <tessary-bridge> [rounds]');
  process.exit(2);
}
const env = services();
const query = "SELECT g AS id, 'row ' || g AS label, g * 2 AS twice FROM generate_series(1, 100) AS g";
const kAdmitted = 2;
const kClients = 8;
const kThroughputCalls = Number(process.env.TESSARY_BENCH_CALLS ?? 200);

async function start(binary) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'tessary-mcp-call-bench-'));
  const bridge = new Bridge(home, binary);
  const port = await freePort();
  await bridge.ok('mcp_start', { port });
  const live = (await bridge.ok('connect_postgres', { input: pgInput(env) })).id;
  const clients = [];
  for (let i = 0; i < kClients; i++) {
    const client = new Client({ name: `tessary-bench-${i}`, version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
    clients.push(client);
  }
  const viaTool = async (client = clients[0]) => {
    const r = await client.callTool({ name: 'run_query', arguments: { connection_id: `session:${live}`, query } });
    if (r.isError || r.structuredContent.returned_rows !== 100 || r.structuredContent.next_offset !== null) {
      throw new Error(JSON.stringify(r.structuredContent).slice(0, 300));
    }
  };
  // The same call as plain JSON-RPC over fetch, on a session of its own: what the SDK client
  // adds on its side (its transport and the validation of the result) is left out.
  const url = `http://127.0.0.1:${port}/mcp`;
  const plain = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
  const init = await fetch(url, {
    method: 'POST', headers: plain,
    body: JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'tessary-bench-plain', version: '1.0.0' } } }),
  });
  await init.text();
  const session = { ...plain, 'mcp-session-id': init.headers.get('mcp-session-id'), 'mcp-protocol-version': '2025-06-18' };
  await (await fetch(url, { method: 'POST', headers: session,
    body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) })).text();
  let rpcId = 1;
  const viaPlain = async () => {
    const r = await (await fetch(url, { method: 'POST', headers: session,
      body: JSON.stringify({ jsonrpc: '2.0', id: rpcId++, method: 'tools/call',
        params: { name: 'run_query', arguments: { connection_id: `session:${live}`, query } } }) })).json();
    if (r.result?.isError || r.result?.structuredContent?.returned_rows !== 100) {
      throw new Error(JSON.stringify(r).slice(0, 300));
    }
  };
  // The same call written to a kept-alive socket and its answer read by Content-Length: a
  // client with no HTTP library between it and the server, like the bridge's pipe client.
  const rawSession = async () => {
    // The server ends a kept-alive connection that stays idle for 10 s, as HTTP clients expect:
    // the next request then opens a new one, as a fetch client's pool does.
    let socket = null;
    let buffered = Buffer.alloc(0);
    let waiting = null;
    const pump = () => {
      if (!waiting) return;
      const head = buffered.indexOf('\r\n\r\n');
      if (head < 0) return;
      const text = buffered.subarray(0, head).toString('latin1');
      const m = /\r\ncontent-length: *(\d+)/i.exec(text);
      const length = m ? Number(m[1]) : 0;
      if (buffered.length < head + 4 + length) return;
      const body = buffered.subarray(head + 4, head + 4 + length).toString('utf8');
      buffered = buffered.subarray(head + 4 + length);
      const done = waiting;
      waiting = null;
      done({ head: text, body });
    };
    const open = async () => {
      const s = net.connect(port, '127.0.0.1');
      s.setNoDelay(true);
      await new Promise((r, j) => { s.once('connect', r); s.once('error', j); });
      s.on('data', (d) => { buffered = buffered.length ? Buffer.concat([buffered, d]) : d; pump(); });
      s.on('close', () => {
        if (socket === s) socket = null;
        if (waiting) waiting.fail(new Error('the server closed the connection during a call'));
      });
      s.on('error', () => {});
      buffered = Buffer.alloc(0);
      socket = s;
    };
    const send = async (headers, body) => {
      if (!socket) await open();
      return new Promise((resolve, reject) => {
        waiting = resolve;
        waiting.fail = reject;
        const bytes = Buffer.from(body);
        let head = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
          `Accept: application/json, text/event-stream\r\nContent-Length: ${bytes.length}\r\n`;
        for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`;
        socket.write(Buffer.concat([Buffer.from(head + '\r\n'), bytes]));
      });
    };
    const opened = await send({}, JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'tessary-bench-raw', version: '1.0.0' } } }));
    const id = /\r\nmcp-session-id: *([^\r]+)/i.exec(opened.head)[1];
    const headers = { 'Mcp-Session-Id': id, 'Mcp-Protocol-Version': '2025-06-18' };
    await send(headers, JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
    let next = 1;
    const call = async () => {
      const r = JSON.parse((await send(headers, JSON.stringify({ jsonrpc: '2.0', id: next++, method: 'tools/call',
        params: { name: 'run_query', arguments: { connection_id: `session:${live}`, query } } }))).body);
      if (r.result?.isError || r.result?.structuredContent?.returned_rows !== 100) {
        throw new Error(JSON.stringify(r).slice(0, 300));
      }
    };
    return { call, close: () => socket?.destroy() };
  };
  const raws = [];
  for (let i = 0; i < kClients; i++) raws.push(await rawSession());
  const viaRaw = (i = 0) => raws[i].call();
  const viaBridge = async () => {
    const r = await bridge.call('execute_read_query', { connectionId: live, queryId: randomUUID(), sql: query });
    if (!r.ok || r.ok.rows.length !== 100) throw new Error(JSON.stringify(r).slice(0, 300));
  };
  const stop = async () => {
    for (const c of clients) await c.close();
    for (const r of raws) r.close();
    await bridge.finish();
    rmSync(home, { recursive: true, force: true });
  };
  return { clients, viaTool, viaPlain, viaRaw, viaBridge, stop };
}

const ours = await start(bridgePath);
const baseline = process.env.TESSARY_BENCH_BASELINE ? await start(process.env.TESSARY_BENCH_BASELINE) : null;
// A workspace in use holds its 1,000 newest activity entries, and every entry written prunes
// against them: the log is filled to that bound first (two calls at a time), so that the rounds
// time the calls of a server in use, not of a first start.
const kFill = Number(process.env.TESSARY_BENCH_FILL ?? 1000);
for (const side of [ours, baseline]) {
  if (!side) continue;
  let left = kFill;
  await Promise.all([0, 1].map(async (i) => { while (left-- > 0) await side.viaRaw(i); }));
}

const paths = [
  { label: 'tessary MCP run_query (SDK client)', run: () => ours.viaTool(), ms: [] },
  { label: 'tessary-bridge execute_read_query', run: () => ours.viaBridge(), ms: [] },
  { label: 'tessary MCP run_query (plain JSON-RPC)', run: () => ours.viaPlain(), ms: [] },
  { label: 'tessary MCP run_query (JSON-RPC on a socket)', run: () => ours.viaRaw(), ms: [] },
];
if (baseline) {
  paths.push({ label: 'baseline MCP run_query', run: () => baseline.viaTool(), ms: [] });
  paths.push({ label: 'baseline MCP run_query (socket)', run: () => baseline.viaRaw(), ms: [] });
  paths.push({ label: 'baseline bridge execute_read_query', run: () => baseline.viaBridge(), ms: [] });
}
for (const p of paths) await p.run();
// Each round starts with the next path: the first path of a round runs slower.
for (let r = 0; r < rounds; r++) {
  for (let k = 0; k < paths.length; k++) {
    const p = paths[(r + k) % paths.length];
    const t0 = performance.now();
    await p.run();
    p.ms.push(performance.now() - t0);
  }
}
const figures = (ms) => {
  const s = [...ms].sort((a, b) => a - b);
  const median = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return { min: s[0], median };
};
console.log(`\nOne read of 100 rows x 3 columns (${rounds} interleaved rounds)`);
for (const p of paths) {
  const f = figures(p.ms);
  console.log(`  ${p.label.padEnd(40)} min ${f.min.toFixed(2).padStart(7)} ms  median ${f.median.toFixed(2).padStart(7)} ms`);
}
const mine = figures(paths[0].ms);
for (const p of paths.slice(1)) {
  const f = figures(p.ms);
  console.log(`  ratio to ${p.label}: min ${(mine.min / f.min).toFixed(2)}, median ${(mine.median / f.median).toFixed(2)}`);
}
{
  const bridgeFigures = figures(paths[1].ms);
  for (const k of [2, 3]) {
    const f = figures(paths[k].ms);
    console.log(`  ratio of ${paths[k].label} to the bridge read: min ${(f.min / bridgeFigures.min).toFixed(2)}, median ${(f.median / bridgeFigures.median).toFixed(2)}`);
  }
  const raw = figures(paths[3].ms);
  console.log(`  the SDK client's own cost (SDK call less the socket call): min ${(mine.min - raw.min).toFixed(2)} ms, median ${(mine.median - raw.median).toFixed(2)} ms`);
  if (baseline) {
    // The baseline's own bridge read is its denominator, so load on either side cancels out.
    const bb = figures(paths[6].ms);
    for (const k of [4, 5]) {
      const f = figures(paths[k].ms);
      console.log(`  ratio of ${paths[k].label} to its bridge read: min ${(f.min / bb.min).toFixed(2)}, median ${(f.median / bb.median).toFixed(2)}`);
    }
  }
}

// kClients callers share kAdmitted slots, so the server is never asked for more than it admits.
async function throughput(call) {
  let free = kAdmitted;
  const waiting = [];
  const take = () => (free > 0 ? (free--, Promise.resolve()) : new Promise((r) => waiting.push(r)));
  const give = () => (waiting.length ? waiting.shift()() : free++);
  let left = kThroughputCalls;
  const t0 = performance.now();
  await Promise.all(Array.from({ length: kClients }, async (_, i) => {
    while (left > 0) {
      left--;
      await take();
      try {
        await call(i);
      } finally {
        give();
      }
    }
  }));
  return kThroughputCalls / ((performance.now() - t0) / 1000);
}
const rates = { tool: [], raw: [], bridge: [], baseTool: [], baseRaw: [], baseBridge: [] };
const kRateRuns = Number(process.env.TESSARY_BENCH_RATE_RUNS ?? 6);
for (let r = 0; r < kRateRuns; r++) {
  // Rotating which runs first.
  const runs = [
    async () => rates.tool.push(await throughput((i) => ours.viaTool(ours.clients[i]))),
    async () => rates.raw.push(await throughput((i) => ours.viaRaw(i))),
    async () => rates.bridge.push(await throughput(() => ours.viaBridge())),
  ];
  if (baseline) {
    runs.push(async () => rates.baseTool.push(await throughput((i) => baseline.viaTool(baseline.clients[i]))));
    runs.push(async () => rates.baseRaw.push(await throughput((i) => baseline.viaRaw(i))));
    runs.push(async () => rates.baseBridge.push(await throughput(() => baseline.viaBridge())));
  }
  for (let k = 0; k < runs.length; k++) await runs[(r + k) % runs.length]();
}
const best = (xs) => Math.max(...xs);
const median = (xs) => figures(xs).median;
console.log(`\n${kClients} clients, at most ${kAdmitted} calls in flight, ${kThroughputCalls} reads per run (best and median of ${kRateRuns})`);
console.log(`  MCP run_query (SDK client):   ${best(rates.tool).toFixed(1)} reads/s (runs: ${rates.tool.map((x) => x.toFixed(1)).join(', ')})`);
console.log(`  MCP run_query (socket):       ${best(rates.raw).toFixed(1)} reads/s (runs: ${rates.raw.map((x) => x.toFixed(1)).join(', ')})`);
console.log(`  bridge execute_read_query:    ${best(rates.bridge).toFixed(1)} reads/s (runs: ${rates.bridge.map((x) => x.toFixed(1)).join(', ')})`);
console.log(`  MCP share of the bridge's reads per second, SDK client: best ${(best(rates.tool) / best(rates.bridge)).toFixed(2)}, median ${(median(rates.tool) / median(rates.bridge)).toFixed(2)}`);
console.log(`  MCP share of the bridge's reads per second, socket client: best ${(best(rates.raw) / best(rates.bridge)).toFixed(2)}, median ${(median(rates.raw) / median(rates.bridge)).toFixed(2)}`);
if (baseline) {
  console.log(`  baseline MCP (SDK client):     ${best(rates.baseTool).toFixed(1)} reads/s (runs: ${rates.baseTool.map((x) => x.toFixed(1)).join(', ')})`);
  console.log(`  baseline MCP (socket):         ${best(rates.baseRaw).toFixed(1)} reads/s (runs: ${rates.baseRaw.map((x) => x.toFixed(1)).join(', ')})`);
  console.log(`  baseline bridge:               ${best(rates.baseBridge).toFixed(1)} reads/s (runs: ${rates.baseBridge.map((x) => x.toFixed(1)).join(', ')})`);
  console.log(`  baseline MCP share of its bridge's reads per second, SDK client: best ${(best(rates.baseTool) / best(rates.baseBridge)).toFixed(2)}, median ${(median(rates.baseTool) / median(rates.baseBridge)).toFixed(2)}`);
  console.log(`  baseline MCP share of its bridge's reads per second, socket client: best ${(best(rates.baseRaw) / best(rates.baseBridge)).toFixed(2)}, median ${(median(rates.baseRaw) / median(rates.baseBridge)).toFixed(2)}`);
}

await ours.stop();
if (baseline) await baseline.stop();
