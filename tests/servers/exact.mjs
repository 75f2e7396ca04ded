// Exact values for the in-test servers that answer SQL from an embedded SQLite (sql.js): results
// read with 64-bit integers intact, and JSON that writes them as their exact digits, as the
// services' own answers do.

// Integers past 2^53 stay BigInt; the rest become numbers.
function exactRow(row) {
  return row.map((v) => (typeof v === 'bigint' && v >= -9007199254740991n && v <= 9007199254740991n ? Number(v) : v));
}

// Runs every statement of `sql` on `db`; the column names and rows of the last one that has
// columns, or undefined when none has.
export function lastResult(db, sql) {
  let last;
  for (const st of db.iterateStatements(sql)) {
    try {
      const names = st.getColumnNames();
      const values = [];
      while (st.step()) values.push(exactRow(st.get(null, { useBigInt: true })));
      if (names.length) last = { names, values };
    } finally {
      st.free();
    }
  }
  return last;
}

// JSON with every BigInt written as its digits (a JSON number no double could carry).
export function exactJson(value) {
  return JSON.stringify(value, (_k, v) => (typeof v === 'bigint' ? `\u0000big:${v}` : v)).replace(/"\\u0000big:(-?\d+)"/g, '$1');
}

// The storage class SQLite gave a value read with useBigInt.
function storageClass(v) {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'bigint') return 'integer';
  if (typeof v === 'number') return 'real';
  if (v instanceof Uint8Array) return 'blob';
  return 'text';
}

// The declared type of each result column of `statement` (one SELECT), as the CREATE TABLE of
// the column it reads declared it, through subqueries, views and CTEs; '' for an expression.
// SQLite keeps a view's columns' declared types, so a temporary view of the statement tells them.
function declaredTypes(db, statement, count) {
  const none = Array(count).fill('');
  try {
    db.exec('DROP VIEW IF EXISTS temp.__declared_types');
    db.exec(`CREATE TEMP VIEW __declared_types AS ${statement.trim().replace(/;\s*$/, '')}`);
    const info = db.exec("PRAGMA temp.table_info('__declared_types')")[0];
    db.exec('DROP VIEW temp.__declared_types');
    const at = info.columns.indexOf('type');
    return info.values.length === count ? info.values.map((r) => String(r[at] ?? '')) : none;
  } catch {
    return none;  // not a SELECT a view can hold (PRAGMA, RETURNING): every column an expression
  }
}

// lastResult with each column's type: `declared` (its declared type, '' for an expression) and
// `storage` (the one storage class SQLite gave all its values: integer, real, text or blob;
// null when all are NULL, mixed when they differ), for a server to type the expressions as the
// service would type them. Column names, rows and integers as lastResult gives them.
export function typedResult(db, sql) {
  let last;
  for (const st of db.iterateStatements(sql)) {
    try {
      const names = st.getColumnNames();
      const raw = [];
      while (st.step()) raw.push(st.get(null, { useBigInt: true }));
      if (names.length) last = { names, raw, statement: st.getSQL() };
    } finally {
      st.free();
    }
  }
  if (!last) return undefined;
  const storage = last.names.map((_n, i) => {
    const classes = new Set(last.raw.map((r) => storageClass(r[i])).filter((c) => c !== 'null'));
    return classes.size === 0 ? 'null' : classes.size === 1 ? [...classes][0] : 'mixed';
  });
  return { names: last.names, values: last.raw.map(exactRow), declared: declaredTypes(db, last.statement, last.names.length), storage };
}

// A declared type text as {base, args}: "NUMBER(38, 2)" is {base: 'number', args: [38, 2]},
// "VARCHAR" {base: 'varchar', args: []}, "double precision" {base: 'double precision', args: []}.
export function parseDeclared(text) {
  const m = /^\s*([a-z_][a-z0-9_ ]*?)\s*(?:\(\s*([^)]*)\))?\s*$/i.exec(String(text));
  if (!m) return { base: String(text).trim().toLowerCase(), args: [] };
  const args = m[2] === undefined ? [] : m[2].split(',').map((a) => a.trim()).filter((a) => a !== '').map((a) => (/^\d+$/.test(a) ? Number(a) : a));
  return { base: m[1].toLowerCase().replace(/\s+/g, ' '), args };
}
