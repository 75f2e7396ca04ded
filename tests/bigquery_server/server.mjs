// An in-test BigQuery REST (v2) and Google OAuth 2.0 token server, from the services' public
// documentation, told apart by path:
//   POST /token                                      form grants: urn:ietf:params:oauth:grant-type:
//        jwt-bearer (the RS256 assertion checked against the service account's public key, its
//        aud and scope) and refresh_token; answers {access_token, expires_in, token_type} or
//        400 {error, error_description}
//   POST /bigquery/v2/projects/<p>/jobs              insert a query job: 200 with the job resource
//   POST /bigquery/v2/projects/<p>/queries           jobs.query: the job run at once, its first page
//   GET  /bigquery/v2/projects/<p>/queries/<job>     {jobComplete false} while held; then schema,
//        rows as {f: [{v}]} (texts, integers exact), totalRows, pageToken, numDmlAffectedRows; a
//        failed or cancelled job answers 400 with the error (reason invalidQuery or stopped)
//   GET  /bigquery/v2/projects/<p>/jobs/<job>        the job resource: status {state, errorResult and
//        errors when the job failed or was cancelled}
//   POST /bigquery/v2/projects/<p>/jobs/<job>/cancel 200 {kind, job}
// BigQuery errors answer {error: {code, message, errors: [{reason, message}], status}}.
// SQL runs on an embedded SQLite (sql.js); a result column is described with the type of the
// declared type of the table column it reads (INT64/INTEGER as INTEGER, FLOAT64/REAL as FLOAT,
// STRING/TEXT as STRING...), an expression by what SQLite made of it (integers INTEGER, floats
// FLOAT, blobs BYTES, others STRING), and one named "name:TYPE" with that type;
// INFORMATION_SCHEMA.COLUMNS listings are made from the SQLite tables.
//
// Usage: node server.mjs --cert <pem> --key <pem>   prints "PORT <n>" (HTTPS on 127.0.0.1).
// Test controls (any host), each for one scope (tests/servers/scopes.mjs: an API request belongs to
// the scope whose name begins the project in its path, a token request to the scope whose name
// begins its assertion's issuer or client_id, else to one whose serviceAccounts lists the issuer;
// `scope` in a control, ?scope= for the log):
//   GET  /__requests  [{method, path, query, body}] in order; token and assertion values hidden
//   POST /__control   {scope, reset, setup, tokens, serviceAccounts: {client_email: public key PEM},
//                     failures: [{match, status, body, stage}], hold: [...], pageRows: n}; each key
//                     present replaces its setting. A failure applies to a token request or job
//                     insert whose body contains `match` (stage "submit", the default), or to the
//                     results ("result") or cancel ("cancel") of a job whose SQL contains it.
//                     Tokens: the bearer tokens accepted (any when absent).
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { initSqlJs } from '../servers/packages.mjs';
import { typedResult, parseDeclared } from '../servers/exact.mjs';
import { Scopes } from '../servers/scopes.mjs';


const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};

const SQL = await initSqlJs();
// Each scope (tests/servers/scopes.mjs) its own database, settings and jobs: an API request's
// scope by the project in its path, a token request's by the service account it signs as (the
// scope that lists it) or by its client_id.
const scopes = new Scopes(() => ({ db: new SQL.Database(), tokens: undefined, serviceAccounts: {}, failures: [], hold: [], pageRows: 100000, jobs: new Map() }));
let counter = 0;

function send(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=UTF-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function bqError(res, status, reason, message) {
  send(res, ...errorAnswer(status, reason, message));
}

function failureFor(sc, stage, text) {
  return sc.failures.find((f) => (f.stage ?? 'submit') === stage && text.includes(f.match));
}

function b64url(text) {
  return Buffer.from(text, 'base64url');
}

function verifyAssertion(sc, assertion) {
  const parts = String(assertion ?? '').split('.');
  if (parts.length !== 3) return 'Invalid JWT.';
  let header, claims;
  try {
    header = JSON.parse(b64url(parts[0]).toString('utf8'));
    claims = JSON.parse(b64url(parts[1]).toString('utf8'));
  } catch {
    return 'Invalid JWT.';
  }
  // typ is optional in a JWS header (the official auth library leaves it out); when present it names a JWT.
  if (header.alg !== 'RS256' || (header.typ !== undefined && header.typ !== 'JWT')) return 'Invalid JWT header.';
  const key = sc.serviceAccounts[claims.iss];
  if (!key) return 'Invalid grant: account not found';
  const ok = crypto.verify('RSA-SHA256', Buffer.from(`${parts[0]}.${parts[1]}`), key, b64url(parts[2]));
  if (!ok) return 'Invalid JWT Signature.';
  if (claims.aud !== 'https://oauth2.googleapis.com/token') return 'Invalid JWT: aud';
  const scopes = String(claims.scope ?? '').split(' ');
  if (!scopes.some((sc) => sc === 'https://www.googleapis.com/auth/bigquery' || sc === 'https://www.googleapis.com/auth/cloud-platform')) {
    return 'Invalid JWT: scope';
  }
  if (!(Number.isInteger(claims.iat) && claims.exp === claims.iat + 3600)) return 'Invalid JWT: Token must be a short-lived token (60 minutes)';
  return undefined;
}

// The scope of a token request: the one whose name begins the assertion's issuer (or the
// refresh grant's client_id); else, of the scopes whose service accounts hold the issuer, the one
// whose key verifies the assertion (tests side by side may sign as one account with keys of
// their own).
function tokenScope(body) {
  const form = new URLSearchParams(body);
  const parts = String(form.get('assertion') ?? '').split('.');
  let issuer;
  try {
    issuer = JSON.parse(b64url(parts[1] ?? '').toString('utf8')).iss;
  } catch {
    issuer = undefined;
  }
  const listing = [...scopes.all.values()].filter((sc) => sc.name !== '' && issuer !== undefined && sc.serviceAccounts[issuer] !== undefined);
  const signs = (sc) => {
    try {
      return crypto.verify('RSA-SHA256', Buffer.from(`${parts[0]}.${parts[1]}`), sc.serviceAccounts[issuer], b64url(parts[2] ?? ''));
    } catch {
      return false;
    }
  };
  const named = scopes.of(issuer ?? form.get('client_id') ?? '');
  if (named.name !== '') return named;
  return listing.find(signs) ?? listing[0] ?? named;
}

function token(sc, req, res, body) {
  const f = failureFor(sc, 'submit', body);
  if (f) return send(res, f.status, f.body ?? '');
  const form = new URLSearchParams(body);
  const grant = form.get('grant_type');
  if (grant === 'urn:ietf:params:oauth:grant-type:jwt-bearer') {
    const problem = verifyAssertion(sc, form.get('assertion'));
    if (problem) return send(res, 400, { error: 'invalid_grant', error_description: problem });
  } else if (grant === 'refresh_token') {
    if (!form.get('client_id') || !form.get('client_secret') || !form.get('refresh_token')) {
      return send(res, 400, { error: 'invalid_request', error_description: 'Missing required parameter' });
    }
  } else {
    return send(res, 400, { error: 'unsupported_grant_type', error_description: 'Invalid grant_type' });
  }
  return send(res, 200, { access_token: `ya29.test-${++counter}`, expires_in: 3599, scope: 'https://www.googleapis.com/auth/bigquery', token_type: 'Bearer' });
}

function describe(name) {
  const i = name.indexOf(':');
  return i > 0 ? { name: name.slice(0, i), type: name.slice(i + 1) } : undefined;
}

// The field type (as the REST API names them) of a column declared `declared`, by GoogleSQL's type
// names and the common synonyms; an expression ('' declared) by what SQLite made of it: an integer
// as INTEGER, a float as FLOAT, a blob as BYTES, anything else as STRING.
function bigqueryType(declared, storage) {
  const { base } = parseDeclared(declared);
  const names = { int64: 'INTEGER', int: 'INTEGER', integer: 'INTEGER', bigint: 'INTEGER', smallint: 'INTEGER', tinyint: 'INTEGER',
    byteint: 'INTEGER', float64: 'FLOAT', float: 'FLOAT', real: 'FLOAT', double: 'FLOAT', 'double precision': 'FLOAT', numeric: 'NUMERIC',
    decimal: 'NUMERIC', bignumeric: 'BIGNUMERIC', bigdecimal: 'BIGNUMERIC', bool: 'BOOLEAN', boolean: 'BOOLEAN', string: 'STRING',
    text: 'STRING', varchar: 'STRING', bytes: 'BYTES', blob: 'BYTES', date: 'DATE', datetime: 'DATETIME', time: 'TIME',
    timestamp: 'TIMESTAMP', json: 'JSON', geography: 'GEOGRAPHY' };
  if (declared !== '') return names[base] ?? declared.toUpperCase();
  return { integer: 'INTEGER', real: 'FLOAT', blob: 'BYTES' }[storage] ?? 'STRING';
}

function cell(v) {
  if (v === null || v === undefined) return null;
  if (v instanceof Uint8Array) return Buffer.from(v).toString('base64');
  return String(v);
}

function columnListing(db, statement) {
  const m = statement.match(/FROM `([^`]*)`(?:\.`region-[^`]*`)?\.INFORMATION_SCHEMA\.COLUMNS/i);
  const qualifier = m?.[1] ?? '';
  const dataset = qualifier.includes('.') ? qualifier.slice(qualifier.lastIndexOf('.') + 1) : 'dataset';
  const rows = [];
  const tables = db.exec("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  for (const [table] of tables[0]?.values ?? []) {
    const info = db.exec(`SELECT name, type, "notnull" FROM pragma_table_info('${String(table).replaceAll("'", "''")}') ORDER BY cid`);
    for (const [column, type, notnull] of info[0]?.values ?? []) {
      const t = String(type || 'STRING').toUpperCase();
      rows.push([dataset, table, column, t === 'INTEGER' ? 'INT64' : t === 'REAL' ? 'FLOAT64' : t === 'TEXT' ? 'STRING' : t, notnull ? 'NO' : 'YES']);
    }
  }
  return { fields: ['table_schema', 'table_name', 'column_name', 'data_type', 'is_nullable'].map((name) => ({ name, type: 'STRING', mode: 'NULLABLE' })), rows };
}

function run(db, statement) {
  if (/INFORMATION_SCHEMA\.COLUMNS/i.test(statement)) return columnListing(db, statement);
  const verb = statement.trim().split(/\s+/)[0].toUpperCase();
  if (verb === 'INSERT' || verb === 'UPDATE' || verb === 'DELETE') {
    db.run(statement);
    return { dml: db.getRowsModified() };
  }
  const last = typedResult(db, statement);
  if (!last) return { fields: undefined, rows: [] };
  const fields = last.names.map((c, i) => {
    const named = describe(c);
    if (named) return { name: named.name, type: named.type, mode: 'NULLABLE' };
    return { name: c, type: bigqueryType(last.declared[i], last.storage[i]), mode: 'NULLABLE' };
  });
  return { fields, rows: last.values.map((r) => r.map(cell)) };
}

// A submitted job: run at once unless its text names a held statement, kept for its polls.
function startJob(sc, ref, sql) {
  const entry = { ref, sql, held: sc.hold.some((h) => sql.includes(h)), cancelled: false };
  if (!entry.held) {
    try {
      entry.result = run(sc.db, sql);
    } catch (e) {
      entry.error = String(e.message ?? e);
    }
  }
  sc.jobs.set(ref.jobId, entry);
  return entry;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function hidden(pathname, body) {
  if (pathname !== '/token') return body;
  const form = new URLSearchParams(body);
  for (const k of ['assertion', 'client_secret', 'refresh_token']) if (form.has(k)) form.set(k, '(hidden)');
  return form.toString();
}

async function handle(req, res) {
  const url = new URL(req.url, 'https://localhost');
  const body = await readBody(req);
  const settings = (sc, c) => {
    if (c.setup !== undefined) sc.db.exec(c.setup);
    if (c.tokens !== undefined) sc.tokens = c.tokens ?? undefined;
    for (const key of ['serviceAccounts', 'failures', 'hold', 'pageRows']) if (c[key] !== undefined) sc[key] = c[key];
  };
  if (scopes.control(url, body, settings, (status, answer) => send(res, status, answer))) return;
  const sc = url.pathname === '/token' ? tokenScope(body) : scopes.of(url.pathname.match(/^\/bigquery\/v2\/projects\/([^/]+)/)?.[1] ?? '');
  sc.requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body: hidden(url.pathname, body) });
  if (req.method === 'POST' && url.pathname === '/token') return token(sc, req, res, body);

  const auth = req.headers.authorization ?? '';
  const bearer = auth.startsWith('Bearer ') ? auth.slice(7) : '';
  if (!bearer || (sc.tokens && !sc.tokens.includes(bearer))) return bqError(res, 401, 'authError', 'Request had invalid authentication credentials.');

  let m = url.pathname.match(/^\/bigquery\/v2\/projects\/([^/]+)\/jobs$/);
  if (m && req.method === 'POST') {
    const f = failureFor(sc, 'submit', body);
    if (f) return send(res, f.status, f.body ?? '');
    const job = JSON.parse(body);
    const sql = job.configuration?.query?.query ?? '';
    const ref = job.jobReference;
    const entry = startJob(sc, ref, sql);
    return send(res, 200, { kind: 'bigquery#job', id: `${ref.projectId}:${ref.location ?? 'US'}.${ref.jobId}`, jobReference: { location: 'US', ...ref }, configuration: job.configuration, status: { state: 'RUNNING' } });
  }
  m = url.pathname.match(/^\/bigquery\/v2\/projects\/([^/]+)\/queries$/);
  if (m && req.method === 'POST') {
    // jobs.query: the job made and run at once; its first page when it ends within timeoutMs
    // (at once here), else jobComplete false and the job to poll.
    const f = failureFor(sc, 'submit', body);
    if (f) return send(res, f.status, f.body ?? '');
    const q = JSON.parse(body || '{}');
    const sql = q.query ?? '';
    const ref = { projectId: m[1], jobId: `job_${crypto.randomUUID().replaceAll('-', '')}`, location: q.location ?? 'US' };
    const entry = startJob(sc, ref, sql);
    const params = new URLSearchParams(q.maxResults !== undefined ? { maxResults: String(q.maxResults) } : {});
    const [status, answer] = resultsAnswer(sc, entry, { kind: 'bigquery#queryResponse', jobReference: ref }, params);
    return send(res, status, answer);
  }
  m = url.pathname.match(/^\/bigquery\/v2\/projects\/([^/]+)\/(queries|jobs)\/([^/]+?)(\/cancel)?$/);
  const entry = m && sc.jobs.get(m[3]);
  if (!entry || (entry.ref.location && url.searchParams.get('location') !== entry.ref.location)) {
    return bqError(res, 404, 'notFound', `Not found: Job ${m?.[1]}:${m?.[3]}`);
  }
  if (m[2] === 'jobs' && m[4] && req.method === 'POST') {
    const f = failureFor(sc, 'cancel', entry.sql);
    if (f) return send(res, f.status, f.body ?? '');
    entry.cancelled = true;
    return send(res, 200, { kind: 'bigquery#jobCancelResponse', job: { jobReference: entry.ref, status: { state: 'DONE' } } });
  }
  if (m[2] === 'jobs' && !m[4] && req.method === 'GET') {
    // jobs.get: the job resource; a failed or cancelled job carries its errorResult.
    const failed = entry.cancelled
      ? { reason: 'stopped', message: 'Job execution was cancelled: User requested cancellation' }
      : entry.error !== undefined ? { reason: 'invalidQuery', location: 'query', message: entry.error } : undefined;
    const status = entry.held && !entry.cancelled ? { state: 'RUNNING' } : { state: 'DONE' };
    if (failed) Object.assign(status, { errorResult: failed, errors: [failed] });
    return send(res, 200, { kind: 'bigquery#job', id: `${entry.ref.projectId}:${entry.ref.location ?? 'US'}.${entry.ref.jobId}`, jobReference: entry.ref, status });
  }
  if (m[2] !== 'queries' || req.method !== 'GET') return bqError(res, 400, 'invalid', 'Unsupported request.');
  const f = failureFor(sc, 'result', entry.sql);
  if (f) return send(res, f.status, f.body ?? '');
  const base = { kind: 'bigquery#getQueryResultsResponse', etag: 'e', jobReference: entry.ref };
  return send(res, ...resultsAnswer(sc, entry, base, url.searchParams));
}

// The results of a job (jobs.getQueryResults, and jobs.query once the job ends): a page of rows,
// or a job that failed or was cancelled answered as the service answers it, an HTTP error.
function resultsAnswer(sc, entry, base, params) {
  if (entry.cancelled) return errorAnswer(400, 'stopped', 'Job execution was cancelled: User requested cancellation');
  if (entry.held) return [200, { ...base, jobComplete: false }];
  if (entry.error) return errorAnswer(400, 'invalidQuery', entry.error, 'query');
  const r = entry.result;
  if (r.dml !== undefined) return [200, { ...base, jobComplete: true, totalRows: '0', numDmlAffectedRows: String(r.dml), cacheHit: false }];
  const start = Number(params.get('pageToken') ?? 0);
  const size = Math.min(Number(params.get('maxResults') ?? 100000), sc.pageRows);
  const slice = r.rows.slice(start, start + size);
  const out = { ...base, jobComplete: true, totalRows: String(r.rows.length), totalBytesProcessed: '0', cacheHit: false };
  if (r.fields) out.schema = { fields: r.fields };
  if (slice.length) out.rows = slice.map((row) => ({ f: row.map((v) => ({ v })) }));
  if (start + size < r.rows.length) out.pageToken = String(start + size);
  return [200, out];
}

function errorAnswer(status, reason, message, location) {
  const statusName = { 400: 'INVALID_ARGUMENT', 401: 'UNAUTHENTICATED', 403: 'PERMISSION_DENIED', 404: 'NOT_FOUND' }[status] ?? 'INTERNAL';
  const detail = { message, domain: 'global', reason, ...(location ? { location, locationType: 'other' } : {}) };
  return [status, { error: { code: status, message, errors: [detail], status: statusName } }];
}

const server = https.createServer({ cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) }, (req, res) => {
  handle(req, res).catch((e) => send(res, 500, { error: { code: 500, message: String(e) } }));
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
