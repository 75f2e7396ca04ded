// The reads and reviewed statements a page runs outside a kept session, each under a query id of
// its own that cancel_read_query ends: a query document's statement in its mode, a dashboard
// widget's read, plans, and the backend's verdict on what a statement would do.
import { invoke } from './bridge';
import type { DashboardRead, KindName, StatementMode } from './commands';

export type { DashboardRead, StatementMode } from './commands';

// One statement of a query document: a read, or a reviewed write committed or rolled back.
export function runStatement(connectionId: string, queryId: string, sql: string, mode: StatementMode) {
  return invoke('execute_query_document', { connectionId, queryId, sql, mode });
}

// A dashboard widget's read (its saved query with the dashboard's date range).
export function runDashboardRead(connectionId: string, queryId: string, request: DashboardRead) {
  return invoke('execute_dashboard_query', { connectionId, queryId, request });
}

// The estimated plan of `sql`.
export function explainQuery(connectionId: string, queryId: string, sql: string) {
  return invoke('explain_postgres', { connectionId, queryId, sql });
}

// The actual plan: `sql` runs, once the user confirmed it.
export function analyzeQuery(connectionId: string, queryId: string, sql: string) {
  return invoke('analyze_query', { connectionId, queryId, sql, confirmed: true });
}

// Ends the read of `queryId`, wherever it runs.
export function cancelRead(queryId: string) {
  return invoke('cancel_read_query', { queryId });
}

// "read" for a statement that only reads on a connection of `source`.
export function inspectStatement(sql: string, source: KindName | null) {
  return invoke('inspect_manual_query', { sql, source });
}

// Whether `sql` is a statement that may run for its actual plan.
export function mayAnalyze(sql: string) {
  return invoke('inspect_analyze_query', { sql });
}

// What a committed statement did, as far as the database says. A statement sent for review that
// came back with rows and no count of changed rows (a SELECT calling a function the read-only
// gate does not know) ran, but nothing says it changed anything.
export const RAN_WITHOUT_CHANGE_COUNT = 'The statement ran; it changed no rows that the database could count.';
export function committedText(reply: { columns: unknown[]; affectedRows?: string | number | null }): string {
  const counted = reply.affectedRows !== undefined && reply.affectedRows !== null && String(reply.affectedRows) !== '0';
  return reply.columns.length > 0 && !counted ? RAN_WITHOUT_CHANGE_COUNT : 'Changes committed.';
}
