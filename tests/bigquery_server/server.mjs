// An in-test BigQuery REST (v2) and Google OAuth 2.0 token server, from the services' public
// documentation, told apart by path:
//   POST /token                                      form grants: urn:ietf:params:oauth:grant-type:
//        jwt-bearer (the RS256 assertion checked against the service account's public key, its
//        aud and scope) and refresh_token; answers {access_token, expires_in, token_type} or
//        400 {error, error_description}
//   POST /bigquery/v2/projects/<p>/jobs              insert a query job: 200 with the job resource (its
//        jobReference generated when the request has none)
//   POST /bigquery/v2/projects/<p>/queries           jobs.query: the job run at once, its first page
//   GET  /bigquery/v2/projects/<p>/queries/<job>     {jobComplete false} while held; then schema,
//        rows as {f: [{v}]}, totalRows, pageToken, numDmlAffectedRows; a failed or cancelled job
//        answers 400 with the error (reason invalidQuery or stopped)
//   GET  /bigquery/v2/projects/<p>/jobs/<job>        the job resource: status {state, errorResult and
//        errors when the job failed or was cancelled}
// A job's calls name its location (?location=) unless it runs in the US or EU multi-region; a
// job asked for in another location is not found.
// Job resources carry statistics (creationTime, startTime, endTime once done, totalBytesProcessed,
// query.statementType...). Cells are texts as the service writes them: INT64 with all its digits,
// BOOL true or false, NUMERIC and BIGNUMERIC with all their digits (at most 9 and 38 fraction
// digits, trailing zeros dropped), TIMESTAMP as microseconds since the epoch when the request's
// formatOptions.useInt64Timestamp (or timestampOutputFormat INT64) asks for it, else as floating
// seconds ("1.7040672E9").
//   POST /bigquery/v2/projects/<p>/jobs/<job>/cancel 200 {kind, job}
// BigQuery errors answer {error: {code, message, errors: [{reason, message}], status}}.
// A query is read in GoogleSQL's lexing (tests/servers/dialects.mjs: backslash escapes, raw,
// bytes and triple-quoted literals, `...` names, # comments); several statements are a script,
// run in turn and answered with the last one's result.
// SQL runs on an embedded SQLite (sql.js) through the exact layer (tests/servers/exact.mjs); a
// result column is described with the type of the declared type of the table column it reads
// (INT64/INTEGER as INTEGER, FLOAT64/REAL as FLOAT, STRING/TEXT as STRING, NUMERIC(P,S) and
// DECIMAL as NUMERIC, BIGNUMERIC as BIGNUMERIC, with their precision and scale...), an expression by what SQLite made of it (integers INTEGER, floats
// FLOAT, blobs BYTES, others STRING), and one named "name:TYPE" with that type;
// INFORMATION_SCHEMA.COLUMNS is made from the SQLite tables (tests/servers/catalog.mjs) for the
// statement to read.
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
import { typedResult, parseDeclared, exactDatabase, exactType, decimalText } from '../servers/exact.mjs';
import { catalogStatement, columnRows } from '../servers/catalog.mjs';
import { Scopes } from '../servers/scopes.mjs';
import { statements, LexError } from '../servers/dialects.mjs';


const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};

const SQL = await initSqlJs();
// Each scope (tests/servers/scopes.mjs) its own database, settings and jobs: an API request's
// scope by the project in its path, a token request's by the service account it signs as (the
// scope that lists it) or by its client_id.
const scopes = new Scopes(() => ({ db: exactDatabase(new SQL.Database()), tokens: undefined, serviceAccounts: {}, failures: [], hold: [], pageRows: 100000, jobs: new Map() }));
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

// The fraction digits a NUMERIC or BIGNUMERIC column keeps: its declared scale, else the type's.
const DEFAULT_SCALE = { NUMERIC: 9, BIGNUMERIC: 38 };

// A cell as the service writes it for its field and the request's timestamp format (`int64`).
function cell(v, field, int64) {
  if (v === null || v === undefined) return null;
  if (v instanceof Uint8Array) return Buffer.from(v).toString('base64');
  const type = field.type;
  if (type === 'BOOLEAN' || type === 'BOOL') {
    const text = String(v).toLowerCase();
    if (text === '1' || text === 'true') return 'true';
    if (text === '0' || text === 'false') return 'false';
  }
  if (DEFAULT_SCALE[type] !== undefined) return decimalText(v, field.scale !== undefined ? Number(field.scale) : DEFAULT_SCALE[type], { trim: true });
  if (type === 'TIMESTAMP') {
    const micros = timestampMicros(v);
    if (micros !== undefined) return int64 ? String(micros) : floatSeconds(micros);
  }
  return String(v);
}

// A timestamp stored as ISO text ("2026-01-02 03:04:05.5", a T, a Z or an offset) or as a number of
// microseconds since the epoch (the service's int64 form), in microseconds; undefined for any other
// value.
function timestampMicros(v) {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number') return BigInt(Math.round(v));
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6})\d*)?)?\s*(Z|UTC|[+-]\d{2}(?::?\d{2})?)?$/i.exec(String(v).trim());
  if (!m) return undefined;
  const day = daysFromCivil(Number(m[1]), Number(m[2]), Number(m[3])) * 86400n;
  const seconds = day + BigInt(m[4] ?? 0) * 3600n + BigInt(m[5] ?? 0) * 60n + BigInt(m[6] ?? 0);
  let offset = 0n;
  if (m[8] && /^[+-]/.test(m[8])) {
    const digits = m[8].slice(1).replace(':', '');
    offset = (m[8][0] === '-' ? -1n : 1n) * (BigInt(digits.slice(0, 2)) * 3600n + BigInt(digits.slice(2) || '0') * 60n);
  }
  return (seconds - offset) * 1000000n + BigInt((m[7] ?? '').padEnd(6, '0') || '0');
}

// The days from 1970-01-01 to a proleptic Gregorian date (any year, 1 to 99 included).
function daysFromCivil(y, m, d) {
  const year = m <= 2 ? y - 1 : y;
  const era = Math.floor(year / 400);
  const yoe = year - era * 400;
  const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return BigInt(era * 146097 + doe - 719468);
}

// Microseconds as the service's floating seconds: Java's double text, the digits with one before
// the point and an exponent ("1.7040672E9", "1.0E-6"), plain between 10^-3 and 10^7 ("0.5").
function floatSeconds(micros) {
  const negative = micros < 0n;
  const abs = negative ? -micros : micros;
  const digits = abs.toString().padStart(7, '0');
  const whole = digits.slice(0, -6).replace(/^0+(?=\d)/, '');
  const fraction = digits.slice(-6).replace(/0+$/, '');
  const sign = negative ? '-' : '';
  if (abs === 0n) return '0.0';
  if (abs >= 1000n && abs < 10000000000000n) return `${sign}${whole}.${fraction || '0'}`;
  const all = (whole + fraction.padEnd(6, '0').slice(0, 6)).replace(/^0+/, '');
  const exponent = whole === '0' ? -(digits.slice(-6).search(/[1-9]/) + 1) : whole.length - 1;
  const mantissa = all.replace(/0+$/, '');
  return `${sign}${mantissa[0]}.${mantissa.slice(1) || '0'}E${exponent}`;
}

// Whether a request asks for timestamps as int64 microseconds: formatOptions of a jobs.query body,
// or the formatOptions.* parameters of a getQueryResults.
function int64Timestamps(options) {
  return options?.useInt64Timestamp === true || options?.useInt64Timestamp === 'true' || options?.timestampOutputFormat === 'INT64';
}

// INFORMATION_SCHEMA.COLUMNS of the scope's tables: of one dataset when the statement names one
// (`project.dataset` or dataset), else (a region's, `region-us`) of every dataset, here the one.
function catalogColumns(db, project) {
  return {
    columns: [['table_catalog', 'TEXT'], ['table_schema', 'TEXT'], ['table_name', 'TEXT'], ['column_name', 'TEXT'], ['ordinal_position', 'INTEGER'],
      ['is_nullable', 'TEXT'], ['data_type', 'TEXT']],
    rows: (qualifiers) => {
      const names = qualifiers.flatMap((q) => q.split('.')).filter((q) => !/^region-/i.test(q));
      const dataset = names.length ? names[names.length - 1] : 'dataset';
      const catalog = names.length >= 2 ? names[0] : project;
      return columnRows(db).map((c) => {
        const t = (c.type || 'STRING').toUpperCase();
        return [catalog, dataset, c.table, c.name, c.position, c.notnull ? 'NO' : 'YES', t === 'INTEGER' ? 'INT64' : t === 'REAL' ? 'FLOAT64' : t === 'TEXT' ? 'STRING' : t];
      });
    },
  };
}

// One statement ({text as sent, sqlite: in SQLite's lexing}).
function run(db, { sqlite }, project) {
  const statement = catalogStatement(db, sqlite, catalogColumns(db, project));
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
    const type = bigqueryType(last.declared[i], last.storage[i]);
    // A parameterised NUMERIC(P, S) or BIGNUMERIC(P, S) names its precision and scale.
    const exact = DEFAULT_SCALE[type] !== undefined ? exactType(last.declared[i]) : undefined;
    return { name: c, type, mode: 'NULLABLE', ...(exact?.precision !== undefined ? { precision: String(exact.precision) } : {}),
      ...(exact?.scale !== undefined ? { scale: String(exact.scale) } : {}) };
  });
  return { fields, rows: last.values };
}

// A submitted job: run at once unless its text names a held statement, kept for its polls. `ref` its
// jobReference (the location it must be asked with, when given); `configuration` as submitted.
function startJob(sc, ref, sql, configuration) {
  const now = Date.now();
  const entry = { ref, sql, configuration, held: sc.hold.some((h) => sql.includes(h)), cancelled: false, created: now, started: now };
  if (!entry.held) {
    try {
      // A request of several statements is a script: each runs in turn, and the job answers
      // with the last one's result.
      for (const statement of statements(sql, 'bigquery')) entry.result = run(sc.db, statement, ref.projectId);
      entry.result ??= { fields: undefined, rows: [] };
    } catch (e) {
      entry.error = e instanceof LexError ? lexMessage(e) : String(e.message ?? e);
    }
  }
  sc.jobs.set(ref.jobId, entry);
  return entry;
}

// A request the service cannot read, in its words.
function lexMessage(e) {
  const what = { string: 'Unclosed string literal', name: 'Unclosed identifier literal', comment: 'Unclosed comment' }[e.reason];
  return `Syntax error: ${what ?? e.message} at [${e.line}:${e.column}]`;
}

// The statement type a job's statistics name: SELECT, INSERT, CREATE_TABLE...
function statementType(sql) {
  let list = [];
  try { list = statements(sql, 'bigquery'); } catch { /* the job failed: its first words */ }
  if (list.length > 1) return 'SCRIPT';
  const words = (list[0]?.sqlite ?? sql).trim().split(/\s+/).slice(0, 2).map((w) => w.toUpperCase());
  if (words[0] === 'WITH') return 'SELECT';
  if (['CREATE', 'DROP', 'ALTER'].includes(words[0]) && words[1]) return `${words[0]}_${words[1]}`;
  return words[0];
}

// A job resource: its reference, configuration, status (a failed or cancelled job with its
// errorResult) and statistics. `running` answers it as an insert does, before it has run.
function jobResource(entry, running = false) {
  const done = !running && !(entry.held && !entry.cancelled);
  const failed = !done ? undefined : entry.cancelled
    ? { reason: 'stopped', message: 'Job execution was cancelled: User requested cancellation' }
    : entry.error !== undefined ? { reason: 'invalidQuery', location: 'query', message: entry.error } : undefined;
  const status = { state: done ? 'DONE' : 'RUNNING', ...(failed ? { errorResult: failed, errors: [failed] } : {}) };
  if (done) entry.ended ??= Date.now();
  const dml = entry.result?.dml;
  const statistics = {
    creationTime: String(entry.created),
    startTime: String(entry.started),
    ...(done ? { endTime: String(entry.ended) } : {}),
    totalBytesProcessed: '0',
    query: { totalBytesProcessed: '0', cacheHit: false, statementType: statementType(entry.sql), ...(dml !== undefined ? { numDmlAffectedRows: String(dml) } : {}) },
  };
  const { projectId, jobId } = entry.ref;
  const location = entry.ref.location ?? 'US';
  return { kind: 'bigquery#job', etag: `"${jobId}"`, id: `${projectId}:${location}.${jobId}`, jobReference: { projectId, jobId, location },
    configuration: entry.configuration, status, statistics };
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
    // Without a jobReference (or its jobId) the service names the job itself.
    const ref = { projectId: m[1], ...job.jobReference };
    ref.jobId ??= `job_${crypto.randomUUID().replaceAll('-', '_')}`;
    const entry = startJob(sc, ref, sql, job.configuration);
    return send(res, 200, jobResource(entry, true));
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
    const entry = startJob(sc, ref, sql, { query: { query: sql, useLegacySql: q.useLegacySql ?? true } });
    const params = new URLSearchParams(q.maxResults !== undefined ? { maxResults: String(q.maxResults) } : {});
    const [status, answer] = resultsAnswer(sc, entry, { kind: 'bigquery#queryResponse', jobReference: ref }, params, int64Timestamps(q.formatOptions));
    return send(res, status, answer);
  }
  m = url.pathname.match(/^\/bigquery\/v2\/projects\/([^/]+)\/(queries|jobs)\/([^/]+?)(\/cancel)?$/);
  const entry = m && sc.jobs.get(m[3]);
  // A job is found without its location in the US and EU multi-regions only; a location given
  // must be the job's.
  const asked = url.searchParams.get('location');
  const multiRegion = /^(us|eu)$/i.test(entry?.ref.location ?? 'US');
  if (!entry || (asked === null ? !multiRegion : asked.toLowerCase() !== String(entry.ref.location ?? 'US').toLowerCase())) {
    return bqError(res, 404, 'notFound', `Not found: Job ${m?.[1]}:${m?.[3]}`);
  }
  if (m[2] === 'jobs' && m[4] && req.method === 'POST') {
    const f = failureFor(sc, 'cancel', entry.sql);
    if (f) return send(res, f.status, f.body ?? '');
    entry.cancelled = true;
    return send(res, 200, { kind: 'bigquery#jobCancelResponse', job: jobResource(entry) });
  }
  // jobs.get: the job resource.
  if (m[2] === 'jobs' && !m[4] && req.method === 'GET') return send(res, 200, jobResource(entry));
  if (m[2] !== 'queries' || req.method !== 'GET') return bqError(res, 400, 'invalid', 'Unsupported request.');
  const f = failureFor(sc, 'result', entry.sql);
  if (f) return send(res, f.status, f.body ?? '');
  const base = { kind: 'bigquery#getQueryResultsResponse', etag: 'e', jobReference: entry.ref };
  const format = { useInt64Timestamp: url.searchParams.get('formatOptions.useInt64Timestamp'),
    timestampOutputFormat: url.searchParams.get('formatOptions.timestampOutputFormat') };
  return send(res, ...resultsAnswer(sc, entry, base, url.searchParams, int64Timestamps(format)));
}

// The results of a job (jobs.getQueryResults, and jobs.query once the job ends): a page of rows,
// or a job that failed or was cancelled answered as the service answers it, an HTTP error. `int64`:
// timestamps as int64 microseconds.
function resultsAnswer(sc, entry, base, params, int64) {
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
  if (slice.length) out.rows = slice.map((row) => ({ f: row.map((v, i) => ({ v: cell(v, r.fields[i], int64) })) }));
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
