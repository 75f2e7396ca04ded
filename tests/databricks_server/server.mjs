// An in-test Databricks SQL Statement Execution API (2.0) server, from the service's public REST
// documentation:
//   POST /api/2.0/sql/statements                       submit {warehouse_id, catalog, schema,
//        statement, disposition, format, wait_timeout, on_wait_timeout, row_limit, byte_limit}:
//        200 {statement_id, status: {state: "PENDING"}}
//   GET  /api/2.0/sql/statements/<id>                  {statement_id, status: {state, error?}};
//        SUCCEEDED adds manifest {format, schema: {column_count, columns}, total_chunk_count,
//        chunks, total_row_count, truncated} and result (chunk 0 with data_array)
//   GET  /api/2.0/sql/statements/<id>/result/chunks/<n>  that chunk
//   POST /api/2.0/sql/statements/<id>/cancel           200 {}; the statement becomes CANCELED
// Errors answer {error_code, message}; a statement that fails is FAILED with status.error
// {error_code, message} and status.sql_state, in the service's error classes and SQL states
// ([PARSE_SYNTAX_ERROR] 42601, [TABLE_OR_VIEW_NOT_FOUND] 42P01, [UNRESOLVED_COLUMN...] 42703,
// [INSUFFICIENT_PERMISSIONS] 42501). Every request needs "Authorization: Bearer <token>".
// A statement is read in Databricks' lexing (tests/servers/dialects.mjs: '...' and "..." strings
// with backslash escapes, `...` names); a request of two statements is a syntax error.
// SQL runs on an embedded SQLite (sql.js) through the exact layer (tests/servers/exact.mjs); a
// result column is described with the Databricks type of the declared type of the table column it
// reads (INTEGER as INT, BIGINT as LONG, DECIMAL(p,s) and NUMERIC(p,s) as DECIMAL(p,s), REAL as
// FLOAT, TEXT as STRING...), an expression by what SQLite made of it (integers BIGINT, floats
// DOUBLE, others STRING), and one named "name:TYPE_NAME:type text" with that type; cells are sent
// as texts, as the service sends them, a decimal with all its digits at its scale;
// information_schema.columns is made from the SQLite tables (tests/servers/catalog.mjs) for the
// statement to read.
//
// Usage: node server.mjs --cert <pem> --key <pem>   prints "PORT <n>" (HTTPS on 127.0.0.1).
// Test controls (any host), each for one scope (tests/servers/scopes.mjs: a request belongs to the
// scope whose name begins its bearer token; `scope` in a control, ?scope= for the log):
//   GET  /__requests  [{method, path, body, bearer}] in order; `bearer` only says whether a
//                     token came, never its value
//   POST /__control   {scope, reset, setup: "<SQL>", tokens: [...], failures: [{match, stage, status, body,
//                     bodyBytes, times}], hold: ["<text>"], stuck: ["<text>"], deny: ["<object>"], chunkRows: n,
//                     runningPolls: n}; each key present replaces its setting. A failure
//                     applies to the submission whose body contains `match` (stage "submit", the
//                     default) or to the status GET ("status"), a chunk GET ("chunk") or the
//                     cancel ("cancel") of a statement whose SQL contains it; `body` (text or
//                     JSON) answers in place of the real one, `deny` lists objects a statement that
//                     names one fails for insufficient privileges on, `times` limits how often; `delay`
//                     (ms) holds the answer back that long, and without a `status` the real
//                     answer follows (a slow submission, status or chunk). A held
//                     statement stays RUNNING until cancelled; a stuck one stays RUNNING always.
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
const scopes = new Scopes(() => ({ db: exactDatabase(new SQL.Database()), tokens: undefined, failures: [], hold: [], stuck: [], deny: [], chunkRows: 100000,
  runningPolls: 1, statements: new Map() }));

function send(res, status, body, bodyBytes) {
  let text = typeof body === 'string' ? body : JSON.stringify(body);
  if (bodyBytes !== undefined && bodyBytes > text.length) text += ' '.repeat(bodyBytes - text.length);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function failureFor(sc, stage, text) {
  const f = sc.failures.find((x) => (x.stage ?? 'submit') === stage && text.includes(x.match) && (x.times === undefined || x.times > 0));
  if (f && f.times !== undefined) f.times -= 1;
  return f;
}

// Waits out a failure's `delay`; true when the failure also replaces the answer.
async function replaces(f) {
  if (f?.delay) await new Promise((resolve) => setTimeout(resolve, f.delay));
  return f !== undefined && (f.delay === undefined || f.status !== undefined);
}

function uuid() {
  const h = [...crypto.getRandomValues(new Uint8Array(16))].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-a${h.slice(17, 20)}-${h.slice(20, 32)}`;
}

// information_schema.columns of the scope's tables, in the catalog the statement names (else the
// request's) and the request's schema: data_type the type's name, full_data_type as declared.
function catalogColumns(db, body) {
  return {
    columns: [['table_catalog', 'TEXT'], ['table_schema', 'TEXT'], ['table_name', 'TEXT'], ['column_name', 'TEXT'], ['ordinal_position', 'INTEGER'],
      ['is_nullable', 'TEXT'], ['data_type', 'TEXT'], ['full_data_type', 'TEXT']],
    rows: (qualifiers) => columnRows(db).map((c) => [qualifiers[0] ?? body.catalog ?? 'main', body.schema ?? 'default', c.table, c.name, c.position,
      c.notnull ? 'NO' : 'YES', databricksType(c.type, 'text').type_text.replace(/\(.*$/, ''), (c.type || 'string').toLowerCase()]),
  };
}

function run(db, text, body) {
  const statement = catalogStatement(db, text, catalogColumns(db, body));
  const last = typedResult(db, statement);
  if (!last) return { columns: [{ name: 'result', type_name: 'STRING', type_text: 'STRING' }], rows: [] };
  const columns = last.names.map((c, i) => {
    const parts = c.split(':');
    if (parts.length >= 3) return { name: parts[0], type_name: parts[1], type_text: parts.slice(2).join(':') };
    return { name: c, ...databricksType(last.declared[i], last.storage[i]) };
  });
  const rows = last.values.map((r) => r.map((v, i) => cellText(v, columns[i])));
  return { columns, rows };
}

// A cell as the service writes it: a text, a decimal with all its digits at its column's scale, a
// boolean "true" or "false".
function cellText(v, column) {
  if (v === null || v === undefined) return null;
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  const decimal = /^DECIMAL\((\d+),\s*(\d+)\)$/i.exec(column.type_text);
  if (decimal) return decimalText(v, Number(decimal[2]));
  if (column.type_name === 'BOOLEAN' && ['0', '1'].includes(String(v))) return String(v) === '1' ? 'true' : 'false';
  return String(v);
}

// The type_name and type_text of a column declared `declared`, by Databricks SQL's type names
// and their synonyms; an expression ('' declared) by what SQLite made of it: an integer as BIGINT,
// a float as DOUBLE, a blob as BINARY, only NULLs as VOID, anything else as STRING.
function databricksType(declared, storage) {
  const { base, args } = parseDeclared(declared);
  const simple = { tinyint: ['BYTE', 'TINYINT'], byte: ['BYTE', 'TINYINT'], smallint: ['SHORT', 'SMALLINT'], short: ['SHORT', 'SMALLINT'],
    int: ['INT', 'INT'], integer: ['INT', 'INT'], bigint: ['LONG', 'BIGINT'], long: ['LONG', 'BIGINT'], float: ['FLOAT', 'FLOAT'],
    real: ['FLOAT', 'FLOAT'], double: ['DOUBLE', 'DOUBLE'], 'double precision': ['DOUBLE', 'DOUBLE'], boolean: ['BOOLEAN', 'BOOLEAN'],
    string: ['STRING', 'STRING'], text: ['STRING', 'STRING'], binary: ['BINARY', 'BINARY'], blob: ['BINARY', 'BINARY'], date: ['DATE', 'DATE'],
    timestamp: ['TIMESTAMP', 'TIMESTAMP'], timestamp_ltz: ['TIMESTAMP', 'TIMESTAMP'], timestamp_ntz: ['TIMESTAMP_NTZ', 'TIMESTAMP_NTZ'] };
  const exact = exactType(declared);
  if (exact) return { type_name: 'DECIMAL', type_text: `DECIMAL(${exact.precision ?? 10},${exact.scale ?? 0})` };
  if (base === 'varchar') return { type_name: 'STRING', type_text: args[0] !== undefined ? `VARCHAR(${args[0]})` : 'STRING' };
  if (base === 'char' || base === 'character') return { type_name: 'CHAR', type_text: `CHAR(${args[0] ?? 1})` };
  if (simple[base]) return { type_name: simple[base][0], type_text: simple[base][1] };
  if (declared !== '') return { type_name: base.toUpperCase(), type_text: declared.toUpperCase() };
  const byStorage = { integer: ['LONG', 'BIGINT'], real: ['DOUBLE', 'DOUBLE'], blob: ['BINARY', 'BINARY'], null: ['NULL', 'VOID'] };
  const [typeName, typeText] = byStorage[storage] ?? ['STRING', 'STRING'];
  return { type_name: typeName, type_text: typeText };
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

// The message, SQL state and error code of a failed statement, in the service's error classes:
// "[CLASS] text SQLSTATE: xxxxx" and the statement's place ("line 1, pos 14", from 0).
function faultAnswer(f) {
  const at = `line ${f.line}, pos ${f.column - 1}`;
  switch (f.kind) {
    case 'syntax':
      if (f.extra) return [`[PARSE_SYNTAX_ERROR] Syntax error at or near '${f.token}': extra input '${f.token}'. SQLSTATE: 42601 (${at})`, '42601'];
      if (f.reason) return [`[PARSE_SYNTAX_ERROR] Syntax error at or near end of input. SQLSTATE: 42601 (${at})`, '42601'];
      return [`[PARSE_SYNTAX_ERROR] Syntax error at or near ${f.token ? `'${f.token}'` : 'end of input'}. SQLSTATE: 42601 (${at})`, '42601'];
    case 'table':
      return [`[TABLE_OR_VIEW_NOT_FOUND] The table or view \`${f.name}\` cannot be found. Verify the spelling and correctness of the schema and catalog.
If you did not qualify the name with a schema, verify the current_schema() output, or qualify the name with the correct schema and catalog.
To tolerate the error on drop use DROP VIEW IF EXISTS or DROP TABLE IF EXISTS. SQLSTATE: 42P01; ${at}`, '42P01'];
    case 'column':
      return [`[UNRESOLVED_COLUMN.WITHOUT_SUGGESTION] A column, variable, or function parameter with name \`${f.name}\` cannot be resolved. SQLSTATE: 42703; ${at}`, '42703'];
    case 'denied':
      return [`[INSUFFICIENT_PERMISSIONS] Insufficient privileges:\nUser does not have SELECT on Table '${f.name}'. SQLSTATE: 42501`, '42501'];
    case 'null':
      return [`[DELTA_NOT_NULL_CONSTRAINT_VIOLATED] NOT NULL constraint violated for column: ${f.name}. SQLSTATE: 23502`, '23502'];
    default:
      return [`[INTERNAL_ERROR] ${f.detail} SQLSTATE: XX000`, 'XX000', 'INTERNAL_ERROR'];
  }
}

function chunkOf(s, n) {
  const c = s.chunks[n];
  return {
    chunk_index: n,
    row_offset: c.offset,
    row_count: c.rows.length,
    data_array: c.rows,
    ...(n + 1 < s.chunks.length ? { next_chunk_index: n + 1, next_chunk_internal_link: `/api/2.0/sql/statements/${s.id}/result/chunks/${n + 1}` } : {}),
  };
}

function statusBody(sc, s) {
  if (s.cancelled && !s.stuck) return { statement_id: s.id, status: { state: 'CANCELED' } };
  if (s.held || s.stuck || s.polls < sc.runningPolls) {
    s.polls += 1;
    return { statement_id: s.id, status: { state: 'RUNNING' } };
  }
  if (s.fault) {
    const [message, sqlState, code = 'BAD_REQUEST'] = faultAnswer(s.fault);
    return { statement_id: s.id, status: { state: 'FAILED', error: { error_code: code, message }, sql_state: sqlState } };
  }
  const rows = s.result.rows.slice(0, s.body.row_limit ?? s.result.rows.length);
  const truncated = rows.length < s.result.rows.length;
  s.chunks = [];
  for (let i = 0; i < rows.length; i += sc.chunkRows) s.chunks.push({ offset: i, rows: rows.slice(i, i + sc.chunkRows) });
  const columns = s.result.columns.map((c, i) => {
    const decimal = /^DECIMAL\((\d+),\s*(\d+)\)$/i.exec(c.type_text);
    return { name: c.name, type_text: c.type_text, type_name: c.type_name, position: i,
      ...(decimal ? { type_precision: Number(decimal[1]), type_scale: Number(decimal[2]) } : {}) };
  });
  return {
    statement_id: s.id,
    status: { state: 'SUCCEEDED' },
    manifest: {
      format: 'JSON_ARRAY',
      schema: { column_count: columns.length, columns },
      total_chunk_count: s.chunks.length,
      ...(s.chunks.length ? { chunks: s.chunks.map((c, i) => ({ chunk_index: i, row_offset: c.offset, row_count: c.rows.length })) } : {}),
      total_row_count: rows.length,
      truncated,
    },
    ...(s.chunks.length ? { result: chunkOf(s, 0) } : {}),
  };
}

async function handle(req, res) {
  const url = new URL(req.url, 'https://localhost');
  const body = await readBody(req);
  const settings = (sc, c) => {
    if (c.setup !== undefined) sc.db.exec(c.setup);
    for (const key of ['tokens', 'failures', 'hold', 'stuck', 'deny', 'chunkRows', 'runningPolls']) if (c[key] !== undefined) sc[key] = c[key];
  };
  if (scopes.control(url, body, settings, (status, answer) => send(res, status, answer))) return;
  const auth = req.headers.authorization ?? '';
  const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
  const sc = scopes.of(token);
  sc.requests.push({ method: req.method, path: url.pathname, body, bearer: token !== '' });
  if (!token || (sc.tokens && !sc.tokens.includes(token))) return send(res, 401, { error_code: 'UNAUTHENTICATED', message: 'Invalid access token.' });
  if (req.method === 'POST' && (url.pathname === '/api/2.0/sql/statements' || url.pathname === '/api/2.0/sql/statements/')) {
    const f = failureFor(sc, 'submit', body);
    if (await replaces(f)) return send(res, f.status, f.body ?? '', f.bodyBytes);
    let parsed;
    try {
      parsed = JSON.parse(body);
    } catch {
      return send(res, 400, { error_code: 'INVALID_PARAMETER_VALUE', message: 'Malformed request.' });
    }
    const s = { id: uuid(), sql: parsed.statement, body: parsed, polls: 0, cancelled: false,
      held: sc.hold.some((h) => parsed.statement.includes(h)), stuck: sc.stuck.some((h) => parsed.statement.includes(h)) };
    s.fault = deniedFault(parsed.statement, sc.deny);
    if (!s.fault) {
      try {
        // One statement a request, read in Databricks' lexing; a second one is a syntax error.
        const list = statements(parsed.statement, 'databricks');
        if (list.length > 1) {
          const word = /^(?:[A-Za-z_][A-Za-z0-9_]*|\S)/.exec(list[1].text)[0];
          s.fault = { kind: 'syntax', extra: true, name: word, token: word, line: list[1].line, column: list[1].column, offset: list[1].offset };
        } else {
          s.result = run(sc.db, list[0]?.sqlite ?? '', parsed);
        }
      } catch (e) {
        s.fault = e instanceof LexError ? lexFault(e) : statementFault(parsed.statement, e);
      }
    }
    sc.statements.set(s.id, s);
    // A wait_timeout other than 0s answers a statement that ends at once with its whole status;
    // one that runs on is cancelled (on_wait_timeout CANCEL) or goes on (CONTINUE, the default).
    if ((parsed.wait_timeout ?? '10s') !== '0s') {
      if (!s.held && !s.stuck) {
        s.polls = sc.runningPolls;
        return send(res, 200, statusBody(sc, s));
      }
      if (parsed.on_wait_timeout === 'CANCEL') s.cancelled = true;
      return send(res, 200, statusBody(sc, s));
    }
    return send(res, 200, { statement_id: s.id, status: { state: 'PENDING' } });
  }
  const m = url.pathname.match(/^\/api\/2\.0\/sql\/statements\/([^/]+)(\/cancel|\/result\/chunks\/(\d+))?$/);
  const s = m && sc.statements.get(m[1]);
  if (!s) return send(res, 404, { error_code: 'RESOURCE_DOES_NOT_EXIST', message: 'Statement not found.' });
  if (m[2] === '/cancel') {
    if (req.method !== 'POST') return send(res, 405, { error_code: 'BAD_REQUEST', message: 'Method not allowed.' });
    const f = failureFor(sc, 'cancel', s.sql);
    if (await replaces(f)) return send(res, f.status, f.body ?? '', f.bodyBytes);
    s.cancelled = true;
    return send(res, 200, {});
  }
  if (req.method !== 'GET') return send(res, 405, { error_code: 'BAD_REQUEST', message: 'Method not allowed.' });
  if (m[3] !== undefined) {
    const f = failureFor(sc, 'chunk', s.sql);
    if (await replaces(f)) return send(res, f.status, f.body ?? '', f.bodyBytes);
    const n = Number(m[3]);
    if (!s.chunks || n >= s.chunks.length) return send(res, 404, { error_code: 'RESOURCE_DOES_NOT_EXIST', message: 'Chunk not found.' });
    return send(res, 200, chunkOf(s, n));
  }
  const f = failureFor(sc, 'status', s.sql);
  if (await replaces(f)) {
    const answer = typeof f.body === 'object' && f.body !== null ? { statement_id: s.id, ...f.body } : f.body ?? '';
    return send(res, f.status, answer, f.bodyBytes);
  }
  return send(res, 200, statusBody(sc, s));
}

const server = https.createServer({ cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) }, (req, res) => {
  handle(req, res).catch((e) => send(res, 500, { message: String(e) }));
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
