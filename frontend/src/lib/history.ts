// The query history as a list a user searches: each row's connection by its kind and by the name
// the user gave it where the row's label and kind are those of one saved connection, its duration
// and row count in words, and the filters of the History page (words of the SQL, one connection).
import { reactive } from 'vue';
import { invoke } from './bridge';
import type { HistoryEntry } from './commands';

export type { HistoryEntry } from './commands';

export function readHistory() {
  return invoke('query_history');
}

export function clearHistory() {
  return invoke('clear_query_history');
}

interface Named {
  name: string;
  source: string;
  host: string;
  database: string;
}

// The label the backend gives a connection's history rows: "<database>@<host>", or the file's
// name for a connection without a host.
function labelOf(c: Named): string {
  if (c.host) return `${c.database}@${c.host}`;
  const tail = c.database.split(/[/\\]/).pop();
  return tail || c.database;
}

// What tells the connection of a history row from another: its label with its kind (a
// PostgreSQL and a SQL Server database of one name on one host share the label).
export function connectionKey(row: { connectionLabel: string; source?: string | null }): string {
  return JSON.stringify([row.source ?? '', row.connectionLabel]);
}

// The saved connections' names by label and kind; a label and kind that several differently
// named connections share keeps showing as the label.
export function namesByConnection(saved: Named[]): Map<string, string> {
  const found = new Map<string, string | null>();
  for (const c of saved) {
    const key = connectionKey({ connectionLabel: labelOf(c), source: c.source });
    const had = found.get(key);
    found.set(key, had === undefined || had === c.name ? c.name : null);
  }
  return new Map([...found].filter((e): e is [string, string] => e[1] !== null));
}

export function durationText(ms: number | null): string {
  if (ms === null) return '';
  if (ms < 1000) return `${ms} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(ms < 10_000 ? 2 : 1)} s`;
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)} min ${s % 60} s`;
}

export function rowsText(n: number | null, truncated = false): string {
  if (n === null) return '';
  return `${n.toLocaleString('en-US')} ${n === 1 ? 'row' : 'rows'}${truncated ? ' (truncated)' : ''}`;
}

// Rows whose SQL holds every word of `search` (any case), on `connection` (a connectionKey) when
// one is chosen.
export function filterHistory(rows: HistoryEntry[], search: string, connection: string | null): HistoryEntry[] {
  const words = search.toLowerCase().split(/\s+/).filter(Boolean);
  return rows.filter((h) => (connection === null || connectionKey(h) === connection)
    && words.every((w) => (h.sql ?? '').toLowerCase().includes(w)));
}

// The failure sentences of this window's own runs by query id (which is also the id of the run's
// history row), so that a failed row says why; the stored history keeps no sentence.
const KEPT_FAILURES = 500;
export const failedRuns = reactive(new Map<string, string>());
export function noteFailure(queryId: string, sentence: string) {
  failedRuns.set(queryId, sentence);
  while (failedRuns.size > KEPT_FAILURES) failedRuns.delete(failedRuns.keys().next().value as string);
}
