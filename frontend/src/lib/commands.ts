// Every backend command the page calls: its arguments and its answer. `invoke` takes its name
// from this table, so a misspelt command, an argument the backend does not read, a missing one,
// or an answer read as the wrong shape is refused by the type check rather than found at run
// time. An optional key ends in `?`; an answer of `unknown` is one the page does not read.
import type { Activity } from '../components/ConnectionActivityDialog.vue';
import type { ExportStatus } from '../components/TransferExportDialog.vue';
import type { McpStatus } from '../components/McpSettings.vue';
import type { Presentation } from '../components/AskPanel.vue';
import type { QueryResult } from '../components/ResultGrid.vue';
import type { RecoveryEntry } from '../components/QueryRecoveryDialog.vue';
import type { SavedQuery } from '../components/SavedQueriesPanel.vue';
import type { SavedRun, Summary } from '../components/SavedEvidencePanel.vue';
import type { BrowsePage, TableView } from '../components/TableDocument.vue';
import type { AiSettings, ProviderModels } from './aiSettings';
import type { AskRecord } from './ask';
import type { ConnectionCapabilities } from './capabilities';
import type { CatalogObject } from './catalog';
import type { HistoryEntry } from './history';
import type { Revision } from './knowledge';
import type { Layout } from './layout';
import type { SessionExecution, SessionInfo } from './querySession';
import type { TableMetadata } from './structure';
import type { UpdateStatus } from './updates';
import type { ConnectionInfo, ConnectionInput, SavedConnection } from '../stores/connections';
import type { Preferences } from '../stores/preferences';

type Id = string;
type None = Record<string, never>;

interface Command<A, R> {
  args: A;
  answer: R;
}

export interface Commands {
  settings_get: Command<None, Partial<AiSettings> & { preferences: Preferences }>;
  app_info: Command<None, { platform: string }>;
  list_saved_connections: Command<None, SavedConnection[]>;
  query_history: Command<None, HistoryEntry[]>;
  saved_queries_list: Command<None, SavedQuery[]>;
  connect_postgres: Command<{ input: ConnectionInput }, ConnectionInfo>;
  describe_postgres: Command<{ connectionId: Id; queryId: Id }, unknown>;
  save_postgres_connection: Command<{ name: string; connectionId: Id }, SavedConnection>;
  reconnect_postgres: Command<{ savedId: Id }, ConnectionInfo>;
  set_saved_connection_restore: Command<{ savedId: Id; restore: boolean }, unknown>;
  disconnect_postgres: Command<{ connectionId: Id }, unknown>;
  update_postgres_connection: Command<{ savedId: Id; name: string; input: unknown }, unknown>;
  set_saved_connection_read_only: Command<{ savedId: Id; readOnly: boolean }, unknown>;
  forget_postgres_connection: Command<{ savedId: Id }, unknown>;
  update_saved_connection_organization: Command<{ savedId: Id; organization: unknown }, SavedConnection>;
  postgres_catalog_objects: Command<{ connectionId: Id }, { objects?: CatalogObject[] }>;
  clear_query_history: Command<None, unknown>;
  test_connection: Command<{ input: ConnectionInput; savedId?: Id }, unknown>;
  workspace_layout_get: Command<None, Layout>;
  workspace_layout_save: Command<{ layout: unknown }, unknown>;
  workspace_watch_close: Command<None, unknown>;
  workspace_close: Command<{ restart?: boolean }, unknown>;
  execute_query_document: Command<{ connectionId: Id; queryId: Id; sql: string; mode: string }, QueryResult>;
  execute_dashboard_query: Command<{ connectionId: Id; queryId: Id; request: unknown }, QueryResult>;
  cancel_read_query: Command<{ queryId: Id }, unknown>;
  preferences_save: Command<{ preferences: Preferences }, unknown>;
  settings_models: Command<{ request: unknown }, ProviderModels>;
  provider_save: Command<{ input: unknown }, unknown>;
  provider_forget: Command<{ provider: string }, unknown>;
  update_check: Command<None, UpdateStatus>;
  update_install: Command<{ onProgress: unknown }, unknown>;
  workspace_request_restart: Command<None, unknown>;
  feedback_open: Command<{ kind: string; description: string }, unknown>;
  result_copy_text: Command<{ content: string }, unknown>;
  result_export_save: Command<{ name: string; content: string }, boolean>;
  transfer_export_start: Command<{ request: unknown }, string | null>;
  transfer_export_status: Command<{ jobId: Id }, ExportStatus>;
  transfer_export_cancel: Command<{ jobId: Id }, unknown>;
  inspect_manual_query: Command<{ sql: string; source: string | null }, string>;
  inspect_analyze_query: Command<{ sql: string }, boolean>;
  connection_capabilities: Command<{ connectionId: Id }, ConnectionCapabilities | null>;
  explain_postgres: Command<{ connectionId: Id; queryId: Id; sql: string }, QueryResult>;
  analyze_query: Command<{ connectionId: Id; queryId: Id; sql: string; confirmed: boolean }, QueryResult>;
  query_session_open: Command<{ connectionId: Id; ownerId: Id }, SessionInfo>;
  query_session_execute: Command<
    { sessionId: Id | null; ownerId: Id; connectionId: Id | null; queryId: Id; statements: unknown; allowWrite: boolean; limits: unknown },
    SessionExecution
  >;
  query_session_transaction: Command<{ sessionId: Id | null; ownerId: Id; connectionId: Id | null; action: string }, SessionInfo>;
  query_session_cancel: Command<{ sessionId: Id | null; ownerId: Id; connectionId: Id | null; queryId: Id }, unknown>;
  query_session_close: Command<{ sessionId: Id | null; ownerId: Id; connectionId: Id | null }, unknown>;
  saved_query_save: Command<{ input: unknown }, { id: Id; version: number }>;
  saved_query_delete: Command<{ id: Id; expectedVersion: number }, unknown>;
  sql_file_open: Command<None, { name: string; sql: string } | null>;
  sql_file_save: Command<{ sql: string; suggestedName: string }, string | null>;
  query_recovery_list: Command<None, RecoveryEntry[]>;
  query_recovery_clear: Command<None, unknown>;
  connection_activity: Command<{ connectionId: Id; queryId: Id }, Activity>;
  mcp_status: Command<None, McpStatus>;
  mcp_stop: Command<None, unknown>;
  mcp_start: Command<{ port: number | null }, unknown>;
  mcp_set_writes: Command<{ allowWrites: boolean }, unknown>;
  mcp_cancel: Command<{ id: Id }, unknown>;
  sample_database: Command<None, string>;
  knowledge_list_for_connection: Command<{ connectionId: Id }, { document: { name: string } }[]>;
  knowledge_save: Command<{ id: Id | null; baseVersion: number | null; document: unknown; scopeChoice?: unknown }, unknown>;
  knowledge_list: Command<{ query: string }, Revision[]>;
  knowledge_export: Command<{ id: Id | null }, string>;
  knowledge_import: Command<{ yaml: string; acceptTrusted: boolean }, number>;
  evidence_save: Command<{ queryId: Id; title: string }, unknown>;
  evidence_list: Command<None, Summary[]>;
  evidence_get: Command<{ id: Id }, SavedRun>;
  evidence_delete: Command<{ id: Id }, unknown>;
  browse_table: Command<{ request: unknown }, BrowsePage>;
  schema_change_preview: Command<{ request: unknown }, { sql?: unknown; warning?: string } | null>;
  schema_change_apply: Command<{ request: unknown }, { status: string; message?: string }>;
  table_metadata: Command<{ request: unknown }, TableMetadata>;
  list_table_views: Command<{ binding: unknown }, TableView[]>;
  save_table_view: Command<{ input: unknown }, unknown>;
  delete_table_view: Command<{ id: Id; expectedVersion: number }, unknown>;
  table_edit_context: Command<{ request: unknown }, unknown>;
  table_edit_preview: Command<{ request: unknown }, unknown>;
  table_edit_apply: Command<{ request: unknown }, unknown>;
  transfer_import_open: Command<{ request: unknown }, unknown>;
  transfer_import_start: Command<{ request: unknown }, { jobId?: unknown }>;
  transfer_import_status: Command<{ jobId: Id }, unknown>;
  transfer_import_cancel: Command<{ jobId: Id }, unknown>;
  transfer_import_discard: Command<{ token: string }, unknown>;
  mongo_import_open: Command<{ connectionId: Id; collection: string }, unknown>;
  mongo_import_apply: Command<{ token: string; queryId: Id }, unknown>;
  mongo_import_discard: Command<{ token: string }, unknown>;
  redis_import_open: Command<{ connectionId: Id }, unknown>;
  redis_import_apply: Command<{ token: string; queryId: Id }, unknown>;
  redis_import_discard: Command<{ token: string }, unknown>;
  preview_file_connection: Command<{ request: unknown }, unknown>;
  import_file_connection: Command<{ request: unknown; name: string; savedId: Id | null }, SavedConnection>;
  cancel_file_import: Command<None, unknown>;
  list_excel_sheets: Command<{ path: string }, unknown>;
  query_assist_validate_selection: Command<
    { purpose: string; draft: string; sql: string; source: string | null; from: number; to: number },
    unknown
  >;
  query_assist_prepare: Command<{ request: unknown; planQueryId?: Id }, unknown>;
  query_assist_send: Command<{ id: Id }, unknown>;
  query_assist_revoke: Command<{ id: Id }, unknown>;
  ask_prepare_conversation: Command<{ request: unknown; conversationId: Id | null }, unknown>;
  ask_revoke: Command<{ id: Id }, unknown>;
  ask_send: Command<{ id: Id; progress: unknown; holdPlanning?: boolean }, unknown>;
  ask_execute: Command<{ id: Id }, QueryResult>;
  ask_cancel_query: Command<{ id: Id }, unknown>;
  ask_prepare_correction: Command<{ parentId: Id; apiKey: string }, unknown>;
  ask_records: Command<None, AskRecord[] | null>;
  ask_conversation_results: Command<{ id: Id }, { id: Id; presentation: Presentation }[] | null>;
  ask_save_evidence: Command<{ id: Id; title: string }, unknown>;
  ask_result_sql: Command<{ id: Id; connectionId: Id | null }, string>;
  ask_recovery_sql: Command<{ id: Id; attempt: number; connectionId: Id | null }, string>;
  ask_delete_conversation: Command<{ id: Id }, unknown>;
  'application.version': Command<None, string>;
  'dialog.open': Command<{ options: { title: string; filters: { name: string; extensions: string[] }[]; multiple: boolean; directory: boolean } }, string | null>;
  'window.start_dragging': Command<None, unknown>;
  'window.drag_toggle_maximize': Command<None, unknown>;
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]['args'];
export type AnswerOf<K extends CommandName> = Commands[K]['answer'];

// A command without required arguments may be called without an argument object.
type NoneRequired<A> = {} extends A ? true : false;
export type ArgsParam<K extends CommandName> = NoneRequired<ArgsOf<K>> extends true ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

// How the page calls the backend: the bridge's `invoke`, or a stand-in handed to a helper.
export type Invoke = <K extends CommandName>(name: K, ...args: ArgsParam<K>) => Promise<AnswerOf<K>>;

// The keys of a command's arguments, split into those it needs and those it may take.
// A command without arguments has none of either.
type KeysOf<A> = string extends keyof A ? never : keyof A;
export type RequiredKeys<A> = { [P in KeysOf<A>]-?: {} extends Pick<A, P> ? never : P }[KeysOf<A>];
export type OptionalKeys<A> = Exclude<KeysOf<A>, RequiredKeys<A>>;
