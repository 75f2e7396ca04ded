// The column catalogue of the SQLite-backed warehouse servers as a table SQLite reads like any
// other: information_schema.columns (or a service's own view of it, such as Redshift's
// svv_columns) is made from the scope's tables just before a statement reads it, so the
// statement's select list, WHERE, ORDER BY and LIMIT are honoured as the service honours them.
//
//   catalogStatement(db, sql, { view, columns, rows }) the SQLite text `sql` (one statement, in
//       SQLite's lexing) that reads the catalogue, with the table filled first; `sql` itself when
//       it names no catalogue. `view`: 'columns' for information_schema.columns (the names that
//       qualify it, a catalog, a project or dataset, are dropped from the statement and handed to
//       `rows`), or another name read unqualified (svv_columns); `columns`: [name, SQLite type]
//       of the table; `rows(qualifiers)`: its rows, each an array in the order of `columns`
//       (qualifiers: the names before information_schema, unquoted, outermost first).
//   columnRows(db, schema) the tables of a schema and their columns, [{table, name, type,
//       notnull, position}], for `rows` to shape.
import { tableNames, tableColumns } from './exact.mjs';

const NAME = '(?:"(?:[^"]|"")*"|`(?:[^`]|``)*`|[A-Za-z_][A-Za-z0-9_$-]*)';
const REFERENCE = new RegExp(`((?:${NAME}\\s*\\.\\s*)*)information_schema\\s*\\.\\s*columns\\b`, 'i');
const unquote = (n) => (/^["`]/.test(n) ? n.slice(1, -1).replace(n[0] === '"' ? /""/g : /``/g, n[0]) : n);

function fill(db, table, columns, rows) {
  if (!db.exec("SELECT name FROM pragma_database_list WHERE name = 'information_schema'").length) {
    db.exec("ATTACH DATABASE ':memory:' AS information_schema");
  }
  db.exec(`DROP TABLE IF EXISTS information_schema."${table}"`);
  db.exec(`CREATE TABLE information_schema."${table}"(${columns.map(([n, t]) => `"${n}" ${t}`).join(', ')})`);
  const insert = db.prepare(`INSERT INTO information_schema."${table}" VALUES (${columns.map(() => '?').join(', ')})`);
  try {
    for (const row of rows) insert.run(row.map((v) => (v === undefined ? null : v)));
  } finally {
    insert.free();
  }
}

export function catalogStatement(db, sql, { view = 'columns', columns, rows }) {
  if (view === 'columns') {
    const m = REFERENCE.exec(sql);
    if (!m) return sql;
    const qualifiers = (m[1].match(new RegExp(NAME, 'g')) ?? []).map(unquote);
    fill(db, 'columns', columns, rows(qualifiers));
    return sql.slice(0, m.index) + 'information_schema.columns' + sql.slice(m.index + m[0].length);
  }
  if (!new RegExp(`\\b${view}\\b`, 'i').test(sql)) return sql;
  fill(db, view, columns, rows([]));
  return sql;
}

export function columnRows(db, schema = 'main') {
  const out = [];
  for (const table of tableNames(db, schema)) {
    tableColumns(db, table, schema).forEach((c, i) => out.push({ table, ...c, position: i + 1 }));
  }
  return out;
}
