// A TDS server for tests: pre-login (encryption off or required, the TLS handshake carried inside
// pre-login packets), LOGIN7 with a SQL login, SQL batches and sp_executesql RPCs, attention, and
// answers in COLMETADATA/ROW/NBCROW/DONE/ERROR tokens. Statements run on an embedded SQLite
// (sql.js) behind a small T-SQL subset: bracketed names, TOP, OFFSET/FETCH, N'' literals,
// @@ROWCOUNT, transactions (one writer at a time: another session waits up to its LOCK_TIMEOUT,
// then gets error 1222). User tables live in the attached schema `dbo`; catalogue rows are
// scripted into the attached schemas `sys` and `INFORMATION_SCHEMA` by the tests.
//
// Usage: node server.mjs --cert <pem> --key <pem> --user <u> --password <p> [--database <d>] [--follow-parent no]
// Prints "PORT <n>" (TDS on 127.0.0.1) and "CONTROL <n>" (HTTP on 127.0.0.1):
//   GET  /__requests[?scope=<s>]  every login, batch, RPC, attention and disconnect so far (never a password)
//   POST /__control   {"action":"reset"} | {"action":"rule","rule":{...}} | {"action":"exec","sql":"..."},
//                     each with an optional "scope": <s>
// A scope (see Scope below) is a database of its own: a login naming database <s> is served from
// it, logged under it and matched to its rules only; without a scope a request means the default
// database (--database).
// A rule: {"match": exact text, or "contains": part of it, "once": bool, "answer": {...}} where the
// answer holds any of "resultSets": [{"columns": [{"name","type",...}], "rows": [[...]], "nbc"}],
// "error": {"number","message","class"}, "rowCount", "delayMs", "hold", "cutMidRow", "dropConnection",
// "brokenRecord" (a TLS record that cannot be decrypted, sent bare in place of the answer),
// "thenRun" (after the delay or hold the statement runs as it would without the rule).
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import tls from 'node:tls';
import { Duplex } from 'node:stream';
import { initSqlJs } from '../servers/packages.mjs';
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
function newDatabase() {
  const db = new SQL.Database();
  db.exec("ATTACH ':memory:' AS dbo; ATTACH ':memory:' AS sys; ATTACH ':memory:' AS INFORMATION_SCHEMA;");
  db.exec(CATALOG_TABLES);
  return db;
}
const CATALOG = ['sys.schemas', 'sys.objects', 'sys.types', 'sys.columns', 'sys.indexes', 'sys.index_columns',
  'sys.default_constraints', 'INFORMATION_SCHEMA.COLUMNS', 'INFORMATION_SCHEMA.TABLES'];
function declared(type) {
  const m = /^\s*([A-Za-z0-9_]+)\s*(?:\(\s*(-?\d+|max)\s*(?:,\s*(\d+))?\s*\))?/i.exec(type || '');
  const name = (m ? m[1] : 'nvarchar').toLowerCase();
  const arg = m && m[2] !== undefined ? (m[2].toLowerCase() === 'max' ? -1 : +m[2]) : undefined;
  let maxLength = { int: 4, bigint: 8, smallint: 2, tinyint: 1, bit: 1, datetime: 8, date: 3, float: 8, real: 4,
    uniqueidentifier: 16, rowversion: 8, timestamp: 8 }[name] ?? 8000;
  let precision = 0, scale = 0;
  if (['char', 'varchar', 'binary', 'varbinary'].includes(name)) maxLength = arg === undefined ? 1 : arg;
  if (['nchar', 'nvarchar'].includes(name)) maxLength = arg === undefined ? 2 : arg < 0 ? -1 : arg * 2;
  if (['decimal', 'numeric'].includes(name)) { precision = arg ?? 18; scale = m[3] !== undefined ? +m[3] : 0; }
  if (['time', 'datetime2', 'datetimeoffset'].includes(name)) scale = arg ?? 7;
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

// ---------------------------------------------------------------------------------------------
// Writers of TDS values.

const COLLATION = Buffer.from([0x09, 0x04, 0xd0, 0x00, 0x34]);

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

// "YYYY-MM-DD[ HH:MM:SS[.fffffff]][ +HH:MM]" into days since 0001-01-01, 100 ns ticks of the day,
// and the offset in minutes.
function parseDateTime(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,7}))?)?\s*(?:([+-])(\d{2}):(\d{2}))?$/.exec(text);
  if (!m) throw new Error('bad date-time ' + text);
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
const scaledTime = (ticks, scale) => ticks / 10n ** BigInt(7 - scale);

function parseDecimal(text) {
  const m = /^(-)?(\d*)(?:\.(\d*))?$/.exec(String(text));
  if (!m) throw new Error('bad decimal ' + text);
  return { negative: !!m[1], digits: BigInt((m[2] || '0') + (m[3] || '')), scale: (m[3] || '').length };
}

function guidBytes(text) {
  const h = text.replace(/-/g, '');
  const b = Buffer.from(h, 'hex');
  return Buffer.concat([Buffer.from(b.subarray(0, 4)).reverse(), Buffer.from(b.subarray(4, 6)).reverse(),
    Buffer.from(b.subarray(6, 8)).reverse(), b.subarray(8)]);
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
  const shortLen = (code, maxLen, collation, toBytes) => ({
    info: (o) => { o.u8(code).u16(maxLen); if (collation) o.bytes(COLLATION); },
    value: (o, v) => {
      if (maxLen === 0xffff) return plp(v === null ? null : toBytes(v), o);
      if (v === null) return o.u16(0xffff);
      const b = toBytes(v);
      if (b.length > maxLen) throw new Error('value longer than the column');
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
  const utf16 = (v) => Buffer.from(String(v), 'utf16le');
  const latin1 = (v) => Buffer.from(String(v), 'latin1');
  const hex = (v) => Buffer.from(String(v), 'hex');
  const dt = (o, v) => {
    const p = parseDateTime(v);
    const days1900 = p.days - 693595;
    const ms = Number(p.ticks / 10000n);
    o.i32(days1900).u32(Math.round(ms * 0.3));
  };
  // Days since 1900-01-01 and minutes of the day, both unsigned 16 bits.
  const dt4 = (o, v) => {
    const p = parseDateTime(v);
    o.u16(p.days - 693595).u16(Number(p.ticks / 600000000n));
  };
  const date = (o, v) => o.bytes(uintLE(parseDateTime(v).days, 3));
  const money = (o, v) => {
    const d = parseDecimal(v);
    let n = d.digits * 10n ** BigInt(4 - d.scale);
    if (d.negative) n = -n;
    const b = Buffer.alloc(8);
    b.writeBigInt64LE(n);
    o.bytes(b.subarray(4, 8)).bytes(b.subarray(0, 4));
  };
  const money4 = (o, v) => {
    const d = parseDecimal(v);
    const n = d.digits * 10n ** BigInt(4 - d.scale);
    o.i32(Number(d.negative ? -n : n));
  };
  // A variant value: its base type, its properties and its bytes (strings as nvarchar).
  const variant = (v) => {
    if (typeof v === 'number' && Number.isInteger(v)) {
      if (v >= -2147483648 && v <= 2147483647) return new Out().u8(0x38).u8(0).i32(v).buffer();
      return new Out().u8(0x7f).u8(0).i64(v).buffer();
    }
    if (typeof v === 'number') { const b = Buffer.alloc(8); b.writeDoubleLE(v); return new Out().u8(0x3e).u8(0).bytes(b).buffer(); }
    const text = utf16(v);
    return new Out().u8(0xe7).u8(7).bytes(COLLATION).u16(text.length).bytes(text).buffer();
  };
  switch (t) {
    case 'null': return { info: (o) => o.u8(0x1f), value: () => {} };
    case 'int1': return fixed(0x30, 1, (o, v) => o.u8(v));
    case 'int2': return fixed(0x34, 2, (o, v) => o.i16(v));
    case 'int4': return fixed(0x38, 4, (o, v) => o.i32(v));
    case 'int8': return fixed(0x7f, 8, (o, v) => o.i64(v));
    case 'bit': return fixed(0x32, 1, (o, v) => o.u8(v ? 1 : 0));
    case 'flt4': return fixed(0x3b, 4, (o, v) => { const b = Buffer.alloc(4); b.writeFloatLE(v); o.bytes(b); });
    case 'flt8': return fixed(0x3e, 8, (o, v) => { const b = Buffer.alloc(8); b.writeDoubleLE(v); o.bytes(b); });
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
      return byteLen(0x26, len, (o, v) => o.bytes(uintLE(BigInt.asUintN(len * 8, BigInt(v)), len)));
    }
    case 'bitn': return byteLen(0x68, 1, (o, v) => o.u8(v ? 1 : 0));
    case 'fltn': {
      const len = col.length ?? 8;
      return byteLen(0x6d, len, (o, v) => { const b = Buffer.alloc(len); if (len === 4) b.writeFloatLE(v); else b.writeDoubleLE(v); o.bytes(b); });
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
          // SQLite keeps a decimal as a double: written out at the column's scale, never in exponent form.
          const d = parseDecimal(typeof v === 'number' ? v.toFixed(sc) : v);
          const n = d.digits * 10n ** BigInt(sc - d.scale);
          return o.u8(len).u8(d.negative ? 0 : 1).bytes(uintLE(n, len - 1));
        },
      };
    }
    case 'date': return { info: (o) => o.u8(0x28), value: (o, v) => (v === null ? o.u8(0) : (o.u8(3), date(o, v))) };
    case 'time': return {
      info: (o) => o.u8(0x29).u8(scale),
      value: (o, v) => {
        if (v === null) return o.u8(0);
        const p = parseDateTime('0001-01-01 ' + v);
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
    case 'binary': return shortLen(0xad, col.length ?? 8000, false, hex);
    case 'varchar': return shortLen(0xa7, col.length ?? 8000, true, latin1);
    case 'char': return shortLen(0xaf, col.length ?? 8000, true, latin1);
    case 'nvarchar': return shortLen(0xe7, col.length ?? 8000, true, utf16);
    case 'nchar': return shortLen(0xef, col.length ?? 8000, true, utf16);
    case 'xml': return { info: (o) => o.u8(0xf1).u8(0), value: (o, v) => plp(v === null ? null : utf16(v), o) };
    case 'text': return long(0x23, true, latin1);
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

function envchange(o, type, value, old = '') {
  const body = new Out().u8(type).bvarchar(value).bvarchar(old).buffer();
  o.u8(0xe3).u16(body.length).bytes(body);
}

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
      out += stmt.slice(i, j + 1);
      i = j;
    } else if ((ch === 'N' || ch === 'n') && stmt[i + 1] === "'" && !/[A-Za-z0-9_]/.test(stmt[i - 1] || ' ')) {
      continue;
    } else out += ch;
  }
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
  out = out.replace(/\bOFFSET\s+(\d+)\s+ROWS\s+FETCH\s+(?:NEXT|FIRST)\s+(\d+)\s+ROWS\s+ONLY\s*$/i, (_, off, n) => `LIMIT ${n} OFFSET ${off}`);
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

// One writer at a time: the session whose transaction has written holds the database.
function release(session) {
  const scope = session.scope;
  if (scope.owner !== session) return;
  scope.owner = null;
  while (scope.waiters.length && scope.owner === null) scope.waiters.shift()();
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
    else if (values.every((v) => String(v).length <= 4000)) type = { type: 'nvarchar', length: 8000 };
    else type = { type: 'nvarchar', length: 0xffff };
    return { name, ...type };
  });
}
// The wire type a SQL Server sends for a column of a declared T-SQL type: the fixed-length
// token for a NOT NULL column of a fixed-size type, the nullable token otherwise.
function wireColumn(declaredType, notNull) {
  if (!declaredType) return null;
  const d = declared(declaredType);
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
    case 'xml': case 'text': case 'ntext': case 'image': return { type: n };
    case 'sql_variant': return { type: 'ssvariant' };
    case 'hierarchyid': case 'geometry': case 'geography': return { type: 'udt', udt: n };
    default: return null;
  }
}

// The columns of a result: a column that names a column of the tables the statement reads, whose
// declared type is a T-SQL type and whose values that type can carry, goes out as that type;
// any other is guessed from its first value.
function resultColumns(db, sql, names, rows) {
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
  return names.map((name, i) => {
    const spec = tables.get(name.toLowerCase());
    if (!spec) return guessed[i];
    const numeric = /^(bit|bitn|int\d|intn|flt\d|fltn|money|money4|moneyn|decimal|numeric)$/.test(spec.type);
    const bytes = /^(varbinary|binary|image|udt)$/.test(spec.type);
    try {
      const codec = typeOf(spec);
      for (const r of rows) {
        const v = r[i];
        if (v !== null && numeric && typeof v !== 'number' && !/^-?\d+(\.\d+)?$/.test(v)) return guessed[i];
        if (v !== null && bytes && !/^(?:[0-9a-f]{2})*$/i.test(v)) return guessed[i];
        codec.value(new Out(), v);
      }
    } catch {
      return guessed[i];
    }
    return { name, ...spec, nullable: !spec.notNull };
  });
}

// A row as the codecs take it: blobs as hex, integers past 2^53 as BigInt (exact), others as numbers.
function sqliteRow(row) {
  return row.map((v) => {
    if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
    if (typeof v === 'bigint') return v >= -9007199254740991n && v <= 9007199254740991n ? Number(v) : v;
    return v;
  });
}

// Runs one statement; what the client is sent for it.
async function runStatement(session, request, stmt, params) {
  let m;
  if ((m = /^SET\s+LOCK_TIMEOUT\s+(-?\d+)$/i.exec(stmt))) { session.lockTimeout = +m[1]; return { kind: 'none' }; }
  if ((m = /^SET\s+SHOWPLAN_XML\s+(ON|OFF)$/i.exec(stmt))) { session.showplan = m[1].toUpperCase() === 'ON'; return { kind: 'none' }; }
  if (/^SET\s+/i.test(stmt)) return { kind: 'none' };
  if (session.showplan) {
    return { kind: 'rows', columns: [{ name: 'Microsoft SQL Server 2005 XML Showplan', type: 'ntext' }],
      rows: [[`<ShowPlanXML><BatchSequence><Batch><Statements><StmtSimple StatementText="${stmt.replace(/[<&"]/g, '')}"/></Statements></Batch></BatchSequence></ShowPlanXML>`]] };
  }
  if (/^BEGIN\s+TRAN(SACTION)?$/i.test(stmt)) {
    session.tranCount += 1;
    return { kind: 'none' };
  }
  if ((m = /^IF\s+@@TRANCOUNT\s*>\s*0\s+(COMMIT|ROLLBACK)(\s+TRAN(SACTION)?)?$/i.exec(stmt))) {
    endTransaction(session, m[1].toUpperCase() === 'COMMIT');
    return { kind: 'none' };
  }
  if (/^(COMMIT|ROLLBACK)(\s+TRAN(SACTION)?)?$/i.test(stmt)) {
    const commit = /^COMMIT/i.test(stmt);
    if (session.tranCount === 0) {
      throw new SqlError(commit ? 3902 : 3903, `The ${commit ? 'COMMIT' : 'ROLLBACK'} TRANSACTION request has no corresponding BEGIN TRANSACTION.`);
    }
    endTransaction(session, commit);
    return { kind: 'none' };
  }
  await acquire(session, request);
  const scope = session.scope;
  const db = scope.db;
  if (session.tranCount > 0 && scope.owner !== session) {
    scope.owner = session;
    db.exec('BEGIN');
  }
  if (/\b(sys|INFORMATION_SCHEMA)\s*\./i.test(stmt)) refreshCatalog(scope);
  const sql = translate(stmt, session);
  let st;
  try {
    st = db.prepare(sql);
    if (params) st.bind(params);
    const names = st.getColumnNames();
    const rows = [];
    while (st.step()) rows.push(sqliteRow(st.get(null, { useBigInt: true })));
    if (names.length > 0) {
      session.rowCount = rows.length;
      return { kind: 'rows', columns: resultColumns(db, sql, names, rows), rows };
    }
    session.rowCount = db.getRowsModified();
    return { kind: 'count', count: session.rowCount };
  } catch (e) {
    throw e instanceof SqlError ? e : sqliteError(e);
  } finally {
    if (st) st.free();
  }
}

function endTransaction(session, commit) {
  if (session.tranCount === 0) return;
  session.tranCount = 0;
  if (session.scope.owner === session) {
    session.scope.db.exec(commit ? 'COMMIT' : 'ROLLBACK');
    release(session);
  }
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

class PacketReader {
  constructor(onMessage) { this.buf = Buffer.alloc(0); this.msg = []; this.onMessage = onMessage; }
  feed(data) {
    this.buf = Buffer.concat([this.buf, data]);
    while (this.buf.length >= 8) {
      const len = this.buf.readUInt16BE(2);
      if (len < 8) throw new Error('bad packet length');
      if (this.buf.length < len) break;
      const type = this.buf[0], status = this.buf[1];
      this.msg.push(this.buf.subarray(8, len));
      this.buf = this.buf.subarray(len);
      if (type === 0x06) { this.msg = []; this.onMessage(type, Buffer.alloc(0)); continue; }
      if (status & 1) { const m = Buffer.concat(this.msg); this.msg = []; this.onMessage(type, m); }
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
      return [data.toString('latin1'), off];
    }
    case 0x63: case 0x23: case 0x22: {
      off += 4;
      if (type !== 0x22) off += 5;
      const n = buf.readInt32LE(off); off += 4;
      if (n < 0) return [null, off];
      const data = buf.subarray(off, off + n); off += n;
      return [type === 0x63 ? data.toString('utf16le') : type === 0x23 ? data.toString('latin1') : Buffer.from(data), off];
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
    default: throw new Error('parameter type not served: 0x' + type.toString(16));
  }
}

function serveConnection(socket) {
  const session = { id: nextSession++, scope: defaultScope, lockTimeout: -1, tranCount: 0, rowCount: 0, showplan: false, packetSize: 4096, loggedIn: false };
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
  });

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
      params.push({ name, value: Buffer.isBuffer(value) ? value.toString('hex') : value });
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
    const bound = {};
    for (const p of params.slice(2)) bound[p.name.startsWith('@') ? p.name : '@' + p.name] = p.value;
    record({ kind: 'rpc', session: session.id, proc, text, declarations: params[1]?.value ?? '', params: params.slice(2) });
    return request(text, bound, true);
  }

  async function request(text, params, inProc) {
    const o = new Out();
    current = { cancelled: false, onCancel: null };
    const req = current;
    const wait = (ms) => new Promise((resolve) => { const t = setTimeout(resolve, ms); req.onCancel = () => { clearTimeout(t); resolve(); }; });
    const endToken = inProc ? DONEINPROC : DONE;
    try {
      const answer = findRule(session.scope, text);
      if (answer?.delayMs) await wait(answer.delayMs);
      if (answer?.hold) await new Promise((resolve) => { req.onCancel = resolve; });
      if (req.cancelled) throw new Cancelled();
      if (answer?.dropConnection) { socket.destroy(); return; }
      if (answer?.brokenRecord) {
        socket.write(Buffer.concat([Buffer.from([0x17, 0x03, 0x03, 0x00, 0x30]), Buffer.alloc(0x30, 0x5a)]));
        return;
      }
      if (answer && !answer.thenRun) {
        for (const set of answer.resultSets || []) {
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
          done(o, endToken, ST_MORE | ST_COUNT, set.rows.length, 0xc1);
        }
        if (answer.error) {
          errorToken(o, answer.error.number, answer.error.message, answer.error.class ?? 16);
          done(o, endToken, ST_ERROR | ST_MORE);
        } else if (answer.rowCount !== undefined) {
          done(o, endToken, ST_MORE | ST_COUNT, answer.rowCount);
        }
      } else {
        for (const stmt of splitStatements(text)) {
          if (req.cancelled) throw new Cancelled();
          let r;
          try {
            r = await runStatement(session, req, stmt, params);
          } catch (e) {
            if (e instanceof Cancelled) throw e;
            if (!(e instanceof SqlError)) throw e;
            errorToken(o, e.number, e.message, e.klass);
            done(o, endToken, ST_ERROR | ST_MORE);
            // With XACT_ABORT ON a run-time error ends the batch and its transaction.
            endTransaction(session, false);
            break;
          }
          if (r.kind === 'rows') {
            const columns = r.columns.map((c) => ({ name: c.name, codec: typeOf(c), nullable: c.nullable }));
            colmetadata(o, columns);
            for (const row of r.rows) rowToken(o, columns, row, false);
            done(o, endToken, ST_MORE | ST_COUNT, r.rows.length, 0xc1);
          } else if (r.kind === 'count') {
            done(o, endToken, ST_MORE | ST_COUNT, r.count);
          } else {
            done(o, endToken, ST_MORE);
          }
        }
      }
      if (req.cancelled) throw new Cancelled();
      if (inProc) o.u8(0x79).i32(0);
      done(o, inProc ? DONEPROC : DONE, 0);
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

const tdsServer = net.createServer(serveConnection);
tdsServer.listen(0, '127.0.0.1', () => {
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
            const result = scope.db.exec(c.sql);
            return answer(200, result.map((r) => ({ columns: r.columns, values: r.values.map(sqliteRow) })));
          }
        }
        answer(404, { error: 'not found' });
      } catch (e) {
        answer(400, { error: String(e.message || e) });
      }
    });
  });
  control.listen(0, '127.0.0.1', () => {
    process.stdout.write(`PORT ${tdsServer.address().port}\nCONTROL ${control.address().port}\n`);
  });
});
