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
