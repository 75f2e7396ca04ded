// An in-test Trino coordinator speaking the client protocol (v1), from its public documentation:
//   POST   /v1/statement                 the SQL text as the body; answers the first page
//   GET    <nextUri>                     the next page: {id, infoUri, nextUri?, columns?, data?,
//                                        stats, error?, warnings}
//   DELETE <nextUri>                     cancels the query (204); the next GET answers its end
// Continuation URIs are https://<host>:<port>/v1/statement/{queued|executing}/<id>/<slug>/<token>.
// Requests need HTTP basic authentication; with a `users` setting ({user: password}) the pair
// must match, otherwise any pair passes. SQL runs on an embedded SQLite (sql.js, from
// tests/snowflake_server); a result column named "name:type" gets that Trino type, others are
// bigint, double or varchar; integers and doubles are sent as JSON numbers, decimals as strings;
// information_schema.columns listings are made from the SQLite tables.
//
// Usage: node server.mjs --cert <pem> --key <pem>   prints "PORT <n>" (HTTPS on 127.0.0.1).
// Test controls (any host):
//   GET  /__requests  [{method, path, headers, basic, body}] in order: `headers` holds the
//                     X-Trino-* and Content-Type headers, `basic` only whether credentials came
//   POST /__control   {setup, users, pageRows, hold: [...], stuck: [...], failures: [{match,
//                     stage, status, body, headers, times}]}; each key present replaces its
//                     setting. A failure applies to the submission whose SQL contains `match`
//                     (stage "submit", the default) or to a page GET ("page") or DELETE
//                     ("delete") of such a query; `body` (text, with {id}, {slug}, {base} and {next}
//                     replaced) answers in place of the real page, `headers` are added to the
//                     answer, `times` limits how often; `delay` (ms) holds the answer back that
//                     long (without a `status` or `body` the real answer follows). A held query keeps answering pages
//                     without rows until it is cancelled; a stuck one never answers once
//                     cancelled.
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../snowflake_server/package.json'));
const initSqlJs = require('sql.js');

const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};

const SQL = await initSqlJs();
const db = new SQL.Database();
let requests = [];
let users;
let failures = [];
let hold = [];
let stuck = [];
let pageRows = 100000;
const queries = new Map();
let counter = 0;
let port = 0;

function failureFor(stage, text) {
  const f = failures.find((x) => (x.stage ?? 'submit') === stage && text.includes(x.match) && (x.times === undefined || x.times > 0));
  if (f && f.times !== undefined) f.times -= 1;
  return f;
}

function send(res, status, body, headers = {}) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function base(req) {
  return `https://${req.headers.host ?? `127.0.0.1:${port}`}`;
}

function trinoType(name, sample) {
  if (typeof sample === 'number') return Number.isInteger(sample) ? 'bigint' : 'double';
  return 'varchar';
}

function cell(type, v) {
  if (v === null || v === undefined) return null;
  const t = type.toLowerCase().split('(')[0].trim();
  if (['tinyint', 'smallint', 'integer', 'int', 'bigint', 'double', 'real'].includes(t)) return Number(v);
  if (t === 'boolean') return Boolean(v);
  if (v instanceof Uint8Array) return Buffer.from(v).toString('base64');
  return String(v);
}

function columnListing() {
  const rows = [];
  const tables = db.exec("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  for (const [table] of tables[0]?.values ?? []) {
    const info = db.exec(`SELECT name, type, "notnull" FROM pragma_table_info('${String(table).replaceAll("'", "''")}') ORDER BY cid`);
    for (const [column, type, notnull] of info[0]?.values ?? []) {
      rows.push(['default', String(table), String(column), String(type || 'varchar').toLowerCase(), notnull ? 'NO' : 'YES']);
    }
  }
  const columns = ['table_schema', 'table_name', 'column_name', 'data_type', 'is_nullable'].map((name) => ({ name, type: 'varchar' }));
  return { columns, rows };
}

function run(statement) {
  if (/information_schema\.columns/i.test(statement)) return columnListing();
  const result = db.exec(statement);
  const last = result[result.length - 1];
  if (!last) return { columns: [{ name: 'result', type: 'boolean' }], rows: [[true]] };
  const columns = last.columns.map((c, i) => {
    const at = c.indexOf(':');
    if (at > 0) return { name: c.slice(0, at), type: c.slice(at + 1) };
    return { name: c, type: trinoType(c, last.values.find((r) => r[i] !== null)?.[i]) };
  });
  return { columns, rows: last.values.map((r) => r.map((v, i) => cell(columns[i].type, v))) };
}

function columnsOf(q) {
  return q.result.columns.map((c) => ({ name: c.name, type: c.type, typeSignature: { rawType: c.type.split('(')[0], arguments: [] } }));
}

function pageOf(req, q, token) {
  const page = { id: q.id, infoUri: `${base(req)}/ui/query.html?${q.id}`, stats: { state: 'RUNNING' }, warnings: [] };
  const next = (t) => `${base(req)}/v1/statement/executing/${q.id}/y${q.slug}/${t}`;
  if (q.cancelled) {
    page.stats.state = 'FAILED';
    page.error = { message: 'Query was canceled', errorName: 'USER_CANCELED', errorType: 'USER_ERROR', errorCode: 3 };
    return page;
  }
  if (q.error) {
    page.stats.state = 'FAILED';
    page.error = { message: q.error, errorName: 'SYNTAX_ERROR', errorType: 'USER_ERROR', errorCode: 1 };
    return page;
  }
  page.columns = columnsOf(q);
  if (q.held) {
    page.nextUri = next(token + 1);
    return page;
  }
  const from = (token - 1) * pageRows;
  page.data = q.result.rows.slice(from, from + pageRows);
  if (from + pageRows < q.result.rows.length) page.nextUri = next(token + 1);
  else page.stats.state = 'FINISHED';
  if (page.data.length === 0) delete page.data;
  return page;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function answer(res, req, q, page, f) {
  let body = page;
  if (f?.body !== undefined) {
    const nextUri = page?.nextUri ?? '';
    body = (typeof f.body === 'string' ? f.body : JSON.stringify(f.body))
      .replaceAll('{id}', q?.id ?? '').replaceAll('{slug}', q?.slug ?? '').replaceAll('{base}', base(req)).replaceAll('{next}', nextUri);
  }
  return send(res, f?.status ?? 200, body, f?.headers ?? {});
}

async function handle(req, res) {
  const url = new URL(req.url, 'https://localhost');
  const body = await readBody(req);
  if (url.pathname === '/__requests') return send(res, 200, requests);
  if (url.pathname === '/__control') {
    const c = JSON.parse(body || '{}');
    if (c.setup !== undefined) db.exec(c.setup);
    if (c.users !== undefined) users = c.users;
    if (c.failures !== undefined) failures = c.failures;
    if (c.hold !== undefined) hold = c.hold;
    if (c.stuck !== undefined) stuck = c.stuck;
    if (c.pageRows !== undefined) pageRows = c.pageRows;
    return send(res, 200, {});
  }
  const headers = {};
  for (const [k, v] of Object.entries(req.headers)) if (k.startsWith('x-trino-') || k === 'content-type') headers[k] = v;
  const auth = req.headers.authorization ?? '';
  const pair = auth.startsWith('Basic ') ? Buffer.from(auth.slice(6), 'base64').toString('utf8') : '';
  const colon = pair.indexOf(':');
  requests.push({ method: req.method, path: url.pathname, headers, basic: colon > 0, body });
  const user = colon > 0 ? pair.slice(0, colon) : '';
  if (colon <= 0 || (users && users[user] !== pair.slice(colon + 1))) {
    return send(res, 401, 'Unauthorized', { 'WWW-Authenticate': 'Basic realm="Trino"' });
  }
  if (req.method === 'POST' && url.pathname === '/v1/statement') {
    const q = { id: `20261219_${String(++counter).padStart(6, '0')}_00000_abcde`, slug: `x${counter}`, sql: body, cancelled: false,
      held: hold.some((h) => body.includes(h)), stuck: stuck.some((h) => body.includes(h)) };
    try {
      q.result = run(body);
    } catch (e) {
      q.error = String(e.message ?? e);
    }
    queries.set(q.id, q);
    const first = { id: q.id, infoUri: `${base(req)}/ui/query.html?${q.id}`, nextUri: `${base(req)}/v1/statement/queued/${q.id}/${q.slug}/1`,
      stats: { state: 'QUEUED' }, warnings: [] };
    const f = failureFor('submit', body);
    if (f?.delay) await new Promise((resolve) => setTimeout(resolve, f.delay));
    return answer(res, req, q, first, f);
  }
  const m = url.pathname.match(/^\/v1\/statement\/(queued|executing)\/([^/]+)\/([^/]+)\/(\d+)$/);
  const q = m && queries.get(m[2]);
  if (!q) return send(res, 404, 'Query not found');
  if (req.method === 'DELETE') {
    const f = failureFor('delete', q.sql);
    if (f) return answer(res, req, q, undefined, f);
    if (!q.stuck) q.cancelled = true;
    else q.cancelRequested = true;
    return send(res, 204);
  }
  if (req.method !== 'GET') return send(res, 405, 'Method not allowed');
  if (q.stuck && q.cancelRequested) return; // never answers: the client's own limit ends the wait
  const token = Number(m[4]);
  const page = pageOf(req, q, token);
  const f = failureFor('page', q.sql);
  if (f?.delay) await new Promise((resolve) => setTimeout(resolve, f.delay));
  if (q.held && !q.cancelled) return setTimeout(() => answer(res, req, q, page, f), 100);
  return answer(res, req, q, page, f);
}

const server = https.createServer({ cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) }, (req, res) => {
  handle(req, res).catch((e) => send(res, 500, { message: String(e) }));
});
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(`PORT ${port}\n`);
});
