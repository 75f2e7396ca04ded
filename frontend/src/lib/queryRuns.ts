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
