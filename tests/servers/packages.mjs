// The packages every in-test server of tests/ loads, all pinned by this folder's one lock: a
// server imports them through load() (resolved from here), so none has packages of its own.
export const load = (name) => import(name);

const initialise = (await load('sql.js')).default;

// sql.js's initialiser, the embedded SQLite of the servers that answer SQL, made sturdy for any
// value a service stores:
//  - the SQL text of exec and prepare goes to the heap, where sql.js copies it to the wasm stack
//    (64 KiB): a statement of a few megabytes (a long binary literal) would overrun the stack and
//    corrupt the memory of every database in the process;
//  - a text value is read at its stored length, where sql.js stops at the first NUL: a service
//    keeps "a\0b" whole. (Values bound as parameters already go in at their full length.)
// SQL text itself cannot hold a NUL (SQLite ends the text there): the servers write a literal with
// one as an expression (exact.mjs, sqliteString).
// sql.js is minified, so the two members this needs (a statement's pointer, a database's table
// of open statements) are found by what they hold, and their absence stops the server at once.
export async function initSqlJs(options) {
  const SQL = await initialise(options);
  const proto = SQL.Database.prototype;
  const probe = new SQL.Database();
  const sample = probe.prepare('SELECT 1');
  const Statement = sample.constructor;
  const pointerKey = Object.keys(sample).find((k) => typeof sample[k] === 'number' && sample[k] !== 0
    && SQL.UTF8ToString(SQL._sqlite3_sql(sample[k])) === 'SELECT 1');
  const openKey = pointerKey && Object.keys(probe).find((k) => probe[k] && typeof probe[k] === 'object' && probe[k][sample[pointerKey]] === sample);
  if (!pointerKey || !openKey) throw new Error('sql.js changed shape: packages.mjs no longer knows its statements');
  sample.free();
  probe.close();

  const onHeap = (sql) => {
    const bytes = Buffer.from(`${sql}\0`, 'utf8');
    const at = SQL._malloc(bytes.length);
    if (!at) throw new Error('Unable to allocate memory for the SQL string');
    SQL.HEAPU8.set(bytes, at);
    return at;
  };

  // Prepares the statement that starts at `at` (heap text); [statement or null, where the next
  // one starts].
  function prepareAt(db, at) {
    const out = SQL._malloc(8);
    try {
      SQL.HEAP32[out >> 2] = 0;
      SQL.HEAP32[(out >> 2) + 1] = 0;
      db.handleError(SQL._sqlite3_prepare_v2(db.db, at, -1, out, out + 4));
      const pointer = SQL.HEAP32[out >> 2];
      const next = SQL.HEAP32[(out >> 2) + 1];
      if (pointer === 0) return [null, next];
      const statement = new Statement(pointer, db);
      db[openKey][pointer] = statement;
      return [statement, next];
    } finally {
      SQL._free(out);
    }
  }

  proto.prepare = function prepare(sql, params) {
    const text = onHeap(sql);
    try {
      const [statement] = prepareAt(this, text);
      if (!statement) throw 'Nothing to prepare';
      if (params != null) statement.bind(params);
      return statement;
    } finally {
      SQL._free(text);
    }
  };

  proto.exec = function exec(sql, params, config) {
    if (!this.db) throw 'Database closed';
    const text = onHeap(sql);
    const results = [];
    try {
      let at = text;
      while (at && SQL.HEAPU8[at] !== 0) {
        const [statement, next] = prepareAt(this, at);
        at = next;
        if (!statement) continue;
        try {
          if (params != null) statement.bind(params);
          let current = null;
          while (statement.step()) {
            if (current === null) {
              current = { columns: statement.getColumnNames(), values: [] };
              results.push(current);
            }
            current.values.push(statement.get(null, config));
          }
        } finally {
          statement.free();
        }
      }
      return results;
    } finally {
      SQL._free(text);
    }
  };

  const TEXT = 3;
  const get = Statement.prototype.get;
  Statement.prototype.get = function getRow(params, config) {
    const row = get.call(this, params, config);
    const pointer = this[pointerKey];
    for (let i = 0; i < row.length; i += 1) {
      if (typeof row[i] !== 'string' || SQL._sqlite3_column_type(pointer, i) !== TEXT) continue;
      const length = SQL._sqlite3_column_bytes(pointer, i);
      if (length === Buffer.byteLength(row[i])) continue;
      const at = SQL._sqlite3_column_text(pointer, i);
      row[i] = Buffer.from(SQL.HEAPU8.subarray(at, at + length)).toString('utf8');
    }
    return row;
  };
  return SQL;
}
