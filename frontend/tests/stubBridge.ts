// A stubbed window.__TESSARY__: records every call, answers from a table of handlers, and checks
// each call's name and keys against the frontend's command contract.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { ConnectionCapabilities } from '../src/lib/capabilities';
import type { ArgsOf, CommandName, Invoke, OptionalKeys, RequiredKeys } from '../src/lib/commands';

type Handler = (args: Record<string, unknown>) => unknown;

// Command → [required keys, optional keys], as the backend accepts them.
export const CONTRACT = {
  settings_get: [[], []],
  app_info: [[], []],
  list_saved_connections: [[], []],
  query_history: [[], []],
  saved_queries_list: [[], []],
  connect_postgres: [['input'], []],
  describe_postgres: [['connectionId', 'queryId'], []],
  save_postgres_connection: [['name', 'connectionId'], []],
  reconnect_postgres: [['savedId'], []],
  set_saved_connection_restore: [['savedId', 'restore'], []],
  disconnect_postgres: [['connectionId'], []],
  update_postgres_connection: [['savedId', 'name', 'input'], []],
  set_saved_connection_read_only: [['savedId', 'readOnly'], []],
  forget_postgres_connection: [['savedId'], []],
  update_saved_connection_organization: [['savedId', 'organization'], []],
  postgres_catalog_objects: [['connectionId'], []],
  clear_query_history: [[], []],
  test_connection: [['input'], ['savedId']],
  workspace_layout_get: [[], []],
  workspace_layout_save: [['layout'], []],
  workspace_watch_close: [[], []],
  workspace_close: [[], ['restart']],
  execute_query_document: [['connectionId', 'queryId', 'sql', 'mode'], []],
  execute_dashboard_query: [['connectionId', 'queryId', 'request'], []],
  cancel_read_query: [['queryId'], []],
  preferences_save: [['preferences'], []],
  settings_models: [['request'], []],
  provider_save: [['input'], []],
  provider_forget: [['provider'], []],
  update_check: [[], []],
  update_install: [['onProgress'], []],
  workspace_request_restart: [[], []],
  feedback_open: [['kind', 'description'], []],
  result_copy_text: [['content'], []],
  result_export_save: [['name', 'content'], []],
  transfer_export_start: [['request'], []],
  transfer_export_status: [['jobId'], []],
  transfer_export_cancel: [['jobId'], []],
  inspect_manual_query: [['sql', 'source'], []],
  inspect_analyze_query: [['sql'], []],
  connection_capabilities: [['connectionId'], []],
  explain_postgres: [['connectionId', 'queryId', 'sql'], []],
  analyze_query: [['connectionId', 'queryId', 'sql', 'confirmed'], []],
  query_session_open: [['connectionId', 'ownerId'], []],
  query_session_execute: [['sessionId', 'ownerId', 'connectionId', 'queryId', 'statements', 'allowWrite', 'limits'], []],
  query_session_transaction: [['sessionId', 'ownerId', 'connectionId', 'action'], []],
  query_session_cancel: [['sessionId', 'ownerId', 'connectionId', 'queryId'], []],
  query_session_close: [['sessionId', 'ownerId', 'connectionId'], []],
  saved_query_save: [['input'], []],
  saved_query_delete: [['id', 'expectedVersion'], []],
  sql_file_open: [[], []],
  sql_file_save: [['sql', 'suggestedName'], []],
  query_recovery_list: [[], []],
  query_recovery_clear: [[], []],
  connection_activity: [['connectionId', 'queryId'], []],
  mcp_status: [[], []],
  mcp_stop: [[], []],
  mcp_start: [['port'], []],
  mcp_set_writes: [['allowWrites'], []],
  mcp_cancel: [['id'], []],
  sample_database: [[], []],
  knowledge_list_for_connection: [['connectionId'], []],
  knowledge_save: [['id', 'baseVersion', 'document'], ['scopeChoice']],
  knowledge_list: [['query'], []],
  knowledge_export: [['id'], []],
  knowledge_import: [['yaml', 'acceptTrusted'], []],
  evidence_save: [['queryId', 'title'], []],
  evidence_list: [[], []],
  evidence_get: [['id'], []],
  evidence_delete: [['id'], []],
  browse_table: [['request'], []],
  schema_change_preview: [['request'], []],
  schema_change_apply: [['request'], []],
  table_metadata: [['request'], []],
  list_table_views: [['binding'], []],
  save_table_view: [['input'], []],
  delete_table_view: [['id', 'expectedVersion'], []],
  table_edit_context: [['request'], []],
  table_edit_preview: [['request'], []],
  table_edit_apply: [['request'], []],
  transfer_import_open: [['request'], []],
  transfer_import_start: [['request'], []],
  transfer_import_status: [['jobId'], []],
  transfer_import_cancel: [['jobId'], []],
  transfer_import_discard: [['token'], []],
  mongo_import_open: [['connectionId', 'collection'], []],
  mongo_import_apply: [['token', 'queryId'], []],
  mongo_import_discard: [['token'], []],
  redis_import_open: [['connectionId'], []],
  redis_import_apply: [['token', 'queryId'], []],
  redis_import_discard: [['token'], []],
  preview_file_connection: [['request'], []],
  import_file_connection: [['request', 'name', 'savedId'], []],
  cancel_file_import: [[], []],
  list_excel_sheets: [['path'], []],
  query_assist_validate_selection: [['purpose', 'draft', 'sql', 'source', 'from', 'to'], []],
  query_assist_prepare: [['request'], ['planQueryId']],
  query_assist_send: [['id'], []],
  query_assist_revoke: [['id'], []],
  ask_prepare_conversation: [['request', 'conversationId'], []],
  ask_revoke: [['id'], []],
  ask_send: [['id', 'progress'], ['holdPlanning']],
  ask_execute: [['id'], []],
  ask_cancel_query: [['id'], []],
  ask_prepare_correction: [['parentId', 'apiKey'], []],
  ask_records: [[], []],
  ask_conversation_results: [['id'], []],
  ask_save_evidence: [['id', 'title'], []],
  ask_result_sql: [['id', 'connectionId'], []],
  ask_recovery_sql: [['id', 'attempt', 'connectionId'], []],
  ask_delete_conversation: [['id'], []],
  'application.version': [[], []],
  'dialog.open': [['options'], []],
  'window.start_dragging': [[], []],
  'window.drag_toggle_maximize': [[], []],
} as const satisfies { [K in CommandName]: readonly [readonly RequiredKeys<ArgsOf<K>>[], readonly OptionalKeys<ArgsOf<K>>[]] };

// The backend's commands that the window never calls (tessary-bridge's callers and the tests call
// them beside the window's own): tests/lib/app_commands_test.cpp holds every backend command to
// CONTRACT or to this list, and none to both.
export const NOT_CALLED_BY_THE_WINDOW = [
  'ask_delete', 'ask_prepare', 'ask_presentation', 'credential_storage_status', 'execute_manual_query', 'execute_read_query',
  'provider_models',
] as const;
type CalledAndNot = Extract<(typeof NOT_CALLED_BY_THE_WINDOW)[number], CommandName>;
const neverBoth: [CalledAndNot] extends [never] ? true : CalledAndNot = true;
void neverBoth;

// The page's command table (src/lib/commands.ts) and this contract name the same commands with the
// same required and optional keys: a command whose lists differ is named in the type error here.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Listed<K extends CommandName, I extends 0 | 1> = (typeof CONTRACT)[K][I][number];
type Mismatched = {
  [K in CommandName]: Same<Listed<K, 0>, RequiredKeys<ArgsOf<K>>> extends true
    ? Same<Listed<K, 1>, OptionalKeys<ArgsOf<K>>> extends true ? never : K
    : K;
}[CommandName];
const contractMatches: [Mismatched] extends [never] ? true : Mismatched = true;
void contractMatches;
const CONTRACT_BY_NAME: Record<string, readonly [readonly string[], readonly string[]] | undefined> = CONTRACT;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export function installBridge(handlers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const violations: string[] = [];
  window.__TESSARY__ = {
    async invoke(name: string, args: Record<string, unknown> = {}) {
      calls.push({ name, args });
      const contract = CONTRACT_BY_NAME[name];
      if (!contract) violations.push(`unknown command ${name}`);
      else {
        const [required, optional] = contract;
        for (const k of required) if (!(k in args)) violations.push(`${name} lacks ${k}`);
        for (const k of Object.keys(args)) if (!required.includes(k) && !optional.includes(k)) violations.push(`${name} sends ${k}`);
      }
      const h = handlers[name];
      if (!h) return null;
      return h(args);
    },
    // A channel argument: the handler of the call may post to it through `onmessage`.
    Channel: class {
      constructor(public onmessage: (message: unknown) => void) {}
    },
    async listen(name: string, fn: (e: { event: string; payload: unknown }) => void) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(fn);
      return () => set!.delete(fn);
    },
  };
  function emit(name: string, payload: unknown) {
    for (const fn of listeners.get(name) ?? []) fn({ event: name, payload });
  }
  return { calls, emit, violations, names: () => calls.map((c) => c.name) };
}

// A hand-written stand-in for `invoke`, handed to a helper under test: it sees each call's name
// and arguments as sent (no argument object when the caller sent none) and answers whatever the
// test needs.
export function standIn(fn: (name: string, args: Record<string, unknown>) => Promise<unknown>): Invoke {
  return fn as unknown as Invoke;
}

export function removeBridge() {
  delete window.__TESSARY__;
}

export async function settle(ms = 0) {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, ms));
}

// connection_capabilities' answer for a writable connection of each kind, exactly as the backend
// gives it: the table of tests/support/capability_cases.json, which the backend's own test checks
// against its descriptors.
const CAPABILITY_CASES: Record<string, ConnectionCapabilities> = JSON.parse(
  readFileSync(join(__dirname, '../../tests/support/capability_cases.json'), 'utf8')).kinds;

// A copy of the answer for a connection of `kind`, with `over` in place of its fields.
export function capabilitiesOf(kind: string, over: Partial<ConnectionCapabilities> = {}): ConnectionCapabilities {
  const answer = CAPABILITY_CASES[kind];
  if (!answer) throw new Error(`no capabilities of ${kind} in tests/support/capability_cases.json`);
  return { ...structuredClone(answer), ...over };
}
