// Staged row edits of one table: an Explore page, or the cells of a query result that the backend
// traced back to one table. Changes are collected on the client, previewed as the database's exact
// statements, and applied only as previewed. An apply that does not come back with a definite
// outcome is never sent again: the staged changes stay, and a second apply is refused until the
// rows have been read again.
import { reactive, ref, type Ref } from 'vue';
import { errorText, invoke as bridgeInvoke, newId } from './bridge';
import type {
  Cell, EditColumn, EditContext, EditOutcome, EditPreview, EditTarget, Invoke, QueryResultEditTarget, RowValues, StagedChange,
  TableEditRequest,
} from './commands';
import type { ConnectionCapabilities } from './capabilities';

export type {
  Cell, EditColumn, EditContext, EditOutcome, EditPreview, EditTarget, QueryEditableColumn, QueryResultEditTarget, RowValues, StagedChange,
} from './commands';

// Whether Explore offers editing on the connection, as its capabilities say. The backend still
// decides per table (keys, views, read-only connections) through table_edit_context.
export function offersTableEdits(capabilities: Pick<ConnectionCapabilities, 'edits'> | null | undefined): boolean {
  return !!capabilities?.edits;
}

export const NO_DEFINITE_OUTCOME = 'The apply request did not return a definitive outcome. Refresh before applying again.';
export const MALFORMED_PREVIEW = 'The database returned no edit preview.';
// Said while an apply has been on its way for a while: the usual cause is a row lock another
// session holds, which the apply waits for until its deadline (15 seconds).
export const APPLY_WAITING = 'Waiting for the database: another session may hold a lock on these rows. The apply waits for it for up to 15 seconds.';
export const APPLY_WAIT_NOTICE_MS = 1000;

// A browsed row by column name, limited to the columns the edit context knows.
export function rowValues(columns: { name: string }[], row: Cell[], context: EditContext): RowValues {
  const out: RowValues = {};
  for (const c of context.columns) {
    const i = columns.findIndex((x) => x.name === c.name);
    if (i >= 0) out[c.name] = row[i] ?? null;
  }
  return out;
}

// Identifies a row across reloads by its key values.
export function rowKey(context: EditContext, original: RowValues): string {
  return JSON.stringify(context.keyColumns.map((k) => original[k] ?? null));
}

function isOutcome(v: unknown): v is EditOutcome {
  const o = v as EditOutcome | null;
  return !!o && typeof o === 'object' && ['applied', 'conflict', 'failed', 'unknown'].includes(o.status);
}

function isPreview(v: unknown): v is EditPreview {
  const p = v as EditPreview | null;
  return !!p && typeof p === 'object' && Array.isArray(p.statements) && p.statements.every((s) => s && typeof s.sql === 'string');
}

// The edit context of a query result: its key columns (which identify a row even when they cannot
// be edited themselves) and its editable columns.
function resultContext(target: QueryResultEditTarget): EditContext {
  const columns: EditColumn[] = [];
  const add = (name: string, nullable: boolean) => {
    if (!columns.some((c) => c.name === name)) columns.push({ name, dataType: '', nullable, generated: false, identity: false });
  };
  for (const c of target.editableColumns) add(c.name, c.nullable);
  for (const k of target.keyColumns) add(k, false);
  return { eligible: true, columns, keyColumns: [...target.keyColumns] };
}

// `invoke`: the bridge's, or a stand-in that a test hands it.
export function createTableEditor(invoke: Invoke = bridgeInvoke) {
  const state = reactive({
    context: null as EditContext | null,
    // Set while the editor works on a query result: only its editable cells may be updated (no
    // inserts or deletes), each original carries the key and the edited columns only, and every
    // request names the relation the result was read from.
    resultTarget: null as QueryResultEditTarget | null,
    changes: [] as StagedChange[],
    preview: null as EditPreview | null,
    message: '',
    detail: '',
    busy: false,
    // Set while an apply is on its way: leaving or disconnecting waits for it.
    applying: false,
    // Set once that apply has been on its way for APPLY_WAIT_NOTICE_MS.
    waiting: false,
    // Set when an apply came back without a definite outcome; cleared only by reading the rows
    // again (refreshed()).
    blocked: false,
    // Set when an apply found a row changed since it was read; reading the rows again takes the
    // staged changes over onto the rows as they now are (refreshed()).
    conflicted: false,
  });
  // The exact batch that the shown preview describes; apply sends this and nothing else.
  let previewed: StagedChange[] | null = null;

  function invalidate() {
    state.preview = null;
    previewed = null;
  }

  // A change to what is staged: the preview goes, and so does the outcome said of an earlier
  // batch ("Changes applied (1 row).", a conflict), which no longer describes what is staged. A
  // refusal to apply before the rows are read again still holds, and stays said.
  function staging() {
    invalidate();
    if (!state.blocked) say('');
  }

  function say(message: string, detail = '') {
    state.message = message;
    state.detail = detail;
  }

  async function loadContext(target: EditTarget): Promise<EditContext | null> {
    say('');
    try {
      const c = (await invoke('table_edit_context', { request: { ...target } })) as EditContext;
      state.context = c;
      if (!c?.eligible) say(c?.reason ?? 'This table cannot be edited.');
      return c;
    } catch (e) {
      say(errorText(e));
      return null;
    }
  }

  // Works on the cells of a query result instead of a whole table; drops whatever was staged.
  function useResultTarget(target: QueryResultEditTarget) {
    reset();
    state.resultTarget = target;
    state.context = resultContext(target);
  }

  function canEdit(column: string): boolean {
    const ctx = state.context;
    if (!ctx?.eligible) return false;
    if (state.resultTarget) return state.resultTarget.editableColumns.some((c) => c.name === column);
    return ctx.columns.some((c) => c.name === column && !c.generated);
  }

  function changeFor(original: RowValues): StagedChange | undefined {
    const ctx = state.context!;
    const key = rowKey(ctx, original);
    return state.changes.find((c) => c.kind !== 'insert' && c.original && rowKey(ctx, c.original) === key);
  }

  // A cell of a browsed row; a value equal to the original unstages that cell.
  function stageCell(original: RowValues, column: string, value: Cell) {
    if (!canEdit(column)) return;
    staging();
    let change = changeFor(original);
    if (change?.kind === 'delete') return;
    if (!change) {
      if (original[column] === value) return;
      state.changes.push({ id: newId(), kind: 'update', original: { ...original }, values: {} });
      change = state.changes[state.changes.length - 1];
    }
    if (change.original![column] === value) delete change.values[column];
    else change.values[column] = value;
    if (!Object.keys(change.values).length) state.changes = state.changes.filter((c) => c !== change);
  }

  // Deleting a row replaces its staged update; deleting it again unstages the delete.
  function toggleDelete(original: RowValues) {
    if (!state.context?.eligible || state.resultTarget) return;
    staging();
    const change = changeFor(original);
    state.changes = state.changes.filter((c) => c !== change);
    if (change?.kind !== 'delete') state.changes.push({ id: newId(), kind: 'delete', original: { ...original }, values: {} });
  }

  function addRow(): StagedChange | null {
    if (!state.context?.eligible || state.resultTarget) return null;
    staging();
    state.changes.push({ id: newId(), kind: 'insert', values: {} });
    return state.changes[state.changes.length - 1];
  }

  // An insert leaves every column it does not set to the database.
  function setInsertValue(id: string, column: string, value: Cell | undefined) {
    const change = state.changes.find((c) => c.id === id && c.kind === 'insert');
    if (!change) return;
    staging();
    if (value === undefined) delete change.values[column];
    else change.values[column] = value;
  }

  function removeChange(id: string) {
    staging();
    state.changes = state.changes.filter((c) => c.id !== id);
  }

  function discard() {
    invalidate();
    state.changes = [];
    say('');
  }

  // A query result's original is cut down to the key and the edited columns: the backend checks
  // exactly those against the row, so a column that was only shown never causes a conflict.
  function wireOriginal(c: StagedChange): RowValues {
    const t = state.resultTarget;
    if (!t) return { ...c.original };
    const out: RowValues = {};
    for (const name of [...t.keyColumns, ...Object.keys(c.values)]) out[name] = c.original?.[name] ?? null;
    return out;
  }

  function request(target: EditTarget, batch: StagedChange[]): TableEditRequest {
    const changes = batch.map((c) => (c.kind === 'insert' ? { kind: c.kind, values: { ...c.values } } : { kind: c.kind, original: wireOriginal(c), values: { ...c.values } }));
    const r: TableEditRequest = { connectionId: target.connectionId, schema: target.schema, table: target.table, changes };
    if (state.resultTarget) {
      r.partialOriginal = true;
      r.relationOid = state.resultTarget.relationOid;
    }
    return r;
  }

  async function preview(target: EditTarget) {
    if (state.busy) return;
    invalidate();
    if (!state.changes.length) {
      say('Stage a change before previewing.');
      return;
    }
    const batch = state.changes.map((c) => ({ ...c, original: c.original && { ...c.original }, values: { ...c.values } }));
    state.busy = true;
    say('');
    try {
      const reply = await invoke('table_edit_preview', { request: request(target, batch) });
      if (!isPreview(reply)) say(MALFORMED_PREVIEW);
      else {
        state.preview = reply;
        previewed = batch;
      }
    } catch (e) {
      say(errorText(e));
    } finally {
      state.busy = false;
    }
  }

  // Returns the outcome's status, or null when nothing definite came back (or nothing was sent).
  async function apply(target: EditTarget): Promise<EditOutcome['status'] | null> {
    if (state.blocked) {
      say(NO_DEFINITE_OUTCOME);
      return null;
    }
    if (state.busy || !previewed || !state.preview) return null;
    const batch = previewed;
    state.busy = true;
    state.applying = true;
    say('');
    const slow = setTimeout(() => (state.waiting = true), APPLY_WAIT_NOTICE_MS);
    let reply: unknown;
    try {
      reply = await invoke('table_edit_apply', { request: { ...request(target, batch), confirmed: true } });
    } catch (e) {
      // The request may have reached the database: treat it as an unknown outcome.
      reply = { status: 'unknown', affectedRows: '0', message: errorText(e) };
    } finally {
      clearTimeout(slow);
      state.busy = false;
      state.applying = false;
      state.waiting = false;
    }
    if (!isOutcome(reply) || reply.status === 'unknown') {
      state.blocked = true;
      say(NO_DEFINITE_OUTCOME, isOutcome(reply) ? reply.message ?? '' : '');
      return null;
    }
    if (reply.status === 'applied') {
      const applied = new Set(batch.map((c) => c.id));
      state.changes = state.changes.filter((c) => !applied.has(c.id));
      invalidate();
      say(reply.message ?? `Changes applied (${reply.affectedRows} ${reply.affectedRows === '1' ? 'row' : 'rows'}).`);
      return 'applied';
    }
    // Conflict or failed: the batch was rolled back; the staged changes stay for another look.
    invalidate();
    if (reply.status === 'conflict') state.conflicted = true;
    const at = typeof reply.changeIndex === 'number' ? `Change ${reply.changeIndex + 1}: ` : '';
    say(`${at}${reply.message ?? 'The staged edits were not applied.'}`);
    return reply.status;
  }

  // The rows were read again (`rows`: the page as now read, by column). A blocked apply may be
  // attempted anew (its row checks find out whether the earlier one committed). After a conflict
  // the staged changes of rows on the page take those rows as their originals, so that they can
  // be previewed and applied against what the database now holds; a staged value the row now
  // holds is no longer a change.
  function refreshed(rows: RowValues[] = []) {
    if (state.blocked) {
      state.blocked = false;
      invalidate();
      say('');
    }
    const ctx = state.context;
    if (!state.conflicted || !ctx) return;
    state.conflicted = false;
    const fresh = new Map(rows.map((r) => [rowKey(ctx, r), r]));
    const kept: StagedChange[] = [];
    for (const c of state.changes) {
      const now = c.kind !== 'insert' && c.original ? fresh.get(rowKey(ctx, c.original)) : undefined;
      if (!now) {
        kept.push(c);
        continue;
      }
      const values = { ...c.values };
      if (c.kind === 'update') for (const k of Object.keys(values)) if (now[k] === values[k]) delete values[k];
      if (c.kind === 'update' && !Object.keys(values).length) continue;
      kept.push({ ...c, original: { ...c.original, ...now }, values });
    }
    state.changes = kept;
    invalidate();
    say('');
  }

  function reset() {
    state.context = null;
    state.resultTarget = null;
    state.changes = [];
    state.blocked = false;
    state.conflicted = false;
    invalidate();
    say('');
  }

  return { state, loadContext, useResultTarget, canEdit, changeFor, stageCell, toggleDelete, addRow, setInsertValue, removeChange, discard, preview, apply, refreshed, reset };
}

export type TableEditor = ReturnType<typeof createTableEditor>;

// What the result grid draws over its rows while edits are staged: per row of the result its
// staged update or delete, and the staged inserts, which the grid draws after the rows.
export interface GridStaged {
  rows: ({ kind: 'update' | 'delete'; values: RowValues } | undefined)[];
  inserts: { id: string; values: RowValues }[];
}

// One edit the grid asks for: a cell of a result row (by index) or of a staged insert (by id).
export type GridEdit = { row: number; column: string; value: Cell } | { insert: string; column: string; value: Cell };

export function gridStaged(editor: TableEditor, result: { columns: { name: string }[]; rows: Cell[][] }): GridStaged | null {
  const ctx = editor.state.context;
  const changes = editor.state.changes;
  if (!ctx || !changes.length) return null;
  const byKey = new Map<string, StagedChange>();
  for (const c of changes) if (c.kind !== 'insert' && c.original) byKey.set(rowKey(ctx, c.original), c);
  const rows = byKey.size
    ? result.rows.map((r) => {
      const c = byKey.get(rowKey(ctx, rowValues(result.columns, r, ctx)));
      return c && c.kind !== 'insert' ? { kind: c.kind, values: c.values } : undefined;
    })
    : [];
  return { rows, inserts: changes.filter((c) => c.kind === 'insert').map((c) => ({ id: c.id, values: c.values })) };
}

export function stageGridEdit(editor: TableEditor, result: { columns: { name: string }[]; rows: Cell[][] }, edit: GridEdit) {
  if ('insert' in edit) editor.setInsertValue(edit.insert, edit.column, edit.value);
  else if (editor.state.context && result.rows[edit.row]) editor.stageCell(rowValues(result.columns, result.rows[edit.row], editor.state.context), edit.column, edit.value);
}

export function toggleGridDelete(editor: TableEditor, result: { columns: { name: string }[]; rows: Cell[][] }, row: number) {
  if (editor.state.context && result.rows[row]) editor.toggleDelete(rowValues(result.columns, result.rows[row], editor.state.context));
}

// A tab's staged edits and what they edit (a Query tab's result cells, an Explore tab's table rows),
// kept while the tab is open but another is shown, so coming back finds the staged edits on the
// rows they were staged on.
export interface TabEdits {
  cells: TableEditor;
  // Explore: the tab is in edit mode.
  editing: Ref<boolean>;
  // The connection the shown result was read on and the one statement that produced it.
  shownFrom: Ref<{ connectionId: string; sql: string } | null>;
  // The query id of the shown result when it is a finished read the backend keeps for evidence.
  evidenceQueryId: Ref<string | null>;
  // The relation the editor works on, with its connection.
  target: string;
}

const tabEditors = new Map<string, TabEdits>();

export function tabEdits(docId: string, invoke: Invoke = bridgeInvoke): TabEdits {
  let kept = tabEditors.get(docId);
  if (!kept) {
    kept = { cells: createTableEditor(invoke), editing: ref(false), shownFrom: ref(null), evidenceQueryId: ref(null), target: '' };
    tabEditors.set(docId, kept);
  }
  return kept;
}

// The tab is gone: nothing of it is kept.
export function forgetTabEdits(docId: string) {
  tabEditors.delete(docId);
}

// Drops what is kept for tabs that are gone.
export function pruneTabEdits(openIds: Iterable<string>) {
  const keep = new Set(openIds);
  for (const id of [...tabEditors.keys()]) if (!keep.has(id)) tabEditors.delete(id);
}
