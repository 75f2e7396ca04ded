// An in-test Trino coordinator speaking the client protocol (v1), from its public documentation:
//   POST   /v1/statement                 the SQL text as the body; answers the first page
//   GET    <nextUri>                     the next page: {id, infoUri, nextUri?, columns?, data?,
//                                        stats, error?, warnings}
//   DELETE <nextUri>                     cancels the query (204); the next GET answers its end
//   DELETE /v1/query/{id}                cancels the query by its id (204), as the statement's DELETE
// Continuation URIs are https://<host>:<port>/v1/statement/{queued|executing}/<id>/<slug>/<token>.
// Requests need HTTP basic authentication; with a `users` setting ({user: password}) the pair
// must match, otherwise any pair passes. SQL runs on an embedded SQLite (sql.js) through the exact
// layer (tests/servers/exact.mjs); a result column gets the Trino type of the declared type of the
// table column it reads (INTEGER as integer, BIGINT, DECIMAL(p,s) and NUMERIC(p,s) as decimal(p,s),
// VARCHAR(n), TEXT as varchar, REAL as real...), an
// expression the type of what SQLite made of it (integers bigint, floats double, others varchar),
// and one named "name:type" that Trino type (any type text, parametric and nested:
// decimal(38,0), array(bigint), map(varchar, double), row(a bigint, b varchar)). A request is
// one statement in Trino's lexing, without a semicolon. Integers are sent as exact JSON numbers
// (to 64 bits), a non-finite double or real as the string "Infinity", "-Infinity" or "NaN",
// decimals as strings with all their digits at their scale, arrays as JSON arrays, maps as
// objects, rows as arrays (a container stored in SQLite is its JSON text);
// information_schema.columns is made from the SQLite tables
// (tests/servers/catalog.mjs) for the statement to read. A failed query's error carries the
// coordinator's errorName, errorCode, errorType and errorLocation for its fault (SYNTAX_ERROR 1,
// TABLE_NOT_FOUND 46, COLUMN_NOT_FOUND 47, PERMISSION_DENIED 4, USER_CANCELED 3).
//
// Usage: node server.mjs --cert <pem> --key <pem>   prints "PORT <n>" (HTTPS on 127.0.0.1).
// Test controls (any host), each for one scope (tests/servers/scopes.mjs: a request belongs to the
// scope whose name begins its user; `scope` in a control, ?scope= for the log):
//   GET  /__requests  [{method, path, headers, basic, body}] in order: `headers` holds the
//                     X-Trino-* and Content-Type headers, `basic` only whether credentials came
//   POST /__control   {scope, reset, setup, users, pageRows, hold: [...], stuck: [...], deny: [...], failures: [{match,
//                     stage, status, body, headers, times}]}; each key present replaces its
//                     setting. A failure applies to the submission whose SQL contains `match`
//                     (stage "submit", the default) or to a page GET ("page") or DELETE
//                     ("delete") of such a query; `body` (text, with {id}, {slug}, {base} and {next}
//                     replaced) answers in place of the real page, `headers` are added to the
//                     answer, `times` limits how often; `delay` (ms) holds the answer back that
//                     long (without a `status` or `body` the real answer follows). A held query keeps answering pages
//                     without rows until it is cancelled; a stuck one never answers once
//                     cancelled; one that names a `deny` object fails with access denied on it.
import fs from 'node:fs';
import https from 'node:https';
import { initSqlJs } from '../servers/packages.mjs';
import { typedResult, parseDeclared, exactJson, exactDatabase, exactType, decimalText } from '../servers/exact.mjs';
import { catalogStatement, columnRows } from '../servers/catalog.mjs';
import { statementFault, deniedFault } from '../servers/failures.mjs';
import { statements, tokens, LexError, lexFault } from '../servers/dialects.mjs';
import { Scopes } from '../servers/scopes.mjs';


const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};

const SQL = await initSqlJs();
// Each scope (tests/servers/scopes.mjs; a request's by its user) its own database, settings and
// queries.
const scopes = new Scopes(() => ({ db: exactDatabase(new SQL.Database()), users: undefined, failures: [], hold: [], stuck: [], deny: [], pageRows: 100000,
  queries: new Map() }));
let counter = 0;
let port = 0;

function failureFor(sc, stage, text) {
  const f = sc.failures.find((x) => (x.stage ?? 'submit') === stage && text.includes(x.match) && (x.times === undefined || x.times > 0));
  if (f && f.times !== undefined) f.times -= 1;
  return f;
}

function send(res, status, body, headers = {}) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : exactJson(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function base(req) {
  return `https://${req.headers.host ?? `127.0.0.1:${port}`}`;
}

// The Trino type text of a column declared `declared`, by Trino's type names and the common
// synonyms (INT, TEXT, STRING, NUMERIC, BLOB, FLOAT); an expression ('' declared) by what SQLite
// made of it: an integer as bigint, a float as double, a blob as varbinary, only NULLs as unknown,
// anything else as varchar.
function trinoType(declared, storage) {
  const { base, args } = parseDeclared(declared);
  const synonyms = { int: 'integer', text: 'varchar', string: 'varchar', numeric: 'decimal', blob: 'varbinary', float: 'double',
    'double precision': 'double', bool: 'boolean', character: 'char' };
  const name = synonyms[base] ?? base;
  const exact = exactType(declared);
  if (exact) return `decimal(${exact.precision ?? 38},${exact.scale ?? 0})`;
  if (name === 'timestamp' || name === 'time') return `${name}(${args[0] ?? 3})`;
  if (declared !== '' && /^[a-z_ ]+$/.test(name)) return args.length ? `${name}(${args.join(',')})` : name;
  if (declared !== '') return declared.toLowerCase();
  return { integer: 'bigint', real: 'double', blob: 'varbinary', null: 'unknown' }[storage] ?? 'varchar';
}

// A Trino type text ("decimal(38,0)", "array(map(varchar, bigint))", "row(a bigint, b varchar)")
// as {raw, args}: args are numbers for the parametric scalars, types for the containers, and
// {name, type} fields for a row.
function parseType(text) {
  let at = 0;
  const src = text.trim();
  const ws = () => { while (src[at] === ' ') at += 1; };
  function one() {
    ws();
    const m = /^[a-z_][a-z0-9_ ]*?(?=\(|,|\)|$)/i.exec(src.slice(at));
    let raw = m[0].trim().toLowerCase();
    at += m[0].length;
    const args = [];
    if (src[at] === '(') {
      at += 1;
      for (;;) {
        ws();
        if (/^\d/.test(src.slice(at))) {
          const n = /^\d+/.exec(src.slice(at))[0];
          args.push(Number(n));
          at += n.length;
        } else if (raw === 'row') {
          const name = /^[a-z_][a-z0-9_]*/i.exec(src.slice(at))[0];
          at += name.length;
          args.push({ name, type: one() });
        } else {
          args.push(one());
        }
        ws();
        if (src[at] === ',') { at += 1; continue; }
        at += 1; // ')'
        break;
      }
    }
    if (raw === 'int') raw = 'integer';
    return { raw, args };
  }
  return one();
}

function typeText(t) {
  if (!t.args.length) return t.raw;
  const inner = t.args.map((a) => (typeof a === 'number' ? String(a) : a.name !== undefined ? `${a.name} ${typeText(a.type)}` : typeText(a)));
  // Numeric parameters run together ("decimal(38,0)"), types are spaced ("map(varchar, bigint)").
  return `${t.raw}(${inner.join(t.args.every((a) => typeof a === 'number') ? ',' : ', ')})`;
}

// The typeSignature the coordinator sends beside each column's type text.
function signature(t) {
  return {
    rawType: t.raw,
    arguments: t.args.map((a) => {
      if (typeof a === 'number') return { kind: 'LONG', value: a };
      if (a.name !== undefined) return { kind: 'NAMED_TYPE', value: { fieldName: { name: a.name }, typeSignature: signature(a.type) } };
      return { kind: 'TYPE', value: signature(a) };
    }),
  };
}

const INTEGERS = ['tinyint', 'smallint', 'integer', 'bigint'];

// One value as the client protocol writes it for its type: integers as exact JSON numbers,
// decimals as strings at their scale, arrays as arrays, maps as objects, rows as arrays of their
// fields, varbinary in base64. A container stored in SQLite is its JSON text.
function cell(type, v) {
  if (v === null || v === undefined) return null;
  const t = type.raw;
  if (INTEGERS.includes(t)) return typeof v === 'bigint' ? v : typeof v === 'number' ? Math.trunc(v) : BigInt(String(v).trim());
  // The protocol writes a non-finite double or real as its name, in a string.
  if (t === 'double' || t === 'real') {
    const n = Number(v);
    return Number.isFinite(n) ? n : Number.isNaN(n) ? 'NaN' : n > 0 ? 'Infinity' : '-Infinity';
  }
  if (t === 'boolean') return v === true || v === 'true' || Number(v) === 1;
  if (t === 'decimal') return decimalText(v, type.args[1] ?? 0);
  if (t === 'array' || t === 'map' || t === 'row') {
    const value = typeof v === 'string' ? JSON.parse(v) : v;
    if (t === 'array') return value.map((x) => cell(type.args[0], x));
    if (t === 'map') return Object.fromEntries(Object.entries(value).map(([k, x]) => [k, cell(type.args[1], x)]));
    return type.args.map((f, i) => cell(f.type, Array.isArray(value) ? value[i] : value[f.name]));
  }
  if (v instanceof Uint8Array) return Buffer.from(v).toString('base64');
  return String(v);
}

// information_schema.columns of the scope's tables, in the catalog the statement names (else the
// session's) and the session's schema.
function catalogColumns(db, q) {
  return {
    columns: [['table_catalog', 'TEXT'], ['table_schema', 'TEXT'], ['table_name', 'TEXT'], ['column_name', 'TEXT'], ['ordinal_position', 'BIGINT'],
      ['column_default', 'TEXT'], ['is_nullable', 'TEXT'], ['data_type', 'TEXT']],
    rows: (qualifiers) => columnRows(db).map((c) => [qualifiers[0] ?? q.catalog, q.schema, c.table, c.name, c.position, null,
      c.notnull ? 'NO' : 'YES', (c.type || 'varchar').toLowerCase()]),
  };
}

function run(db, text, q) {
  const statement = catalogStatement(db, text, catalogColumns(db, q));
  const last = typedResult(db, statement);
  if (!last) return { columns: [{ name: 'result', type: parseType('boolean') }], rows: [[true]] };
  const columns = last.names.map((c, i) => {
    const at = c.indexOf(':');
    if (at > 0) return { name: c.slice(0, at), type: parseType(c.slice(at + 1)) };
    return { name: c, type: parseType(trinoType(last.declared[i], last.storage[i])) };
  });
  return { columns, rows: last.values.map((r) => r.map((v, i) => cell(columns[i].type, v))) };
}

// A failed query's error as the coordinator sends it: the standard error code of its fault with its
// name and type, the message in the coordinator's words, where it sits, and the failure's info.
function queryError(f, q) {
  const where = f.line !== undefined ? `line ${f.line}:${f.column}: ` : '';
  const table = (name) => (name.includes('.') ? name : `${q.catalog}.${q.schema}.${name}`);
  const [errorName, errorCode, message] = {
    cancelled: ['USER_CANCELED', 3, 'Query was canceled'],
    syntax: ['SYNTAX_ERROR', 1, `${where}mismatched input '${f.token || '<EOF>'}'`],
    table: ['TABLE_NOT_FOUND', 46, `${where}Table '${table(f.name ?? '')}' does not exist`],
    column: ['COLUMN_NOT_FOUND', 47, `${where}Column '${f.name}' cannot be resolved`],
    denied: ['PERMISSION_DENIED', 4, `Access Denied: Cannot select from table ${table(f.name ?? '')}`],
    null: ['CONSTRAINT_VIOLATION', 16, `NULL value not allowed for NOT NULL column: ${f.name}`],
  }[f.kind] ?? ['GENERIC_INTERNAL_ERROR', 65536, f.detail];
  const located = f.line !== undefined && f.kind !== 'denied' && f.kind !== 'cancelled';
  return {
    message,
    errorCode,
    errorName,
    errorType: errorCode >= 65536 ? 'INTERNAL_ERROR' : 'USER_ERROR',
    ...(located ? { errorLocation: { lineNumber: f.line, columnNumber: f.column } } : {}),
    failureInfo: { type: 'io.trino.spi.TrinoException', message, suppressed: [], stack: [],
      ...(located ? { errorLocation: { lineNumber: f.line, columnNumber: f.column } } : {}) },
  };
}

function columnsOf(q) {
  return q.result.columns.map((c) => ({ name: c.name, type: typeText(c.type), typeSignature: signature(c.type) }));
}

function pageOf(sc, req, q, token) {
  const page = { id: q.id, infoUri: `${base(req)}/ui/query.html?${q.id}`, stats: { state: 'RUNNING' }, warnings: [] };
  const next = (t) => `${base(req)}/v1/statement/executing/${q.id}/y${q.slug}/${t}`;
  if (q.cancelled || q.fault) {
    page.stats.state = 'FAILED';
    page.error = queryError(q.cancelled ? { kind: 'cancelled' } : q.fault, q);
    return page;
  }
  page.columns = columnsOf(q);
  if (q.held) {
    page.nextUri = next(token + 1);
    return page;
  }
  const from = (token - 1) * sc.pageRows;
  page.data = q.result.rows.slice(from, from + sc.pageRows);
  if (from + sc.pageRows < q.result.rows.length) page.nextUri = next(token + 1);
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
  const settings = (sc, c) => {
    if (c.setup !== undefined) sc.db.exec(c.setup);
    for (const key of ['users', 'failures', 'hold', 'stuck', 'deny', 'pageRows']) if (c[key] !== undefined) sc[key] = c[key];
  };
  if (scopes.control(url, body, settings, (status, answer) => send(res, status, answer))) return;
  const headers = {};
  for (const [k, v] of Object.entries(req.headers)) if (k.startsWith('x-trino-') || k === 'content-type') headers[k] = v;
  const auth = req.headers.authorization ?? '';
  const pair = auth.startsWith('Basic ') ? Buffer.from(auth.slice(6), 'base64').toString('utf8') : '';
  const colon = pair.indexOf(':');
  const user = colon > 0 ? pair.slice(0, colon) : '';
  const sc = scopes.of(user);
  sc.requests.push({ method: req.method, path: url.pathname, headers, basic: colon > 0, body });
  if (colon <= 0 || (sc.users && sc.users[user] !== pair.slice(colon + 1))) {
    return send(res, 401, 'Unauthorized', { 'WWW-Authenticate': 'Basic realm="Trino"' });
  }
  if (req.method === 'POST' && url.pathname === '/v1/statement') {
    const q = { id: `20261219_${String(++counter).padStart(6, '0')}_00000_abcde`, slug: `x${counter}`, sql: body, cancelled: false,
      held: sc.hold.some((h) => body.includes(h)), stuck: sc.stuck.some((h) => body.includes(h)),
      catalog: req.headers['x-trino-catalog'] ?? 'memory', schema: req.headers['x-trino-schema'] ?? 'default' };
    q.fault = deniedFault(body, sc.deny);
    if (!q.fault) {
      try {
        // One statement, without a semicolon (the protocol takes no other), read in Trino's lexing.
        const semicolon = tokens(body, 'trino').find((t) => t.kind === 'punct' && t.text === ';');
        if (semicolon) {
          const before = body.slice(0, semicolon.start).split('\n');
          q.fault = { kind: 'syntax', name: ';', token: ';', line: before.length, column: before[before.length - 1].length + 1, offset: semicolon.start };
        } else {
          q.result = run(sc.db, statements(body, 'trino')[0]?.sqlite ?? '', q);
        }
      } catch (e) {
        q.fault = e instanceof LexError ? lexFault(e) : statementFault(body, e);
      }
    }
    sc.queries.set(q.id, q);
    const first = { id: q.id, infoUri: `${base(req)}/ui/query.html?${q.id}`, nextUri: `${base(req)}/v1/statement/queued/${q.id}/${q.slug}/1`,
      stats: { state: 'QUEUED' }, warnings: [] };
    const f = failureFor(sc, 'submit', body);
    if (f?.delay) await new Promise((resolve) => setTimeout(resolve, f.delay));
    return answer(res, req, q, first, f);
  }
  // The query resource: DELETE /v1/query/{id} cancels it as the statement's DELETE does.
  const byId = url.pathname.match(/^\/v1\/query\/([^/]+)$/);
  if (byId && req.method === 'DELETE') {
    const q = sc.queries.get(byId[1]);
    if (!q) return send(res, 404, 'Query not found');
    if (!q.stuck) q.cancelled = true;
    else q.cancelRequested = true;
    return send(res, 204);
  }
  const m = url.pathname.match(/^\/v1\/statement\/(queued|executing)\/([^/]+)\/([^/]+)\/(\d+)$/);
  const q = m && sc.queries.get(m[2]);
  if (!q) return send(res, 404, 'Query not found');
  if (req.method === 'DELETE') {
    const f = failureFor(sc, 'delete', q.sql);
    if (f) return answer(res, req, q, undefined, f);
    if (!q.stuck) q.cancelled = true;
    else q.cancelRequested = true;
    return send(res, 204);
  }
  if (req.method !== 'GET') return send(res, 405, 'Method not allowed');
  if (q.stuck && q.cancelRequested) return; // never answers: the client's own limit ends the wait
  const token = Number(m[4]);
  const page = pageOf(sc, req, q, token);
  const f = failureFor(sc, 'page', q.sql);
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
