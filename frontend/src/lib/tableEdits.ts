// Staged row edits of one Explore table. Changes are collected on the client, previewed as the
// database's exact statements, and applied only as previewed. An apply that does not come back
// with a definite outcome is never sent again: the staged changes stay, and a second apply is
// refused until the rows have been read again.
import { reactive } from 'vue';
import { errorText, newId } from './bridge';

// The kinds whose tables can be edited in place. The backend still decides per table (keys,
// views, read-only connections) through table_edit_context; this is the one place the window
// gates editing by kind.
export const EDIT_KINDS = ['postgres', 'mysql', 'mariadb', 'sqlite', 'oracle', 'sqlserver', 'duckdb'];

export function offersTableEdits(source: string | null | undefined): boolean {
  return !!source && EDIT_KINDS.includes(source);
}

export type Cell = string | null;
export type RowValues = Record<string, Cell>;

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

export const NO_DEFINITE_OUTCOME = 'The apply request did not return a definitive outcome. Refresh before applying again.';
export const MALFORMED_PREVIEW = 'The database returned no edit preview.';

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

type Invoke = (name: string, args: Record<string, unknown>) => Promise<unknown>;

export function createTableEditor(invoke: Invoke) {
  const state = reactive({
    context: null as EditContext | null,
    changes: [] as StagedChange[],
    preview: null as EditPreview | null,
    message: '',
    detail: '',
    busy: false,
    // Set when an apply came back without a definite outcome; cleared only by reading the rows
    // again (refreshed()).
    blocked: false,
  });
  // The exact batch that the shown preview describes; apply sends this and nothing else.
  let previewed: StagedChange[] | null = null;

  function invalidate() {
    state.preview = null;
    previewed = null;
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

  function changeFor(original: RowValues): StagedChange | undefined {
    const ctx = state.context!;
    const key = rowKey(ctx, original);
    return state.changes.find((c) => c.kind !== 'insert' && c.original && rowKey(ctx, c.original) === key);
  }

  // A cell of a browsed row; a value equal to the original unstages that cell.
  function stageCell(original: RowValues, column: string, value: Cell) {
    if (!state.context?.eligible) return;
    invalidate();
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
    if (!state.context?.eligible) return;
    invalidate();
    const change = changeFor(original);
    state.changes = state.changes.filter((c) => c !== change);
    if (change?.kind !== 'delete') state.changes.push({ id: newId(), kind: 'delete', original: { ...original }, values: {} });
  }

  function addRow(): StagedChange | null {
    if (!state.context?.eligible) return null;
    invalidate();
    state.changes.push({ id: newId(), kind: 'insert', values: {} });
    return state.changes[state.changes.length - 1];
  }

  // An insert leaves every column it does not set to the database.
  function setInsertValue(id: string, column: string, value: Cell | undefined) {
    const change = state.changes.find((c) => c.id === id && c.kind === 'insert');
    if (!change) return;
    invalidate();
    if (value === undefined) delete change.values[column];
    else change.values[column] = value;
  }

  function removeChange(id: string) {
    invalidate();
    state.changes = state.changes.filter((c) => c.id !== id);
  }

  function discard() {
    invalidate();
    state.changes = [];
    say('');
  }

  function wireChanges(changes: StagedChange[]) {
    return changes.map((c) => (c.kind === 'insert' ? { kind: c.kind, values: { ...c.values } } : { kind: c.kind, original: { ...c.original }, values: { ...c.values } }));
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
      const reply = await invoke('table_edit_preview', { request: { ...target, changes: wireChanges(batch) } });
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
    let reply: unknown;
    try {
      reply = await invoke('table_edit_apply', { request: { ...target, changes: wireChanges(batch), confirmed: true } });
    } catch (e) {
      // The request may have reached the database: treat it as an unknown outcome.
      reply = { status: 'unknown', affectedRows: '0', message: errorText(e) };
    } finally {
      state.busy = false;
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
    const at = typeof reply.changeIndex === 'number' ? `Change ${reply.changeIndex + 1}: ` : '';
    say(`${at}${reply.message ?? 'The staged edits were not applied.'}`);
    return reply.status;
  }

  // The rows were read again: a blocked apply may be attempted anew (its row checks find out
  // whether the earlier one committed).
  function refreshed() {
    if (state.blocked) {
      state.blocked = false;
      invalidate();
      say('');
    }
  }

  function reset() {
    state.context = null;
    state.changes = [];
    state.blocked = false;
    invalidate();
    say('');
  }

  return { state, loadContext, changeFor, stageCell, toggleDelete, addRow, setInsertValue, removeChange, discard, preview, apply, refreshed, reset };
}

export type TableEditor = ReturnType<typeof createTableEditor>;
