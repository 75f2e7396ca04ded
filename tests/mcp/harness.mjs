// Shared pieces of the MCP client tests: the services' ports and logins, tessary-bridge driven by
// JSON lines, psql against the test server, and polling.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import readline from 'node:readline';

export function services() {
  const file = process.env.TESSARY_SERVICES_ENV ?? '/tmp/tessary-services/services.env';
  const env = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) env[line.slice(0, at)] = line.slice(at + 1);
  }
  for (const key of ['PG_HOST', 'PG_PORT', 'PG_USER', 'PG_PASSWORD', 'PG_DATABASE', 'PG_ADMIN_USER', 'PG_ADMIN_PASSWORD'])
    assert.ok(env[key], `services.env lacks ${key}`);
  return env;
}

export class Bridge {
  constructor(home, binary = process.env.TESSARY_BRIDGE) {
    this.waiters = new Map();
    this.nextId = 1;
    this.child = spawn(binary, [], {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/data`, TESSARY_VAULT: 'file' },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      if (msg.id === undefined) return;
      this.waiters.get(msg.id)?.(msg);
      this.waiters.delete(msg.id);
    });
  }
  call(cmd, args = {}) {
    const id = this.nextId++;
    const reply = new Promise((resolve) => this.waiters.set(id, resolve));
    this.child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
    return reply;
  }
  async ok(cmd, args = {}) {
    const r = await this.call(cmd, args);
    assert.ok('ok' in r, `${cmd}: ${JSON.stringify(r.err)}`);
    return r.ok;
  }
  async finish() {
    this.child.stdin.end();
    return this.exited;
  }
}

export async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls for up to a minute: a loaded machine may be slow, never this slow.
export async function waitFor(pred, what) {
  const end = Date.now() + 60000;
  while (Date.now() < end) {
    if (await pred()) return;
    await sleep(25);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Runs SQL through psql (unaligned, tuples only) and returns its output; fails on any error.
export function psql(env, sql, { database = env.PG_DATABASE, admin = false } = {}) {
  const r = spawnSync('psql', ['-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1',
    '-h', env.PG_HOST, '-p', env.PG_PORT, '-U', admin ? env.PG_ADMIN_USER : env.PG_USER, '-d', database, '-c', sql], {
    env: { ...process.env, PGPASSWORD: admin ? env.PG_ADMIN_PASSWORD : env.PG_PASSWORD, PGSSLMODE: 'disable' },
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, `psql failed: ${r.stderr}`);
  return r.stdout.trim();
}

export function pgInput(env, { database = env.PG_DATABASE, port = Number(env.PG_PORT), readOnly = false } = {}) {
  return {
    source: 'postgres', host: env.PG_HOST, port, database, user: env.PG_USER, password: env.PG_PASSWORD,
    tls: false, caCertificate: null, ssh: null, clientIdentity: null, readOnly, managedProfile: null,
  };
}

export function sqliteInput(file) {
  return {
    source: 'sqlite', host: '', port: 0, database: file, user: '', password: '', tls: false,
    caCertificate: null, ssh: null, clientIdentity: null, readOnly: false, managedProfile: null,
  };
}
