// What every conformance check needs: a CA and a server certificate made for the run, an in-test
// server started as its own process (its announced ports read from its first lines), and a small
// HTTPS JSON caller for the servers' control endpoints.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

export const testsDir = path.resolve(new URL('.', import.meta.url).pathname, '../..');

// No client may reach the network: the checks speak to loopback only.
for (const name of ['HTTP_PROXY', 'HTTPS_PROXY', 'http_proxy', 'https_proxy', 'ALL_PROXY', 'all_proxy']) delete process.env[name];
process.env.NO_PROXY = '*';

// A CA and a certificate for `hosts` (with localhost and 127.0.0.1), in a folder removed at exit.
export function certificates(hosts = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessary-conformance-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=conformance CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'key.pem', '-out', 'server.csr', '-subj', '/CN=localhost');
  const names = ['DNS:localhost', 'IP:127.0.0.1', ...hosts.map((h) => 'DNS:' + h)].join(',');
  fs.writeFileSync(path.join(dir, 'server.ext'),
    `basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=${names}\n`);
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '0x1234', '-days', '2',
    '-extfile', 'server.ext', '-out', 'cert.pem');
  return {
    dir,
    ca: path.join(dir, 'ca.pem'),
    cert: path.join(dir, 'cert.pem'),
    key: path.join(dir, 'key.pem'),
    caPem: fs.readFileSync(path.join(dir, 'ca.pem'), 'utf8'),
  };
}

// Starts tests/<folder>/server.mjs with `args`; resolves once its output matches `ready` (a
// RegExp), with the match and a stop function.
export function startServer(folder, args, ready = /PORT (\d+)/, env = {}) {
  const child = spawn(process.execPath, [path.join(testsDir, folder, 'server.mjs'), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, ...env },
  });
  const stop = () => { if (child.exitCode === null) child.kill(); };
  process.on('exit', stop);
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (d) => {
      text += d;
      const m = ready.exec(text);
      if (m) resolve({ child, match: m, stop });
    });
    child.on('exit', (code) => reject(new Error(`${folder} ended with ${code}: ${text}`)));
  });
}

// One JSON request; resolves {status, headers, body} (the body parsed when it is JSON).
export function call(url, { method = 'GET', body, headers = {}, ca } = {}) {
  const u = new URL(url);
  const mod = u.protocol === 'https:' ? https : http;
  const text = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = mod.request(u, { method, ca, headers: { 'content-type': 'application/json', ...headers } }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => {
        let parsed = data;
        try { parsed = JSON.parse(data); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, body: parsed });
      });
    });
    req.on('error', reject);
    req.end(text);
  });
}

// Polls `check` (an async function) until it returns a truthy value.
export async function until(check, what, tries = 600) {
  for (let i = 0; i < tries; i += 1) {
    const v = await check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('never became true: ' + what);
}

// A loopback port free at the moment of asking, for a server that cannot announce its own.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}
