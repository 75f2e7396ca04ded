// tools/list round trips from the official TypeScript SDK client: Tessary's MCP endpoint (run by
// tessary-bridge) beside the SDK's own McpServer over streamable HTTP serving the same catalogue.
//
//   node bench/mcp/tools_list_bench.mjs <path of tessary-bridge> [round trips, default 1000]
//
// Needs the test client installed (scripts/install-deps puts it into tests/mcp/node_modules).
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const sdk = (p) => import(path.join(repo, 'tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm', p));
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const { McpServer } = await sdk('server/mcp.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { ListToolsRequestSchema } = await sdk('types.js');

const bridgePath = process.argv[2];
const rounds = Number(process.argv[3] ?? 1000);
if (!bridgePath) {
  console.error('usage: tools_list_bench.mjs <tessary-bridge> [round trips]');
  process.exit(2);
}
const catalogue = JSON.parse(readFileSync(path.join(repo, 'tests/mcp/tools_list.golden.json'), 'utf8'))
  .filter((t) => t.name !== 'execute_write');

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

// Tessary through the bridge.
const home = mkdtempSync(path.join(os.tmpdir(), 'tessary-mcp-bench-'));
const bridge = spawn(bridgePath, [], {
  env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), TESSARY_VAULT: 'file' },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const replies = new Map();
readline.createInterface({ input: bridge.stdout }).on('line', (line) => {
  const msg = JSON.parse(line);
  replies.get(msg.id)?.(msg);
});
const call = (id, cmd, args) => new Promise((resolve) => {
  replies.set(id, resolve);
  bridge.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
});
const tessaryPort = await freePort();
const started = await call(1, 'mcp_start', { port: tessaryPort });
if (!('ok' in started)) throw new Error(JSON.stringify(started));

// The SDK's own server with the same catalogue, one transport per session.
const sessions = new Map();
const sdkServer = http.createServer(async (req, res) => {
  const id = req.headers['mcp-session-id'];
  let transport = id && sessions.get(id);
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    const server = new McpServer({ name: 'reference', version: '1.0.0' }, { capabilities: { tools: {} } });
    server.server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: catalogue }));
    await server.connect(transport);
  }
  await transport.handleRequest(req, res);
});
await new Promise((r) => sdkServer.listen(0, '127.0.0.1', r));

async function measure(url) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  for (let i = 0; i < 50; i++) await client.listTools();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) {
    const { tools } = await client.listTools();
    if (tools.length !== 16) throw new Error(`unexpected catalogue of ${tools.length}`);
  }
  const ns = Number(process.hrtime.bigint() - t0);
  await client.close();
  return ns / rounds / 1000;
}

const tessary = await measure(`http://127.0.0.1:${tessaryPort}/mcp`);
const reference = await measure(`http://127.0.0.1:${sdkServer.address().port}/mcp`);
console.log(`tools/list round trips: ${rounds}`);
console.log(`  Tessary endpoint:      ${tessary.toFixed(1)} us per round trip`);
console.log(`  SDK McpServer (node):  ${reference.toFixed(1)} us per round trip`);
console.log(`  ratio Tessary/SDK:     ${(tessary / reference).toFixed(2)}`);

await call(2, 'mcp_stop', {});
bridge.stdin.end();
await new Promise((r) => bridge.on('exit', r));
sdkServer.close();
sdkServer.closeAllConnections?.();
rmSync(home, { recursive: true, force: true });
