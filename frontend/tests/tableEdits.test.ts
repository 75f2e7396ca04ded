import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { reactive } from 'vue';
import TableDocument from '../src/components/TableDocument.vue';
import { APP } from '../src/lib/context';
import { newDocument } from '../src/lib/layout';
import { tableRef } from '../src/lib/explore';
import { hasPendingWork } from '../src/lib/pendingWork';
import { APPLY_WAIT_NOTICE_MS, createTableEditor, NO_DEFINITE_OUTCOME, type EditContext, type QueryResultEditTarget } from '../src/lib/tableEdits';
import { capabilitiesOf, installBridge, removeBridge, standIn } from './stubBridge';

afterEach(() => {
  removeBridge();
  document.body.innerHTML = '';
});

const context: EditContext = {
  eligible: true,
  columns: [
    { name: 'id', dataType: 'integer', nullable: false, generated: false, identity: false },
    { name: 'status', dataType: 'text', nullable: false, generated: false, identity: false },
  ],
  keyColumns: ['id'],
};
const target = { connectionId: 'c1', schema: 'public', table: 'orders' };
const row1 = { id: '1', status: 'paid' };
const row2 = { id: '2', status: 'open' };

describe('staged edits', () => {
  it('stages cells, deletes and inserts as one batch of changes', async () => {
    const calls: { name: string; args: Record<string, unknown> }[] = [];
    const ed = createTableEditor(standIn(async (name, args) => {
      calls.push({ name, args });
      return name === 'table_edit_context' ? context : { statements: [{ sql: 'UPDATE …', parameters: ['void'] }], warning: 'w' };
    }));
    await ed.loadContext(target);
    ed.stageCell(row1, 'status', 'void');
    ed.stageCell(row1, 'status', 'paid'); // back to the original: nothing staged
    expect(ed.state.changes).toEqual([]);
    ed.stageCell(row1, 'status', null);
    ed.stageCell(row2, 'status', 'void');
    ed.toggleDelete(row2); // replaces the row's update
    const ins = ed.addRow()!;
    ed.setInsertValue(ins.id, 'status', 'new');
    await ed.preview(target);
    expect(calls[1]).toEqual({
      name: 'table_edit_preview',
      args: { request: { ...target, changes: [
        { kind: 'update', original: row1, values: { status: null } },
        { kind: 'delete', original: row2, values: {} },
        { kind: 'insert', values: { status: 'new' } },
      ] } },
    });
    expect(ed.state.preview?.statements).toHaveLength(1);
    // Any change after the preview withdraws it: apply only sends what was previewed.
    ed.toggleDelete(row2);
    expect(ed.state.preview).toBeNull();
    expect(await ed.apply(target)).toBeNull();
    expect(calls.map((c) => c.name)).not.toContain('table_edit_apply');
  });

  it('never sends an apply again until the rows are read after an indefinite outcome', async () => {
    const cases: [string, () => unknown, string | null, string][] = [
      ['unknown', () => ({ status: 'unknown', affectedRows: '0', message: 'The edit transaction timed out; the commit outcome is unknown. Verify the database before retrying.' }), null, NO_DEFINITE_OUTCOME],
      ['rejected call', () => { throw 'PostgreSQL worker interrupted.'; }, null, NO_DEFINITE_OUTCOME],
      ['malformed reply', () => null, null, NO_DEFINITE_OUTCOME],
      ['conflict', () => ({ status: 'conflict', affectedRows: '0', changeIndex: 0, message: 'The row changed.' }), 'conflict', 'Change 1: The row changed.'],
      ['failed', () => ({ status: 'failed', affectedRows: '0', message: 'Explicit confirmation is required before applying staged edits.' }), 'failed', 'Explicit confirmation is required before applying staged edits.'],
      ['applied', () => ({ status: 'applied', affectedRows: '1' }), 'applied', 'Changes applied (1 row).'],
    ];
    for (const [label, reply, status, message] of cases) {
      let applies = 0;
      const ed = createTableEditor(standIn(async (name) => {
        if (name === 'table_edit_context') return context;
        if (name === 'table_edit_preview') return { statements: [{ sql: 'UPDATE …', parameters: [] }], warning: 'w' };
        applies++;
        return reply();
      }));
      await ed.loadContext(target);
      ed.stageCell(row1, 'status', 'void');
      await ed.preview(target);
      expect(await ed.apply(target), label).toBe(status);
      expect(ed.state.message, label).toBe(message);
      expect(ed.state.changes.length, label).toBe(status === 'applied' ? 0 : 1);
      if (status === null) {
        // A second apply is refused here, with the same sentence and no command.
        expect(ed.state.blocked, label).toBe(true);
        expect(await ed.apply(target), label).toBeNull();
        expect(ed.state.message, label).toBe(NO_DEFINITE_OUTCOME);
        expect(applies, label).toBe(1);
        ed.refreshed();
        await ed.preview(target);
        await ed.apply(target);
        expect(applies, label).toBe(2);
      }
    }
  });
});

describe('what the staged edits say', () => {
  const editorAnswering = (apply: () => unknown) => createTableEditor(standIn(async (name) => {
    if (name === 'table_edit_context') return context;
    if (name === 'table_edit_preview') return { statements: [{ sql: 'UPDATE …', parameters: [] }], warning: 'w' };
    return apply();
  }));

  it('drops the outcome of an earlier batch once another change is staged, but keeps refusing after an indefinite one', async () => {
    const cases: [string, () => unknown, string][] = [
      ['applied', () => ({ status: 'applied', affectedRows: '1' }), ''],
      ['conflict', () => ({ status: 'conflict', affectedRows: '0', changeIndex: 0, message: 'The row changed.' }), ''],
      ['unknown', () => ({ status: 'unknown', affectedRows: '0' }), NO_DEFINITE_OUTCOME],
    ];
    for (const [label, reply, after] of cases) {
      const ed = editorAnswering(reply);
      await ed.loadContext(target);
      ed.stageCell(row1, 'status', 'void');
      await ed.preview(target);
      await ed.apply(target);
      expect(ed.state.message, label).not.toBe('');
      ed.stageCell(row2, 'status', 'void');
      expect(ed.state.message, label).toBe(after);
    }
  });

  it('says an apply that takes a while may be waiting for another session\'s lock, until it answers', async () => {
    vi.useFakeTimers();
    try {
      let answer: (v: unknown) => void = () => {};
      const ed = editorAnswering(() => new Promise((resolve) => (answer = resolve)));
      await ed.loadContext(target);
      ed.stageCell(row1, 'status', 'void');
      await ed.preview(target);
      const applying = ed.apply(target);
      await vi.advanceTimersByTimeAsync(APPLY_WAIT_NOTICE_MS - 1);
      expect(ed.state.waiting).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(ed.state.waiting).toBe(true);
      answer({ status: 'applied', affectedRows: '1' });
      await applying;
      expect(ed.state.waiting).toBe(false);
      expect(ed.state.message).toBe('Changes applied (1 row).');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('query result cell edits', () => {
  // id is an identity key: it identifies rows but cannot be edited; note is shown only.
  const resultTarget: QueryResultEditTarget = {
    relationOid: 16412, schema: 'public', table: 'orders', keyColumns: ['id'],
    editableColumns: [{ name: 'status', nullable: true }, { name: 'total', nullable: false }],
  };
  const shownRow = { id: '1', status: 'paid', total: '10' };

  it('stages updates of the editable columns only, and sends originals of the key and the edited columns with the relation', async () => {
    const calls: { name: string; args: Record<string, unknown> }[] = [];
    const ed = createTableEditor(standIn(async (name, args) => {
      calls.push({ name, args });
      return name === 'table_edit_preview' ? { statements: [{ sql: 'UPDATE …', parameters: [] }], warning: 'w' } : { status: 'applied', affectedRows: '1' };
    }));
    ed.useResultTarget(resultTarget);
    expect(['id', 'status', 'total', 'note'].map((c) => ed.canEdit(c))).toEqual([false, true, true, false]);
    ed.stageCell(shownRow, 'id', '5');
    ed.toggleDelete(shownRow);
    expect(ed.addRow()).toBeNull();
    expect(ed.state.changes).toEqual([]);

    ed.stageCell(shownRow, 'status', null);
    await ed.preview(target);
    const previewed = { ...target, partialOriginal: true, relationOid: 16412, changes: [{ kind: 'update', original: { id: '1', status: 'paid' }, values: { status: null } }] };
    expect(calls[0]).toEqual({ name: 'table_edit_preview', args: { request: previewed } });
    // A later cell withdraws the preview; apply sends only a batch that was previewed, as it was.
    ed.stageCell(shownRow, 'total', '12');
    expect(await ed.apply(target)).toBeNull();
    await ed.preview(target);
    expect(await ed.apply(target)).toBe('applied');
    const both = { ...previewed, changes: [{ kind: 'update', original: { id: '1', status: 'paid', total: '10' }, values: { status: null, total: '12' } }] };
    expect(calls.map((c) => c.name)).toEqual(['table_edit_preview', 'table_edit_preview', 'table_edit_apply']);
    expect(calls[2].args).toEqual({ request: { ...(calls[1].args.request as object), confirmed: true } });
    expect(calls[1].args.request).toEqual(both);
  });
});

// The connection's capabilities are the backend's answer for its kind.
function mountExplore(source: string, handlers: Record<string, (a: Record<string, unknown>) => unknown>, readOnly = false, fileImport: unknown = undefined) {
  const bridge = installBridge({ connection_capabilities: () => capabilitiesOf(source), ...handlers });
  const doc = reactive({ ...newDocument('33333333-3333-4333-8333-333333333333', 'Explore'), table: tableRef('public', 'orders'), sessionConnectionId: 'c1' });
  const snapshot = { rows: [['public', 'orders', 'id', 'integer', 'NO'], ['public', 'orders', 'status', 'text', 'NO'], ['public', 'archive', 'id', 'integer', 'NO']], truncated: false };
  const app = {
    connections: {
      state: reactive({ sessions: [{ info: { id: 'c1', source, database: 'db', user: 'u', tls: false, readOnly, fileImport }, savedId: null, name: 'C', settingsChanged: false, schema: snapshot }], saved: [], busy: false }),
      active: () => undefined,
    },
    preferences: { state: { preferences: { previewRows: 100 } } },
  };
  const w = mount(TableDocument, { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
  return { bridge, w };
}

describe('Explore edits', () => {
  it('previews a cell edit, keeps it after an indefinite apply, and applies it once the rows were read again', async () => {
    let status = 'paid';
    const applies: unknown[] = [];
    const outcomes = [{ status: 'unknown', affectedRows: '0', message: 'The connection changed after the edit transaction; verify the commit outcome before retrying.' }, { status: 'applied', affectedRows: '1' }];
    const { bridge, w } = mountExplore('postgres', {
      browse_table: () => ({
        result: { columns: [{ name: 'id', key: 'id', dataType: 'int4' }, { name: 'status', key: 'status', dataType: 'text' }], rows: [['1', status], ['2', 'open']], durationMs: 1, truncated: false, returnedRows: 2 },
        hasMore: false,
      }),
      table_edit_context: () => context,
      table_edit_preview: () => ({ statements: [{ sql: 'UPDATE "public"."orders" SET "status" = $1 WHERE "id" = $2', parameters: ['void', '1'] }], warning: 'Apply revalidates the table and rolls back the entire batch on any conflict or error.' }),
      table_edit_apply: (a) => {
        applies.push(a.request);
        return outcomes.shift();
      },
    });
    await flushPromises();
    const button = (id: string) => w.find(`[data-testid="${id}"]`).element as HTMLButtonElement;
    await w.find('[data-testid="load-rows"]').trigger('click');
    await flushPromises();
    await w.find('[data-testid="edit-rows"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'table_edit_context')?.args).toEqual({ request: target });

    await w.find('[data-row="0"] .rg-td[aria-colindex="2"]').trigger('mousedown', { button: 0 });
    await w.find('[data-testid="grid-viewport"]').trigger('keydown', { key: 'F2' });
    await flushPromises();
    await w.find('[data-testid="cell-input"]').setValue('void');
    await w.find('[data-testid="cell-input"]').trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(w.find('[data-row="0"] .rg-td[aria-colindex="2"]').text()).toBe('void');
    expect(w.find('[data-testid="edit-count"]').text()).toBe('1 staged change');
    expect(hasPendingWork()).toBe(true);
    expect(button('edit-apply').disabled).toBe(true);

    await w.find('[data-testid="edit-preview-button"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="edit-preview"]').text()).toContain('UPDATE "public"."orders" SET "status" = $1 WHERE "id" = $2');
    await w.find('[data-testid="edit-apply"]').trigger('click');
    await flushPromises();
    expect(applies[0]).toEqual({ ...target, confirmed: true, changes: [{ kind: 'update', original: { id: '1', status: 'paid' }, values: { status: 'void' } }] });
    expect(w.find('[data-testid="edit-message"]').text()).toBe(NO_DEFINITE_OUTCOME);
    expect(w.find('[data-testid="edit-detail"]').text()).toContain('verify the commit outcome');
    expect(w.find('[data-testid="edit-count"]').text()).toBe('1 staged change');
    expect(button('edit-apply').disabled).toBe(true);

    // Refresh: the rows are read again; the same batch must be previewed before it can go.
    await w.find('[data-testid="load-rows"]').trigger('click');
    await flushPromises();
    expect(button('edit-apply').disabled).toBe(true);
    await w.find('[data-testid="edit-preview-button"]').trigger('click');
    await flushPromises();
    status = 'void';
    await w.find('[data-testid="edit-apply"]').trigger('click');
    await flushPromises();
    expect(applies).toHaveLength(2);
    expect(w.find('[data-testid="edit-count"]').text()).toBe('0 staged changes');
    expect(hasPendingWork()).toBe(false);
    // Applied: the page is read again and shows the database's row.
    expect(bridge.names().filter((n) => n === 'browse_table')).toHaveLength(3);
    expect(w.find('[data-row="0"] .rg-td[aria-colindex="2"]').text()).toBe('void');
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('after a conflict, Refresh takes the staged edit over onto the row as it now is', async () => {
    let status = 'paid';
    const applies: unknown[] = [];
    const outcomes = [{ status: 'conflict', affectedRows: '0', changeIndex: 0, message: 'The row changed since it was read.' }, { status: 'applied', affectedRows: '1' }];
    const { w } = mountExplore('postgres', {
      browse_table: () => ({
        result: { columns: [{ name: 'id', key: 'id', dataType: 'int4' }, { name: 'status', key: 'status', dataType: 'text' }], rows: [['1', status], ['2', 'open']], durationMs: 1, truncated: false, returnedRows: 2 },
        hasMore: false,
      }),
      table_edit_context: () => context,
      table_edit_preview: () => ({ statements: [{ sql: 'UPDATE "public"."orders" SET "status" = $1 WHERE "id" = $2', parameters: ['void', '1'] }], warning: null }),
      table_edit_apply: (a) => {
        applies.push(a.request);
        return outcomes.shift();
      },
    });
    await flushPromises();
    const click = async (id: string) => {
      await w.find(`[data-testid="${id}"]`).trigger('click');
      await flushPromises();
    };
    await click('load-rows');
    await click('edit-rows');
    await w.find('[data-row="0"] .rg-td[aria-colindex="2"]').trigger('mousedown', { button: 0 });
    await w.find('[data-testid="grid-viewport"]').trigger('keydown', { key: 'F2' });
    await flushPromises();
    await w.find('[data-testid="cell-input"]').setValue('void');
    await w.find('[data-testid="cell-input"]').trigger('keydown', { key: 'Enter' });
    await flushPromises();
    status = 'shipped'; // someone else changes the row
    await click('edit-preview-button');
    await click('edit-apply');
    expect(w.find('[data-testid="edit-message"]').text()).toBe('Change 1: The row changed since it was read.');

    await click('load-rows');
    expect(w.find('[data-testid="edit-message"]').exists() ? w.find('[data-testid="edit-message"]').text() : '').toBe('');
    expect(w.find('[data-testid="edit-count"]').text()).toBe('1 staged change');
    expect(w.find('[data-row="0"] .rg-td[aria-colindex="2"]').text()).toBe('void');
    await click('edit-preview-button');
    await click('edit-apply');
    expect(applies[1]).toEqual({ ...target, confirmed: true, changes: [{ kind: 'update', original: { id: '1', status: 'shipped' }, values: { status: 'void' } }] });
    expect(w.find('[data-testid="edit-count"]').text()).toBe('0 staged changes');
    w.unmount();
  });

  it('shows why a table cannot be edited', async () => {
    const reason = 'This connection is read-only. Turn off Read-only in its connection settings before making changes.';
    const { w } = mountExplore('sqlite', { table_edit_context: () => ({ eligible: false, reason, columns: [], keyColumns: [] }) }, true);
    await flushPromises();
    await w.find('[data-testid="edit-rows"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="edit-message"]').text()).toBe(reason);
    expect(w.find('[data-testid="edit-preview-button"]').exists()).toBe(false);
    w.unmount();
  });

  it('offers schema change, compare and editing as the backend answers for the connection', async () => {
    const cases: [string, boolean, boolean, boolean][] = [
      // kind, schema change, schema compare, edit rows
      ['postgres', true, true, true],
      ['sqlite', true, true, true],
      ['duckdb', true, true, true],
      ['mysql', true, true, true],
      ['mariadb', true, true, true],
      ['sqlserver', true, false, true],
      ['clickhouse', false, false, false],
      ['redis', false, false, false],
    ];
    for (const [source, change, compare, edit] of cases) {
      const { w } = mountExplore(source, {});
      await flushPromises();
      expect(w.find('[data-testid="open-schema-change"]').exists(), source).toBe(change);
      expect(w.find('[data-testid="open-schema-compare"]').exists(), source).toBe(compare);
      expect(w.find('[data-testid="edit-rows"]').exists(), source).toBe(edit);
      w.unmount();
      removeBridge();
    }
    // An imported file's snapshot: read-only for good, so neither edits nor imports are offered.
    const { w } = mountExplore('duckdb', { connection_capabilities: () => capabilitiesOf('duckdb', { importTarget: true }) }, true,
      { formatVersion: 1, format: 'csv', sourceName: 'orders.csv' });
    await flushPromises();
    expect(w.find('[data-testid="edit-rows"]').exists()).toBe(false);
    expect(w.find('[data-testid="open-import"]').exists()).toBe(false);
    expect(w.find('[data-testid="open-export-table"]').exists()).toBe(true);
    w.unmount();
  });
});
