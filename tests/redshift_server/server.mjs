// An in-test Amazon Redshift Data API server, written from the service's public API reference. It
// serves the four calls a read uses, each a POST to "/" with a JSON body and the operation in
// X-Amz-Target ("RedshiftData.<operation>", content type application/x-amz-json-1.1):
//   ExecuteStatement   {Database, SecretArn, Sql, ClusterIdentifier | WorkgroupName, ClientToken,
//                      StatementName, ResultFormat, Parameters: [{name, value}]}  -> {Id, CreatedAt,
//                      Database, ...}; each :name of the SQL takes its parameter's value (a text,
//                      converted as the column or expression it meets needs)
//   DescribeStatement  {Id}  -> {Id, Status, HasResultSet, ResultRows, Error, QueryString,
//                      QueryParameters, ...}
//   GetStatementResult {Id, NextToken?}  -> {ColumnMetadata, Records, TotalNumRows, NextToken?}
//   CancelStatement    {Id}  -> {Status: true}
// Errors answer {"__type": "<namespace>#<Type>", "message"} with the type in x-amzn-ErrorType too.
// Every request must carry an AWS Signature Version 4 authorization for the service
// "redshift-data", checked by recomputing it with an independent signer (npm aws4) over the
// headers the request says it signed (whatever set the client chose, with host and x-amz-date
// among them), with a credential from the control list; a wrong or unknown one answers
// InvalidSignatureException / UnrecognizedClientException (403).
// SQL runs on an embedded SQLite (sql.js) through the exact layer (tests/servers/exact.mjs). A result column is described with the declared type
// of the table column it reads (INTEGER as int4, BIGINT as int8, REAL as float4, TEXT as
// varchar...), an expression by what SQLite made of it (integers int8, floats float8, blobs
// varbyte, others varchar), and one named "name:type" with that type, each as the service
// describes it (typeName, and precision and scale: the declared ones of numeric(p,s) and
// varchar(n), the type's own otherwise). The member of a cell
// follows the column's type, never the value: longValue (int2/int4/int8, exact to 64 bits),
// doubleValue (float4/float8), booleanValue (bool), blobValue (varbyte), stringValue (numeric,
// text and time types; a numeric with all its digits at its scale), isNull for NULL. A request
// is one statement in Redshift's lexing (a request of two fails as a prepared statement of two
// does). svv_columns lists the tables of the attached SQLite database `public` (create them as
// public.<name>; unqualified names reach them too), made for the statement to read
// (tests/servers/catalog.mjs), and current_database() is the request's Database.
//
// Usage: node server.mjs --cert <pem> --key <pem>   prints "PORT <n>" (HTTPS on 127.0.0.1).
// Test controls (any host), each for one scope (tests/servers/scopes.mjs: a request belongs to the
// scope whose name begins the access key ID it is signed with; `scope` in a control, ?scope=
// for the log):
//   GET  /__requests  [{target, body, signedHeaders, token}] in order, never the authorization
//                     value or a secret (token: whether a session token was sent)
//   POST /__control   {scope, reset, setup: "<SQL>", credentials: [{accessKeyId, secretAccessKey,
//                     sessionToken?}], runningPolls: n, pageRows: n, hideTotals: bool,
//                     hold: ["<text>"], ignoreCancel: ["<text>"], failures: [{op, match, status,
//                     type, header, body, destroy, delayMs}], answers: [{op, match, body}]};
//                     each key present replaces its setting. A statement first reports STARTED
//                     for `runningPolls` DescribeStatement calls; one whose SQL contains a `hold`
//                     text stays STARTED until it is cancelled (then ABORTED), and one that also
//                     contains an `ignoreCancel` text stays STARTED for good. A failure applies to
//                     calls of operation `op` whose body or statement SQL contains `match`:
//                     `status` with `__type` `type` (in the body, or only in the header with
//                     `header`), a raw `body` (padded with spaces to `padBytes`), `destroy` (the
//                     connection is dropped), `delayMs`
//                     (the answer waits). An answer replaces the JSON answer of such a call.
import fs from 'node:fs';
import https from 'node:https';
import crypto from 'node:crypto';
import { initSqlJs, load } from '../servers/packages.mjs';
import { typedResult, exactJson, exactDatabase, decimalText, parameterNames } from '../servers/exact.mjs';
import { catalogStatement, columnRows } from '../servers/catalog.mjs';
import { checkSigV4 } from '../servers/sigv4.mjs';
import { Scopes } from '../servers/scopes.mjs';
import { statements, LexError } from '../servers/dialects.mjs';

const aws4 = (await load('aws4')).default;

const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};

const SQL = await initSqlJs();
// Each scope (tests/servers/scopes.mjs; a request's by the access key ID it is signed with) its own
// database, settings and statements.
const scopes = new Scopes(() => {
  const db = exactDatabase(new SQL.Database());
  // Redshift's default schema is public: tables made there answer qualified names as Redshift would.
  db.exec("ATTACH DATABASE ':memory:' AS public");
  return { db, credentials: [], runningPolls: 0, pageRows: 1000, hideTotals: false, hold: [], ignoreCancel: [], failures: [], answers: [],
    statements: new Map() };
});

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : exactJson(body);
  res.writeHead(status, { 'Content-Type': 'application/x-amz-json-1.1', 'Content-Length': Buffer.byteLength(text), 'x-amzn-RequestId': crypto.randomUUID(), ...headers });
  res.end(text);
}

function awsError(res, status, type, message) {
  send(res, status, { __type: `com.amazonaws.redshiftdata#${type}`, message }, { 'x-amzn-ErrorType': `${type}:http://internal.amazon.com/coral/com.amazonaws.redshiftdata/` });
}

// The signature over the headers the request names as signed; answers the matching credential
// and the region, or an error type.
function checkSignature(sc, req, body) {
  const check = checkSigV4(aws4, req, body, {
    service: 'redshift-data',
    credential: (keyId) => {
      const c = sc.credentials.find((k) => k.accessKeyId === keyId);
      return c && { secret: c.secretAccessKey, token: c.sessionToken };
    },
  });
  if (!check.ok) return { error: check.type };
  return { credential: sc.credentials.find((k) => k.accessKeyId === check.keyId), region: check.region };
}

function failureFor(sc, op, text) {
  return sc.failures.find((f) => f.op === op && text.includes(f.match ?? ''));
}

// What a column of a Redshift type is described with (the service's precision and scale for the
// type, the declared ones for numeric and character types) and which member carries its cells.
const TYPES = {
  int2: [5, 0, 'long'], int4: [10, 0, 'long'], int8: [19, 0, 'long'], float4: [8, 8, 'double'], float8: [17, 17, 'double'],
  bool: [1, 0, 'boolean'], varchar: [256, 0, 'string'], bpchar: [1, 0, 'string'], text: [256, 0, 'string'],
  date: [13, 0, 'string'], timestamp: [29, 6, 'string'], timestamptz: [35, 6, 'string'], time: [15, 6, 'string'],
  numeric: [18, 0, 'string'], super: [0, 0, 'string'], varbyte: [64000, 0, 'blob'],
};
const ALIASES = { smallint: 'int2', integer: 'int4', int: 'int4', bigint: 'int8', real: 'float4', 'double precision': 'float8',
  boolean: 'bool', 'character varying': 'varchar', character: 'bpchar', char: 'bpchar', decimal: 'numeric', float: 'float8',
  text: 'varchar', blob: 'varbyte', varbinary: 'varbyte', 'binary varying': 'varbyte', int4: 'int4', 'timestamp without time zone': 'timestamp',
  'timestamp with time zone': 'timestamptz' };

function columnType(declared) {
  const m = /^\s*([a-z0-9_ ]+?)\s*(?:\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?\s*$/i.exec(declared);
  const base = m ? m[1].toLowerCase() : declared;
  const typeName = ALIASES[base] ?? base;
  const [precision, scale, member] = TYPES[typeName] ?? [0, 0, 'string'];
  return {
    typeName,
    precision: m?.[2] !== undefined ? Number(m[2]) : precision,
    scale: m?.[3] !== undefined ? Number(m[3]) : (typeName === 'numeric' && m?.[2] !== undefined ? 0 : scale),
    member,
  };
}

// The type of an expression (no declared type) by what SQLite made of it: integers int8, floats
// float8, blobs varbyte, anything else varchar.
function expressionType(storage) {
  return { integer: 'int8', real: 'float8', blob: 'varbyte' }[storage] ?? 'varchar';
}

function field(value, type) {
  if (value === null || value === undefined) return { isNull: true };
  switch (type.member) {
    case 'long': return { longValue: typeof value === 'bigint' ? value : /^\s*-?\d+\s*$/.test(String(value)) ? BigInt(value) : Math.trunc(Number(value)) };
    case 'double': return { doubleValue: Number(value) };
    case 'boolean': return { booleanValue: Boolean(Number(value)) };
    case 'blob': return { blobValue: Buffer.from(value instanceof Uint8Array ? value : String(value)).toString('base64') };
    default:
      if (type.typeName === 'numeric') return { stringValue: decimalText(value, type.scale) };
      return { stringValue: String(value) };
  }
}

function metadata(name, type) {
  return { isCaseSensitive: false, isCurrency: false, isSigned: true, label: name, length: 0, name, nullable: 1,
    precision: type.precision, scale: type.scale, schemaName: '', tableName: '', typeName: type.typeName };
}

// svv_columns of the tables of schema public, in database `database`: a numeric's type is
// numeric, its precision and scale beside it; any other type as it was declared.
function catalogColumns(db, database) {
  return {
    view: 'svv_columns',
    columns: [['table_catalog', 'TEXT'], ['table_schema', 'TEXT'], ['table_name', 'TEXT'], ['column_name', 'TEXT'], ['ordinal_position', 'INTEGER'],
      ['column_default', 'TEXT'], ['is_nullable', 'TEXT'], ['data_type', 'TEXT'], ['character_maximum_length', 'INTEGER'],
      ['numeric_precision', 'INTEGER'], ['numeric_scale', 'INTEGER']],
    rows: () => columnRows(db, 'public').map((c) => {
      const declared = (c.type || 'character varying').toLowerCase();
      const t = columnType(declared);
      const numeric = t.typeName === 'numeric';
      const length = /char/.test(t.typeName) ? (/\((\d+)/.exec(declared)?.[1] ?? null) : null;
      return [database, 'public', c.table, c.name, c.position, null, c.notnull ? 'NO' : 'YES', numeric ? 'numeric' : declared,
        length === null ? null : Number(length), numeric ? t.precision : null, numeric ? t.scale : null];
    }),
  };
}

const VARCHAR = columnType('varchar');

// `parameters`: the statement's {name, value} list, bound to its :name placeholders.
function run(db, text, parameters = [], database = 'dev') {
  // One statement a request (the Data API prepares it), read in Redshift's lexing.
  let list;
  try {
    list = statements(text, 'redshift');
  } catch (e) {
    if (!(e instanceof LexError)) throw e;
    const what = { string: 'unterminated quoted string', name: 'unterminated quoted identifier', comment: 'unterminated /* comment' }[e.reason];
    throw new Error(`ERROR: ${what ?? 'syntax error'} at or near "${e.token}"`);
  }
  if (list.length > 1) throw new Error('ERROR: cannot insert multiple commands into a prepared statement');
  db.create_function('current_database', () => database);
  const sql = catalogStatement(db, list[0]?.sqlite ?? '', catalogColumns(db, database));
  const missing = parameterNames(sql).filter((n) => !parameters.some((p) => p.name === n));
  if (missing.length) throw new Error(`ERROR: no value given for parameter :${missing[0]}`);
  const last = typedResult(db, sql, Object.fromEntries(parameters.map((p) => [`:${p.name}`, p.value])));
  if (!last) return undefined;  // no result set
  const types = last.names.map((c, i) => {
    const at = c.indexOf(':');
    if (at >= 0) return columnType(c.slice(at + 1));
    return columnType(last.declared[i] || expressionType(last.storage[i]));
  });
  const columns = last.names.map((c, i) => metadata(c.split(':')[0], types[i]));
  return { columns, records: last.values.map((r) => r.map((v, i) => field(v, types[i]))) };
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function finalStatus(sc, s) {
  if (s.status !== 'STARTED') return;
  if (s.held) return;
  if (s.polls < sc.runningPolls) return;
  try {
    s.result = run(sc.db, s.sql, s.parameters, s.database);
    s.status = 'FINISHED';
  } catch (e) {
    s.status = 'FAILED';
    s.error = String(e.message ?? e);
  }
}

function describeAnswer(sc, s) {
  return {
    Id: s.id,
    Status: s.status,
    HasResultSet: s.status === 'FINISHED' ? s.result !== undefined : false,
    ResultRows: s.status === 'FINISHED' ? (sc.hideTotals ? -1 : (s.result?.records.length ?? -1)) : -1,
    QueryString: s.sql,
    Database: s.database,
    CreatedAt: s.createdAt,
    UpdatedAt: Date.now() / 1000,
    ...(s.parameters.length ? { QueryParameters: s.parameters } : {}),
    ...(s.error ? { Error: s.error } : {}),
  };
}

function pageAnswer(sc, s, token) {
  const offset = token === undefined ? 0 : Number(Buffer.from(token, 'base64').toString('utf8').split(':')[1]);
  const records = s.result.records.slice(offset, offset + sc.pageRows);
  const next = offset + sc.pageRows < s.result.records.length ? Buffer.from(`${s.id}:${offset + sc.pageRows}`).toString('base64') : undefined;
  return {
    ColumnMetadata: s.result.columns,
    Records: records,
    ...(sc.hideTotals ? {} : { TotalNumRows: s.result.records.length }),
    ...(next ? { NextToken: next } : {}),
  };
}

async function handle(req, res) {
  const url = new URL(req.url, 'https://localhost');
  const body = await readBody(req);
  const settings = (sc, c) => {
    if (c.setup !== undefined) sc.db.exec(c.setup);
    for (const key of ['credentials', 'runningPolls', 'pageRows', 'hideTotals', 'hold', 'ignoreCancel', 'failures', 'answers']) {
      if (c[key] !== undefined) sc[key] = c[key];
    }
  };
  if (scopes.control(url, body, settings, (status, answer) => send(res, status, answer))) return;
  const target = req.headers['x-amz-target'] ?? '';
  const signedHeaders = (req.headers.authorization ?? '').match(/SignedHeaders=([^,]+)/)?.[1] ?? '';
  const sc = scopes.of((req.headers.authorization ?? '').match(/Credential=([^/,\s]+)/)?.[1] ?? '');
  sc.requests.push({ target, body, signedHeaders, token: req.headers['x-amz-security-token'] !== undefined, at: Date.now() });
  if (req.method !== 'POST' || url.pathname !== '/') return awsError(res, 404, 'UnknownOperationException', 'Not found.');
  if (req.headers['content-type'] !== 'application/x-amz-json-1.1') return awsError(res, 400, 'SerializationException', 'Unexpected content type.');
  const signature = checkSignature(sc, req, body);
  if (signature.error) return awsError(res, 403, signature.error, 'The request signature we calculated does not match the signature you provided.');
  const op = target.startsWith('RedshiftData.') ? target.slice('RedshiftData.'.length) : '';
  let input;
  try {
    input = JSON.parse(body);
  } catch {
    return awsError(res, 400, 'SerializationException', 'Start of structure or map found where not expected.');
  }
  const s = input.Id !== undefined ? sc.statements.get(input.Id) : undefined;
  const text = op === 'ExecuteStatement' ? String(input.Sql ?? '') : `${s?.sql ?? ''} ${body}`;
  const f = failureFor(sc, op, text);
  if (f) {
    if (f.delayMs) await new Promise((r) => setTimeout(r, f.delayMs));
    if (f.destroy) return req.socket.destroy();
    if (f.body !== undefined) return send(res, f.status ?? 200, f.padBytes ? f.body + ' '.repeat(Math.max(0, f.padBytes - f.body.length)) : f.body);
    if (f.header) return send(res, f.status, '', { 'x-amzn-ErrorType': f.type });
    if (f.type) return awsError(res, f.status, f.type, `Scripted ${f.type}.`);
  }
  const scripted = sc.answers.find((a) => a.op === op && text.includes(a.match ?? ''));
  if (scripted) return send(res, 200, scripted.body);
  switch (op) {
    case 'ExecuteStatement': {
      const targets = ['ClusterIdentifier', 'WorkgroupName'].filter((k) => input[k] !== undefined);
      if (typeof input.Sql !== 'string' || typeof input.Database !== 'string' || targets.length !== 1 || typeof input.SecretArn !== 'string') {
        return awsError(res, 400, 'ValidationException', 'Either ClusterIdentifier or WorkgroupName, Database, Sql and SecretArn are required.');
      }
      if (!input.SecretArn.startsWith(`arn:aws:secretsmanager:${signature.region}:`)) {
        return awsError(res, 400, 'ValidationException', 'The secret is not in this region.');
      }
      const parameters = input.Parameters ?? [];
      const badParameter = !Array.isArray(parameters) ? 'Parameters must be a list.' : parameters.map((p) => (
        typeof p?.name !== 'string' || !/^[0-9a-zA-Z_]+$/.test(p.name) ? `Parameter name ${JSON.stringify(p?.name)} must match [0-9a-zA-Z_]+.`
          : typeof p.value !== 'string' || p.value.length < 1 ? `Parameter ${p.name} must have a value of at least 1 character.` : '')).find((t) => t);
      if (badParameter) return awsError(res, 400, 'ValidationException', badParameter);
      const id = crypto.randomUUID();
      const held = sc.hold.some((h) => input.Sql.includes(h));
      sc.statements.set(id, { id, sql: input.Sql, database: input.Database, parameters, status: 'STARTED', polls: 0, held, stubborn: held && sc.ignoreCancel.some((h) => input.Sql.includes(h)), createdAt: Date.now() / 1000 });
      return send(res, 200, { Id: id, CreatedAt: Date.now() / 1000, Database: input.Database, SecretArn: input.SecretArn, [targets[0]]: input[targets[0]] });
    }
    case 'DescribeStatement': {
      if (!s) return awsError(res, 400, 'ResourceNotFoundException', 'Query does not exist.');
      finalStatus(sc, s);
      s.polls += 1;
      return send(res, 200, describeAnswer(sc, s));
    }
    case 'GetStatementResult': {
      if (!s) return awsError(res, 400, 'ResourceNotFoundException', 'Query does not exist.');
      if (s.status !== 'FINISHED' || !s.result) return awsError(res, 400, 'ValidationException', 'Query does not have result. Please check query status with DescribeStatement.');
      return send(res, 200, pageAnswer(sc, s, input.NextToken));
    }
    case 'CancelStatement': {
      if (!s) return awsError(res, 400, 'ResourceNotFoundException', 'Query does not exist.');
      if (s.status !== 'STARTED') return awsError(res, 400, 'ValidationException', 'Could not cancel a query that is already in FINISHED state.');
      if (!s.stubborn) s.status = 'ABORTED';
      return send(res, 200, { Status: true });
    }
    default:
      return awsError(res, 400, 'UnknownOperationException', 'Unknown operation.');
  }
}

const server = https.createServer({ cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) }, (req, res) => {
  handle(req, res).catch((e) => send(res, 500, { __type: 'InternalServerException', message: String(e) }));
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
