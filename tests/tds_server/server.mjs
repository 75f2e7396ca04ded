// A TDS server for tests: pre-login (encryption off or required, the TLS handshake carried inside
// pre-login packets), LOGIN7 with a SQL login, SQL batches and sp_executesql RPCs, attention, and
// answers in COLMETADATA/ROW/NBCROW/DONE/ERROR/ENVCHANGE tokens, and Transaction Manager requests
// (begin, commit, rollback). Statements run on an embedded SQLite (sql.js) behind a small T-SQL
// subset: bracketed names, TOP, OFFSET/FETCH, N'' literals, 0x binary constants, @@ROWCOUNT, USE,
// transactions (one writer at a time: another session waits up to its LOCK_TIMEOUT, then gets
// error 1222), SET FMTONLY. A column goes out as the type its table declares it (SQL Server's own
// wire type for each, char, varchar and text in the collation's code page). A write stores each
// value as its column's type takes it (a fraction rounded to the column's scale, a real in its 4
// bytes) or is refused, all of it, with SQL Server's error for the value (220, 8115, 242, 2628...).
// A request past SQL Server's own size (65,536 times the network packet size) ends the session
// with its error. User tables live in the attached schema `dbo` (a table the control seeds
// without a schema too); catalogue rows are made from them (sys.columns with SQL Server's sizes)
// beside rows that tests script into the attached schemas `sys` and `INFORMATION_SCHEMA`.
//
// Usage: node server.mjs --cert <pem> --key <pem> --user <u> --password <p> [--database <d>] [--follow-parent no]
// Prints "PORT <n>" (TDS on 127.0.0.1 and ::1) and "CONTROL <n>" (HTTP on 127.0.0.1):
//   GET  /__requests[?scope=<s>]  every login, batch, RPC, transaction request, attention and disconnect
//                                 so far (never a password)
//   POST /__control   {"action":"reset"} | {"action":"rule","rule":{...}} | {"action":"exec","sql":"..."},
//                     each with an optional "scope": <s>
// A scope (see Scope below) is a database of its own: a login naming database <s> is served from
// it, logged under it and matched to its rules only; without a scope a request means the default
// database (--database).
// A rule: {"match": exact text, or "contains": part of it, "once": bool, "answer": {...}} where the
// answer holds any of "resultSets": [{"columns": [{"name","type",...}], "rows": [[...]], "nbc"}],
// "error": {"number","message","class"}, "rowCount", "delayMs", "hold", "cutMidRow", "dropConnection",
// "brokenRecord" (a TLS record that cannot be decrypted, sent bare in place of the answer),
// "thenRun" (after the delay or hold the statement runs as it would without the rule; with
// "dropConnection" too, the connection drops once it ran, its answer unsent).
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import tls from 'node:tls';
import { Duplex } from 'node:stream';
import { initSqlJs } from '../servers/packages.mjs';
import { exactDatabase, declaredType, decimalText } from '../servers/exact.mjs';
import { tokens as sqlTokens, sqliteString } from '../servers/dialects.mjs';
import { tlsRecordFramer } from './tls_framing.mjs';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const databaseName = args.database || 'tessary';
// Without a certificate the server offers no encryption (pre-login answers "not supported").
const secureContext = args.cert ? tls.createSecureContext({
  cert: fs.readFileSync(args.cert),
  key: fs.readFileSync(args.key),
  minVersion: 'TLSv1.2',
  // TLS 1.3 sends encrypted handshake records, which the pre-login framing cannot tell apart.
  maxVersion: 'TLSv1.2',
}) : null;

const SQL = await initSqlJs();
// The catalogue: rows made from the dbo tables before every statement that reads it (generated = 1),
// beside rows that tests insert themselves (generated = 0), which stay.
const CATALOG_TABLES = `
CREATE TABLE sys.schemas(schema_id, name, generated DEFAULT 0);
CREATE TABLE sys.objects(object_id, name, schema_id, type, parent_object_id, generated DEFAULT 0);
CREATE TABLE sys.types(user_type_id, name, generated DEFAULT 0);
CREATE TABLE sys.columns(object_id, column_id, name, user_type_id, max_length, precision, scale, is_nullable,
  is_identity, is_computed, default_object_id, generated DEFAULT 0);
CREATE TABLE sys.indexes(object_id, index_id, name, is_unique, is_primary_key, has_filter, is_disabled, generated DEFAULT 0);
CREATE TABLE sys.index_columns(object_id, index_id, column_id, key_ordinal, generated DEFAULT 0);
CREATE TABLE sys.default_constraints(object_id, definition, generated DEFAULT 0);
CREATE TABLE sys.extended_properties(major_id, minor_id, name, class, value, generated DEFAULT 0);
CREATE TABLE sys.check_constraints(name, definition, parent_object_id, generated DEFAULT 0);
CREATE TABLE sys.foreign_keys(object_id, name, parent_object_id, referenced_object_id, update_referential_action_desc,
  delete_referential_action_desc, generated DEFAULT 0);
CREATE TABLE sys.foreign_key_columns(constraint_object_id, parent_column_id, referenced_column_id, constraint_column_id,
  generated DEFAULT 0);
CREATE TABLE INFORMATION_SCHEMA.TABLES(TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, generated DEFAULT 0);
CREATE TABLE INFORMATION_SCHEMA.COLUMNS(TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, DATA_TYPE, IS_NULLABLE, ORDINAL_POSITION,
  generated DEFAULT 0);
`;
// Declared decimal, numeric, money and smallmoney columns keep every digit (the shared exact layer).
function newDatabase() {
  const db = exactDatabase(new SQL.Database());
  db.exec("ATTACH ':memory:' AS dbo; ATTACH ':memory:' AS sys; ATTACH ':memory:' AS INFORMATION_SCHEMA;");
  db.exec(CATALOG_TABLES);
  return db;
}
const CATALOG = ['sys.schemas', 'sys.objects', 'sys.types', 'sys.columns', 'sys.indexes', 'sys.index_columns',
  'sys.default_constraints', 'INFORMATION_SCHEMA.COLUMNS', 'INFORMATION_SCHEMA.TABLES'];
// A declared T-SQL type: its name, and its max_length, precision and scale as sys.columns gives
// them (a MAX length is -1; float(1) to float(24) is real).
function declared(type) {
  const m = /^\s*([A-Za-z0-9_]+)\s*(?:\(\s*(-?\d+|max)\s*(?:,\s*(\d+))?\s*\))?/i.exec(declaredType(type));
  let name = (m ? m[1] : 'nvarchar').toLowerCase();
  const arg = m && m[2] !== undefined ? (m[2].toLowerCase() === 'max' ? -1 : +m[2]) : undefined;
  if (name === 'float' && arg !== undefined && arg <= 24) name = 'real';
  // The fractional-second kinds: scale 7 unless given; time(0) is 8 digits long, each digit of
  // the fraction one more with the point.
  const fractional = (base, first) => {
    const scale = arg ?? 7;
    return [first + (scale <= 2 ? 0 : scale <= 4 ? 1 : 2), base + (scale > 0 ? scale + 1 : 0), scale];
  };
  const sizes = {
    bit: [1, 1, 0], tinyint: [1, 3, 0], smallint: [2, 5, 0], int: [4, 10, 0], bigint: [8, 19, 0],
    real: [4, 24, 0], float: [8, 53, 0], smallmoney: [4, 10, 4], money: [8, 19, 4],
    smalldatetime: [4, 16, 0], datetime: [8, 23, 3], date: [3, 10, 0],
    uniqueidentifier: [16, 0, 0], rowversion: [8, 0, 0], timestamp: [8, 0, 0], sysname: [256, 0, 0],
    text: [16, 0, 0], ntext: [16, 0, 0], image: [16, 0, 0], xml: [-1, 0, 0], sql_variant: [8016, 0, 0],
    hierarchyid: [892, 0, 0], geometry: [-1, 0, 0], geography: [-1, 0, 0],
  };
  let [maxLength, precision, scale] = sizes[name] ?? [8000, 0, 0];
  if (['char', 'varchar', 'binary', 'varbinary'].includes(name)) maxLength = arg ?? 1;
  if (['nchar', 'nvarchar'].includes(name)) maxLength = arg === undefined ? 2 : arg < 0 ? -1 : arg * 2;
  if (['decimal', 'numeric'].includes(name)) {
    precision = arg ?? 18;
    scale = m[3] !== undefined ? +m[3] : 0;
    maxLength = precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
  }
  if (name === 'time') [maxLength, precision, scale] = fractional(8, 3);
  if (name === 'datetime2') [maxLength, precision, scale] = fractional(19, 6);
  if (name === 'datetimeoffset') [maxLength, precision, scale] = fractional(26, 8);
  return { name, maxLength, precision, scale };
}
function refreshCatalog(scope) {
  const { db, objectIds } = scope;
  for (const t of CATALOG) db.exec(`DELETE FROM ${t} WHERE generated = 1`);
  db.exec("INSERT INTO sys.schemas VALUES (1, 'dbo', 1)");
  const types = new Map();
  const objects = db.exec("SELECT name, type FROM dbo.sqlite_master WHERE type IN ('table','view') ORDER BY name")[0]?.values || [];
  for (const [name, kind] of objects) {
    if (!objectIds.has(name)) objectIds.set(name, 1001 + objectIds.size);
    const objectId = objectIds.get(name);
    db.run('INSERT INTO sys.objects VALUES (?, ?, 1, ?, 0, 1)', [objectId, name, kind === 'table' ? 'U' : 'V']);
    db.run("INSERT INTO INFORMATION_SCHEMA.TABLES VALUES ('dbo', ?, ?, 1)", [name, kind === 'table' ? 'BASE TABLE' : 'VIEW']);
    const cols = db.exec(`PRAGMA dbo.table_info("${name.replace(/"/g, '""')}")`)[0]?.values || [];
    const pk = [];
    for (const [cid, col, type, notnull, dflt, pkPos] of cols) {
      const d = declared(type);
      if (!types.has(d.name)) types.set(d.name, 100 + types.size);
      let defaultId = 0;
      if (dflt !== null) {
        defaultId = objectId * 1000 + cid + 1;
        db.run('INSERT INTO sys.default_constraints VALUES (?, ?, 1)', [defaultId, `(${dflt})`]);
      }
      db.run('INSERT INTO sys.columns VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, 1)',
        [objectId, cid + 1, col, types.get(d.name), d.maxLength, d.precision, d.scale, notnull || pkPos > 0 ? 0 : 1, defaultId]);
      db.run("INSERT INTO INFORMATION_SCHEMA.COLUMNS VALUES ('dbo', ?, ?, ?, ?, ?, 1)",
        [name, col, d.name, notnull ? 'NO' : 'YES', cid + 1]);
      if (pkPos > 0) pk.push([pkPos, cid + 1]);
    }
    if (pk.length) {
      db.run('INSERT INTO sys.indexes VALUES (?, 1, ?, 1, 1, 0, 0, 1)', [objectId, `PK_${name}`]);
      pk.sort((a, b) => a[0] - b[0]).forEach(([pos, cid]) => db.run('INSERT INTO sys.index_columns VALUES (?, 1, ?, ?, 1)', [objectId, cid, pos]));
    }
  }
  for (const [name, tid] of types) db.run('INSERT INTO sys.types VALUES (?, ?, 1)', [tid, name]);
}

// A scope is what tests sharing one server keep apart: its own database (with its catalogue),
// scripted rules, request log and writer lock. A login picks its scope by the database it names:
// the server's own database (or master) is the default scope, which control requests that name no
// scope address; any other name is a scope once a control request has named it, and unknown
// otherwise. Scope names are matched without case, as database names are.
class Scope {
  constructor(name) {
    this.name = name;
    this.db = newDatabase();
    this.objectIds = new Map();
    this.rules = [];
    this.log = [];
    this.owner = null;
    this.waiters = [];
  }
}
const defaultScope = new Scope(databaseName);
const scopes = new Map();
// The scope a control request names (made on first mention); the default scope when it names none.
function namedScope(name) {
  if (name === undefined || name === null || name === '') return defaultScope;
  const key = String(name).toLowerCase();
  if (key === databaseName.toLowerCase() || key === 'master') return defaultScope;
  if (!scopes.has(key)) scopes.set(key, new Scope(String(name)));
  return scopes.get(key);
}
// The scope a login's database opens, or null when no such database exists.
function loginScope(database) {
  const key = database.toLowerCase();
  if (key === databaseName.toLowerCase() || key === 'master') return defaultScope;
  return scopes.get(key) ?? null;
}
let seq = 0;
let nextSession = 51;

// A seeding text (the control's SQLite SQL) as a batch places what it makes: a table or view
// created without a schema is dbo's, so that it is read by its declared types and listed in the
// catalogue like one a batch made.
function seeded(sql) {
  let list;
  try {
    list = sqlTokens(String(sql), 'trino');  // SQLite's strings, names and comments
  } catch {
    return sql;
  }
  const significant = [];
  list.forEach((t, k) => { if (t.kind !== 'space') significant.push(k); });
  const word = (q) => (list[significant[q]]?.kind === 'word' ? list[significant[q]].text.toLowerCase() : '');
  for (let q = 0; q < significant.length; q += 1) {
    const startsStatement = q === 0 || list[significant[q - 1]].text === ';';
    if (!startsStatement || word(q) !== 'create' || !['table', 'view'].includes(word(q + 1))) continue;
    let at = q + 2;
    if (word(at) === 'if') at += 3;
    const name = list[significant[at]];
    const next = list[significant[at + 1]];
    if (name && (name.kind === 'word' || name.kind === 'name') && next?.text !== '.') name.text = `"dbo".${name.text}`;
  }
  return list.map((t) => t.text).join('');
}

// ---------------------------------------------------------------------------------------------
// Writers of TDS values.

const COLLATION = Buffer.from([0x09, 0x04, 0xd0, 0x00, 0x34]);

// The code page of that collation (SQL_Latin1_General_CP1_CI_AS: Windows-1252), which char,
// varchar and text values are held in: a character the code page lacks becomes '?', one per
// UTF-16 unit, as SQL Server stores it; nchar, nvarchar and ntext keep every character.
const CP1252_HIGH = [0x20ac, 0x81, 0x201a, 0x192, 0x201e, 0x2026, 0x2020, 0x2021, 0x2c6, 0x2030, 0x160, 0x2039, 0x152, 0x8d,
  0x17d, 0x8f, 0x90, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x2dc, 0x2122, 0x161, 0x203a, 0x153, 0x9d, 0x17e, 0x178];
const cp1252Unit = (byte) => (byte >= 0x80 && byte <= 0x9f ? CP1252_HIGH[byte - 0x80] : byte);
const CP1252_BYTE = new Map(Array.from({ length: 256 }, (_, byte) => [cp1252Unit(byte), byte]));
function cp1252(text) {
  const s = String(text);
  const out = Buffer.alloc(s.length);
  for (let i = 0; i < s.length; i++) out[i] = CP1252_BYTE.get(s.charCodeAt(i)) ?? 0x3f;
  return out;
}
const fromCp1252 = (bytes) => String.fromCharCode(...Array.from(bytes, cp1252Unit));

class Out {
  constructor() { this.parts = []; }
  u8(v) { const b = Buffer.alloc(1); b.writeUInt8(v & 0xff); this.parts.push(b); return this; }
  u16(v) { const b = Buffer.alloc(2); b.writeUInt16LE(v); this.parts.push(b); return this; }
  i16(v) { const b = Buffer.alloc(2); b.writeInt16LE(v); this.parts.push(b); return this; }
  u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); this.parts.push(b); return this; }
  i32(v) { const b = Buffer.alloc(4); b.writeInt32LE(v); this.parts.push(b); return this; }
  u64(v) { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); this.parts.push(b); return this; }
  i64(v) { const b = Buffer.alloc(8); b.writeBigInt64LE(BigInt(v)); this.parts.push(b); return this; }
  bytes(b) { this.parts.push(Buffer.from(b)); return this; }
  bvarchar(s) { const b = Buffer.from(s, 'utf16le'); this.u8(b.length / 2); return this.bytes(b); }
  usvarchar(s) { const b = Buffer.from(s, 'utf16le'); this.u16(b.length / 2); return this.bytes(b); }
  buffer() { return Buffer.concat(this.parts); }
}

function uintLE(value, len) {
  const b = Buffer.alloc(len);
  let v = BigInt(value);
  for (let i = 0; i < len; i++) { b[i] = Number(v & 0xffn); v >>= 8n; }
  return b;
}

const DAY_MS = 86400000;
const epoch0001 = (() => { const d = new Date(0); d.setUTCFullYear(1, 0, 1); d.setUTCHours(0, 0, 0, 0); return d.getTime(); })();

// "YYYY-MM-DD[ HH:MM[:SS[.fffffff]]][ +HH:MM]" (or with a "T", and "Z" for UTC) into days since
// 0001-01-01, 100 ns ticks of the day, and the offset in minutes; what SQL Server refuses to
// convert gives its conversion error.
function parseDateTime(text) {
  const m = /^\s*(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?)?\s*(?:([+-])(\d{2}):(\d{2})|Z)?\s*$/
    .exec(String(text));
  if (!m || +m[2] < 1 || +m[2] > 12 || +m[3] < 1 || +m[3] > 31 || +(m[4] || 0) > 23 || +(m[5] || 0) > 59 || +(m[6] || 0) > 59) {
    throw new SqlError(241, 'Conversion failed when converting date and/or time from character string.');
  }
  const d = new Date(0);
  d.setUTCFullYear(+m[1], +m[2] - 1, +m[3]);
  d.setUTCHours(0, 0, 0, 0);
  const days = Math.round((d.getTime() - epoch0001) / DAY_MS);
  const frac = (m[7] || '').padEnd(7, '0');
  const ticks = ((BigInt(+(m[4] || 0)) * 3600n + BigInt(+(m[5] || 0)) * 60n + BigInt(+(m[6] || 0))) * 10000000n) + BigInt(frac);
  const offset = m[8] ? (m[8] === '-' ? -1 : 1) * (+m[9] * 60 + +m[10]) : 0;
  return { days, ticks, offset };
}
const timeLen = (scale) => (scale <= 2 ? 3 : scale <= 4 ? 4 : 5);
// datetime's days from 1900-01-01: 1753-01-01 to 9999-12-31.
const DATETIME_FIRST = -53690;
const DATETIME_LAST = 2958463;
const scaledTime = (ticks, scale) => ticks / 10n ** BigInt(7 - scale);

// Values as the column types take them, from what SQLite holds (numbers, BigInt, text, blobs) or
// a scripted answer gives; a value the type cannot hold fails as SQL Server fails its conversion.
const INTEGERS = { 1: ['tinyint', 0n, 255n], 2: ['smallint', -32768n, 32767n], 4: ['int', -2147483648n, 2147483647n],
  8: ['bigint', -(2n ** 63n), 2n ** 63n - 1n] };
function integerValue(v, len) {
  const [name, min, max] = INTEGERS[len];
  let n;
  if (typeof v === 'bigint') n = v;
  else if (typeof v === 'number' && Number.isFinite(v)) n = BigInt(Math.trunc(v));
  else if (typeof v === 'boolean') n = v ? 1n : 0n;
  else if (typeof v === 'string' && /^\s*[+-]?\d+\s*$/.test(v)) n = BigInt(v.trim());
  else throw new SqlError(245, `Conversion failed when converting the value '${v}' to data type ${name}.`);
  if (n < min || n > max) throw new SqlError(8115, `Arithmetic overflow error converting expression to data type ${name}.`);
  return n;
}
function bitValue(v) {
  if (typeof v === 'string' && /^\s*(true|false)\s*$/i.test(v)) return /true/i.test(v);
  if (typeof v === 'string' && /^\s*[+-]?\d+(\.\d*)?\s*$/.test(v)) return Number(v) !== 0;
  if (typeof v === 'number' || typeof v === 'bigint' || typeof v === 'boolean') return Number(v) !== 0;
  throw new SqlError(245, `Conversion failed when converting the value '${v}' to data type bit.`);
}
function floatValue(v) {
  const n = typeof v === 'string' && !/^\s*$/.test(v) ? Number(v) : typeof v === 'number' || typeof v === 'bigint' ? Number(v) : NaN;
  if (Number.isNaN(n)) throw new SqlError(8114, 'Error converting data type varchar to float.');
  return n;
}
// An exact value at `scale` digits after the point, rounded half away from zero as SQL Server
// rounds a value into a smaller scale: its sign and unscaled magnitude. An exact column's text
// and BigInt keep every digit; a double is taken at the shortest digits that name it.
function scaledValue(v, scale) {
  const text = decimalText(v, scale);
  if (!/^-?\d+(\.\d+)?$/.test(text ?? '')) throw new SqlError(8114, 'Error converting data type varchar to numeric.');
  return { negative: text.startsWith('-'), magnitude: BigInt(text.replace(/[-.]/g, '')) };
}
function decimalValue(v, precision, scale, type = 'numeric') {
  const d = scaledValue(v, scale);
  if (d.magnitude >= 10n ** BigInt(precision)) throw new SqlError(8115, `Arithmetic overflow error converting expression to data type ${type}.`);
  return d;
}
// money and smallmoney: 64 and 32 bits of ten-thousandths.
function moneyValue(v, len) {
  const d = scaledValue(v, 4);
  const n = d.negative ? -d.magnitude : d.magnitude;
  const bits = BigInt(len * 8);
  if (n < -(2n ** (bits - 1n)) || n >= 2n ** (bits - 1n)) {
    throw new SqlError(8115, `Arithmetic overflow error converting expression to data type ${len === 4 ? 'smallmoney' : 'money'}.`);
  }
  return n;
}
// A binary value's bytes: a blob as SQLite holds it, or the hex digits of a scripted answer.
function binaryValue(v) {
  if (v instanceof Uint8Array) return Buffer.from(v);
  if (typeof v === 'string' && /^(?:[0-9a-f]{2})*$/i.test(v)) return Buffer.from(v, 'hex');
  throw new SqlError(257, 'Implicit conversion from data type varchar to varbinary is not allowed. Use the CONVERT function to run this query.');
}
function textValue(v) {
  if (v instanceof Uint8Array) return Buffer.from(v).toString('utf8');
  return String(v);
}

function guidBytes(text) {
  if (!/^\s*[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\s*$/i.test(String(text))) {
    throw new SqlError(8169, 'Conversion failed when converting from a character string to uniqueidentifier.');
  }
  const h = String(text).trim().replace(/-/g, '');
  const b = Buffer.from(h, 'hex');
  return Buffer.concat([Buffer.from(b.subarray(0, 4)).reverse(), Buffer.from(b.subarray(4, 6)).reverse(),
    Buffer.from(b.subarray(6, 8)).reverse(), b.subarray(8)]);
}

// The base type a sql_variant column's stored value carries, as SQL Server kept it from the
// value written: an integer int (bigint past 32 bits), a fraction float, bytes varbinary and text
// nvarchar.
function variantBaseOf(v) {
  if (typeof v === 'bigint') return { type: 'int8' };
  if (typeof v === 'number' && Number.isInteger(v)) return { type: v >= -2147483648 && v <= 2147483647 ? 'int4' : 'int8' };
  if (typeof v === 'number') return { type: 'flt8' };
  if (v instanceof Uint8Array) return { type: 'varbinary', length: Math.max(v.length, 1) };
  return { type: 'nvarchar', length: Math.max(Buffer.byteLength(String(v), 'utf16le'), 2) };
}

// The base type of the expression a CAST to sql_variant holds, as SQL Server types it: a CAST by
// the type it names, N'' nvarchar and '' varchar of their lengths, an integer int (past 32 bits
// numeric), a number with a point numeric of its digits, one with an exponent float, 0x bytes
// varbinary; undefined for any other expression (typed by its value).
function variantBase(expression) {
  const e = expression.trim();
  let m;
  if ((m = /^CAST\s*\(([\s\S]*)\bAS\s+([A-Za-z0-9_]+\s*(?:\([^()]*\))?)\s*\)$/i.exec(e))) return wireColumn(m[2], true) ?? undefined;
  if ((m = /^N'((?:[^']|'')*)'$/is.exec(e))) return { type: 'nvarchar', length: Math.max(2 * m[1].replace(/''/g, "'").length, 2) };
  if ((m = /^'((?:[^']|'')*)'$/s.exec(e))) return { type: 'varchar', length: Math.max(m[1].replace(/''/g, "'").length, 1) };
  if ((m = /^[+-]?(\d+)$/.exec(e))) {
    const n = BigInt(e);
    return n >= -2147483648n && n <= 2147483647n ? { type: 'int4' } : { type: 'numeric', precision: m[1].replace(/^0+(?=\d)/, '').length, scale: 0 };
  }
  if ((m = /^[+-]?(\d*)\.(\d*)$/.exec(e))) {
    const digits = (m[1].replace(/^0+/, '') + m[2]).length;
    return { type: 'numeric', precision: Math.max(digits, m[2].length, 1), scale: m[2].length };
  }
  if (/^[+-]?(\d+\.?\d*|\.\d+)e[+-]?\d+$/i.test(e)) return { type: 'flt8' };
  if ((m = /^0x([0-9a-f]*)$/i.exec(e))) return { type: 'varbinary', length: Math.max(Math.ceil(m[1].length / 2), 1) };
  return undefined;
}

// `CAST(e AS sql_variant)` as the value SQLite is to compute: e itself, and for `CAST(x AS T)` x
// alone (the variant's base type converts it, as T would), so that SQLite's affinity for neither
// type name turns a text into a number.
function unwrapVariantCasts(stmt) {
  for (let changed = true; changed;) {
    changed = false;
    const opens = [];
    for (let i = 0; i < stmt.length; i++) {
      const ch = stmt[i];
      if (ch === "'" || ch === '"' || ch === '[') {
        const close = ch === '[' ? ']' : ch;
        for (i += 1; i < stmt.length; i++) if (stmt[i] === close) { if (stmt[i + 1] === close) i += 1; else break; }
      } else if (ch === '(') {
        opens.push(i);
      } else if (ch === ')' && opens.length) {
        const open = opens.pop();
        const head = /CAST\s*$/i.exec(stmt.slice(Math.max(0, open - 8), open));
        const inside = /^([\s\S]*)\bAS\s+sql_variant\s*$/i.exec(stmt.slice(open + 1, i));
        if (!head || !inside) continue;
        const start = open - head[0].length;
        if (start > 0 && /[A-Za-z0-9_]/.test(stmt[start - 1])) continue;
        const typed = /^\s*CAST\s*\(([\s\S]*)\bAS\s+[A-Za-z0-9_]+\s*(?:\([^()]*\))?\s*\)\s*$/i.exec(inside[1]);
        stmt = `${stmt.slice(0, start)}(${typed ? typed[1] : inside[1]})${stmt.slice(i + 1)}`;
        changed = true;
        break;
      }
    }
  }
  return stmt;
}

// Column types: TYPE_INFO and the value encoder of each.
function typeOf(col) {
  const t = col.type;
  const scale = col.scale ?? 7;
  const fixed = (code, len, enc) => ({
    info: (o) => o.u8(code),
    value: (o, v) => { if (v === null) throw new Error('NULL in a NOT NULL column'); enc(o, v); },
    nullable: false,
    len,
  });
  const byteLen = (code, len, enc) => ({
    info: (o) => o.u8(code).u8(len),
    value: (o, v) => (v === null ? o.u8(0) : (o.u8(len), enc(o, v))),
  });
  const plp = (data, o) => {
    if (data === null) return o.u64(0xffffffffffffffffn);
    o.u64(data.length);
    if (data.length) o.u32(data.length).bytes(data);
    return o.u32(0);
  };
  // `pad`: the fixed-length kinds (char, nchar, binary) fill their length with it, as SQL Server
  // stores them.
  const shortLen = (code, maxLen, collation, toBytes, pad) => ({
    info: (o) => { o.u8(code).u16(maxLen); if (collation) o.bytes(COLLATION); },
    value: (o, v) => {
      if (maxLen === 0xffff) return plp(v === null ? null : toBytes(v), o);
      if (v === null) return o.u16(0xffff);
      let b = toBytes(v);
      if (b.length > maxLen) throw new SqlError(8152, 'String or binary data would be truncated.');
      if (pad !== undefined && b.length < maxLen) b = Buffer.concat([b, Buffer.alloc(maxLen - b.length, pad)]);
      return o.u16(b.length).bytes(b);
    },
  });
  const long = (code, collation, toBytes) => ({
    info: (o) => { o.u8(code).u32(0x7fffffff); if (collation) o.bytes(COLLATION); o.u8(1).usvarchar('t'); },
    value: (o, v) => {
      if (v === null) return o.u8(0);
      const b = toBytes(v);
      return o.u8(16).bytes(Buffer.alloc(16, 1)).bytes(Buffer.alloc(8)).u32(b.length).bytes(b);
    },
  });
  const utf16 = (v) => Buffer.from(textValue(v), 'utf16le');
  const single = (v) => cp1252(textValue(v));
  const hex = binaryValue;
  // A value outside its type's range (one seeded past the checks of a write) fails the read as
  // the conversion would have failed.
  const outOfRange = (type) => new SqlError(242, `The conversion of a varchar data type to a ${type} data type resulted in an out-of-range value.`);
  const dt = (o, v) => {
    const p = parseDateTime(v);
    const days1900 = p.days - 693595;
    const ms = Number(p.ticks / 10000n);
    if (days1900 < DATETIME_FIRST || days1900 > DATETIME_LAST) throw outOfRange('datetime');
    o.i32(days1900).u32(Math.round(ms * 0.3));
  };
  // Days since 1900-01-01 and minutes of the day, both unsigned 16 bits: 29.998 seconds or less
  // round down to the minute, 29.999 or more up.
  const dt4 = (o, v) => {
    const p = parseDateTime(v);
    const minutes = Number((p.ticks + 300010000n) / 600000000n);
    const days = p.days - 693595 + Math.floor(minutes / 1440);
    if (days < 0 || days > 65535) throw outOfRange('smalldatetime');
    o.u16(days).u16(minutes % 1440);
  };
  const date = (o, v) => o.bytes(uintLE(parseDateTime(v).days, 3));
  // money: the high 32 bits first, then the low; smallmoney: 32 bits.
  const money = (o, v) => {
    const b = Buffer.alloc(8);
    b.writeBigInt64LE(moneyValue(v, 8));
    o.bytes(b.subarray(4, 8)).bytes(b.subarray(0, 4));
  };
  const money4 = (o, v) => o.i32(Number(moneyValue(v, 4)));
  const integer = (len) => (o, v) => o.bytes(uintLE(BigInt.asUintN(len * 8, integerValue(v, len)), len));
  const float = (len) => (o, v) => { const b = Buffer.alloc(len); if (len === 4) b.writeFloatLE(floatValue(v)); else b.writeDoubleLE(floatValue(v)); o.bytes(b); };
  // A variant value (MS-TDS SSVARIANT_INSTANCE): its base type's token, the count of property
  // bytes and the properties that type takes, then the value as that type writes it without its
  // length. The base type is the column's (`col.base`: what the expression cast to sql_variant
  // is), or, for a value of a sql_variant column, the one its stored value has.
  const variant = (v) => {
    let base = col.base ?? variantBaseOf(v);
    // No MAX type lives in a variant: its text and bytes go as the longest plain length.
    if (base.length === 0xffff) base = { ...base, length: 8000 };
    const codec = typeOf(base);
    const written = new Out();
    codec.value(written, v);
    const bytes = written.buffer();
    const t = base.type;
    const out = new Out();
    if (['int1', 'int2', 'int4', 'int8', 'bit', 'flt4', 'flt8', 'money', 'money4', 'datetime', 'datetime4'].includes(t)) {
      const code = new Out();
      codec.info(code);
      return out.bytes(code.buffer()).u8(0).bytes(bytes).buffer();
    }
    const tokens = { guid: 0x24, date: 0x28, time: 0x29, datetime2: 0x2a, datetimeoffset: 0x2b, decimal: 0x6a, numeric: 0x6c,
      varbinary: 0xa5, binary: 0xad, varchar: 0xa7, char: 0xaf, nvarchar: 0xe7, nchar: 0xef };
    if (!(t in tokens)) throw new SqlError(206, `Operand type clash: ${t} is incompatible with sql_variant`);
    out.u8(tokens[t]);
    if (t === 'guid' || t === 'date') return out.u8(0).bytes(bytes.subarray(1)).buffer();
    if (t === 'time' || t === 'datetime2' || t === 'datetimeoffset') return out.u8(1).u8(base.scale ?? 7).bytes(bytes.subarray(1)).buffer();
    if (t === 'decimal' || t === 'numeric') return out.u8(2).u8(base.precision ?? 18).u8(base.scale ?? 0).bytes(bytes.subarray(1)).buffer();
    const maxLength = base.length ?? 8000;
    if (t === 'varbinary' || t === 'binary') return out.u8(2).u16(maxLength).bytes(bytes.subarray(2)).buffer();
    return out.u8(7).bytes(COLLATION).u16(maxLength).bytes(bytes.subarray(2)).buffer();
  };
  switch (t) {
    case 'null': return { info: (o) => o.u8(0x1f), value: () => {} };
    case 'int1': return fixed(0x30, 1, integer(1));
    case 'int2': return fixed(0x34, 2, integer(2));
    case 'int4': return fixed(0x38, 4, integer(4));
    case 'int8': return fixed(0x7f, 8, integer(8));
    case 'bit': return fixed(0x32, 1, (o, v) => o.u8(bitValue(v) ? 1 : 0));
    case 'flt4': return fixed(0x3b, 4, float(4));
    case 'flt8': return fixed(0x3e, 8, float(8));
    case 'money': return fixed(0x3c, 8, money);
    case 'money4': return fixed(0x7a, 4, money4);
    case 'moneyn': {
      const len = col.length ?? 8;
      return byteLen(0x6e, len, len === 4 ? money4 : money);
    }
    case 'datetime': return fixed(0x3d, 8, dt);
    case 'datetime4': return fixed(0x3a, 4, dt4);
    case 'intn': {
      const len = col.length ?? 4;
      return byteLen(0x26, len, integer(len));
    }
    case 'bitn': return byteLen(0x68, 1, (o, v) => o.u8(bitValue(v) ? 1 : 0));
    case 'fltn': {
      const len = col.length ?? 8;
      return byteLen(0x6d, len, float(len));
    }
    case 'datetimen': return (col.length ?? 8) === 4 ? byteLen(0x6f, 4, dt4) : byteLen(0x6f, 8, dt);
    case 'guid': return byteLen(0x24, 16, (o, v) => o.bytes(guidBytes(v)));
    case 'decimal': case 'numeric': {
      const precision = col.precision ?? 18;
      const sc = col.scale ?? 0;
      const len = precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
      return {
        info: (o) => o.u8(t === 'decimal' ? 0x6a : 0x6c).u8(len).u8(precision).u8(sc),
        value: (o, v) => {
          if (v === null) return o.u8(0);
          const d = decimalValue(v, precision, sc, t);
          return o.u8(len).u8(d.negative ? 0 : 1).bytes(uintLE(d.magnitude, len - 1));
        },
      };
    }
    case 'date': return { info: (o) => o.u8(0x28), value: (o, v) => (v === null ? o.u8(0) : (o.u8(3), date(o, v))) };
    case 'time': return {
      info: (o) => o.u8(0x29).u8(scale),
      value: (o, v) => {
        if (v === null) return o.u8(0);
        const p = parseDateTime('0001-01-01 ' + textValue(v));
        return o.u8(timeLen(scale)).bytes(uintLE(scaledTime(p.ticks, scale), timeLen(scale)));
      },
    };
    case 'datetime2': return {
      info: (o) => o.u8(0x2a).u8(scale),
      value: (o, v) => {
        if (v === null) return o.u8(0);
        const p = parseDateTime(v);
        return o.u8(timeLen(scale) + 3).bytes(uintLE(scaledTime(p.ticks, scale), timeLen(scale))).bytes(uintLE(p.days, 3));
      },
    };
    case 'datetimeoffset': return {
      info: (o) => o.u8(0x2b).u8(scale),
      value: (o, v) => {
        if (v === null) return o.u8(0);
        const p = parseDateTime(v);
        // The wire carries UTC and the offset.
        let ticks = p.ticks - BigInt(p.offset) * 600000000n;
        let days = p.days;
        const perDay = 864000000000n;
        while (ticks < 0n) { ticks += perDay; days -= 1; }
        while (ticks >= perDay) { ticks -= perDay; days += 1; }
        return o.u8(timeLen(scale) + 5).bytes(uintLE(scaledTime(ticks, scale), timeLen(scale))).bytes(uintLE(days, 3)).i16(p.offset);
      },
    };
    case 'varbinary': return shortLen(0xa5, col.length ?? 8000, false, hex);
    case 'binary': return shortLen(0xad, col.length ?? 8000, false, hex, 0);
    case 'varchar': return shortLen(0xa7, col.length ?? 8000, true, single);
    case 'char': return shortLen(0xaf, col.length ?? 8000, true, single, ' ');
    case 'nvarchar': return shortLen(0xe7, col.length ?? 8000, true, utf16);
    case 'nchar': return shortLen(0xef, col.length ?? 8000, true, utf16, Buffer.from(' ', 'utf16le'));
    case 'xml': return { info: (o) => o.u8(0xf1).u8(0), value: (o, v) => plp(v === null ? null : utf16(v), o) };
    case 'text': return long(0x23, true, single);
    case 'ntext': return long(0x63, true, utf16);
    case 'image': return long(0x22, false, hex);
    case 'ssvariant': return {
      info: (o) => o.u8(0x62).u32(8009),
      value: (o, v) => { if (v === null) return o.u32(0); const b = variant(v); return o.u32(b.length).bytes(b); },
    };
    // A CLR type (hierarchyid and the spatial types): its names in the metadata, its bytes as PLP.
    case 'udt': return {
      info: (o) => o.u8(0xf0).u16(892).bvarchar(databaseName).bvarchar('sys').bvarchar(col.udt ?? 'hierarchyid')
        .usvarchar(`Microsoft.SqlServer.Types.Sql${col.udt ?? 'hierarchyid'}, Microsoft.SqlServer.Types`),
      value: (o, v) => plp(v === null ? null : hex(v), o),
    };
    default: throw new Error('unknown column type ' + t);
  }
}

function colmetadata(o, columns) {
  o.u8(0x81).u16(columns.length);
  for (const c of columns) {
    // Flags: nullable (bit 0) unless the column is NOT NULL, updatable.
    o.u32(0).u16(c.nullable === false ? 0x0008 : 0x0009);
    c.codec.info(o);
    o.bvarchar(c.name);
  }
}

// The COLMETADATA and ROW tokens of one result set.
function resultSet(specs, rows, nbc) {
  const o = new Out();
  const columns = specs.map((c) => ({ name: c.name, codec: typeOf(c), nullable: c.nullable }));
  colmetadata(o, columns);
  for (const row of rows) rowToken(o, columns, row, nbc);
  return o.buffer();
}

function rowToken(o, columns, row, nbc) {
  if (nbc) {
    o.u8(0xd2);
    const bitmap = Buffer.alloc(Math.ceil(columns.length / 8));
    row.forEach((v, i) => { if (v === null || v === undefined) bitmap[i >> 3] |= 1 << (i & 7); });
    o.bytes(bitmap);
    columns.forEach((c, i) => { if (row[i] !== null && row[i] !== undefined) c.codec.value(o, row[i]); });
    return;
  }
  o.u8(0xd1);
  columns.forEach((c, i) => c.codec.value(o, row[i] === undefined ? null : row[i]));
}

const DONE = 0xfd, DONEPROC = 0xfe, DONEINPROC = 0xff;
const ST_MORE = 0x1, ST_ERROR = 0x2, ST_COUNT = 0x10, ST_ATTN = 0x20;
function done(o, token, status, count = 0, curcmd = 0) { o.u8(token).u16(status).u16(curcmd).u64(count); }

function errorToken(o, number, message, klass = 16, info = false) {
  const body = new Out().u32(number).u8(1).u8(klass).usvarchar(message).bvarchar('tdstest').bvarchar('').u32(1).buffer();
  o.u8(info ? 0xab : 0xaa).u16(body.length).bytes(body);
}

// An ENVCHANGE: text values as B_VARCHAR, the transaction descriptors (buffers) as B_VARBYTE.
function envchange(o, type, value, old = '') {
  const body = new Out().u8(type);
  for (const v of [value, old]) Buffer.isBuffer(v) ? body.u8(v.length).bytes(v) : body.bvarchar(v);
  const b = body.buffer();
  o.u8(0xe3).u16(b.length).bytes(b);
}
const envchanges = (o, changes = []) => changes.forEach((e) => envchange(o, e.type, e.value, e.old));

// ---------------------------------------------------------------------------------------------
// The T-SQL subset.

class SqlError extends Error {
  constructor(number, message, klass = 16) { super(message); this.number = number; this.klass = klass; }
}

function splitStatements(text) {
  const out = [];
  let cur = '';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (ch === "'" || ch === '"' || ch === '[') {
      const close = ch === '[' ? ']' : ch;
      let j = i + 1;
      for (; j < text.length; j++) {
        if (text[j] === close) { if (text[j + 1] === close) { j++; continue; } break; }
      }
      cur += text.slice(i, j + 1);
      i = j;
    } else if (ch === '-' && text[i + 1] === '-') {
      const j = text.indexOf('\n', i);
      i = j < 0 ? text.length : j;
    } else if (ch === ';') {
      if (cur.trim()) out.push(cur.trim());
      cur = '';
    } else cur += ch;
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

// Bracketed names into SQLite's double quotes, N'' into '', hints, TOP and OFFSET/FETCH.
function translate(stmt, session) {
  stmt = unwrapVariantCasts(stmt);
  let out = '';
  for (let i = 0; i < stmt.length; i++) {
    const ch = stmt[i];
    if (ch === '[') {
      let j = i + 1, name = '';
      for (; j < stmt.length; j++) {
        if (stmt[j] === ']') { if (stmt[j + 1] === ']') { name += ']'; j++; continue; } break; }
        name += stmt[j];
      }
      out += '"' + name.replace(/"/g, '""') + '"';
      i = j;
    } else if (ch === "'") {
      let j = i + 1;
      for (; j < stmt.length; j++) { if (stmt[j] === "'") { if (stmt[j + 1] === "'") { j++; continue; } break; } }
      const literal = stmt.slice(i, j + 1);
      // SQLite's SQL text ends at a NUL: a literal holding one is written as an expression.
      out += literal.includes('\0') ? sqliteString(literal.slice(1, -1).replaceAll("''", "'")) : literal;
      i = j;
    } else if (ch === '"') {
      const j = stmt.indexOf('"', i + 1);
      const end = j < 0 ? stmt.length : j;
      out += stmt.slice(i, end + 1);
      i = end;
    } else if ((ch === 'N' || ch === 'n') && stmt[i + 1] === "'" && !/[A-Za-z0-9_]/.test(stmt[i - 1] || ' ')) {
      continue;
    } else if (ch === '0' && /[xX]/.test(stmt[i + 1] || '') && !/[A-Za-z0-9_@#$.]/.test(stmt[i - 1] || ' ')) {
      // A binary constant: 0x0102 is two bytes, and an odd count of digits gets a leading zero.
      const digits = /^[0-9a-fA-F]*/.exec(stmt.slice(i + 2))[0];
      out += `X'${digits.length % 2 ? '0' : ''}${digits}'`;
      i += 1 + digits.length;
    } else out += ch;
  }
  // A table or view created without a schema is the default schema's, dbo.
  out = out.replace(/^(\s*CREATE\s+(?:TABLE|VIEW)\s+(?:IF\s+NOT\s+EXISTS\s+)?)("(?:[^"]|"")*"|[A-Za-z_][\w$#@]*)(?![\w$#@"]|\s*\.)/i, '$1"dbo".$2');
  out = out.replace(/\bWITH\s*\(\s*(?:TABLOCKX|TABLOCK|UPDLOCK|HOLDLOCK|NOLOCK|ROWLOCK|XLOCK|READPAST)(?:\s*,\s*\w+)*\s*\)/gi, '');
  out = out.replace(/@@ROWCOUNT/gi, String(session.rowCount));
  out = out.replace(/@@LOCK_TIMEOUT/gi, String(session.lockTimeout));
  out = out.replace(/@@TRANCOUNT/gi, String(session.tranCount));
  out = out.replace(/\bCHARINDEX\(\s*(@P\d+)\s*,\s*CAST\((.+?) AS nvarchar\(max\)\)\s*\)/gi, 'instr(CAST($2 AS TEXT), $1)');
  out = out.replace(/\bCONVERT\(\s*nvarchar\(max\)\s*,\s*([^)]+)\)/gi, 'CAST($1 AS TEXT)');
  out = out.replace(/\bAS\s+nvarchar\(max\)/gi, 'AS TEXT');
  // Declared lengths of MAX read back as -1 from the catalogue.
  out = out.replace(/\(\s*MAX\s*\)/gi, '(-1)');
  out = out.replace(/\bCOUNT_BIG\s*\(/gi, 'COUNT(');
  out = out.replace(/\bSYSDATETIME\s*\(\s*\)/gi, "strftime('%Y-%m-%d %H:%M:%f','now')");
  let limit = null;
  out = out.replace(/^(\s*SELECT\s+(?:DISTINCT\s+)?)TOP\s*\(?\s*(\d+)\s*\)?/i, (_, head, n) => { limit = `LIMIT ${n}`; return head; });
  out = out.replace(/\bOFFSET\s+(\d+|@\w+)\s+ROWS?\s+FETCH\s+(?:NEXT|FIRST)\s+(\d+|@\w+)\s+ROWS?\s+ONLY\s*$/i, (_, off, n) => `LIMIT ${n} OFFSET ${off}`);
  if (limit) out += ' ' + limit;
  return out;
}

function sqliteError(e) {
  const m = String(e.message || e);
  let r;
  if ((r = /no such table: (?:\w+\.)?(.+)$/.exec(m))) return new SqlError(208, `Invalid object name '${r[1]}'.`);
  if ((r = /no such column: (.+)$/.exec(m))) return new SqlError(207, `Invalid column name '${r[1]}'.`);
  if ((r = /near "([^"]*)": syntax error/.exec(m))) return new SqlError(102, `Incorrect syntax near '${r[1]}'.`);
  if (/incomplete input/.exec(m)) return new SqlError(102, "Incorrect syntax near the end of the batch.");
  if ((r = /(?:table|index|view) "?([^" ]+)"? already exists/.exec(m))) return new SqlError(2714, `There is already an object named '${r[1]}' in the database.`);
  if (/UNIQUE constraint failed/.exec(m)) return new SqlError(2627, 'Violation of PRIMARY KEY constraint. Cannot insert duplicate key.', 14);
  if ((r = /NOT NULL constraint failed: (.+)$/.exec(m))) return new SqlError(515, `Cannot insert the value NULL into column '${r[1]}'; column does not allow nulls.`);
  return new SqlError(50000, m);
}

// One writer at a time: the session whose transaction has touched a database holds it until the
// transaction ends (a session that changed its database with USE may hold two).
function release(session) {
  for (const scope of session.held) {
    if (scope.owner !== session) continue;
    scope.owner = null;
    while (scope.waiters.length && scope.owner === null) scope.waiters.shift()();
  }
  session.held.clear();
}
async function acquire(session, request) {
  const scope = session.scope;
  if (scope.owner === null || scope.owner === session) return;
  const limit = session.lockTimeout < 0 ? 60000 : session.lockTimeout;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => { remove(); reject(new SqlError(1222, 'Lock request time out period exceeded.')); }, limit);
    const wake = () => { clearTimeout(timer); resolve(); };
    const remove = () => { const i = scope.waiters.indexOf(wake); if (i >= 0) scope.waiters.splice(i, 1); };
    scope.waiters.push(wake);
    request.onCancel = () => { clearTimeout(timer); remove(); reject(new Cancelled()); };
  });
  request.onCancel = null;
  if (scope.owner !== null && scope.owner !== session) return acquire(session, request);
}
class Cancelled extends Error {}

// A column no declared type describes (an expression, a scripted catalogue row) takes the type
// that carries every one of its values, as a server types an expression once for all its rows:
// int while all are integers of 32 bits, bigint past that, float once one has a fraction,
// nvarchar(max) past 4,000 characters, and int for a column of NULLs alone.
function inferColumns(names, rows) {
  return names.map((name, i) => {
    const values = rows.map((r) => r[i]).filter((v) => v !== null && v !== undefined);
    const isInt = (v) => typeof v === 'bigint' || (typeof v === 'number' && Number.isInteger(v));
    let type;
    if (values.length === 0) type = { type: 'intn', length: 4 };
    else if (values.every((v) => typeof v === 'number' && /^(is|has)_/.test(name) && (v === 0 || v === 1))) type = { type: 'bitn' };
    else if (values.every(isInt)) type = { type: 'intn', length: values.every((v) => v >= -2147483648 && v <= 2147483647) ? 4 : 8 };
    else if (values.every((v) => typeof v === 'number' || typeof v === 'bigint')) type = { type: 'fltn', length: 8 };
    else if (values.every((v) => v instanceof Uint8Array)) type = { type: 'varbinary', length: values.every((v) => v.length <= 8000) ? 8000 : 0xffff };
    else if (values.every((v) => String(v).length <= 4000)) type = { type: 'nvarchar', length: 8000 };
    else type = { type: 'nvarchar', length: 0xffff };
    return { name, ...type };
  });
}
// The wire type a SQL Server sends for a column of a declared T-SQL type: the fixed-length
// token for a NOT NULL column of a fixed-size type, the nullable token otherwise.
function wireColumn(type, notNull) {
  if (!type) return null;
  const d = declared(type);
  const n = d.name;
  const fixedOr = (fixedType, nullable) => (notNull ? { type: fixedType } : nullable);
  const sized = (type) => ({ type, length: d.maxLength < 0 ? 0xffff : d.maxLength });
  switch (n) {
    case 'bit': return fixedOr('bit', { type: 'bitn' });
    case 'tinyint': return fixedOr('int1', { type: 'intn', length: 1 });
    case 'smallint': return fixedOr('int2', { type: 'intn', length: 2 });
    case 'int': return fixedOr('int4', { type: 'intn', length: 4 });
    case 'bigint': return fixedOr('int8', { type: 'intn', length: 8 });
    case 'real': return fixedOr('flt4', { type: 'fltn', length: 4 });
    case 'float': return fixedOr('flt8', { type: 'fltn', length: 8 });
    case 'money': return fixedOr('money', { type: 'moneyn', length: 8 });
    case 'smallmoney': return fixedOr('money4', { type: 'moneyn', length: 4 });
    case 'smalldatetime': return fixedOr('datetime4', { type: 'datetimen', length: 4 });
    case 'datetime': return fixedOr('datetime', { type: 'datetimen', length: 8 });
    case 'decimal': case 'numeric': return { type: n, precision: d.precision, scale: d.scale };
    case 'date': return { type: 'date' };
    case 'time': case 'datetime2': case 'datetimeoffset': return { type: n, scale: d.scale };
    case 'uniqueidentifier': return { type: 'guid' };
    case 'varbinary': case 'binary': case 'varchar': case 'char': case 'nvarchar': case 'nchar': return sized(n);
    case 'sysname': return { type: 'nvarchar', length: 256 };
    case 'xml': case 'text': case 'ntext': case 'image': return { type: n };
    case 'sql_variant': return { type: 'ssvariant' };
    case 'hierarchyid': case 'geometry': case 'geography': return { type: 'udt', udt: n };
    default: return null;
  }
}

// The items of a SELECT's list (T-SQL text): each its output name (lower-case; null when the
// item names none) and what it reads: `column` (the lower-case name of a column it reads as it
// is), `cast` (the T-SQL type an outer CAST gives it), or neither for another expression; a star
// is left out (its columns keep their own names). Undefined when the text is no plain SELECT.
function selectItems(stmt) {
  const head = /^\s*SELECT\s+(?:DISTINCT\s+)?(?:TOP\s*(?:\(\s*\d+\s*\)|\d+)\s+)?/i.exec(stmt);
  if (!head) return undefined;
  const pieces = [];
  let depth = 0, start = head[0].length, i = start;
  for (; i < stmt.length; i++) {
    const ch = stmt[i];
    const close = { "'": "'", '"': '"', '[': ']' }[ch];
    if (close) {
      for (i += 1; i < stmt.length; i++) if (stmt[i] === close) { if (stmt[i + 1] === close) i += 1; else break; }
    } else if (ch === '(') depth += 1;
    else if (ch === ')') depth -= 1;
    else if (depth === 0 && ch === ',') { pieces.push(stmt.slice(start, i)); start = i + 1; }
    else if (depth === 0 && /\s/.test(ch) && /^\s+(FROM|WHERE|GROUP|ORDER|UNION|HAVING|OFFSET|INTO)\b/i.test(stmt.slice(i))) break;
  }
  pieces.push(stmt.slice(start, i));
  const ident = '(?:\\[(?:[^\\]]|\\]\\])*\\]|"(?:[^"]|"")*"|[A-Za-z_][A-Za-z0-9_$#@]*)';
  const unquote = (t) => (t[0] === '[' ? t.slice(1, -1).replace(/\]\]/g, ']') : t[0] === '"' ? t.slice(1, -1).replace(/""/g, '"') : t).toLowerCase();
  const reference = new RegExp(`^\\s*(?:${ident}\\s*\\.\\s*)*(${ident})\\s*(?:(?:AS\\s+)?(${ident}))?\\s*$`, 'i');
  const cast = new RegExp(`^\\s*CAST\\s*\\(([\\s\\S]*)\\bAS\\s+([A-Za-z0-9_]+\\s*(?:\\([^()]*\\))?)\\s*\\)\\s*(?:(?:AS\\s+)?(${ident}))?\\s*$`, 'i');
  const alias = new RegExp(`\\bAS\\s+(${ident})\\s*$`, 'i');
  const items = [];
  for (const piece of pieces) {
    if (/^\s*(?:[^*]*\.)?\*\s*$/.test(piece)) continue;
    let m;
    if ((m = reference.exec(piece)) && !/^(NULL|TRUE|FALSE)$/i.test(m[1])) items.push({ name: unquote(m[2] ?? m[1]), column: unquote(m[1]) });
    else if ((m = cast.exec(piece))) items.push({ name: m[3] ? unquote(m[3]) : null, cast: m[2], inner: m[1] });
    else items.push({ name: (m = alias.exec(piece)) ? unquote(m[1]) : null });
  }
  return items;
}

// The columns of a result: a column the statement reads as it is from a table, whose declared
// type is a T-SQL type, goes out as that type (a value the type cannot carry fails the statement,
// as the server would have refused to store it), a CAST as the type it names, and any other
// expression typed by its values.
function resultColumns(db, sql, stmt, names, rows) {
  const guessed = inferColumns(names, rows);
  const tables = new Map();
  const ident = '(?:"(?:[^"]|"")*"|[A-Za-z_][A-Za-z0-9_]*)';
  const from = new RegExp(`\\b(?:FROM|JOIN)\\s+(${ident}(?:\\s*\\.\\s*${ident})*)`, 'gi');
  for (const m of sql.matchAll(from)) {
    const parts = m[1].match(new RegExp(ident, 'g'));
    const name = parts[parts.length - 1].replace(/^"|"$/g, '').replace(/""/g, '"');
    if (parts.length > 1 && !/^"?dbo"?$/i.test(parts[parts.length - 2])) continue;
    let info = [];
    try { info = db.exec(`PRAGMA dbo.table_info("${name.replace(/"/g, '""')}")`)[0]?.values || []; } catch { continue; }
    for (const [, col, type, notnull, , pk] of info) {
      const key = col.toLowerCase();
      const spec = wireColumn(type, !!notnull || pk > 0);
      if (spec) spec.notNull = !!notnull || pk > 0;
      const seen = tables.get(key);
      tables.set(key, seen === undefined || JSON.stringify(seen) === JSON.stringify(spec) ? spec : null);
    }
  }
  const items = selectItems(stmt);
  return names.map((name, i) => {
    const item = items?.find((it) => it.name === name.toLowerCase());
    let spec = item?.cast ? wireColumn(item.cast, false) : item && !item.column ? null : tables.get(item?.column ?? name.toLowerCase());
    if (spec?.type === 'ssvariant' && item?.cast) spec = { ...spec, base: variantBase(item.inner) };
    return spec ? { name, ...spec, nullable: !spec.notNull } : guessed[i];
  });
}

// A row as the codecs take it: blobs as their bytes, integers past 2^53 as BigInt (exact), others
// as numbers.
function sqliteRow(row) {
  return row.map((v) => {
    if (v instanceof Uint8Array) return Buffer.from(v);
    if (typeof v === 'bigint') return v >= -9007199254740991n && v <= 9007199254740991n ? Number(v) : v;
    return v;
  });
}
// A row of the control's answer (JSON): blobs as hex.
const controlRow = (row) => row.map((v) => (v instanceof Uint8Array ? Buffer.from(v).toString('hex') : v));

// ---------------------------------------------------------------------------------------------
// Writes: each value as the column's type takes it, as SQL Server converts it on the way in (a
// fraction rounded to the column's scale, an integer column's fraction dropped, a real kept to
// its 4 bytes), or the write refused with the error SQL Server raises for it. The statement's
// changes are undone when one of its values is refused.

// A refused write: its error, then "The statement has been terminated.".
class WriteError extends SqlError {
  constructor(number, message) { super(number, message); this.terminated = true; }
}

// The dbo table an INSERT or UPDATE (SQLite text) writes, with its columns' declared types;
// undefined for any other table.
function writeTarget(db, sql) {
  const name = '(?:"(?:[^"]|"")*"|[A-Za-z_][\\w$#@]*)';
  const m = new RegExp(`^\\s*(?:INSERT\\s+(?:OR\\s+\\w+\\s+)?INTO|UPDATE(?:\\s+OR\\s+\\w+)?)\\s+(?:(${name})\\s*\\.\\s*)?(${name})`, 'i').exec(sql);
  if (!m) return undefined;
  const unquote = (n) => (n[0] === '"' ? n.slice(1, -1).replace(/""/g, '"') : n);
  if (m[1] && unquote(m[1]).toLowerCase() !== 'dbo') return undefined;
  const table = unquote(m[2]);
  const info = db.exec(`PRAGMA dbo.table_info("${table.replace(/"/g, '""')}")`)[0]?.values ?? [];
  if (!info.length) return undefined;
  return { table, columns: info.map(([, col, type]) => ({ name: col, declared: declared(type), typed: type !== '' && type !== null })) };
}

// The parameters an INSERT ... VALUES (@P1, ...) or an UPDATE ... SET c = @P1, ... writes
// straight into a column, each with its column: SQLite would take a parameter's text as a number
// by the column's affinity (rounding 2^63 + 1 to a double) before the row is settled, so a text
// parameter is converted as SQL Server converts text, before anything is written.
function writtenParameters(sql, target) {
  const name = '"(?:[^"]|"")*"|[A-Za-z_][\\w$#@]*';
  const unquote = (n) => (n[0] === '"' ? n.slice(1, -1).replace(/""/g, '"') : n).toLowerCase();
  const list = (text) => text.match(new RegExp(`${name}|@\\w+|[^,\\s]+`, 'g')) ?? [];
  const column = (n) => target.columns.find((c) => c.name.toLowerCase() === unquote(n));
  const out = [];
  let m = new RegExp(`^\\s*INSERT\\s+INTO\\s+(?:(?:${name})\\s*\\.\\s*)?(?:${name})\\s*\\(([^)]*)\\)\\s*VALUES\\s*\\(([^)]*)\\)`, 'i').exec(sql);
  if (m) {
    const columns = list(m[1]);
    const values = list(m[2]);
    if (columns.length === values.length) columns.forEach((c, i) => out.push([column(c), values[i]]));
    return out;
  }
  m = new RegExp(`^\\s*UPDATE\\s+(?:(?:${name})\\s*\\.\\s*)?(?:${name})\\s+SET\\s+([\\s\\S]*?)\\s+WHERE\\b`, 'i').exec(sql);
  if (m) {
    for (const a of m[1].split(',')) {
      const p = new RegExp(`^\\s*(${name})\\s*=\\s*(@\\w+)\\s*$`).exec(a);
      if (p) out.push([column(p[1]), p[2]]);
    }
  }
  return out;
}

function runWrite(session, db, sql, params, target) {
  if (params) {
    const where = { database: session.database, table: target.table };
    for (const [column, marker] of writtenParameters(sql, target)) {
      const v = params[marker];
      if (column?.typed && typeof v === 'string') storedValue(column, v, where, true);
    }
  }
  db.exec('SAVEPOINT tds_write');
  let st;
  try {
    st = db.prepare(`${sql} RETURNING rowid`);
    if (params) st.bind(params);
    const rowids = [];
    while (st.step()) rowids.push(st.get()[0]);
    st.free();
    st = null;
    settleRows(session, db, target, rowids);
    db.exec('RELEASE tds_write');
    session.rowCount = rowids.length;
    return { kind: 'count', count: rowids.length };
  } catch (e) {
    if (st) st.free();
    db.exec('ROLLBACK TO tds_write');
    db.exec('RELEASE tds_write');
    throw e instanceof SqlError ? e : sqliteError(e);
  }
}

// Every written row's values as their columns take them.
function settleRows(session, db, target, rowids) {
  const quoted = (n) => `"${String(n).replace(/"/g, '""')}"`;
  const columns = target.columns.filter((c) => c.typed);
  if (!columns.length) return;
  const where = { database: session.database, table: target.table };
  for (let from = 0; from < rowids.length; from += 500) {
    const chunk = rowids.slice(from, from + 500);
    const read = db.prepare(`SELECT rowid, ${columns.map((c) => quoted(c.name)).join(', ')} FROM dbo.${quoted(target.table)} WHERE rowid IN (${chunk.map(() => '?').join(', ')})`);
    const changes = [];
    try {
      read.bind(chunk);
      while (read.step()) {
        const [rowid, ...values] = read.get(null, { useBigInt: true });
        values.forEach((v, i) => {
          if (v === null) return;
          const stored = storedValue(columns[i], v, where);
          const numeric = (x) => typeof x === 'number' || typeof x === 'bigint';
          if (numeric(stored) && numeric(v) ? stored != v : stored !== v) changes.push([columns[i].name, stored, rowid]);  // eslint-disable-line eqeqeq
        });
      }
    } finally {
      read.free();
    }
    for (const [column, value, rowid] of changes) {
      db.run(`UPDATE dbo.${quoted(target.table)} SET ${quoted(column)} = ? WHERE rowid = ?`, [typeof value === 'bigint' ? String(value) : value, rowid]);
    }
  }
}

const INTEGER_RANGES = { tinyint: [0n, 255n], smallint: [-32768n, 32767n], int: [-2147483648n, 2147483647n], bigint: [-(2n ** 63n), 2n ** 63n - 1n] };
const REAL_MAX = 3.4028234663852886e38;

// The value a column stores for `v` (as SQLite holds it), or the WriteError of its refusal.
// `text`: `v` is a parameter's text, which SQL Server converts as text (an integer column takes
// digits only, a fraction or an exponent fails the conversion).
function storedValue(column, v, where, text = false) {
  const d = column.declared;
  const refuse = (e) => { throw e instanceof SqlError ? new WriteError(e.number, e.message) : e; };
  const overflow = (type) => new WriteError(8115, `Arithmetic overflow error converting expression to data type ${type}.`);
  const numericOverflow = (type) => new WriteError(8115, `Arithmetic overflow error converting numeric to data type ${type}.`);
  if (v instanceof Uint8Array) return v;
  const name = d.name;
  if (INTEGER_RANGES[name]) {
    let n;
    if (typeof v === 'bigint') n = v;
    else if (typeof v === 'number') { if (!Number.isFinite(v)) throw overflow(name); n = BigInt(Math.trunc(v)); }
    else if (/^\s*[+-]?\d+\s*$/.test(v)) n = BigInt(v.trim());
    else if (!text && /^\s*[+-]?(?:\d+\.\d*|\.\d+)(?:[eE][+-]?\d+)?\s*$/.test(v)) n = BigInt(truncated(v));
    else throw new WriteError(245, `Conversion failed when converting the ${text ? 'nvarchar' : 'varchar'} value '${v}' to data type ${name}.`);
    const [min, max] = INTEGER_RANGES[name];
    if (n < min || n > max) {
      // An integer in int's range names its value; a wider one is a numeric being converted.
      if ((name === 'tinyint' || name === 'smallint') && n >= -2147483648n && n <= 2147483647n) {
        throw new WriteError(220, `Arithmetic overflow error for data type ${name}, value = ${n}.`);
      }
      throw overflow(name);
    }
    return n >= -9007199254740991n && n <= 9007199254740991n ? Number(n) : n;
  }
  try {
    switch (name) {
      case 'bit': return bitValue(v) ? 1 : 0;
      case 'real': {
        // Rounded to the nearest single first: only what rounds past the largest one overflows.
        const n = Math.fround(floatValue(v));
        if (!Number.isFinite(n) || Math.abs(n) > REAL_MAX) throw overflow('real');
        return n;
      }
      case 'float': {
        const n = floatValue(v);
        if (!Number.isFinite(n)) throw overflow('float');
        return n;
      }
      case 'decimal': case 'numeric': {
        const scaled = scaledValue(v, d.scale);
        if (scaled.magnitude >= 10n ** BigInt(d.precision)) throw numericOverflow('numeric');
        return decimalText(v, d.scale);
      }
      case 'money': case 'smallmoney': {
        const n = (() => { const x = scaledValue(v, 4); return x.negative ? -x.magnitude : x.magnitude; })();
        const bits = name === 'money' ? 63n : 31n;
        if (n < -(2n ** bits) || n >= 2n ** bits) throw numericOverflow(name);
        return decimalText(v, 4);
      }
      case 'date': case 'datetime': case 'smalldatetime': case 'datetime2': case 'time': case 'datetimeoffset':
        return storedTime(d, textValue(v));
      case 'char': case 'varchar': case 'nchar': case 'nvarchar': {
        const text = textValue(v);
        const wide = name.startsWith('n');
        if (d.maxLength > 0) {
          const units = wide ? d.maxLength / 2 : d.maxLength;
          if ((wide ? text.length : cp1252(text).length) > units) {
            throw new WriteError(2628, `String or binary data would be truncated in table '${where.database}.dbo.${where.table}', column '${column.name}'. Truncated value: '${text.slice(0, units)}'.`);
          }
        }
        return v;
      }
      case 'uniqueidentifier': guidBytes(v); return v;
      default: return v;
    }
  } catch (e) {
    return refuse(e);
  }
}

// A number's text with its fraction dropped (toward zero), as an integer column takes it.
function truncated(text) {
  const plain = decimalText(text, undefined);
  return plain.replace(/\.\d*$/, '').replace(/^-0$/, '0');
}

// A date or time text as a column of that type stores it: datetime2, time and datetimeoffset
// rounded to their scale, datetime to its 1/300 second, smalldatetime to its minute, each
// within its range.
function storedTime(d, text) {
  const name = d.name;
  const outOfRange = () => new WriteError(242, `The conversion of a varchar data type to a ${name} data type resulted in an out-of-range value.`);
  const digits = /:\d{2}\.(\d+)/.exec(text)?.[1].length ?? 0;
  if (name === 'datetime' && digits > 3) throw new WriteError(241, 'Conversion failed when converting date and/or time from character string.');
  const p = name === 'time' ? parseDateTime(`0001-01-01 ${text}`) : parseDateTime(text);
  let { days, ticks } = p;
  const perDay = 864000000000n;
  if (name === 'date') {
    if (days < 0 || days > 3652058) throw outOfRange();
    return dateText(days);
  }
  if (name === 'datetime') {
    let t300 = Math.round(Number(ticks / 10000n) * 0.3);
    if (t300 >= 25920000) { t300 -= 25920000; days += 1; }
    if (days - 693595 < DATETIME_FIRST || days - 693595 > DATETIME_LAST) throw outOfRange();
    const ms = Math.round((t300 * 10) / 3);
    return `${dateText(days)} ${clockText(BigInt(ms) * 10000n, 3)}`;
  }
  if (name === 'smalldatetime') {
    let minutes = (ticks + 300010000n) / 600000000n;
    if (minutes >= 1440n) { minutes -= 1440n; days += 1; }
    if (days - 693595 < 0 || days - 693595 > 65535) throw outOfRange();
    return `${dateText(days)} ${clockText(minutes * 600000000n, 0)}`;
  }
  const unit = 10n ** BigInt(7 - d.scale);
  ticks = ((ticks + unit / 2n) / unit) * unit;
  if (ticks >= perDay) {
    if (name === 'time') throw outOfRange();
    ticks -= perDay;
    days += 1;
  }
  if (days < 0 || days > 3652058) throw outOfRange();
  if (name === 'time') return clockText(ticks, d.scale);
  const at = `${dateText(days)} ${clockText(ticks, d.scale)}`;
  if (name === 'datetime2') return at;
  const a = Math.abs(p.offset);
  return `${at} ${p.offset < 0 ? '-' : '+'}${String(Math.floor(a / 60)).padStart(2, '0')}:${String(a % 60).padStart(2, '0')}`;
}

// 100 ns ticks of the day as "HH:MM:SS" with `digits` fraction digits.
function clockText(ticks, digits) {
  const secs = Number(ticks / 10000000n);
  const hms = [Math.floor(secs / 3600), Math.floor(secs / 60) % 60, secs % 60].map((x) => String(x).padStart(2, '0')).join(':');
  if (!digits) return hms;
  return `${hms}.${String(ticks % 10000000n).padStart(7, '0').slice(0, digits)}`;
}

// Runs one statement; what the client is sent for it.
async function runStatement(session, request, stmt, params) {
  let m;
  if ((m = /^SET\s+LOCK_TIMEOUT\s+(-?\d+)$/i.exec(stmt))) { session.lockTimeout = +m[1]; return { kind: 'none' }; }
  if ((m = /^SET\s+SHOWPLAN_XML\s+(ON|OFF)$/i.exec(stmt))) { session.showplan = m[1].toUpperCase() === 'ON'; return { kind: 'none' }; }
  if ((m = /^SET\s+FMTONLY\s+(ON|OFF)$/i.exec(stmt))) { session.fmtonly = m[1].toUpperCase() === 'ON'; return { kind: 'none' }; }
  // A parameter of sp_executesql is a variable of its batch: SET gives it a constant.
  if (params && (m = /^SET\s+(@\w+)\s*=\s*(?:N?'((?:[^']|'')*)'|0x([0-9a-f]*))$/i.exec(stmt)) && m[1] in params) {
    params[m[1]] = m[3] !== undefined ? new Uint8Array(Buffer.from(m[3], 'hex')) : m[2].replace(/''/g, "'");
    return { kind: 'none' };
  }
  if (/^SET\s+/i.test(stmt)) return { kind: 'none' };
  // With FMTONLY ON a query answers its columns and no rows, and nothing else runs.
  if (session.fmtonly) {
    if (!/^\s*(?:SELECT|WITH)\b/i.test(stmt)) return { kind: 'none' };
    session.fmtonly = false;
    try {
      const r = await runStatement(session, request, stmt, params);
      return r.kind === 'rows' ? { ...r, rows: [] } : { kind: 'none' };
    } finally {
      session.fmtonly = true;
    }
  }
  if (session.showplan) {
    return { kind: 'rows', columns: [{ name: 'Microsoft SQL Server 2005 XML Showplan', type: 'ntext' }],
      rows: [[`<ShowPlanXML><BatchSequence><Batch><Statements><StmtSimple StatementText="${stmt.replace(/[<&"]/g, '')}"/></Statements></Batch></BatchSequence></ShowPlanXML>`]] };
  }
  if ((m = /^USE\s+(\[(?:[^\]]|\]\])*\]|"(?:[^"]|"")*"|[A-Za-z_][\w@#$]*)$/i.exec(stmt))) {
    const name = /^[["]/.test(m[1]) ? m[1].slice(1, -1).replace(m[1][0] === '[' ? /\]\]/g : /""/g, m[1][0] === '[' ? ']' : '"') : m[1];
    return useDatabase(session, name);
  }
  if (/^BEGIN\s+TRAN(SACTION)?$/i.test(stmt)) return { kind: 'none', env: beginTransaction(session) };
  if ((m = /^IF\s+@@TRANCOUNT\s*>\s*0\s+(COMMIT|ROLLBACK)(\s+TRAN(SACTION)?)?$/i.exec(stmt))) {
    return { kind: 'none', env: endTransaction(session, m[1].toUpperCase() === 'COMMIT') };
  }
  if (/^(COMMIT|ROLLBACK)(\s+TRAN(SACTION)?)?$/i.test(stmt)) {
    const commit = /^COMMIT/i.test(stmt);
    if (session.tranCount === 0) {
      throw new SqlError(commit ? 3902 : 3903, `The ${commit ? 'COMMIT' : 'ROLLBACK'} TRANSACTION request has no corresponding BEGIN TRANSACTION.`);
    }
    return { kind: 'none', env: endTransaction(session, commit) };
  }
  await acquire(session, request);
  const scope = session.scope;
  const db = scope.db;
  if (session.tranCount > 0 && scope.owner !== session) {
    scope.owner = session;
    session.held.add(scope);
    db.exec('BEGIN');
  }
  if (/\b(sys|INFORMATION_SCHEMA)\s*\./i.test(stmt)) refreshCatalog(scope);
  const sql = translate(stmt, session);
  const target = /^\s*(?:INSERT|UPDATE)\b/i.test(stmt) ? writeTarget(db, sql) : undefined;
  if (target) return runWrite(session, db, sql, params, target);
  let st;
  try {
    st = db.prepare(sql);
    if (params) st.bind(params);
    const names = st.getColumnNames();
    const rows = [];
    while (st.step()) rows.push(sqliteRow(st.get(null, { useBigInt: true })));
    if (names.length > 0) {
      session.rowCount = rows.length;
      return { kind: 'rows', columns: resultColumns(db, sql, stmt, names, rows), rows };
    }
    // Only INSERT, UPDATE and DELETE count rows; other statements (DDL) leave 0, where SQLite would
    // still report the last change's count.
    if (!/^\s*(?:WITH\b[\s\S]*\b)?(?:INSERT|UPDATE|DELETE)\b/i.test(stmt)) {
      session.rowCount = 0;
      return { kind: 'none' };
    }
    session.rowCount = db.getRowsModified();
    return { kind: 'count', count: session.rowCount };
  } catch (e) {
    throw e instanceof SqlError ? e : sqliteError(e);
  } finally {
    if (st) st.free();
  }
}

// The transaction a session is in: BEGIN TRANSACTION, or a Transaction Manager request, starts it
// (and only counts when one is open); its descriptor goes to the client in an ENVCHANGE of type 8,
// and its end in one of type 9 (commit) or 10 (rollback) carrying that descriptor.
let nextTransaction = 1n;
function beginTransaction(session) {
  session.tranCount += 1;
  if (session.tranCount > 1) return [];
  session.transaction = uintLE(nextTransaction++, 8);
  return [{ type: 8, value: session.transaction, old: Buffer.alloc(0) }];
}
// Ends the session's transaction (nothing when none is open); the ENVCHANGE that tells it.
function endTransaction(session, commit) {
  if (session.tranCount === 0) return [];
  session.tranCount = 0;
  for (const scope of session.held) {
    if (scope.owner === session) scope.db.exec(commit ? 'COMMIT' : 'ROLLBACK');
  }
  release(session);
  return [{ type: commit ? 9 : 10, value: Buffer.alloc(0), old: session.transaction }];
}

// USE: the session goes on in another database (its own scope), as a login that named it would.
function useDatabase(session, name) {
  const scope = loginScope(name);
  if (!scope) throw new SqlError(911, `Database '${name}' does not exist. Make sure that the name is entered correctly.`);
  const old = session.database;
  session.scope = scope;
  session.database = name;
  return { kind: 'none', env: [{ type: 1, value: name, old }], info: [5701, `Changed database context to '${name}'.`] };
}



function findRule(scope, text) {
  const { rules } = scope;
  const i = rules.findIndex((r) => (r.match !== undefined ? r.match === text.trim() : text.includes(r.contains)));
  if (i < 0) return null;
  const r = rules[i];
  if (r.once) rules.splice(i, 1);
  return r.answer;
}

// ---------------------------------------------------------------------------------------------
// Connections.

function packets(type, payload, size) {
  const max = size - 8;
  const out = [];
  let id = 1;
  for (let off = 0; off < payload.length || off === 0; off += max) {
    const part = payload.subarray(off, off + max);
    const last = off + max >= payload.length;
    const h = Buffer.alloc(8);
    h.writeUInt8(type, 0);
    h.writeUInt8(last ? 1 : 0, 1);
    h.writeUInt16BE(part.length + 8, 2);
    h.writeUInt16BE(0, 4);
    h.writeUInt8(id++ & 0xff, 6);
    out.push(h, part);
    if (payload.length === 0) break;
  }
  return Buffer.concat(out);
}

// The messages of a connection's packets. The pending bytes are kept as the chunks they came in
// and a message's payloads as slices of them, joined once when its last packet has come, so a
// message of any size costs its own length. A message longer than SQL Server takes in one
// request (65,536 times the network packet size) is read to its end and dropped, and
// onOversized(type) is called in its place.
class PacketReader {
  constructor(onMessage, onOversized, packetSize) {
    Object.assign(this, { onMessage, onOversized, packetSize, chunks: [], pending: 0, msg: [], msgBytes: 0, oversized: false });
  }
  // The first n pending bytes, as one buffer (n is at most one packet).
  take(n) {
    const parts = [];
    let left = n;
    while (left > 0) {
      const c = this.chunks[0];
      if (c.length <= left) { parts.push(c); this.chunks.shift(); left -= c.length; } else { parts.push(c.subarray(0, left)); this.chunks[0] = c.subarray(left); left = 0; }
    }
    this.pending -= n;
    return parts.length === 1 ? parts[0] : Buffer.concat(parts);
  }
  header() {
    if (this.chunks[0].length < 8) this.chunks = [Buffer.concat(this.chunks)];
    return this.chunks[0];
  }
  feed(data) {
    this.chunks.push(data);
    this.pending += data.length;
    while (this.pending >= 8) {
      const len = this.header().readUInt16BE(2);
      if (len < 8) throw new Error('bad packet length');
      if (this.pending < len) break;
      const packet = this.take(len);
      const type = packet[0], status = packet[1];
      if (type === 0x06) { this.msg = []; this.msgBytes = 0; this.oversized = false; this.onMessage(type, Buffer.alloc(0)); continue; }
      this.msgBytes += len;
      if (this.msgBytes > 65536 * this.packetSize()) { this.oversized = true; this.msg = []; }
      if (!this.oversized) this.msg.push(packet.subarray(8));
      if (status & 1) {
        const [m, oversized] = [this.msg, this.oversized];
        Object.assign(this, { msg: [], msgBytes: 0, oversized: false });
        if (oversized) this.onOversized(type);
        else this.onMessage(type, m.length === 1 ? m[0] : Buffer.concat(m));
      }
    }
  }
}

function logTo(scope, entry) { scope.log.push({ seq: ++seq, at: Date.now(), ...entry }); }

function readUcs2(buf, off, chars) { return buf.subarray(off, off + chars * 2).toString('utf16le'); }

function decodePassword(buf) {
  const b = Buffer.from(buf);
  for (let i = 0; i < b.length; i++) { const x = b[i] ^ 0xa5; b[i] = ((x & 0x0f) << 4) | (x >> 4); }
  return b.toString('utf16le');
}

// Reads one RPC parameter value by its TYPE_INFO; returns [value, next offset].
function readParam(buf, off) {
  const type = buf[off++];
  const readPlp = () => {
    const total = buf.readBigUInt64LE(off); off += 8;
    if (total === 0xffffffffffffffffn) return null;
    const parts = [];
    for (;;) { const n = buf.readUInt32LE(off); off += 4; if (n === 0) break; parts.push(buf.subarray(off, off + n)); off += n; }
    return Buffer.concat(parts);
  };
  switch (type) {
    case 0xe7: case 0xef: case 0xa7: case 0xaf: case 0xa5: case 0xad: {
      const max = buf.readUInt16LE(off); off += 2;
      if (type !== 0xa5 && type !== 0xad) off += 5;
      let data;
      if (max === 0xffff) data = readPlp();
      else { const n = buf.readUInt16LE(off); off += 2; data = n === 0xffff ? null : buf.subarray(off, off + n); if (n !== 0xffff) off += n; }
      if (data === null) return [null, off];
      if (type === 0xe7 || type === 0xef) return [data.toString('utf16le'), off];
      if (type === 0xa5 || type === 0xad) return [Buffer.from(data), off];
      return [fromCp1252(data), off];
    }
    case 0x63: case 0x23: case 0x22: {
      off += 4;
      if (type !== 0x22) off += 5;
      const n = buf.readInt32LE(off); off += 4;
      if (n < 0) return [null, off];
      const data = buf.subarray(off, off + n); off += n;
      return [type === 0x63 ? data.toString('utf16le') : type === 0x23 ? fromCp1252(data) : Buffer.from(data), off];
    }
    case 0x26: case 0x68: case 0x6d: {
      off += 1;
      const n = buf[off++];
      if (n === 0) return [null, off];
      const d = buf.subarray(off, off + n); off += n;
      if (type === 0x6d) return [n === 4 ? d.readFloatLE(0) : d.readDoubleLE(0), off];
      if (type === 0x68) return [d[0], off];
      const v = n === 1 ? d.readUInt8(0) : n === 2 ? d.readInt16LE(0) : n === 4 ? d.readInt32LE(0) : d.readBigInt64LE(0);
      return [typeof v === 'bigint' ? (v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v.toString()) : v, off];
    }
    case 0x30: return [buf.readUInt8(off), off + 1];
    case 0x34: return [buf.readInt16LE(off), off + 2];
    case 0x38: return [buf.readInt32LE(off), off + 4];
    case 0x7f: return [Number(buf.readBigInt64LE(off)), off + 8];
    case 0x3e: return [buf.readDoubleLE(off), off + 8];
    case 0x32: return [buf[off], off + 1];
    case 0x6a: case 0x6c: {
      off += 1; const scale = buf[off + 1]; off += 2;
      const n = buf[off++];
      if (n === 0) return [null, off];
      const sign = buf[off];
      let v = 0n;
      for (let i = n - 1; i >= 1; i--) v = (v << 8n) | BigInt(buf[off + i]);
      off += n;
      let s = v.toString().padStart(scale + 1, '0');
      if (scale > 0) s = s.slice(0, -scale) + '.' + s.slice(-scale);
      return [(sign ? '' : '-') + s, off];
    }
    // The date and time kinds, money and GUIDs as the text SQLite keeps them in.
    case 0x28: case 0x29: case 0x2a: case 0x2b: case 0x6e: case 0x6f: case 0x24: {
      const scale = type === 0x28 ? 0 : buf[off++];
      const n = buf[off++];
      if (n === 0) return [null, off];
      const d = buf.subarray(off, off + n);
      off += n;
      const le = (b) => b.reduceRight((acc, x) => (acc << 8n) | BigInt(x), 0n);
      const time = (b) => ticksText(le(b) * 10n ** BigInt(7 - scale));
      const tlen = n - (type === 0x2a ? 3 : type === 0x2b ? 5 : 0);
      if (type === 0x28) return [dateText(Number(le(d))), off];
      if (type === 0x29) return [time(d), off];
      if (type === 0x2a) return [`${dateText(Number(le(d.subarray(tlen))))} ${time(d.subarray(0, tlen))}`, off];
      if (type === 0x2b) {
        // UTC on the wire: the wall clock at the offset.
        const offset = d.readInt16LE(tlen + 3);
        const perDay = 864000000000n;
        let ticks = le(d.subarray(0, tlen)) * 10n ** BigInt(7 - scale) + BigInt(offset) * 600000000n;
        let days = Number(le(d.subarray(tlen, tlen + 3)));
        while (ticks < 0n) { ticks += perDay; days -= 1; }
        while (ticks >= perDay) { ticks -= perDay; days += 1; }
        const a = Math.abs(offset);
        return [`${dateText(days)} ${ticksText(ticks)} ${offset < 0 ? '-' : '+'}${String(Math.floor(a / 60)).padStart(2, '0')}:${String(a % 60).padStart(2, '0')}`, off];
      }
      if (type === 0x6e) {
        const units = n === 4 ? BigInt(d.readInt32LE(0)) : (BigInt(d.readInt32LE(0)) << 32n) | BigInt(d.readUInt32LE(4));
        const digits = (units < 0n ? -units : units).toString().padStart(5, '0');
        return [`${units < 0n ? '-' : ''}${digits.slice(0, -4)}.${digits.slice(-4)}`, off];
      }
      if (type === 0x6f) {
        if (n === 4) return [`${dateText(d.readUInt16LE(0) + 693595)} ${ticksText(BigInt(d.readUInt16LE(2)) * 600000000n)}`, off];
        return [`${dateText(d.readInt32LE(0) + 693595)} ${ticksText((BigInt(d.readUInt32LE(4)) * 100000n + 1n) / 3n)}`, off];
      }
      const h = Buffer.concat([Buffer.from(d.subarray(0, 4)).reverse(), Buffer.from(d.subarray(4, 6)).reverse(),
        Buffer.from(d.subarray(6, 8)).reverse(), d.subarray(8)]).toString('hex');
      return [`${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`, off];
    }
    default: throw new Error('parameter type not served: 0x' + type.toString(16));
  }
}

// Days since 0001-01-01 as "YYYY-MM-DD"; 100 ns ticks of the day as "HH:MM:SS[.fffffff]".
function dateText(days) {
  const d = new Date(epoch0001 + days * DAY_MS);
  return `${String(d.getUTCFullYear()).padStart(4, '0')}-${String(d.getUTCMonth() + 1).padStart(2, '0')}-${String(d.getUTCDate()).padStart(2, '0')}`;
}
function ticksText(ticks) {
  const secs = Number(ticks / 10000000n);
  const frac = ticks % 10000000n;
  const hms = [Math.floor(secs / 3600), Math.floor(secs / 60) % 60, secs % 60].map((x) => String(x).padStart(2, '0')).join(':');
  return frac === 0n ? hms : `${hms}.${frac.toString().padStart(7, '0')}`;
}

function serveConnection(socket) {
  const session = { id: nextSession++, scope: defaultScope, database: databaseName, held: new Set(), transaction: null, lockTimeout: -1,
    tranCount: 0, rowCount: 0, showplan: false, fmtonly: false, packetSize: 4096, loggedIn: false };
  let out = socket;
  let tlsSocket = null;
  let phase = 'prelogin';
  let hsBuf = Buffer.alloc(0);
  let queue = Promise.resolve();
  let current = null;
  let closed = false;
  socket.setNoDelay(true);
  // Until the login picks one, a connection logs under the default scope.
  const record = (entry) => logTo(session.scope, entry);

  const send = (type, payload) => { if (!closed) out.write(packets(type, payload, session.packetSize)); };
  const reply = (o) => send(0x04, o.buffer());

  const reader = new PacketReader((type, msg) => {
    if (type === 0x06) {
      record({ kind: 'attention', session: session.id });
      if (current) { current.cancelled = true; if (current.onCancel) current.onCancel(); }
      else { const o = new Out(); done(o, DONE, ST_ATTN); reply(o); }
      return;
    }
    queue = queue.then(() => handle(type, msg)).catch((e) => { record({ kind: 'server-fault', session: session.id, message: String(e.stack || e) }); socket.destroy(); });
  }, () => {
    // SQL Server ends the session of a request past its size, after saying why.
    queue = queue.then(() => {
      record({ kind: 'oversized', session: session.id });
      const o = new Out();
      errorToken(o, 4014, 'A fatal error occurred while reading the input stream from the network. The maximum number of network packets in one '
        + 'request was exceeded. Try using bulk insert, increasing network packet size, or reducing the size of the request. The session will be terminated.', 20);
      done(o, DONE, ST_ERROR);
      reply(o);
      out.end();
    });
  }, () => session.packetSize);

  socket.on('data', (data) => {
    try {
      if (phase === 'prelogin') return reader.feed(data);
      if (phase === 'handshake') {
        hsBuf = Buffer.concat([hsBuf, data]);
        while (hsBuf.length >= 8 && hsBuf[0] === 0x12) {
          const len = hsBuf.readUInt16BE(2);
          if (hsBuf.length < len) return;
          carrier.push(hsBuf.subarray(8, len));
          hsBuf = hsBuf.subarray(len);
        }
        if (hsBuf.length && hsBuf[0] !== 0x12) { phase = 'tls'; carrier.push(hsBuf); hsBuf = Buffer.alloc(0); }
        return;
      }
      carrier.push(data);
    } catch (e) {
      record({ kind: 'bad-input', session: session.id, message: String(e.message) });
      socket.destroy();
    }
  });
  const finish = () => {
    if (closed) return;
    closed = true;
    if (current) { current.cancelled = true; if (current.onCancel) current.onCancel(); }
    endTransaction(session, false);
    if (session.loggedIn) record({ kind: 'disconnect', session: session.id });
  };
  socket.on('close', finish);
  socket.on('error', () => {});

  let carrier = null;
  function startTls() {
    const framed = tlsRecordFramer((records) => packets(0x12, records, 4096), (bytes) => socket.write(bytes));
    carrier = new Duplex({
      read() {},
      write(chunk, _enc, cb) {
        framed(chunk);
        cb();
      },
    });
    tlsSocket = new tls.TLSSocket(carrier, { isServer: true, secureContext });
    tlsSocket.on('data', (d) => { try { reader.feed(d); } catch { socket.destroy(); } });
    tlsSocket.on('error', (e) => { record({ kind: 'tls-failed', session: session.id, message: String(e.message) }); socket.destroy(); });
    out = tlsSocket;
    phase = 'handshake';
  }

  async function handle(type, msg) {
    if (closed) return;
    if (type === 0x12 && phase === 'prelogin') return prelogin(msg);
    if (type === 0x10) return login(msg);
    if (!session.loggedIn) { socket.destroy(); return; }
    if (type === 0x01) {
      const headers = msg.readUInt32LE(0);
      const text = msg.subarray(headers).toString('utf16le');
      record({ kind: 'batch', session: session.id, text });
      return request(text, null, false);
    }
    if (type === 0x03) return rpc(msg);
    if (type === 0x0e) return transactionManager(msg);
    record({ kind: 'bad-input', session: session.id, message: `message type 0x${type.toString(16)} not served` });
    socket.destroy();
  }

  function prelogin(msg) {
    let encryption = 2;
    for (let off = 0; off < msg.length && msg[off] !== 0xff; off += 5) {
      const token = msg[off], at = msg.readUInt16BE(off + 1);
      if (token === 1) encryption = msg[at];
    }
    const encrypt = !!secureContext && (encryption === 1 || encryption === 3);
    const o = new Out();
    const body = [Buffer.from([16, 0, 0x10, 0, 0, 0]), Buffer.from([encrypt ? 1 : 2]), Buffer.from([0]), Buffer.alloc(0), Buffer.from([0])];
    const header = Buffer.alloc(body.length * 5 + 1);
    let at = header.length;
    body.forEach((b, i) => { header[i * 5] = i; header.writeUInt16BE(at, i * 5 + 1); header.writeUInt16BE(b.length, i * 5 + 3); at += b.length; });
    header[header.length - 1] = 0xff;
    o.bytes(header);
    body.forEach((b) => o.bytes(b));
    send(0x04, o.buffer());
    session.encrypted = encrypt;
    if (encrypt) startTls();
  }

  function login(msg) {
    const field = (at) => [msg.readUInt16LE(at), msg.readUInt16LE(at + 2)];
    session.packetSize = Math.max(512, Math.min(32767, msg.readUInt32LE(8) || 4096));
    const [uo, ul] = field(40), [po, pl] = field(44), [dbo_, dbl] = field(68);
    const user = readUcs2(msg, uo, ul);
    const password = decodePassword(msg.subarray(po, po + pl * 2));
    const database = readUcs2(msg, dbo_, dbl) || databaseName;
    const scope = loginScope(database);
    if (scope) session.scope = scope;
    const o = new Out();
    record({ kind: 'login', session: session.id, user, database, encrypted: !!session.encrypted });
    if (user !== args.user || password !== args.password) {
      errorToken(o, 18456, `Login failed for user '${user}'.`, 14);
      done(o, DONE, ST_ERROR);
      reply(o);
      out.end();
      return;
    }
    if (!scope) {
      errorToken(o, 4060, `Cannot open database "${database}" requested by the login. The login failed.`, 11);
      done(o, DONE, ST_ERROR);
      reply(o);
      out.end();
      return;
    }
    session.loggedIn = true;
    session.database = database;
    envchange(o, 1, database, 'master');
    const coll = new Out().u8(7).u8(5).bytes(COLLATION).u8(0).buffer();
    o.u8(0xe3).u16(coll.length).bytes(coll);
    errorToken(o, 5701, `Changed database context to '${database}'.`, 0, true);
    const ack = new Out().u8(1).bytes([0x74, 0x00, 0x00, 0x04]).bvarchar('TDS test server').bytes([16, 0, 0x10, 0]).buffer();
    o.u8(0xad).u16(ack.length).bytes(ack);
    envchange(o, 4, String(session.packetSize), '4096');
    done(o, DONE, 0);
    reply(o);
  }

  // A Transaction Manager request: begin, commit and roll back (each of the last two may begin the
  // next transaction), answered with their ENVCHANGE; the distributed-transaction requests and
  // savepoints are refused with an error, as a server without a coordinator refuses them; an
  // unknown request ends the connection, as MS-TDS says it should.
  function transactionManager(msg) {
    let off = msg.readUInt32LE(0);
    const request = msg.readUInt16LE(off); off += 2;
    const name = () => { const n = msg[off++]; off += n; };
    const names = { 0: 'get-dtc-address', 1: 'propagate', 5: 'begin', 6: 'promote', 7: 'commit', 8: 'rollback', 9: 'save' };
    record({ kind: 'transaction', session: session.id, request: names[request] ?? request });
    const o = new Out();
    if (request === 5) {
      off += 1; name();  // the isolation level is the session's only one
      envchanges(o, beginTransaction(session));
      done(o, DONE, 0);
    } else if (request === 7 || request === 8) {
      name();
      const beginNext = (msg[off++] & 1) === 1;
      const commit = request === 7;
      if (session.tranCount === 0) {
        errorToken(o, commit ? 3902 : 3903, `The ${commit ? 'COMMIT' : 'ROLLBACK'} TRANSACTION request has no corresponding BEGIN TRANSACTION.`);
        done(o, DONE, ST_ERROR);
      } else {
        envchanges(o, endTransaction(session, commit));
        if (beginNext) envchanges(o, beginTransaction(session));
        done(o, DONE, 0);
      }
    } else if (request === 0 || request === 1 || request === 6) {
      errorToken(o, 8501, `MSDTC on server '${databaseName}' is unavailable.`);
      done(o, DONE, ST_ERROR);
    } else if (request === 9) {
      errorToken(o, 50000, 'Savepoints are not served by this test server.');
      done(o, DONE, ST_ERROR);
    } else {
      socket.destroy();
      return;
    }
    reply(o);
  }

  function rpc(msg) {
    let off = msg.readUInt32LE(0);
    const nameLen = msg.readUInt16LE(off); off += 2;
    let proc;
    if (nameLen === 0xffff) { proc = msg.readUInt16LE(off) === 10 ? 'sp_executesql' : 'proc#' + msg.readUInt16LE(off); off += 2; }
    else { proc = readUcs2(msg, off, nameLen); off += nameLen * 2; }
    off += 2;
    const params = [];
    while (off < msg.length) {
      const n = msg[off++];
      const name = readUcs2(msg, off, n); off += n * 2;
      off += 1;
      const [value, next] = readParam(msg, off);
      off = next;
      params.push({ name, value });
    }
    if (proc.toLowerCase() !== 'sp_executesql') {
      record({ kind: 'rpc', session: session.id, proc });
      const o = new Out();
      errorToken(o, 2812, `Could not find stored procedure '${proc}'.`);
      done(o, DONEPROC, ST_ERROR);
      reply(o);
      return;
    }
    const text = params[0]?.value ?? '';
    // Binary values are bound as blobs, and logged as hex.
    const bound = {};
    // sql.js binds a text up to its first NUL, so a text holding U+0000 is kept as its UTF-8 bytes,
    // which an n/var/char column reads back as the same text.
    const bindable = (v) => (Buffer.isBuffer(v) ? new Uint8Array(v) : typeof v === 'string' && v.includes('\0') ? new Uint8Array(Buffer.from(v, 'utf8')) : v);
    for (const p of params.slice(2)) bound[p.name.startsWith('@') ? p.name : '@' + p.name] = bindable(p.value);
    const logged = params.slice(2).map((p) => ({ name: p.name, value: Buffer.isBuffer(p.value) ? p.value.toString('hex') : p.value }));
    record({ kind: 'rpc', session: session.id, proc, text, declarations: params[1]?.value ?? '', params: logged });
    return request(text, bound, true);
  }

  async function request(text, params, inProc) {
    const o = new Out();
    current = { cancelled: false, onCancel: null };
    const req = current;
    const wait = (ms) => new Promise((resolve) => { const t = setTimeout(resolve, ms); req.onCancel = () => { clearTimeout(t); resolve(); }; });
    // Each statement ends in a DONE (DONEINPROC in a procedure call) that says whether more
    // follows: a batch's last one ends the answer, a call's last is followed by its return status
    // and DONEPROC. A statement's DONE is written once the next one starts.
    const endToken = inProc ? DONEINPROC : DONE;
    let pending = null;
    const flush = (more) => {
      if (pending) done(o, endToken, pending.status | (more ? ST_MORE : 0), pending.count, pending.curcmd);
      pending = null;
    };
    const next = () => flush(true);
    const statementDone = (status, count = 0, curcmd = 0) => { pending = { status, count, curcmd }; };
    try {
      const answer = findRule(session.scope, text);
      if (answer?.delayMs) await wait(answer.delayMs);
      if (answer?.hold) await new Promise((resolve) => { req.onCancel = resolve; });
      if (req.cancelled) throw new Cancelled();
      if (answer?.dropConnection && !answer.thenRun) { socket.destroy(); return; }
      if (answer?.brokenRecord) {
        socket.write(Buffer.concat([Buffer.from([0x17, 0x03, 0x03, 0x00, 0x30]), Buffer.alloc(0x30, 0x5a)]));
        return;
      }
      if (answer && !answer.thenRun) {
        for (const set of answer.resultSets || []) {
          next();
          const columns = set.columns.map((c) => ({ name: c.name, codec: typeOf(c), nullable: c.nullable }));
          colmetadata(o, columns);
          if (answer.cutMidRow) {
            rowToken(o, columns, set.rows[0] || [], false);
            const b = o.buffer();
            send(0x04, b.subarray(0, b.length - 3));
            socket.destroy();
            return;
          }
          for (const r of set.rows) rowToken(o, columns, r, !!set.nbc);
          statementDone(ST_COUNT, set.rows.length, 0xc1);
        }
        if (answer.error) {
          next();
          errorToken(o, answer.error.number, answer.error.message, answer.error.class ?? 16);
          statementDone(ST_ERROR);
        } else if (answer.rowCount !== undefined) {
          next();
          statementDone(ST_COUNT, answer.rowCount);
        }
      } else {
        for (const stmt of splitStatements(text)) {
          if (req.cancelled) throw new Cancelled();
          let r;
          let rows;
          try {
            r = await runStatement(session, req, stmt, params);
            // A value its column's type cannot carry fails the statement before any of it is sent.
            if (r.kind === 'rows') rows = resultSet(r.columns, r.rows, false);
          } catch (e) {
            if (e instanceof Cancelled) throw e;
            if (!(e instanceof SqlError)) throw e;
            next();
            errorToken(o, e.number, e.message, e.klass);
            if (e.terminated) errorToken(o, 3621, 'The statement has been terminated.', 0, true);
            // With XACT_ABORT ON a run-time error ends the batch and its transaction.
            envchanges(o, endTransaction(session, false));
            statementDone(ST_ERROR);
            break;
          }
          next();
          envchanges(o, r.env);
          if (r.info) errorToken(o, r.info[0], r.info[1], 0, true);
          if (r.kind === 'rows') {
            o.bytes(rows);
            statementDone(ST_COUNT, r.rows.length, 0xc1);
          } else if (r.kind === 'count') {
            statementDone(ST_COUNT, r.count);
          } else {
            statementDone(0);
          }
        }
      }
      if (req.cancelled) throw new Cancelled();
      if (inProc) {
        flush(true);
        o.u8(0x79).i32(0);
        done(o, DONEPROC, 0);
      } else if (pending) {
        flush(false);
      } else {
        done(o, DONE, 0);
      }
      if (answer?.dropConnection) { socket.destroy(); return; }
      reply(o);
    } catch (e) {
      if (!(e instanceof Cancelled)) throw e;
      // The cancelled request's answer ends in its own message; the acknowledgement of the
      // attention follows as a message of its own, as clients wait for both.
      const end = new Out();
      done(end, DONE, 0);
      reply(end);
      const a = new Out();
      done(a, DONE, ST_ATTN);
      reply(a);
    } finally {
      current = null;
    }
  }
}

// ---------------------------------------------------------------------------------------------

// The server ends with the process that started it, also when that process ends without
// stopping it (a test binary keeps its server until it exits); with --follow-parent no it runs
// on until stopped (scripts/test-services starts it so and stops it by its pid).
const parent = process.ppid;
if (args['follow-parent'] !== 'no') setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();

// The TDS port on both loopback addresses: services.env names the server "localhost", which a
// machine resolves to 127.0.0.1, to ::1 or to both in either order; a machine without IPv6
// serves 127.0.0.1 alone.
function listenOnLoopback(ready) {
  const v4 = net.createServer(serveConnection);
  v4.listen(0, '127.0.0.1', () => {
    const port = v4.address().port;
    const v6 = net.createServer(serveConnection);
    v6.once('error', (e) => {
      if (e.code !== 'EADDRINUSE') return ready(port);
      v4.close();
      listenOnLoopback(ready);  // the port is taken on ::1: another one for both
    });
    v6.listen({ port, host: '::1', ipv6Only: true }, () => ready(port));
  });
}

listenOnLoopback((tdsPort) => {
  const control = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const answer = (status, value) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(value)); };
      try {
        const url = new URL(req.url, 'http://control');
        if (req.method === 'GET' && url.pathname === '/__requests') return answer(200, namedScope(url.searchParams.get('scope')).log);
        if (req.method === 'POST' && url.pathname === '/__control') {
          const c = JSON.parse(body || '{}');
          const scope = namedScope(c.scope);
          if (c.action === 'reset') { scope.rules = []; scope.log.length = 0; return answer(200, { ok: true }); }
          if (c.action === 'rule') { scope.rules.push(c.rule); return answer(200, { ok: true }); }
          if (c.action === 'exec') {
            refreshCatalog(scope);
            const result = scope.db.exec(seeded(c.sql));
            return answer(200, result.map((r) => ({ columns: r.columns, values: r.values.map(controlRow) })));
          }
        }
        answer(404, { error: 'not found' });
      } catch (e) {
        answer(400, { error: String(e.message || e) });
      }
    });
  });
  control.listen(0, '127.0.0.1', () => {
    process.stdout.write(`PORT ${tdsPort}\nCONTROL ${control.address().port}\n`);
  });
});
