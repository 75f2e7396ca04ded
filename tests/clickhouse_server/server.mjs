// A current ClickHouse engine (chdb) behind ClickHouse's HTTP interface, for tests that need what
// the packaged 18.16 server lacks. The SQL, the URL settings and query_id go to the engine as
// they are, and answers and error codes are the engine's own; only the HTTP framing is this
// server's: the status, the X-ClickHouse-Exception-Code header, the credentials, the database,
// and the registry of running queries that KILL QUERY reads.
//
// Credentials come as ClickHouse's HTTP interface takes them: the X-ClickHouse-User and
// X-ClickHouse-Key headers, the user and password URL parameters, or HTTP Basic; none of them is
// the user default with an empty password. The headers with either other form are refused, and URL
// parameters win over an Authorization header. The database is the X-ClickHouse-Database header,
// else the database URL parameter.
//
// KILL QUERY [ON CLUSTER c] WHERE <expression over system.processes> [SYNC|ASYNC|TEST]
// [FORMAT f] picks the running queries of the scope whose row (query_id, user, query, elapsed, ...)
// the expression holds for, as the engine evaluates it: ASYNC (the default) signals them and
// answers kill_status "waiting", SYNC answers "finished" once each has ended, TEST signals nothing
// and answers "unknown_status"; the answer (kill_status, query_id, user, query) is written by the
// engine in the format asked for (TabSeparated by default), and is empty when no query matched.
// ON CLUSTER goes to the engine as it is. A statement without FORMAT is answered in the format of
// the default_format setting, TabSeparated without it.
//
// Usage: node server.mjs <data folder> <cert.pem> <key.pem> <user> <password>
// Prints "PORT <n>" once it listens on 127.0.0.1 (HTTPS). Test controls, outside ClickHouse's
// own interface:
//   GET  /__requests  every statement request so far: {url, database, body} (no credentials)
//   POST /__control   JSON merged into the behaviour:
//        killDelayMs  wait this long before answering a kill
//        killEmpty    answer kills with a result of no rows, and signal nothing
//        failures     [{match, status, code, body}]: a statement containing `match` is answered
//                     with that status, exception code header (sent as given) and body
//        hold         a statement containing this text is held like one with /* hold */
//        streams      [{match, chunks, hold}]: a statement containing `match` is answered 200
//                     with `chunks` written one by one (a chunk {repeat, times} is `repeat`
//                     written `times` times), then ended, or with `hold` kept open until killed
// A statement holding the comment /* hold */ is registered and answered only once killed, with
// ClickHouse's answer for a killed query (500, exception code 394, QUERY_WAS_CANCELLED); a held
// stream ends its body with that exception. Memory tables keep their rows for the server's life.
//
// Scopes, for tests sharing one server: a control request naming "scope": S (in its body, or
// ?scope=S on /__requests) makes scope S, with a data folder of its own (so databases and tables
// of its own), its own behaviour, request log and running queries. A statement whose user is S
// (with the server's password) runs in scope S; the configured user's statements, and control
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
    this.running = new Map();  // query_id -> {release(), ended, user, query, started}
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
class AuthenticationError extends Error {}

// The user and password of a request, by the forms ClickHouse's HTTP interface takes, or the
// refusal of a request that mixes them.
function credentialsOf(req, url) {
  const mixed = (a, b) => new AuthenticationError(`Invalid authentication: it is not allowed to use ${a} and ${b} simultaneously`);
  const emptyName = (from) => new AuthenticationError(`Got an empty user name from ${from}`);
  const headerUser = req.headers['x-clickhouse-user'] ?? '';
  const headerKey = req.headers['x-clickhouse-key'] ?? '';
  const inParams = url.searchParams.has('user') || url.searchParams.has('password');
  const authorization = req.headers.authorization;
  const hasAuthorization = authorization !== undefined && authorization !== 'never';
  // URL parameters take precedence over an Authorization header.
  const hasHttp = hasAuthorization && !inParams;
  if (headerUser !== '' || headerKey !== '') {
    if (headerUser === '') throw emptyName('X-ClickHouse HTTP headers');
    if (hasHttp) throw mixed('X-ClickHouse HTTP headers', 'Authorization HTTP header');
    if (inParams) throw mixed('X-ClickHouse HTTP headers', 'authentication via parameters');
    return { name: headerUser, secret: headerKey };
  }
  if (hasHttp) {
    const space = authorization.indexOf(' ');
    const scheme = space < 0 ? authorization : authorization.slice(0, space);
    if (scheme.toLowerCase() !== 'basic') {
      throw new AuthenticationError(`Invalid authentication: '${scheme}' HTTP Authorization scheme is not supported`);
    }
    const text = Buffer.from(authorization.slice(space + 1).trim(), 'base64').toString('utf8');
    const colon = text.indexOf(':');
    const name = colon < 0 ? text : text.slice(0, colon);
    if (name === '') throw emptyName('Authorization HTTP header');
    return { name, secret: colon < 0 ? '' : text.slice(colon + 1) };
  }
  const name = url.searchParams.get('user') ?? 'default';
  if (name === '') throw emptyName('authentication via parameters');
  return { name, secret: url.searchParams.get('password') ?? '' };
}

// URL parameters that are no engine settings.
const notSettings = new Set(['query_id', 'user', 'password', 'database', 'quota_key']);

// One engine session at a time: each request opens its own with the request's settings as the
// engine's own arguments, so no setting leaks into the next request. Beside it a keeper session
// holds the engine of the scope's data folder open, so that what the engine keeps in memory
// (Memory tables) lasts for the server's life, as on a server: the engine binds one data folder
// at a time, so when a request of another scope comes, the Memory tables' rows are saved to the
// folder (Native files), the engine moves, and they are loaded again when the scope's folder
// comes back.
let queue = Promise.resolve();
let keeper = null;  // {folder, session}
const saved = new Map();  // folder -> [{table (quoted, database-qualified), file}]
const quote = (name) => '`' + String(name).replace(/\\/g, '\\\\').replace(/`/g, '\\`') + '`';

async function keep(folder) {
  if (keeper?.folder === folder) return;
  if (keeper) {
    const { session, folder: old } = keeper;
    const tables = JSON.parse(`[${(await session.queryAsync(
      "SELECT database, name FROM system.tables WHERE engine = 'Memory' AND NOT is_temporary AND database NOT IN ('system', 'INFORMATION_SCHEMA', 'information_schema')",
      { format: 'JSONEachRow' })).text().trim().split('\n').filter((l) => l).join(',')}]`);
    const files = [];
    fs.mkdirSync(path.join(old, '.memory'), { recursive: true });
    for (const [i, t] of tables.entries()) {
      const table = `${quote(t.database)}.${quote(t.name)}`;
      const file = path.join(old, '.memory', `${i}.native`);
      await session.queryAsync(`INSERT INTO FUNCTION file(${literal(file)}, 'Native') SELECT * FROM ${table} SETTINGS engine_file_truncate_on_insert = 1`);
      files.push({ table, file });
    }
    saved.set(old, files);
    session.close();
    await chdb.drainPending();
    keeper = null;
  }
  const session = new chdb.Session(folder);
  keeper = { folder, session };
  for (const { table, file } of saved.get(folder) ?? []) {
    await session.queryAsync(`INSERT INTO ${table} SELECT * FROM file(${literal(file)}, 'Native')`).catch(() => {});  // a table dropped since
    fs.rmSync(file, { force: true });
  }
  saved.delete(folder);
}

function withEngine(folder, settings, fn) {
  const run = queue.then(async () => {
    await keep(folder);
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

// A string literal of the engine's SQL.
const literal = (text) => `'${String(text).replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;

// Rows as a table the engine reads (JSONEachRow data in format()); a first row marked 0 stands for
// the columns, since format() takes no empty data.
function rowsTable(structure, columns, rows) {
  const lines = [{ __row: 0 }, ...rows.map((r) => ({ __row: 1, ...r }))].map((r) => JSON.stringify(r));
  return `(SELECT ${columns} FROM format(JSONEachRow, ${literal(`__row UInt8, ${structure}`)}, ${literal(lines.join('\n'))}) WHERE __row = 1)`;
}

const kProcesses = 'is_initial_query UInt8, user String, query_id String, initial_user String, ' +
  'initial_query_id String, elapsed Float64, is_cancelled UInt8, query String, query_kind String, current_database String';
const kProcessColumns = 'is_initial_query, user, query_id, initial_user, initial_query_id, elapsed, is_cancelled, query, query_kind, current_database';

// KILL QUERY [ON CLUSTER c] WHERE <expression> [SYNC|ASYNC|TEST] [FORMAT f], or nothing.
function killStatement(sql, defaultFormat) {
  const m = /^\s*KILL\s+QUERY(\s+ON\s+CLUSTER\s+\S+)?\s+WHERE\s+([\s\S]+?)(?:\s+(SYNC|ASYNC|TEST))?(?:\s+FORMAT\s+(\w+))?\s*;?\s*$/i.exec(sql);
  if (!m) return null;
  return { cluster: Boolean(m[1]), where: m[2], mode: (m[3] || 'ASYNC').toUpperCase(), format: m[4] || defaultFormat };
}

// The engine's own text of one statement run with the server's own settings.
async function engineText(scope, sql) {
  return withEngine(scope.dataDir, [], async (session) => Buffer.from((await session.queryAsync(sql, { format: 'TabSeparated' })).bytes()));
}

async function kill(scope, statementOf) {
  const { running, behaviour } = scope;
  if (behaviour.killDelayMs) await new Promise((r) => setTimeout(r, behaviour.killDelayMs));
  const now = Date.now();
  const processes = [...running.entries()].map(([id, q]) => ({
    is_initial_query: 1, user: q.user, query_id: id, initial_user: q.user, initial_query_id: id,
    elapsed: (now - q.started) / 1000, is_cancelled: 0, query: q.query, query_kind: 'Select', current_database: q.database,
  }));
  const picked = (await engineText(scope,
    `SELECT query_id FROM ${rowsTable(kProcesses, kProcessColumns, processes)} WHERE (${statementOf.where}) FORMAT JSONEachRow`))
    .toString('utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l).query_id);
  const targets = behaviour.killEmpty ? [] : picked.filter((id) => running.has(id)).map((id) => [id, running.get(id)]);
  if (targets.length === 0 && !behaviour.killEmpty) return Buffer.alloc(0);
  let status = 'unknown_status';
  if (statementOf.mode !== 'TEST') {
    for (const [, q] of targets) q.release();
    status = 'waiting';
    if (statementOf.mode === 'SYNC') {
      await Promise.all(targets.map(([, q]) => q.ended));
      status = 'finished';
    }
  }
  const answer = targets.map(([id, q]) => ({ kill_status: status, query_id: id, user: q.user, query: q.query }));
  return engineText(scope, `SELECT kill_status, query_id, user, query FROM ${rowsTable(
    'kill_status String, query_id String, user String, query String', 'kill_status, query_id, user, query', answer)} FORMAT ${statementOf.format}`);
}

// Registers a running query until `work` ends; `release` is called by a kill.
async function running(scope, queryId, entry, work) {
  let ended;
  const done = new Promise((r) => { ended = r; });
  scope.running.set(queryId, { release() {}, ...entry, ended: done, started: Date.now() });
  try {
    return await work(scope.running.get(queryId));
  } finally {
    scope.running.delete(queryId);
    ended();
  }
}

// Waits until the query is killed ('killed') or a minute has passed ('ended'), as a server query
// runs on after its client has gone.
function heldUntilKilled(entry) {
  return new Promise((resolve) => {
    entry.release = () => resolve('killed');
    setTimeout(() => resolve('ended'), 60000).unref();
  });
}

// ClickHouse's answer to the request of a query a kill stopped.
const kCancelled = 'Code: 394. DB::Exception: Query was cancelled. (QUERY_WAS_CANCELLED)\n';

function engineFailure(res, e) {
  const code = e.clickhouseCode ?? /Code: (\d+)/.exec(String(e.message))?.[1] ?? 1002;
  fail(res, 500, code, String(e.message).replace(/\n?$/, '\n'));
}

async function statement(req, res, url, body) {
  const sql = body.toString('utf8');
  const queryId = url.searchParams.get('query_id') || '';
  const settings = [...url.searchParams.entries()].filter(([k]) => !notSettings.has(k));
  const database = req.headers['x-clickhouse-database'] || url.searchParams.get('database') || 'default';
  const format = url.searchParams.get('default_format') || 'TabSeparated';
  let credentials;
  try {
    credentials = credentialsOf(req, url);
  } catch (e) {
    if (!(e instanceof AuthenticationError)) throw e;
    defaultScope.requests.push({ url: req.url, database, body: sql });
    return fail(res, 403, 516, `Code: 516. DB::Exception: ${e.message}. (AUTHENTICATION_FAILED)\n`);
  }
  const { name, secret } = credentials;
  const scope = name === user ? defaultScope : scopes.get(name) ?? null;
  const { requests, behaviour } = scope ?? defaultScope;
  requests.push({ url: req.url, database, body: sql });

  if (!scope || secret !== password) {
    return fail(res, 403, 516,
      `Code: 516. DB::Exception: ${name}: Authentication failed: password is incorrect, or there is no user with such name. (AUTHENTICATION_FAILED)\n`);
  }
  const killing = killStatement(sql, format);
  if (killing && !killing.cluster) {
    try {
      const answer = await kill(scope, killing);
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=UTF-8' });
      return res.end(answer);
    } catch (e) {
      return engineFailure(res, e);
    }
  }
  for (const f of behaviour.failures || []) {
    if (sql.includes(f.match)) return fail(res, f.status || 500, f.code, f.body || '');
  }
  const entry = { user: name, query: sql, database };
  for (const st of behaviour.streams || []) {
    if (!sql.includes(st.match)) continue;
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=UTF-8' });
    for (const c of st.chunks) res.write(typeof c === 'string' ? c : c.repeat.repeat(c.times));
    if (!st.hold) return res.end();
    // Killed once its answer began: the exception ends the body, as the server writes it there.
    if ((await running(scope, queryId, entry, heldUntilKilled)) === 'killed') return res.end(kCancelled);
    return res.destroy();
  }
  if (sql.includes('/* hold */') || (behaviour.hold && sql.includes(behaviour.hold))) {
    if ((await running(scope, queryId, entry, heldUntilKilled)) === 'killed') return fail(res, 500, 394, kCancelled);
    return res.destroy();
  }
  await running(scope, queryId, entry, async () => {
    try {
      const text = await withEngine(scope.dataDir, settings, async (session) => {
        // The request's database, quoted so that any name reaches the engine unchanged.
        const quoted = '`' + database.replace(/\\/g, '\\\\').replace(/`/g, '\\`') + '`';
        if (database !== 'default') await session.queryAsync(`USE ${quoted}`);
        const result = await session.queryAsync(sql, { format });
        return Buffer.from(result.bytes());
      });
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=UTF-8' });
      res.end(text);
    } catch (e) {
      engineFailure(res, e);
    }
  });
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
