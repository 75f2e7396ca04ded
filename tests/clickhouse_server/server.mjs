// A current ClickHouse engine (chdb) behind ClickHouse's HTTP interface, for tests that need what
// the packaged 18.16 server lacks. The SQL, the URL settings and query_id go to the engine as
// they are, and answers and error codes are the engine's own; only the HTTP framing is this
// server's: the status, the X-ClickHouse-Exception-Code header, Basic credentials, and the
// registry of running queries that KILL QUERY reads.
//
// Usage: node server.mjs <data folder> <cert.pem> <key.pem> <user> <password>
// Prints "PORT <n>" once it listens on 127.0.0.1 (HTTPS). Test controls, outside ClickHouse's
// own interface:
//   GET  /__requests  every statement request so far: {url, database, body} (no credentials)
//   POST /__control   JSON merged into the behaviour:
//        killDelayMs  wait this long before answering a kill
//        killEmpty    answer kills with no rows
//        failures     [{match, status, code, body}]: a statement containing `match` is answered
//                     with that status, exception code header (sent as given) and body
//        hold         a statement containing this text is held like one with /* hold */
//        streams      [{match, chunks, hold}]: a statement containing `match` is answered 200
//                     with `chunks` written one by one (a chunk {repeat, times} is `repeat`
//                     written `times` times), then ended, or with `hold` kept open until killed
// A statement holding the comment /* hold */ is registered and never answered until killed.
//
// Scopes, for tests sharing one server: a control request naming "scope": S (in its body, or
// ?scope=S on /__requests) makes scope S, with a data folder of its own (so databases and tables
// of its own), its own behaviour, request log and running queries. A statement whose Basic user is
// S (with the server's password) runs in scope S; the configured user's statements, and control
// requests naming no scope, belong to the default scope (the data folder given).
import fs from 'node:fs';
import path from 'node:path';
import https from 'node:https';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const chdb = require('chdb');

const [dataDir, certFile, keyFile, user, password] = process.argv.slice(2);

class Scope {
  constructor(folder) {
    this.dataDir = folder;
    this.requests = [];
    this.running = new Map();  // query_id -> {release()}
    this.behaviour = { killDelayMs: 0, killEmpty: false, failures: [] };
  }
}
const defaultScope = new Scope(dataDir);
const scopes = new Map();
function namedScope(name) {
  if (name === undefined || name === null || name === '') return defaultScope;
  if (!/^[A-Za-z0-9_]{1,100}$/.test(name)) throw new Error('a scope is named by letters, digits and _');
  if (name === user) return defaultScope;
  if (!scopes.has(name)) {
    const folder = path.join(dataDir, 'scopes', name);
    fs.mkdirSync(folder, { recursive: true });
    scopes.set(name, new Scope(folder));
  }
  return scopes.get(name);
}
// The Basic user and password of a request.
function credentialsOf(req) {
  const m = /^Basic (.+)$/.exec(req.headers.authorization || '');
  if (!m) return { name: '', secret: null };
  const text = Buffer.from(m[1], 'base64').toString('utf8');
  const colon = text.indexOf(':');
  return colon < 0 ? { name: text, secret: null } : { name: text.slice(0, colon), secret: text.slice(colon + 1) };
}

// One engine session at a time: each request opens its own with the request's settings as the
// engine's own arguments, so no setting leaks into the next request.
let queue = Promise.resolve();
function withEngine(folder, settings, fn) {
  const run = queue.then(async () => {
    const args = settings.map(([k, v]) => `--${k}=${v}`);
    const session = new chdb.Session(folder, { connectionArgs: args });
    try {
      return await fn(session);
    } finally {
      session.close();
      await chdb.drainPending();
    }
  });
  queue = run.catch(() => {});
  return run;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function fail(res, status, code, body) {
  const headers = { 'Content-Type': 'text/plain; charset=UTF-8' };
  if (code !== undefined && code !== null) headers['X-ClickHouse-Exception-Code'] = String(code);
  res.writeHead(status, headers);
  res.end(body);
}

function killAnswer(behaviour, queryId, found) {
  const meta = [
    { name: 'kill_status', type: 'String' },
    { name: 'query_id', type: 'String' },
  ];
  const data = found && !behaviour.killEmpty ? [['finished', queryId]] : [];
  return JSON.stringify({ meta, data, rows: data.length }) + '\n';
}

async function statement(req, res, url, body) {
  const sql = body.toString('utf8');
  const queryId = url.searchParams.get('query_id') || '';
  const settings = [...url.searchParams.entries()].filter(([k]) => k !== 'query_id');
  const database = req.headers['x-clickhouse-database'] || 'default';
  const { name, secret } = credentialsOf(req);
  const scope = name === user ? defaultScope : scopes.get(name) ?? null;
  const { requests, running, behaviour } = scope ?? defaultScope;
  requests.push({ url: req.url, database, body: sql });

  if (!scope || secret !== password) {
    return fail(res, 403, 516,
      `Code: 516. DB::Exception: ${name || user}: Authentication failed: password is incorrect, or there is no user with such name. (AUTHENTICATION_FAILED)\n`);
  }
  const kill = /^KILL QUERY WHERE query_id = '([^']*)' SYNC FORMAT JSONCompact$/.exec(sql);
  if (kill) {
    if (behaviour.killDelayMs) await new Promise((r) => setTimeout(r, behaviour.killDelayMs));
    const target = running.get(kill[1]);
    if (target) target.release();
    res.writeHead(200, { 'Content-Type': 'application/json; charset=UTF-8' });
    return res.end(killAnswer(behaviour, kill[1], Boolean(target)));
  }
  for (const f of behaviour.failures || []) {
    if (sql.includes(f.match)) return fail(res, f.status || 500, f.code, f.body || '');
  }
  for (const st of behaviour.streams || []) {
    if (!sql.includes(st.match)) continue;
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=UTF-8' });
    for (const c of st.chunks) res.write(typeof c === 'string' ? c : c.repeat.repeat(c.times));
    if (!st.hold) return res.end();
    await new Promise((resolve) => {
      running.set(queryId, { release: resolve });
      setTimeout(resolve, 60000).unref();
    });
    running.delete(queryId);
    return res.destroy();
  }
  if (sql.includes('/* hold */') || (behaviour.hold && sql.includes(behaviour.hold))) {
    // Like a server query, it runs on after its client has gone, until it is killed (or a
    // minute has passed).
    await new Promise((resolve) => {
      running.set(queryId, { release: resolve });
      setTimeout(resolve, 60000).unref();
    });
    running.delete(queryId);
    return res.destroy();
  }
  running.set(queryId, { release() {} });
  try {
    const text = await withEngine(scope.dataDir, settings, async (session) => {
      // The header's database, quoted so that any name reaches the engine unchanged.
      const quoted = '`' + database.replace(/\\/g, '\\\\').replace(/`/g, '\\`') + '`';
      if (database !== 'default') await session.queryAsync(`USE ${quoted}`);
      const result = await session.queryAsync(sql, { format: 'TabSeparated' });
      return Buffer.from(result.bytes());
    });
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=UTF-8' });
    res.end(text);
  } catch (e) {
    const code = e.clickhouseCode ?? /Code: (\d+)/.exec(String(e.message))?.[1] ?? 1002;
    fail(res, 500, code, String(e.message).replace(/\n?$/, '\n'));
  } finally {
    running.delete(queryId);
  }
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, async (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  try {
    const body = await readBody(req);
    if (url.pathname === '/__requests') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(namedScope(url.searchParams.get('scope')).requests));
    }
    if (url.pathname === '/__control') {
      const { scope: name, ...change } = JSON.parse(body.toString('utf8') || '{}');
      const scope = namedScope(name ?? url.searchParams.get('scope'));
      scope.behaviour = { ...scope.behaviour, ...change };
      res.writeHead(200);
      return res.end();
    }
    if (req.method !== 'POST' || url.pathname !== '/') return fail(res, 404, null, 'Not found\n');
    await statement(req, res, url, body);
  } catch (e) {
    if (!res.headersSent) fail(res, 500, 1002, String(e && e.message) + '\n');
    else res.destroy();
  }
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
