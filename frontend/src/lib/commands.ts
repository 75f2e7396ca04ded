// The contract of the command bridge: every backend command the page calls, with its arguments
// and its answer, and the records they carry. `invoke` (bridge.ts) takes its name from this table,
// so a misspelt command, an argument the backend does not read, a missing one, or an answer read
// as the wrong shape is refused by the type check rather than found at run time. An optional key
// ends in `?`; a command that answers nothing answers null. Every argument and every answer has a
// type: the checks at the end of this file name a command whose argument or answer is left as
// `unknown`.
//
// This file is the bottom of the page's modules: it imports nothing, and the modules that call
// the backend (lib/ and stores/, never a component) take their records from here.

type Id = string;
type None = Record<string, never>;
// What a command that answers nothing answers.
type Nothing = null;

// How a manual statement runs: as a read, committed, or rolled back after it ran (a preview).
// The backend reads exactly these names.
export const STATEMENT_MODES = ['read', 'commit', 'rollback'] as const;
export type StatementMode = (typeof STATEMENT_MODES)[number];

// A step of a kept query session's transaction.
export type TransactionAction = 'begin' | 'commit' | 'rollback';

// The kinds of connection by the names the backend reads and writes, in the backend's kind order
// (frontend/tests/kindRows.test.ts holds them to the backend's kinds).
export const KIND_NAMES = [
  'postgres', 'mysql', 'mariadb', 'sqlite', 'libsql', 'redis', 'mongodb', 'oracle', 'sqlserver', 'duckdb',
  'clickhouse', 'snowflake', 'bigquery', 'redshift', 'dynamodb', 'databricks', 'trino', 'elasticsearch', 'opensearch',
] as const;
export type KindName = (typeof KIND_NAMES)[number];

// Any JSON value (a statement parameter's value, a preview's request body).
export type Json = string | number | boolean | null | Json[] | { [key: string]: Json };

// A channel argument (bridge.ts's `channel()`): the shell's object that carries a call's messages
// to the page before its reply; null outside the desktop shell.
declare const channelBrand: unique symbol;
export type Channel = { readonly [channelBrand]: true } | null;

// ---- Connections ---------------------------------------------------------------------------

export interface SshInput {
  host: string;
  port: number;
  user: string;
  privateKeyPath?: string | null;
  knownHostsPath?: string | null;
}

// A managed database's profile: its provider and the endpoint the connection goes through.
export interface ManagedProfile {
  provider: 'neon' | 'supabase' | 'rds' | 'aurora' | 'cloudSql';
  endpointMode: 'direct' | 'session' | 'transaction' | 'proxy';
}

export interface ConnectionInput {
  source: KindName;
  host: string;
  port: number;
  database: string;
  user: string;
  password: string;
  tls: boolean;
  caCertificate: string | null;
  ssh?: SshInput | null;
  clientIdentity?: { path: string; password?: string } | null;
  readOnly: boolean;
  managedProfile?: ManagedProfile | null;
}

export interface SavedConnection {
  id: string;
  name: string;
  source: KindName;
  host: string;
  port: number;
  database: string;
  user: string;
  tls: boolean;
  readOnly: boolean;
  caCertificate: string | null;
  ssh?: SshInput | null;
  clientIdentity?: { path: string } | null;
  managedProfile?: ManagedProfile | null;
  favorite?: boolean;
  group?: string | null;
  environment?: string | null;
  restoreOnStartup?: boolean;
  // An imported file's snapshot: the connection is read-only and offers a refresh from the file.
  fileImport?: FileImportMetadata | null;
}

export interface ConnectionInfo {
  id: string;
  source: KindName;
  database: string;
  user: string;
  tls: boolean;
  readOnly: boolean;
  // The file an imported snapshot was made from; absent or null for any other connection.
  fileImport?: FileImportMetadata | null;
}

export interface ConnectionOrganization {
  favorite: boolean;
  group: string | null;
  environment: string | null;
}

export type FileFormat = 'csv' | 'parquet' | 'json' | 'jsonl' | 'xlsx';

export interface FileImportRequest {
  path: string;
  format: FileFormat;
  sheet?: string;
  delimiter?: string;
  header?: boolean;
  inferTypes: boolean;
  nullToken?: string;
  columnTypes?: Record<string, string>;
  expectedSha256?: string;
}

export interface FilePreviewColumn {
  name: string;
  key: string;
  dataType: string;
}

export interface FilePreview {
  table: string;
  sha256: string;
  originName: string;
  format: string;
  columns: FilePreviewColumn[];
  rows: (string | null)[][];
  rowCount: string;
  sourceBytes: number;
  warnings: string[];
}

export interface FileImportMetadata {
  format: string;
  originName: string;
  version: number;
  table?: string;
  sheet?: string;
  delimiter?: string;
  header?: boolean;
  inferTypes?: boolean;
  nullToken?: string;
  columnTypes?: Record<string, string>;
}

export interface ConnectionCapabilities {
  read: boolean;
  write: boolean;
  writeReason?: string;
  plan: boolean;
  planReason?: string;
  analyze: boolean;
  analyzeReason?: string;
  importTarget: boolean;
  // Staged row edits in Explore; the backend still decides per table (table_edit_context).
  edits: boolean;
  schemaChanges: boolean;
  // With schemaChanges: the schema change dialog's name of each column type, in the order text,
  // integer, real, boolean, date, timestamp, blob, json (null: the type is not offered).
  schemaTypes?: (string | null)[];
  // The schema compare's draft (`ALTER TABLE … ADD COLUMN <name> <type>`) runs as written.
  schemaCompare: boolean;
  // The connection activity dialog.
  activity: boolean;
  // The formats of the kind's full export ("csv", "tsv", "json"), in the order offered; absent:
  // the kind has no full export of its own.
  exportFormats?: string[];
  // The query that exports all the connection's keys (sent as JSON); absent: only queries and
  // tables are exported.
  allKeysExport?: string;
  // Reviewed batch imports of a local file on a writable connection; absent: none.
  batchImport?: BatchImportOffer;
}

export interface BatchImportOffer {
  // The command family: "<family>_import_open", "_apply", "_discard".
  family: string;
  // The plural of what is written ("documents", "keys").
  items: string;
  // The open names a target collection.
  collection: boolean;
}

export interface BatchReview {
  token: string;
  fileName: string;
  collection?: string;
  documents: number;
  bytes: number;
  sample: string[];
}

export interface BatchOutcome {
  inserted: number;
  total: number;
  complete: boolean;
  message: string;
}

export interface CatalogObject {
  schema: string;
  name: string;
  kind: string;
  detail?: string;
  definition?: string;
}

export interface ActivitySession {
  pid: number;
  state?: string;
  applicationName?: string;
  userName?: string;
  queryAgeMs?: number;
  query?: string;
  queryTruncated: boolean;
  blockingPids: number[];
}

export interface Activity {
  identity: { host: string; port: number; currentDatabase: string; currentUser: string; serverVersion: string };
  sessions: ActivitySession[];
  permissionsNote: string;
  truncated: boolean;
}

// ---- Query results, edits and sessions -----------------------------------------------------

export interface Column {
  name: string;
  key: string;
  dataType: string;
}

export interface QueryResult {
  columns: Column[];
  rows: (string | null)[][];
  durationMs: number;
  truncated: boolean;
  returnedRows: number;
  affectedRows?: string | number | null;
  editTarget?: QueryResultEditTarget | null;
  // [row, column] of the NULL cells that stand for a field a document lacks (document reads).
  missingCells?: [number, number][];
  // [row, column] of the cells whose text held a provider key, masked as "[redacted]" (runs of
  // the assistant's SQL).
  maskedCells?: [number, number][];
}

export type Cell = string | null;

export type RowValues = Record<string, Cell>;

// A column of the table an edit or an import writes, as the backend reads it live.
export interface EditColumn {
  name: string;
  dataType: string;
  nullable: boolean;
  generated: boolean;
  identity: boolean;
  defaultExpression?: string;
}

export interface EditContext {
  eligible: boolean;
  reason?: string | null;
  columns: EditColumn[];
  keyColumns: string[];
}

// The table a staged edit reads its context of (table_edit_context).
export interface TableEditContextRequest {
  connectionId: string;
  schema: string;
  table: string;
}

// One staged change as the backend reads it: its kind, the row as it was read (update and delete)
// and its values.
export interface TableEditChange {
  kind: 'insert' | 'update' | 'delete';
  original?: RowValues | null;
  values: RowValues;
}

// The staged batch of a preview (table_edit_preview); the apply confirms it (table_edit_apply).
export interface TableEditRequest extends TableEditContextRequest {
  changes: TableEditChange[];
  partialOriginal?: boolean;
  relationOid?: number | null;
}

export interface TableEditApplyRequest extends TableEditRequest {
  confirmed: boolean;
}

export interface StagedChange {
  id: string;
  kind: 'insert' | 'update' | 'delete';
  original?: RowValues;
  values: RowValues;
}

export interface EditPreview {
  statements: { sql: string; parameters: Cell[] }[];
  warning?: string | null;
}

export interface EditOutcome {
  status: 'applied' | 'conflict' | 'failed' | 'unknown';
  affectedRows: string;
  message?: string;
  changeIndex?: number;
}

export interface EditTarget {
  connectionId: string;
  schema: string;
  table: string;
}

export interface QueryEditableColumn {
  name: string;
  nullable: boolean;
}

// What the backend attaches to a query result whose rows come from one editable table.
export interface QueryResultEditTarget {
  relationOid: number;
  schema: string;
  table: string;
  keyColumns: string[];
  editableColumns: QueryEditableColumn[];
}

export interface SessionInfo {
  sessionId: string;
  ownerId: string;
  connectionId: string;
  source: KindName;
  status: 'idle' | 'transaction' | 'failed' | 'lost';
}

export interface StatementError {
  message: string;
  code?: string;
  detail?: string;
  hint?: string;
  kind?: string;
}

export interface StatementResult {
  index: number;
  result?: QueryResult;
  affectedRows?: string;
  commandTag?: string;
  durationMs?: number;
  error?: StatementError;
}

// One statement of a kept session's run, with the values of its parameters.
export interface SessionParameter {
  kind: string;
  value?: Json;
}

export interface QuerySessionStatement {
  sql: string;
  parameters?: SessionParameter[];
}

// The bounds of a kept session's run (null: the default bounds).
export interface QuerySessionLimits {
  rows: number;
  seconds: number;
}

export interface SessionExecution {
  status: SessionInfo['status'];
  session: SessionInfo;
  statements: StatementResult[];
  durationMs?: number;
  stoppedAt?: number;
  error?: StatementError;
}

// ---- Explore: pages, views, structure, schema changes, transfers ----------------------------

export type FilterOperator = 'eq' | 'ne' | 'lt' | 'lte' | 'gt' | 'gte' | 'contains' | 'isNull' | 'isNotNull';

export interface BrowseFilter {
  column: string;
  operator: FilterOperator;
  value?: string | null;
}

export interface BrowseSort {
  column: string;
  direction: 'asc' | 'desc';
}

// One page of a table's rows (browse_table), as one tracked read under `queryId`.
export interface BrowseRequest {
  connectionId: string;
  queryId: string;
  schema: string;
  table: string;
  columns: string[];
  filters: BrowseFilter[];
  sort: BrowseSort[];
  limit: number;
  offset: number;
  count: boolean;
}

export interface BrowsePage {
  result: QueryResult;
  hasMore: boolean;
  nextOffset?: number | null;
  totalRows?: string | null;
  warning?: string | null;
  sql?: string | null;
}

export interface TableView {
  id: string;
  name: string;
  version: number;
  state: { filters: BrowseFilter[]; sort: BrowseSort[] };
}

// The table a saved view belongs to: a saved connection's table in one database.
export interface TableViewBinding {
  savedConnectionId: string;
  source: KindName;
  database: string;
  table: string;
}

export interface TableViewState {
  columns: string[];
  filters: BrowseFilter[];
  sort: BrowseSort[];
  countRows: boolean;
  hiddenColumns: string[];
  pinnedColumns: string[];
}

// A new view (id and expectedVersion null) or the next version of one (save_table_view).
export interface SaveTableView {
  id?: string | null;
  expectedVersion?: number | null;
  name: string;
  binding: TableViewBinding;
  state: TableViewState;
}

// A table's structure (table_metadata): each part is available or not, with the backend's reason.
export interface MetadataSection<T> {
  status: 'available' | 'unavailable';
  value?: T;
  reason?: string;
}

export interface MetadataColumn {
  name: string; dataType: string; nullable: boolean; defaultExpression: string | null; generated?: boolean; identity?: boolean; comment?: string | null;
}

export interface MetadataIndex { name: string; columns: (string | null)[]; unique: boolean; primary: boolean; definition: string | null }

export interface MetadataConstraint { name: string; kind: 'primary' | 'unique' | 'check'; columns: string[]; definition: string | null }

export interface TableRef { schema: string; table: string }

export interface MetadataRelationship {
  name: string; from: TableRef; to: TableRef; columns: { from: string; to: string }[]; onUpdate: string | null; onDelete: string | null;
}

// The table whose structure table_metadata reads, as one tracked read under `queryId`.
export interface TableMetadataRequest {
  connectionId: string;
  queryId: string;
  schema: string;
  table: string;
}

export interface TableMetadata {
  source: string; schema: string; table: string;
  indexes: MetadataSection<MetadataIndex[]>;
  ddl: MetadataSection<string>;
  objectKind: MetadataSection<string>;
  columns: MetadataSection<MetadataColumn[]>;
  constraints: MetadataSection<MetadataConstraint[]>;
  relationships: MetadataSection<MetadataRelationship[]>;
}

// A guided schema change (schema_change_preview, then schema_change_apply with `confirmed`).
export type SchemaDataType = 'text' | 'integer' | 'real' | 'boolean' | 'date' | 'timestamp' | 'blob' | 'json';

// A column default; a real number carries its decimal text.
export type SchemaLiteral =
  | { kind: 'null' }
  | { kind: 'boolean'; value: boolean }
  | { kind: 'integer'; value: number }
  | { kind: 'real'; value: string }
  | { kind: 'text'; value: string };

export interface SchemaColumnSpec {
  name: string;
  dataType: SchemaDataType;
  nullable: boolean;
  primary: boolean;
  default?: SchemaLiteral | null;
}

export type SchemaChangeOperation =
  | { kind: 'createTable'; columns: SchemaColumnSpec[] }
  | { kind: 'addColumn'; column: SchemaColumnSpec }
  | { kind: 'renameColumn'; from: string; to: string }
  | { kind: 'createIndex'; name: string; columns: string[]; unique?: boolean };

export interface SchemaChangeRequest {
  connectionId: string;
  source: KindName;
  schema: string;
  // The table changed; for a table creation, the new table.
  table?: string | null;
  operation: SchemaChangeOperation;
  confirmed?: boolean;
}

export interface SchemaChangePreview {
  sql: string;
  warning?: string;
}

export interface SchemaChangeOutcome {
  status: 'applied' | 'failed' | 'unknown';
  message?: string;
}

export type ImportColumn = EditColumn;

// The table a transfer import writes, and the format of the file the backend asks for.
export interface ImportOpenRequest {
  connectionId: string;
  schema: string;
  table: string;
  format: 'csv' | 'tsv';
}

// The confirmed import of a preview: each mapped table column with its source column.
export interface ImportStartRequest {
  token: string;
  mappings: { sourceIndex: number; targetColumn: string }[];
  nullToken: string | null;
  confirmed: boolean;
}

export interface ImportPreview {
  token: string;
  headers: string[];
  sample: string[][];
  sampleTruncated: boolean;
  rowCount: string;
  columns: ImportColumn[];
  eligible: boolean;
  reason?: string;
  // The target has no transaction: rows acknowledged before a stop stay in the table.
  acknowledgedRowsRemain?: boolean;
}

export interface ImportStart {
  jobId: string;
}

export type JobState = 'running' | 'completed' | 'cancelled' | 'failed' | 'unknown';

export interface ImportStatus {
  jobId: string;
  status: JobState;
  rows: string;
  message?: string;
  errorRow?: number;
}

// A full export of a query or a table into a file the backend asks for.
export interface TransferExportRequest {
  connectionId: string;
  sql: string;
  format: string;
  rowLimit: number | null;
  timeLimitSeconds: number | null;
}

export interface ExportStatus {
  jobId: string;
  status: 'running' | 'completed' | 'cancelled' | 'failed' | 'limited';
  rows: string;
  bytes: string;
  message?: string;
}

// ---- The workspace: layout, dashboards, recovery, saved queries, history --------------------

export type DocumentKind = 'Query' | 'Explore' | 'Ask' | 'Dashboard' | 'Settings' | 'Connections' | 'Knowledge' | 'History';

export type KnowledgeMode = 'manual' | 'pinned' | 'latest';

export interface RevisionRef {
  id: string;
  version: number;
}

export interface WorkbenchDocument {
  id: string;
  kind: DocumentKind;
  title: string;
  pinned: boolean;
  sql: string;
  source?: KindName | null;
  prompt: string;
  conversationId?: string | null;
  table: string;
  savedConnectionId: string | null;
  savedTableViewId?: string | null;
  dashboardId: string | null;
  knowledgeRefs: RevisionRef[];
  knowledgeParentRunId?: string | null;
  knowledgeMode?: KnowledgeMode | null;
  // The live connection the tab runs on; never stored.
  sessionConnectionId?: string | null;
}

export interface Layout {
  documents: WorkbenchDocument[];
  activeId: string | null;
  dashboards: Dashboard[];
  savedAt?: number | null;
}

export type WidgetKind = 'text' | 'heading' | 'query';

export type WidgetChart = 'table' | 'number' | 'line' | 'bar';

export type DateRange = '7d' | '30d' | '90d' | '12m' | 'ytd';

export interface Widget {
  id: string;
  kind: WidgetKind;
  title: string;
  text: string;
  savedQueryId: string | null;
  queryVersion: number | null;
  sql: string;
  savedConnectionId: string | null;
  chart: WidgetChart;
  x: string | null;
  y: string | null;
  width: 'half' | 'full';
  dateColumn: string | null;
}

// One query widget's refresh (execute_dashboard_query): its saved query and the version it pins
// prove the widget still points at them; `sql` is what runs, narrowed to the date range.
export interface DashboardRead {
  savedConnectionId: string;
  savedQueryId: string;
  queryVersion: number;
  sql: string;
  filter: { column: string; since: string; until: string } | null;
}

export interface Dashboard {
  id: string;
  name: string;
  widgets: Widget[];
  dateRange: DateRange | null;
}

export interface RecoveryEntry {
  id: number | string;
  savedAt: number;
  reason: string;
  document: WorkbenchDocument;
}

export interface SavedQuery {
  id: string;
  name: string;
  sql: string;
  connectionLabel?: string | null;
  source?: KindName | null;
  version: number;
}

// A saved query to store: a new one (id and expectedVersion null), or the next version of one.
export interface SaveQuery {
  id: string | null;
  expectedVersion: number | null;
  name: string;
  sql: string;
  source: KindName | null;
  connectionLabel: string | null;
}

// One row of the query history (query_history), newest first.
export interface HistoryEntry {
  id: string;
  connectionLabel: string;
  source?: string | null;
  sql: string | null;
  status: string;
  startedAt: number;
  durationMs: number | null;
  returnedRows: number | null;
  truncated?: boolean;
}

// ---- Settings, updates, the MCP server -----------------------------------------------------

export interface Preferences {
  startupPage: string;
  theme: 'dark' | 'light' | 'system';
  uiFontSize: number;
  editorFontSize: number;
  previewRows: number;
  queryTimeoutSecs: number;
}

// The AI part of the settings record (settings_get): the active provider and one profile per
// provider kind.
export interface ProviderProfile {
  provider: string;
  model: string;
  baseUrl: string | null;
  hasKey: boolean;
  keyStorage: 'none' | 'session' | 'vault';
}

export interface AiSettings {
  activeProvider: string;
  profiles: ProviderProfile[];
}

// A provider's model listing; a key typed here is used for this listing only (an empty one: the
// saved key).
export interface ModelRequest {
  provider: string;
  apiKey: string;
  baseUrl: string | null;
}

// A provider profile to store; the key is kept only with rememberKey.
export interface ProviderInput {
  provider: string;
  model: string;
  baseUrl: string | null;
  apiKey: string;
  rememberKey: boolean;
}

// The reply of settings_models: the models sorted by ID, and whether the provider has more.
export interface ProviderModels {
  models: { value: string; label: string }[];
  partial: boolean;
}

// What settings_get answers: the AI settings and the application preferences.
export type SettingsView = Partial<AiSettings> & { preferences: Preferences };

export interface UpdateInfo {
  version: string;
  notes: string | null;
  date: string | null;
}

export interface UpdateStatus {
  enabled: boolean;
  currentVersion: string;
  update: UpdateInfo | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

export interface McpStatus {
  port: number | null;
  protocolVersion: string;
  allowWrites: boolean;
  activity: { id: string; tool: string; at: number; status: string }[];
  active: string[];
}

// ---- Knowledge and saved evidence ----------------------------------------------------------

export type DefinitionKind = 'description' | 'enum' | 'metric' | 'join' | 'glossary';

export type DefinitionStatus = 'draft' | 'trusted' | 'deprecated';

export interface SchemaReference {
  schema: string;
  table: string;
  column: string | null;
}

export interface Definition {
  kind: DefinitionKind;
  name: string;
  definition: string;
  scope: string;
  binding?: { kind: 'global' } | { kind: 'connection'; connectionId: string; databaseKey: string } | null;
  status: DefinitionStatus;
  source: string;
  owner: string | null;
  references: SchemaReference[];
  values: { value: string; meaning: string }[];
  sql: string | null;
}

// The scope chosen in the editor for a definition saved without a binding of its own.
export type ScopeChoice = { kind: 'global' } | { kind: 'connection'; connectionId: string };

export interface Revision {
  id: string;
  version: number;
  createdAt: number;
  updatedAt: number;
  contentHash: string;
  document: Definition;
}

export interface EvidenceSummary {
  id: string;
  title: string;
  savedAt: number;
  executedAt: number;
  returnedRows: number;
  truncated: boolean;
  parentRunId: string | null;
}

export interface SavedRun {
  id: string;
  title: string;
  savedAt: number;
  evidence: { connectionLabel: string; sql: string; executedAt: number; result: QueryResult };
}

// ---- Ask and the editor's assistant ---------------------------------------------------------

export interface SchemaSelection {
  includedTables: number;
  availableTables: number;
}

export interface AskPreview {
  schemaDiscovery: boolean;
  id: string;
  endpoint: string;
  // The exact request body, shown as it will be sent.
  body: unknown;
  schemaSelection?: SchemaSelection;
  // A held second planning request: why the model's first answer was not accepted.
  retryReason?: string;
}

// The plan ask_send answers (besides its chart and analytics, which the page does not read).
// A question to prepare (ask_prepare_conversation): the model, the key (or the saved one), the
// question and what it mentions, and the date and time zone it is asked in.
export interface AskRequest {
  connectionId: string;
  provider: string;
  model: string;
  apiKey: string;
  useSavedKey?: boolean;
  baseUrl?: string | null;
  question: string;
  tables?: string[];
  mentions?: string[];
  schemaName?: string | null;
  knowledgeRefs: RevisionRef[];
  referenceDate?: string | null;
  timeZone?: string | null;
}

export interface AskPlan {
  sql: string | null;
  explanation: string;
  assumptions: string[];
  clarification: string | null;
}

export interface AskRecord {
  runId: string;
  at: number;
  kind: string;
  data: Record<string, unknown>;
}

// A presentation's chart (the ask answers' `Chart`): its points as drawn, x positions as the
// backend placed them (days since 0001-01-01 for dates).
export interface PresentationChart {
  spec: { kind: 'table' | 'kpi' | 'line' | 'bar'; title: string; x: string | null; y: string | null };
  points: { row: number; label: string; exact: string; plotted: number | null; xPosition: number | null }[];
  kpiValue: string | null;
}

export interface Presentation {
  summary: string;
  findings: { id: string; statement: string }[];
  chart: PresentationChart;
  limitations: string[];
}

// The presentation of each answered run of a conversation (ask_conversation_results).
export interface ConversationResult {
  id: string;
  presentation: Presentation;
}

export type AssistPurpose = 'explain' | 'build' | 'modify' | 'fix' | 'performance';

// The editor's assistant request (query_assist_prepare): the model, the purpose, the draft or the
// selection it works on, and what it may change.
export interface QueryAssistRequest {
  connectionId: string;
  provider: string;
  model: string;
  apiKey: string;
  useSavedKey?: boolean;
  baseUrl?: string | null;
  question?: string;
  purpose: AssistPurpose;
  sql: string;
  scope: 'draft' | 'selection';
  error?: string | null;
  tables?: string[];
  schemaName?: string | null;
  knowledgeRefs: RevisionRef[];
  allowChanges?: boolean;
}

export interface AssistPreview {
  id: string;
  endpoint: string;
  // The exact request body, shown as it will be sent.
  body: unknown;
}

export interface AssistResult {
  purpose: AssistPurpose;
  sql: string | null;
  explanation: string;
  assumptions: string[];
  clarification: string | null;
  change: 'change' | 'destructive' | null;
}

// ---- The commands ----------------------------------------------------------------------------

interface Command<A, R> {
  args: A;
  answer: R;
}

export interface Commands {
  settings_get: Command<None, SettingsView>;
  app_info: Command<None, { version: string; databaseAccess: boolean; platform: string }>;
  list_saved_connections: Command<None, SavedConnection[]>;
  query_history: Command<None, HistoryEntry[]>;
  saved_queries_list: Command<None, SavedQuery[]>;
  connect_postgres: Command<{ input: ConnectionInput }, ConnectionInfo>;
  // The schema snapshot: one row per column (schema, table, column, data type, nullability).
  describe_postgres: Command<{ connectionId: Id; queryId: Id }, QueryResult>;
  save_postgres_connection: Command<{ name: string; connectionId: Id }, SavedConnection>;
  reconnect_postgres: Command<{ savedId: Id }, ConnectionInfo>;
  set_saved_connection_restore: Command<{ savedId: Id; restore: boolean }, SavedConnection>;
  disconnect_postgres: Command<{ connectionId: Id }, Nothing>;
  update_postgres_connection: Command<{ savedId: Id; name: string; input: ConnectionInput }, SavedConnection>;
  set_saved_connection_read_only: Command<{ savedId: Id; readOnly: boolean }, SavedConnection>;
  forget_postgres_connection: Command<{ savedId: Id }, Nothing>;
  update_saved_connection_organization: Command<{ savedId: Id; organization: ConnectionOrganization }, SavedConnection>;
  postgres_catalog_objects: Command<{ connectionId: Id }, { objects?: CatalogObject[] }>;
  clear_query_history: Command<None, Nothing>;
  test_connection: Command<{ input: ConnectionInput; savedId?: Id }, Nothing>;
  workspace_layout_get: Command<None, Layout>;
  // The time the layout was stored.
  workspace_layout_save: Command<{ layout: Layout }, number>;
  workspace_watch_close: Command<None, Nothing>;
  workspace_close: Command<{ restart?: boolean }, Nothing>;
  execute_query_document: Command<{ connectionId: Id; queryId: Id; sql: string; mode: StatementMode }, QueryResult>;
  execute_dashboard_query: Command<{ connectionId: Id; queryId: Id; request: DashboardRead }, QueryResult>;
  cancel_read_query: Command<{ queryId: Id }, Nothing>;
  preferences_save: Command<{ preferences: Preferences }, Nothing>;
  settings_models: Command<{ request: ModelRequest }, ProviderModels>;
  provider_save: Command<{ input: ProviderInput }, Nothing>;
  provider_forget: Command<{ provider: string }, Nothing>;
  update_check: Command<None, UpdateStatus>;
  update_install: Command<{ onProgress: Channel }, Nothing>;
  workspace_request_restart: Command<None, Nothing>;
  feedback_open: Command<{ kind: string; description: string }, Nothing>;
  result_copy_text: Command<{ content: string }, Nothing>;
  // Whether a file was written (false: the save dialog was closed).
  result_export_save: Command<{ name: string; content: string }, boolean>;
  // The job's id; null: the save dialog was closed.
  transfer_export_start: Command<{ request: TransferExportRequest }, string | null>;
  transfer_export_status: Command<{ jobId: Id }, ExportStatus>;
  transfer_export_cancel: Command<{ jobId: Id }, Nothing>;
  // "read" for a statement that only reads.
  inspect_manual_query: Command<{ sql: string; source: KindName | null }, string>;
  inspect_analyze_query: Command<{ sql: string }, boolean>;
  connection_capabilities: Command<{ connectionId: Id }, ConnectionCapabilities | null>;
  explain_postgres: Command<{ connectionId: Id; queryId: Id; sql: string }, QueryResult>;
  analyze_query: Command<{ connectionId: Id; queryId: Id; sql: string; confirmed: boolean }, QueryResult>;
  query_session_open: Command<{ connectionId: Id; ownerId: Id }, SessionInfo>;
  query_session_execute: Command<
    { sessionId: Id | null; ownerId: Id; connectionId: Id | null; queryId: Id; statements: QuerySessionStatement[]; allowWrite: boolean; limits: QuerySessionLimits | null },
    SessionExecution
  >;
  query_session_transaction: Command<{ sessionId: Id | null; ownerId: Id; connectionId: Id | null; action: TransactionAction }, SessionInfo>;
  query_session_cancel: Command<{ sessionId: Id | null; ownerId: Id; connectionId: Id | null; queryId: Id }, Nothing>;
  query_session_close: Command<{ sessionId: Id | null; ownerId: Id; connectionId: Id | null }, Nothing>;
  saved_query_save: Command<{ input: SaveQuery }, SavedQuery>;
  saved_query_delete: Command<{ id: Id; expectedVersion: number }, Nothing>;
  // null: the open dialog was closed.
  sql_file_open: Command<None, { name: string; sql: string } | null>;
  // The file's path; null: the save dialog was closed.
  sql_file_save: Command<{ sql: string; suggestedName: string }, string | null>;
  query_recovery_list: Command<None, RecoveryEntry[]>;
  query_recovery_clear: Command<None, Nothing>;
  connection_activity: Command<{ connectionId: Id; queryId: Id }, Activity>;
  mcp_status: Command<None, McpStatus>;
  mcp_stop: Command<None, Nothing>;
  mcp_start: Command<{ port: number | null }, Nothing>;
  mcp_set_writes: Command<{ allowWrites: boolean }, Nothing>;
  mcp_cancel: Command<{ id: Id }, Nothing>;
  // The sample database file's path.
  sample_database: Command<None, string>;
  knowledge_list_for_connection: Command<{ connectionId: Id }, Revision[]>;
  knowledge_save: Command<{ id: Id | null; baseVersion: number | null; document: Definition; scopeChoice?: ScopeChoice | null }, Revision>;
  knowledge_list: Command<{ query: string }, Revision[]>;
  // The YAML bundle.
  knowledge_export: Command<{ id: Id | null }, string>;
  // How many definitions the bundle held.
  knowledge_import: Command<{ yaml: string; acceptTrusted: boolean }, number>;
  evidence_save: Command<{ queryId: Id; title: string }, SavedRun>;
  evidence_list: Command<None, EvidenceSummary[]>;
  evidence_get: Command<{ id: Id }, SavedRun>;
  evidence_delete: Command<{ id: Id }, Nothing>;
  browse_table: Command<{ request: BrowseRequest }, BrowsePage>;
  schema_change_preview: Command<{ request: SchemaChangeRequest }, SchemaChangePreview>;
  schema_change_apply: Command<{ request: SchemaChangeRequest }, SchemaChangeOutcome>;
  table_metadata: Command<{ request: TableMetadataRequest }, TableMetadata>;
  list_table_views: Command<{ binding: TableViewBinding }, TableView[]>;
  save_table_view: Command<{ input: SaveTableView }, TableView>;
  delete_table_view: Command<{ id: Id; expectedVersion: number }, Nothing>;
  table_edit_context: Command<{ request: TableEditContextRequest }, EditContext>;
  table_edit_preview: Command<{ request: TableEditRequest }, EditPreview>;
  table_edit_apply: Command<{ request: TableEditApplyRequest }, EditOutcome>;
  // null: the open dialog was closed.
  transfer_import_open: Command<{ request: ImportOpenRequest }, ImportPreview | null>;
  transfer_import_start: Command<{ request: ImportStartRequest }, ImportStart>;
  transfer_import_status: Command<{ jobId: Id }, ImportStatus>;
  transfer_import_cancel: Command<{ jobId: Id }, Nothing>;
  transfer_import_discard: Command<{ token: string }, Nothing>;
  // The review of a file read for a batch import; null: the open dialog was closed.
  mongo_import_open: Command<{ connectionId: Id; collection: string }, BatchReview | null>;
  mongo_import_apply: Command<{ token: string; queryId: Id }, BatchOutcome>;
  mongo_import_discard: Command<{ token: string }, Nothing>;
  redis_import_open: Command<{ connectionId: Id }, BatchReview | null>;
  redis_import_apply: Command<{ token: string; queryId: Id }, BatchOutcome>;
  redis_import_discard: Command<{ token: string }, Nothing>;
  preview_file_connection: Command<{ request: FileImportRequest }, FilePreview>;
  import_file_connection: Command<{ request: FileImportRequest; name: string; savedId: Id | null }, SavedConnection>;
  cancel_file_import: Command<None, Nothing>;
  // The workbook's worksheets, in order.
  list_excel_sheets: Command<{ path: string }, string[]>;
  query_assist_validate_selection: Command<
    { purpose: AssistPurpose; draft: string; sql: string; source: KindName | null; from: number; to: number },
    Nothing
  >;
  query_assist_prepare: Command<{ request: QueryAssistRequest; planQueryId?: Id }, AssistPreview>;
  query_assist_send: Command<{ id: Id }, AssistResult>;
  query_assist_revoke: Command<{ id: Id }, Nothing>;
  ask_prepare_conversation: Command<{ request: AskRequest; conversationId: Id | null }, AskPreview>;
  ask_revoke: Command<{ id: Id }, Nothing>;
  // The next request held for approval, or the plan.
  ask_send: Command<{ id: Id; progress: Channel; holdPlanning?: boolean }, AskPreview | AskPlan>;
  ask_execute: Command<{ id: Id }, QueryResult>;
  ask_cancel_query: Command<{ id: Id }, Nothing>;
  ask_prepare_correction: Command<{ parentId: Id; apiKey: string }, AskPreview>;
  ask_records: Command<None, AskRecord[] | null>;
  ask_conversation_results: Command<{ id: Id }, ConversationResult[] | null>;
  ask_save_evidence: Command<{ id: Id; title: string }, SavedRun>;
  ask_result_sql: Command<{ id: Id; connectionId: Id | null }, string>;
  ask_recovery_sql: Command<{ id: Id; attempt: number; connectionId: Id | null }, string>;
  ask_delete_conversation: Command<{ id: Id }, Nothing>;
  'application.version': Command<None, string>;
  // The chosen path; null: the dialog was closed.
  'dialog.open': Command<{ options: { title: string; filters: { name: string; extensions: string[] }[]; multiple: boolean; directory: boolean } }, string | null>;
  'window.start_dragging': Command<None, Nothing>;
  'window.drag_toggle_maximize': Command<None, Nothing>;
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

// The commands of a table whose answer is left untyped (`unknown`, or `any`, which also takes
// every type); never for a table whose every answer is typed.
export type UntypedAnswers<T extends { [K in keyof T]: { answer: unknown } }> = {
  [K in keyof T]: unknown extends T[K]['answer'] ? K : never;
}[keyof T];
// Fails the type check, naming the command, where an answer above is left untyped.
export type EveryAnswerTyped<T extends { [K in keyof T]: { answer: unknown } }> = [UntypedAnswers<T>] extends [never] ? true : UntypedAnswers<T>;
const everyAnswerTyped: EveryAnswerTyped<Commands> = true;
void everyAnswerTyped;

// The commands of a table one of whose arguments is left untyped (`unknown` or `any`); never for a
// table whose every argument is typed.
export type UntypedArguments<T extends { [K in keyof T]: { args: object } }> = {
  [K in keyof T]: { [P in keyof T[K]['args']]-?: unknown extends T[K]['args'][P] ? P : never }[keyof T[K]['args']] extends never
    ? never
    : K;
}[keyof T];
// Fails the type check, naming the command, where an argument above is left untyped.
export type EveryArgumentTyped<T extends { [K in keyof T]: { args: object } }> = [UntypedArguments<T>] extends [never] ? true : UntypedArguments<T>;
const everyArgumentTyped: EveryArgumentTyped<Commands> = true;
void everyArgumentTyped;
