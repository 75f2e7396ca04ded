// Calls that the type check must refuse, one to each line marked `refused`, beside calls it must
// accept. check.mjs type-checks it beside the whole frontend and expects an error on every
// marked line and on no other.
import { channel, invoke } from '../../src/lib/bridge';
import type {
  AskRequest, BrowseRequest, Commands, ConnectionInput, DashboardRead, Definition, EveryAnswerTyped, EveryArgumentTyped,
  QueryAssistRequest, SaveTableView, SchemaChangeRequest, TableEditApplyRequest, TableEditContextRequest, TableViewBinding,
} from '../../src/lib/commands';
import type { SavedConnection } from '../../src/stores/connections';

// Arguments the backend reads, each whole, for the calls below.
const input: ConnectionInput = {
  source: 'postgres', host: 'h', port: 5432, database: 'd', user: 'u', password: '', tls: true, caCertificate: null, readOnly: false,
};
const dashboard: DashboardRead = { savedConnectionId: 's1', savedQueryId: 'q1', queryVersion: 1, sql: 'SELECT 1', filter: null };
const definition: Definition = {
  kind: 'description', name: 'n', definition: 'd', scope: 's', status: 'draft', source: 'me', owner: null, references: [], values: [], sql: null,
};
const browse: BrowseRequest = {
  connectionId: 'c1', queryId: 'q1', schema: 's', table: 't', columns: [], filters: [], sort: [], limit: 100, offset: 0, count: true,
};
const change: SchemaChangeRequest = {
  connectionId: 'c1', source: 'sqlite', schema: 'main', table: 't', operation: { kind: 'renameColumn', from: 'a', to: 'b' },
};
const binding: TableViewBinding = { savedConnectionId: 's1', source: 'duckdb', database: 'd', table: 'main.t' };
const view: SaveTableView = {
  id: null, expectedVersion: null, name: 'v', binding,
  state: { columns: [], filters: [], sort: [], countRows: false, hiddenColumns: [], pinnedColumns: [] },
};
const target: TableEditContextRequest = { connectionId: 'c1', schema: 's', table: 't' };
const edit: TableEditApplyRequest = { ...target, changes: [{ kind: 'delete', original: { id: '1' }, values: {} }], confirmed: true };
const assist: QueryAssistRequest = {
  connectionId: 'c1', provider: 'p', model: 'm', apiKey: '', purpose: 'explain', sql: 'SELECT 1', scope: 'draft', knowledgeRefs: [],
};
const ask: AskRequest = { connectionId: 'c1', provider: 'p', model: 'm', apiKey: '', question: 'q', knowledgeRefs: [] };

export async function accepted(): Promise<SavedConnection[]> {
  await invoke('disconnect_postgres', { connectionId: 'c1' });
  await invoke('test_connection', { input: {} as never, savedId: 's1' });
  await invoke('workspace_close');
  await invoke('execute_query_document', { connectionId: 'c1', queryId: 'q1', sql: 'DELETE FROM t', mode: 'rollback' });
  await invoke('update_postgres_connection', { savedId: 's1', name: 'n', input });
  await invoke('execute_dashboard_query', { connectionId: 'c1', queryId: 'q1', request: dashboard });
  await invoke('update_install', { onProgress: channel(() => {}) });
  await invoke('query_session_execute', {
    sessionId: null, ownerId: 'o1', connectionId: 'c1', queryId: 'q1', statements: [{ sql: 'SELECT $1', parameters: [{ kind: 'text', value: 'x' }] }],
    allowWrite: false, limits: { rows: 10, seconds: 5 },
  });
  await invoke('knowledge_save', { id: null, baseVersion: 0, document: definition, scopeChoice: { kind: 'connection', connectionId: 's1' } });
  await invoke('browse_table', { request: browse });
  await invoke('schema_change_preview', { request: change });
  await invoke('schema_change_apply', { request: { ...change, confirmed: true } });
  await invoke('list_table_views', { binding });
  await invoke('save_table_view', { input: view });
  await invoke('table_edit_context', { request: target });
  await invoke('table_edit_preview', { request: { ...target, changes: [{ kind: 'insert', values: { id: '2' } }] } });
  await invoke('table_edit_apply', { request: edit });
  await invoke('query_assist_prepare', { request: assist });
  await invoke('ask_prepare_conversation', { request: ask, conversationId: null });
  await invoke('ask_send', { id: 'a1', progress: channel(() => {}) });
  return invoke('list_saved_connections');
}

// The contract's own table has every answer typed; a table beside it with one left untyped is not.
export const contractTyped: EveryAnswerTyped<Commands> = true;
type Beside<R> = Commands & { untyped_answer: { args: Record<string, never>; answer: R } };
// Likewise for the arguments.
export const argumentsTyped: EveryArgumentTyped<Commands> = true;
type BesideArgs<A> = Commands & { untyped_argument: { args: { request: A }; answer: null } };

export async function refused() {
  await invoke('list_saved_connection'); // refused: no such command
  await invoke('disconnect_postgre', { connectionId: 'c1' }); // refused: no such command
  await invoke('disconnect_postgres', { connection: 'c1' }); // refused: a key it does not take
  await invoke('disconnect_postgres', { connectionId: 'c1', queryId: 'q1' }); // refused: an extra key
  await invoke('disconnect_postgres', {}); // refused: a missing key
  await invoke('disconnect_postgres'); // refused: no arguments where one is needed
  await invoke('list_saved_connections', { savedId: 's1' }); // refused: arguments to a command without any
  const count: number = await invoke('list_saved_connections'); // refused: the answer read as another type
  const name: string = (await invoke('reconnect_postgres', { savedId: 's1' })).name; // refused: a member the answer lacks
  await invoke('execute_query_document', { connectionId: 'c1', queryId: 'q1', sql: 'SELECT 1', mode: 'Read' }); // refused: no such statement mode
  await invoke('execute_query_document', { connectionId: 'c1', queryId: 'q1', sql: 'SELECT 1', mode: 'explain' }); // refused: a run mode is no statement mode
  const unknownAnswer: EveryAnswerTyped<Beside<unknown>> = true; // refused: an answer left unknown
  const anyAnswer: EveryAnswerTyped<Beside<any>> = true; // refused: an answer left any
  const unknownArgument: EveryArgumentTyped<BesideArgs<unknown>> = true; // refused: an argument left unknown
  await invoke('connect_postgres', { input: { ...input, source: 'notakind' } }); // refused: a kind name that is not a kind
  await invoke('update_postgres_connection', { savedId: 's1', name: 'n', input: { ...input, sorce: 'mysql' } }); // refused: a key the input lacks
  await invoke('execute_dashboard_query', { connectionId: 'c1', queryId: 'q1', request: { ...dashboard, version: 1 } }); // refused: a key the read lacks
  await invoke('update_install', { onProgress: { onmessage: () => {} } }); // refused: no channel
  await invoke('query_session_execute', { sessionId: null, ownerId: 'o1', connectionId: 'c1', queryId: 'q1', statements: [{ sql: 'SELECT 1', params: [] }], allowWrite: false, limits: null }); // refused: a key a statement lacks
  await invoke('query_session_execute', { sessionId: null, ownerId: 'o1', connectionId: 'c1', queryId: 'q1', statements: [], allowWrite: false, limits: { rows: 1, secs: 1 } }); // refused: a key the limits lack
  await invoke('knowledge_save', { id: null, baseVersion: 0, document: { ...definition, title: 't' } }); // refused: a key a definition lacks
  await invoke('knowledge_save', { id: null, baseVersion: 0, document: definition, scopeChoice: { kind: 'connection', savedId: 's1' } }); // refused: a key the scope lacks
  await invoke('browse_table', { request: { ...browse, colums: [] } }); // refused: a key the page request lacks
  await invoke('schema_change_preview', { request: { ...change, tabel: 't' } }); // refused: a key the change lacks
  await invoke('schema_change_apply', { request: { ...change, operation: { kind: 'renameColumn', from: 'a', into: 'b' } } }); // refused: a key the operation lacks
  await invoke('list_table_views', { binding: { ...binding, connectionId: 'c1' } }); // refused: a key the binding lacks
  await invoke('save_table_view', { input: { ...view, state: { ...view.state, hidden: [] } } }); // refused: a key the view's state lacks
  await invoke('table_edit_context', { request: { ...target, queryId: 'q1' } }); // refused: a key the context request lacks
  await invoke('table_edit_preview', { request: { ...target, changes: [{ kind: 'update', values: {}, before: {} }] } }); // refused: a key a change lacks
  await invoke('table_edit_apply', { request: { ...edit, confirm: true } }); // refused: a key the apply lacks
  await invoke('query_assist_prepare', { request: { ...assist, scopes: 'draft' } }); // refused: a key the assist request lacks
  await invoke('ask_prepare_conversation', { request: { ...ask, mention: [] }, conversationId: null }); // refused: a key the question lacks
  await invoke('ask_send', { id: 'a1', progress: 'stages' }); // refused: no channel
  return [count, name, unknownAnswer, anyAnswer, unknownArgument];
}
