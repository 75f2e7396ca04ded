// The packages every in-test server of tests/ loads, all pinned by this folder's one lock: a
// server imports them through load() (resolved from here), so none has packages of its own.
export const load = (name) => import(name);

// sql.js's initialiser, the embedded SQLite of the servers that answer SQL.
export const initSqlJs = (await load('sql.js')).default;
