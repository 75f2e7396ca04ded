// An in-test Snowflake SQL API (v2) server, from the service's public REST documentation:
//   POST /api/v2/statements?async=true&requestId=<uuid>   submit: 202 {statementHandle, message}
//   GET  /api/v2/statements/<handle>                      202 while running; 200 with
//        resultSetMetaData {numRows, format, partitionInfo, rowType}, data (partition 0), stats
//   GET  /api/v2/statements/<handle>?partition=<n>        200 {data} of that partition
//   POST /api/v2/statements/<handle>/cancel               200 {message}
// Errors answer {code, message, sqlState, statementHandle}: a failed statement with the service's
// code, SQL state and wording for its fault (001003/42000 a syntax error, 002003/42S02 a missing
// object, 000904/42000 an invalid identifier, 003001/42501 insufficient privileges, 000604/57014
// a cancelled statement, 000008/0A000 a statement count other than MULTI_STATEMENT_COUNT's). Every
// request needs "Authorization: Bearer <token>" and "X-Snowflake-Authorization-Token-Type".
// A submission is read in Snowflake's lexing (tests/servers/dialects.mjs: backslash escapes, $$
// strings, // comments) and runs as many statements as its MULTI_STATEMENT_COUNT parameter says
// (1 unless given, any number for 0), several each with a handle of its own (statementHandles).
// SQL runs on an embedded SQLite (sql.js) through the exact layer (tests/servers/exact.mjs); a result
// column is described with the Snowflake type of the declared type of the table column it reads
// (NUMBER(p,s), DECIMAL and NUMERIC as fixed with their precision and scale, the integer names as fixed,
// FLOAT/DOUBLE/REAL as real, VARCHAR/TEXT as text, TIMESTAMP as timestamp_ntz...), an
// expression by what SQLite made of it (integers fixed, floats real, others text), and one named
// "name:type" or "name:type:scale" with that type; cells are sent as texts, as the service sends
// them, a fixed one with all its digits at its column's scale; information_schema.columns is made
// from the SQLite tables (tests/servers/catalog.mjs) for the statement to read.
//
// Usage: node server.mjs --cert <pem> --key <pem>   prints "PORT <n>" (HTTPS on 127.0.0.1).
// Test controls (any host), each for one scope (tests/servers/scopes.mjs: a request belongs to the
// scope whose name begins its bearer token; `scope` in a control, ?scope= for the log):
//   GET  /__requests  [{method, path, query, body}] in order, without the Authorization value
//   POST /__control   {scope, reset, setup: "<SQL>", tokens: [...], failures: [{match, status, body, stage,
//                     bodyBytes}], hold: ["<text>"], deny: ["<object>"], pageRows: n}; each key present
//                     replaces its setting. A failure applies to the submission whose body contains `match`
//                     (stage "submit", the default), or to the status GET ("result"), a partition
//                     GET ("partition") or the cancel ("cancel") of a statement whose SQL
//                     contains it; `bodyBytes` pads the body with spaces to that size. A statement
//                     whose SQL contains a `hold` text answers 202 until it is cancelled; one that
//                     names a `deny` object fails for insufficient privileges on it.
import fs from 'node:fs';
import https from 'node:https';
import { initSqlJs } from '../servers/packages.mjs';
import { typedResult, parseDeclared, exactDatabase, exactType, decimalText } from '../servers/exact.mjs';
import { catalogStatement, columnRows } from '../servers/catalog.mjs';
import { statementFault, deniedFault } from '../servers/failures.mjs';
import { statements, LexError, lexFault } from '../servers/dialects.mjs';
import { Scopes } from '../servers/scopes.mjs';


const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};

const SQL = await initSqlJs();
// Each scope (tests/servers/scopes.mjs; a request's by its bearer token) its own database,
// settings and statements.
const scopes = new Scopes(() => ({ db: exactDatabase(new SQL.Database()), tokens: undefined, failures: [], hold: [], deny: [], pageRows: 1000,
  statements: new Map() }));
let counter = 0;

function send(res, status, body, bodyBytes) {
  let text = typeof body === 'string' ? body : JSON.stringify(body);
  if (bodyBytes !== undefined && bodyBytes > text.length) text += ' '.repeat(bodyBytes - text.length);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function error(res, status, code, message, handle, sqlState = '42000') {
  send(res, status, { code, message, sqlState, statementHandle: handle });
}

// The code, message and SQL state of a failed statement, as the service words each fault (an
// unquoted name in upper case, as Snowflake resolves it; positions counted from 0).
function faultAnswer(f) {
  const name = /^[A-Za-z_][A-Za-z0-9_$.]*$/.test(f.name ?? '') ? f.name.toUpperCase() : f.name;
  switch (f.kind) {
    case 'syntax': return ['001003', `SQL compilation error:\nsyntax error line ${f.line} at position ${f.column - 1} unexpected '${f.token || '<EOF>'}'.`];
    case 'table': return ['002003', `SQL compilation error:\nObject '${name}' does not exist or not authorized.`, '42S02'];
    case 'column': return ['000904', `SQL compilation error: error line ${f.line} at position ${f.column - 1}\ninvalid identifier '${name}'`];
    case 'denied': return ['003001', `SQL access control error:\nInsufficient privileges to operate on table '${name}'`, '42501'];
    case 'null': return ['100072', `NULL result in a non-nullable column`, '22000'];
    case 'count': return ['000008', `Actual statement count ${f.actual} did not match the desired statement count ${f.desired}.`, '0A000'];
    default: return ['000603', `SQL execution internal error:\n${f.detail}`, 'XX000'];
  }
}

function faultError(res, s) {
  const [code, message, sqlState = '42000'] = faultAnswer(s.fault);
  return error(res, 422, code, message, s.handle, sqlState);
}

// The token types the service documents; without the header it takes the token for OAuth.
const tokenTypes = ['KEYPAIR_JWT', 'OAUTH', 'PROGRAMMATIC_ACCESS_TOKEN'];

function failureFor(sc, stage, text) {
  return sc.failures.find((f) => (f.stage ?? 'submit') === stage && text.includes(f.match));
}

function describe(name) {
  const parts = name.split(':');
  if (parts.length >= 2) return { name: parts[0], type: parts[1], scale: parts[2] !== undefined ? Number(parts[2]) : 0 };
  return undefined;
}

// A cell as the service's jsonv2 format writes it, by its column's type: every value a text; a
// fixed-point number with all its digits at its column's scale; a boolean "true" or "false"; a
// date as days since 1970-01-01; a time and a timestamp as
// seconds (since midnight, since the epoch) with nine decimals, a timestamp_tz with its offset in
// minutes plus 1440; binary as hex. A date or time stored as ISO text ("2024-01-02",
// "2024-01-02 03:04:05.5+05:30") is converted; any other text is sent as it is.
function cellText(v, column) {
  if (v === null || v === undefined) return null;
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  const type = String(column?.type ?? '').toLowerCase();
  if (type === 'fixed') return decimalText(v, column.scale ?? 0);
  if (type === 'boolean') {
    const text = String(v).toLowerCase();
    if (text === '1' || text === 'true') return 'true';
    if (text === '0' || text === 'false') return 'false';
  }
  if (typeof v === 'string') {
    const when = isoParts(v);
    if (when && type === 'date' && when.time === undefined) return String(when.days);
    if (when && type === 'time' && when.days === undefined) return nineDecimals(when.time);
    if (when && type.startsWith('timestamp') && when.days !== undefined) {
      const seconds = nineDecimals(when.days * 86400n * 1000000000n + (when.time ?? 0n) - BigInt(when.offset ?? 0) * 60n * 1000000000n);
      return type === 'timestamp_tz' ? `${seconds} ${(when.offset ?? 0) + 1440}` : seconds;
    }
  }
  return String(v);
}

// "YYYY-MM-DD", "HH:MM:SS[.f]" or both (a space or T between, an offset after) as {days, time (ns),
// offset (minutes)}; undefined for any other text.
function isoParts(text) {
  const m = /^(?:(\d{4})-(\d{2})-(\d{2}))?(?:[ T]?(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?)?(Z|[+-]\d{2}:\d{2})?$/.exec(text.trim());
  if (!m || (m[1] === undefined && m[4] === undefined)) return undefined;
  const out = {};
  if (m[1] !== undefined) out.days = daysFromCivil(BigInt(m[1]), BigInt(m[2]), BigInt(m[3]));
  if (m[4] !== undefined) {
    out.time = (BigInt(m[4]) * 3600n + BigInt(m[5]) * 60n + BigInt(m[6])) * 1000000000n + BigInt((m[7] ?? '').padEnd(9, '0') || '0');
  }
  if (m[8] !== undefined && m[8] !== 'Z') out.offset = (m[8][0] === '-' ? -1 : 1) * (Number(m[8].slice(1, 3)) * 60 + Number(m[8].slice(4, 6)));
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date, for every year the service takes: Date.UTC
// reads the years 0 to 99 as 1900 to 1999.
function daysFromCivil(year, month, day) {
  const y = month <= 2n ? year - 1n : year;
  const era = (y >= 0n ? y : y - 399n) / 400n;
  const yoe = y - era * 400n;
  const doy = (153n * (month > 2n ? month - 3n : month + 9n) + 2n) / 5n + day - 1n;
  const doe = yoe * 365n + yoe / 4n - yoe / 100n + doy;
  return era * 146097n + doe - 719468n;
}

// Nanoseconds as seconds with nine decimals, a signed decimal as the service writes an instant
// before 1970: -1.5 seconds is "-1.500000000", 1960-06-15 12:00:00.25 "-301233599.750000000".
function nineDecimals(ns) {
  const sign = ns < 0n ? '-' : '';
  const abs = ns < 0n ? -ns : ns;
  return `${sign}${abs / 1000000000n}.${String(abs % 1000000000n).padStart(9, '0')}`;
}

// information_schema.columns of the scope's tables, in the service's upper-case names.
function catalogColumns(db, body) {
  return {
    columns: [['TABLE_CATALOG', 'TEXT'], ['TABLE_SCHEMA', 'TEXT'], ['TABLE_NAME', 'TEXT'], ['COLUMN_NAME', 'TEXT'], ['ORDINAL_POSITION', 'INTEGER'],
      ['DATA_TYPE', 'TEXT'], ['IS_NULLABLE', 'TEXT']],
    rows: () => columnRows(db).map((c) => [String(body.database ?? 'DB').toUpperCase(), String(body.schema ?? 'PUBLIC').toUpperCase(),
      c.table.toUpperCase(), c.name.toUpperCase(), c.position, (c.type || 'TEXT').toUpperCase(), c.notnull ? 'NO' : 'YES']),
  };
}

function run(db, text, body) {
  const statement = catalogStatement(db, text, catalogColumns(db, body));
  const verb = statement.trim().split(/\s+/)[0].toUpperCase();
  if (verb === 'INSERT' || verb === 'UPDATE' || verb === 'DELETE') {
    db.run(statement);
    const n = db.getRowsModified();
    const key = { INSERT: 'numRowsInserted', UPDATE: 'numRowsUpdated', DELETE: 'numRowsDeleted' }[verb];
    const label = { INSERT: 'number of rows inserted', UPDATE: 'number of rows updated', DELETE: 'number of rows deleted' }[verb];
    return { rowType: [{ name: label, type: 'fixed', scale: 0 }], rows: [[String(n)]], stats: { [key]: n } };
  }
  const last = typedResult(db, statement);
  if (!last) {
    return { rowType: [{ name: 'status', type: 'text' }], rows: [['Statement executed successfully.']] };
  }
  // An unquoted name in upper case, as Snowflake resolves it (the catalogue's columns).
  const upper = statement !== text ? (c) => (/^[a-z_][a-z0-9_$]*$/i.test(c) ? c.toUpperCase() : c) : (c) => c;
  const rowType = last.names.map((c, i) => {
    const named = describe(c);
    if (named) return { name: named.name, type: named.type, scale: named.scale, nullable: true };
    return { name: upper(c), nullable: true, ...snowflakeType(last.declared[i], last.storage[i]) };
  });
  return { rowType, rows: last.values.map((r) => r.map((v, i) => cellText(v, rowType[i]))) };
}

// The Snowflake type of a column declared `declared` ({type, precision, scale, length}); an
// expression ('' declared) by the values SQLite gave it: an integer as NUMBER(38,0), a float as
// FLOAT, a blob as BINARY, anything else as VARCHAR.
function snowflakeType(declared, storage) {
  const { base, args } = parseDeclared(declared);
  const exact = exactType(declared);
  const integers = ['int', 'integer', 'bigint', 'smallint', 'tinyint', 'byteint'];
  const floats = ['float', 'float4', 'float8', 'double', 'double precision', 'real'];
  const texts = ['varchar', 'char', 'character', 'string', 'text', 'nchar', 'nvarchar', 'nvarchar2', 'char varying', 'nchar varying'];
  const timestamps = { datetime: 'timestamp_ntz', timestamp: 'timestamp_ntz', timestamp_ntz: 'timestamp_ntz', timestamp_ltz: 'timestamp_ltz', timestamp_tz: 'timestamp_tz' };
  if (exact) return { type: 'fixed', precision: exact.precision ?? 38, scale: exact.scale ?? 0 };
  if (integers.includes(base)) return { type: 'fixed', precision: 38, scale: 0 };
  if (floats.includes(base)) return { type: 'real' };
  if (texts.includes(base)) return { type: 'text', ...(args[0] !== undefined ? { length: args[0], byteLength: args[0] * 4 } : base.startsWith('char') || base === 'character' || base === 'nchar' ? { length: 1, byteLength: 4 } : {}) };
  if (base === 'binary' || base === 'varbinary') return { type: 'binary', ...(args[0] !== undefined ? { length: args[0], byteLength: args[0] } : {}) };
  if (timestamps[base]) return { type: timestamps[base], scale: args[0] ?? 9 };
  if (base === 'time') return { type: 'time', scale: args[0] ?? 9 };
  if (['boolean', 'date', 'variant', 'object', 'array'].includes(base)) return { type: base };
  if (declared === '') {
    if (storage === 'integer') return { type: 'fixed', precision: 38, scale: 0 };
    if (storage === 'real') return { type: 'real' };
    if (storage === 'blob') return { type: 'binary' };
  }
  return { type: 'text' };
}

// A column as the service describes it: every member present, the ones that do not apply null.
function columnMetadata(c) {
  const type = String(c.type).toLowerCase();
  const text = type === 'text' || type === 'binary';
  const numeric = type === 'fixed';
  const timed = type.startsWith('timestamp') || type === 'time';
  return {
    name: c.name,
    database: '',
    schema: '',
    table: '',
    type: c.type,
    scale: numeric || timed ? (c.scale ?? (numeric ? 0 : 9)) : null,
    precision: numeric ? (c.precision ?? 38) : timed ? 0 : null,
    length: text ? (c.length ?? 16777216) : null,
    byteLength: text ? (c.byteLength ?? (type === 'binary' ? 8388608 : 16777216)) : null,
    nullable: c.nullable ?? true,
    collation: null,
  };
}

const newHandle = () => `01b${(++counter).toString(16).padStart(5, '0')}-0000-4a5b-0000-${Date.now().toString(16).padStart(12, '0').slice(-12)}`;

// Runs a submission as the service does: its statements read in Snowflake's lexing, as many as
// its MULTI_STATEMENT_COUNT parameter says (1 unless given; 0 takes any number), else none of
// them. More than one runs in order, each with a handle of its own (statementHandles); the
// first that fails fails the submission.
function submit(sc, s, parsed) {
  let list;
  try {
    list = statements(parsed.statement, 'snowflake');
  } catch (e) {
    if (!(e instanceof LexError)) throw e;
    s.fault = lexFault(e);
    return;
  }
  const desired = Number(parsed.parameters?.MULTI_STATEMENT_COUNT ?? 1);
  if (desired !== 0 && desired !== list.length) {
    s.fault = { kind: 'count', actual: list.length, desired };
    return;
  }
  const one = (statement) => {
    try {
      return { result: run(sc.db, statement.sqlite, parsed) };
    } catch (e) {
      return { fault: statementFault(parsed.statement, e) };
    }
  };
  if (list.length <= 1) {
    Object.assign(s, one(list[0] ?? { sqlite: '' }));
    return;
  }
  s.children = [];
  for (const statement of list) {
    const child = { handle: newHandle(), sql: statement.text, body: parsed, requestId: s.requestId, held: false, cancelled: false, ...one(statement) };
    sc.statements.set(child.handle, child);
    s.children.push(child.handle);
    if (child.fault) {
      s.fault = child.fault;
      return;
    }
  }
  s.result = { rowType: [{ name: 'multiple statement execution', type: 'text' }], rows: [['Multiple statements executed successfully.']] };
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function resultBody(sc, s) {
  const parts = [];
  for (let i = 0; i < s.result.rows.length; i += sc.pageRows) parts.push(s.result.rows.slice(i, i + sc.pageRows));
  if (parts.length === 0) parts.push([]);
  s.parts = parts;
  return {
    resultSetMetaData: {
      numRows: s.result.rows.length,
      format: 'jsonv2',
      partitionInfo: parts.map((p) => ({ rowCount: p.length, uncompressedSize: JSON.stringify(p).length })),
      rowType: s.result.rowType.map(columnMetadata),
    },
    data: parts[0],
    code: '090001',
    statementStatusUrl: `/api/v2/statements/${s.handle}`,
    requestId: s.requestId,
    sqlState: '00000',
    statementHandle: s.handle,
    message: 'Statement executed successfully.',
    createdOn: Date.now(),
    ...(s.result.stats ? { stats: s.result.stats } : {}),
    ...(s.children ? { statementHandles: s.children } : {}),
  };
}

async function handle(req, res) {
  const url = new URL(req.url, 'https://localhost');
  const body = await readBody(req);
  const settings = (sc, c) => {
    if (c.setup !== undefined) sc.db.exec(c.setup);
    for (const key of ['tokens', 'failures', 'hold', 'deny', 'pageRows']) if (c[key] !== undefined) sc[key] = c[key];
  };
  if (scopes.control(url, body, settings, (status, answer) => send(res, status, answer))) return;
  const auth = req.headers.authorization ?? '';
  const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
  const sc = scopes.of(token);
  sc.requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body });
  const tokenType = req.headers['x-snowflake-authorization-token-type'] ?? 'OAUTH';
  if (!token || !tokenTypes.includes(tokenType) || (sc.tokens && !sc.tokens.includes(token))) {
    return error(res, 401, '390303', 'Invalid OAuth access token. ');
  }
  if (req.method === 'POST' && url.pathname === '/api/v2/statements') {
    const f = failureFor(sc, 'submit', body);
    if (f) return send(res, f.status, f.body ?? '', f.bodyBytes);
    let parsed;
    try {
      parsed = JSON.parse(body);
    } catch {
      return error(res, 400, '390142', 'Incoming request does not contain a valid payload.');
    }
    const handleId = newHandle();
    const s = { handle: handleId, sql: parsed.statement, body: parsed, requestId: url.searchParams.get('requestId'), held: sc.hold.some((h) => parsed.statement.includes(h)), cancelled: false };
    s.fault = deniedFault(parsed.statement, sc.deny);
    if (!s.held && !s.fault) submit(sc, s, parsed);
    sc.statements.set(handleId, s);
    // Without async the service answers a statement that ends in time as the status GET would.
    if (url.searchParams.get('async') !== 'true' && !s.held) {
      if (s.fault) return faultError(res, s);
      return send(res, 200, resultBody(sc, s));
    }
    return send(res, 202, { code: '333334', message: 'Asynchronous execution in progress. Use provided query id to perform query monitoring and management.', statementHandle: handleId, statementStatusUrl: `/api/v2/statements/${handleId}` });
  }
  const m = url.pathname.match(/^\/api\/v2\/statements\/([^/]+)(\/cancel)?$/);
  const s = m && sc.statements.get(m[1]);
  if (!s) return error(res, 404, '000709', 'Statement not found.');
  if (m[2]) {
    if (req.method !== 'POST') return error(res, 405, '000000', 'Method not allowed.');
    const f = failureFor(sc, 'cancel', s.sql);
    if (f) return send(res, f.status, f.body ?? '', f.bodyBytes);
    s.cancelled = true;
    return send(res, 200, { code: '000604', sqlState: '57014', message: 'successfully canceled', statementHandle: s.handle,
      statementStatusUrl: `/api/v2/statements/${s.handle}` });
  }
  if (req.method !== 'GET') return error(res, 405, '000000', 'Method not allowed.');
  const partition = url.searchParams.get('partition');
  if (partition !== null) {
    const f = failureFor(sc, 'partition', s.sql);
    if (f) return send(res, f.status, f.body ?? '', f.bodyBytes);
    const rows = s.parts?.[Number(partition)];
    if (!rows) return error(res, 422, '000000', 'Partition not found.');
    return send(res, 200, { data: rows });
  }
  const f = failureFor(sc, 'result', s.sql);
  if (f) return send(res, f.status, f.body ?? '', f.bodyBytes);
  if (s.cancelled) return error(res, 422, '000604', 'SQL execution canceled', s.handle, '57014');
  if (s.held) return send(res, 202, { code: '333334', message: 'Asynchronous execution in progress.', statementHandle: s.handle });
  if (s.fault) return faultError(res, s);
  return send(res, 200, resultBody(sc, s));
}

const server = https.createServer({ cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) }, (req, res) => {
  handle(req, res).catch((e) => send(res, 500, { message: String(e) }));
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
