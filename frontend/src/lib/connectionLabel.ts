// How a connection is named where it has no name of its own: a database file by its file name,
// a server by user@host:port/database. A file connection has neither host nor port.
export function connectionSummary(c: { user?: string | null; host?: string | null; port?: number | null; database?: string | null }): string {
  const database = c.database ?? '';
  if (!c.host && !c.port) return database.split(/[\\/]/).pop() || database;
  return `${c.user ?? ''}@${c.host}:${c.port}/${database}`;
}
