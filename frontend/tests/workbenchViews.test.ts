import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { reactive } from 'vue';
import ResultGrid from '../src/components/ResultGrid.vue';
import PlanTree from '../src/components/PlanTree.vue';
import StructureView from '../src/components/StructureView.vue';
import TableDocument from '../src/components/TableDocument.vue';
import TableBrowser from '../src/components/TableBrowser.vue';
import ContextMenu from '../src/components/ContextMenu.vue';
import SqlEditor from '../src/components/SqlEditor.vue';
import { DISPLAY_CHARS, selectionText, viewerContent } from '../src/lib/grid';
import { readPlan } from '../src/lib/plan';
import { UNAVAILABLE } from '../src/lib/structure';
import { tabFromKey } from '../src/lib/shortcuts';
import { errorOffset, nearOffset } from '../src/lib/statements';
import { connectionSummary } from '../src/lib/connectionLabel';
import { resolveTheme } from '../src/lib/theme';
import { APP } from '../src/lib/context';
import { DRAFT_LIMIT, newDocument } from '../src/lib/layout';
import { EditorView } from '@codemirror/view';
import { tableRef } from '../src/lib/explore';
import type { GridStaged } from '../src/lib/tableEdits';
import { capabilitiesOf, installBridge, removeBridge } from './stubBridge';
import { CLOSE_TAB, guardStep, hasPendingWork } from '../src/lib/pendingWork';

afterEach(() => {
  removeBridge();
  document.body.innerHTML = '';
});

const wide = (rows: number, cols: number) => ({
  columns: Array.from({ length: cols }, (_, j) => ({ name: `c${j}`, key: `c${j}`, dataType: 'text' })),
  rows: Array.from({ length: rows }, (_, i) => Array.from({ length: cols }, (_, j) => `r${i}c${j}`)),
  durationMs: 1, truncated: true, returnedRows: rows,
});

describe('result grid', () => {
  it('keeps only the rows and columns in view in the document, and reaches the last row', async () => {
    const w = mount(ResultGrid, { props: { result: wide(1000, 50) }, attachTo: document.body });
    await flushPromises();
    const rows = w.findAll('.rg-row');
    expect(rows.length).toBeGreaterThan(10);
    expect(rows.length).toBeLessThan(200);
    expect(w.findAll('.rg-td').length).toBeLessThan(rows.length * 50);
    expect(w.text()).toContain('truncated at the row limit');
    const vp = w.find('[data-testid="grid-viewport"]').element as HTMLElement;
    vp.scrollTop = 999 * 26;
    await w.find('[data-testid="grid-viewport"]').trigger('scroll');
    expect(w.find('[data-row="999"]').exists()).toBe(true);
    expect(w.find('[data-row="0"]').exists()).toBe(false);
    vp.scrollTop = 0;
    await w.find('[data-testid="grid-viewport"]').trigger('scroll');
    expect(w.find('[data-row="0"]').exists()).toBe(true);
  });

  it('draws NULL apart from the text NULL, cuts a long value and shows it whole in the viewer', async () => {
    const long = 'x'.repeat(100 * 1024);
    // Markup in a value is its text, never elements of the page.
    const markup = '<img src=x onerror="alert(1)">&amp;';
    const result = { columns: [{ name: 'a', key: 'a', dataType: 'text' }], rows: [[null], ['NULL'], [long], [markup]], durationMs: 1, truncated: false, returnedRows: 4 };
    const w = mount(ResultGrid, { props: { result }, attachTo: document.body });
    await flushPromises();
    const cells = w.findAll('.rg-td');
    expect(cells.map((c) => [c.text(), c.classes('null')])).toEqual([['NULL', true], ['NULL', false], [expect.any(String), false], [markup, false]]);
    expect(w.find('.rg-td img').exists()).toBe(false);
    expect(cells[2].text().length).toBe(DISPLAY_CHARS + 1);
    await cells[2].trigger('dblclick');
    await vi.waitFor(() => expect(w.find('[data-testid="viewer-text"]').exists()).toBe(true));
    expect(w.find('[data-testid="viewer-text"]').text()).toBe(long);
    await w.find('[data-testid="cell-viewer"]').trigger('keydown', { key: 'Escape' });
    expect(w.find('[data-testid="cell-viewer"]').exists()).toBe(false);
  });

  it('draws a field a document lacks apart from a null and from the text "missing"', async () => {
    const result = {
      columns: [{ name: 'name', key: 'c0', dataType: 'text' }, { name: 'age', key: 'c1', dataType: 'bigint' }],
      rows: [['Ada', null], [null, null], ['missing', '3']],
      missingCells: [[0, 1], [1, 0]] as [number, number][],
      durationMs: 1, truncated: false, returnedRows: 3,
    };
    const w = mount(ResultGrid, { props: { result }, attachTo: document.body });
    await flushPromises();
    const drawn = w.findAll('.rg-td').map((c) => [c.text(), c.classes('missing'), c.classes('null')]);
    expect(drawn).toEqual([
      ['Ada', false, false], ['missing', true, false],
      ['missing', true, false], ['NULL', false, true],
      ['missing', false, false], ['3', false, false],
    ]);
    // A result without the marker draws its NULLs as before.
    await w.setProps({ result: { ...result, missingCells: undefined } });
    expect(w.findAll('.rg-td.missing')).toHaveLength(0);
    expect(w.findAll('.rg-td.null')).toHaveLength(3);
  });

  it('opens JSON and document cells as trees, and leaves JSON-looking text as text', async () => {
    const result = {
      columns: [{ name: 'j', key: 'j', dataType: 'json' }, { name: 'd', key: 'd', dataType: 'document' }, { name: 't', key: 't', dataType: 'text' }],
      rows: [['{"a":1}', '{"item":"ink"}', '{"b":2}']], durationMs: 1, truncated: false, returnedRows: 1,
    };
    const w = mount(ResultGrid, { props: { result }, attachTo: document.body });
    await flushPromises();
    const toggles = w.findAll('[data-testid="json-cell-toggle"]');
    expect(toggles.length).toBe(2);
    await toggles[1].trigger('click');
    await vi.waitFor(() => expect(w.find('[data-testid="json-tree"]').exists()).toBe(true));
    expect(w.find('[data-testid="json-tree"]').text()).toContain('ink');
  });

  it('copies a cell, a range and a row through result_copy_text, from the keyboard and its menu', async () => {
    const bridge = installBridge();
    const result = wide(5, 3);
    const menu = mount(ContextMenu, { attachTo: document.body });
    const w = mount(ResultGrid, { props: { result }, attachTo: document.body });
    await flushPromises();
    const cell = (i: number, j: number) => w.find(`[data-row="${i}"] .rg-td[aria-colindex="${j + 1}"]`);
    await cell(1, 0).trigger('mousedown', { button: 0 });
    const vp = w.find('[data-testid="grid-viewport"]');
    await vp.trigger('keydown', { key: 'c', ctrlKey: true });
    await cell(2, 1).trigger('mousedown', { button: 0, shiftKey: true });
    await vp.trigger('keydown', { key: 'c', ctrlKey: true });
    await vp.trigger('keydown', { key: 'ArrowDown', shiftKey: true });
    expect(w.findAll('.rg-td.selected').length).toBe(6);
    await cell(4, 2).trigger('contextmenu');
    await flushPromises();
    expect(menu.findAll('[role="menuitem"]').map((b) => b.text())).toEqual(['Copy cell', 'Copy row', 'View value']);
    await menu.find('[data-menu="Copy row"]').trigger('click');
    await flushPromises();
    const copied = bridge.calls.filter((c) => c.name === 'result_copy_text').map((c) => c.args.content);
    expect(copied).toEqual(['r1c0', '"c0"\t"c1"\r\n"r1c0"\t"r1c1"\r\n"r2c0"\t"r2c1"\r\n', '"c0"\t"c1"\t"c2"\r\n"r4c0"\t"r4c1"\t"r4c2"\r\n']);
    expect(bridge.violations).toEqual([]);
    menu.unmount();
  });

  it('edits as it draws: staged values, deleted and new rows over the same rows, and edits handed out as events', async () => {
    const result = { ...wide(3, 3), truncated: false };
    const staged: GridStaged = {
      rows: [{ kind: 'update' as const, values: { c1: null } }, { kind: 'delete' as const, values: {} }, undefined],
      inserts: [{ id: 'n1', values: { c0: 'new' } }],
    };
    const menu = mount(ContextMenu, { attachTo: document.body });
    const w = mount(ResultGrid, { props: { result, editable: true, deletable: true, canEdit: (c: string) => c !== 'c2', staged }, attachTo: document.body });
    await flushPromises();
    const cell = (i: number, j: number) => w.find(`[data-row="${i}"] .rg-td[aria-colindex="${j + 1}"]`);
    const vp = w.find('[data-testid="grid-viewport"]');
    expect([cell(0, 1).text(), cell(0, 1).classes('staged'), cell(0, 1).classes('null')]).toEqual(['NULL', true, true]);
    expect(w.find('[data-row="1"]').classes()).toContain('deleted');
    expect([w.find('[data-row="3"] .rg-gutter').text(), cell(3, 0).text(), cell(3, 1).text()]).toEqual(['+', 'new', 'DEFAULT']);
    // F2 edits, Enter keeps; Escape drops; a column that takes no edits opens nothing.
    const edit = async (i: number, j: number, value: string, key: string) => {
      await cell(i, j).trigger('mousedown', { button: 0 });
      await vp.trigger('keydown', { key: 'F2' });
      const input = w.find('[data-testid="cell-input"]');
      if (!input.exists()) return false;
      await input.setValue(value);
      await input.trigger('keydown', { key });
      return true;
    };
    expect(await edit(2, 0, 'typed', 'Enter')).toBe(true);
    expect(await edit(2, 1, 'dropped', 'Escape')).toBe(true);
    expect(await edit(3, 1, 'later', 'Enter')).toBe(true);
    expect(await edit(2, 2, 'no', 'Enter')).toBe(false);
    expect(await edit(1, 0, 'deleted row', 'Enter')).toBe(false);
    expect(w.emitted('edit')).toEqual([[{ row: 2, column: 'c0', value: 'typed' }], [{ insert: 'n1', column: 'c1', value: 'later' }]]);
    await cell(0, 0).trigger('mousedown', { button: 0 });
    await vp.trigger('keydown', { key: 'Delete' });
    await cell(3, 0).trigger('contextmenu');
    await flushPromises();
    expect(menu.findAll('[role="menuitem"]').map((b) => b.text())).toEqual(['Copy cell', 'Copy row', 'View value', 'Edit cell', 'Set to NULL', 'Remove new row']);
    await menu.find('[data-menu="Remove new row"]').trigger('click');
    expect(w.emitted('toggleDelete')).toEqual([[0]]);
    expect(w.emitted('removeInsert')).toEqual([['n1']]);
    menu.unmount();
  });

  it('reads whole values for the viewer and copies a single NULL as nothing', () => {
    expect(viewerContent('{"a":[1,2]}', 'jsonb')).toEqual({ kind: 'json', text: '{\n  "a": [\n    1,\n    2\n  ]\n}' });
    expect(viewerContent('\\xdeadbeef', 'bytea')).toEqual({ kind: 'hex', text: '00000000  de ad be ef' });
    expect(viewerContent('{not json', 'text')).toEqual({ kind: 'text', text: '{not json' });
    expect(viewerContent(null)).toEqual({ kind: 'null', text: 'NULL' });
    expect(selectionText({ columns: [{ name: 'a', key: 'a', dataType: '' }], rows: [[null]] }, { r0: 0, c0: 0, r1: 0, c1: 0 })).toBe('');
  });
});

const plan = (doc: unknown) => ({ columns: [{ name: 'QUERY PLAN', key: 'QUERY PLAN', dataType: 'json' }], rows: [[JSON.stringify(doc)]], durationMs: 1, truncated: false, returnedRows: 1 });

describe('plans', () => {
  it('reads a nested plan document as a tree with the slowest node marked', () => {
    const measured = plan([{
      Plan: {
        'Node Type': 'Hash Join', 'Join Type': 'Inner', 'Plan Rows': 10, 'Actual Rows': 12, 'Total Cost': 40.5, 'Actual Total Time': 9, 'Actual Loops': 1,
        Plans: [
          { 'Node Type': 'Seq Scan', 'Relation Name': 'a', Alias: 'x', 'Plan Rows': 100, 'Actual Rows': 100, 'Total Cost': 20, 'Actual Total Time': 7, 'Actual Loops': 1 },
          { 'Node Type': 'Hash', 'Plan Rows': 5, 'Total Cost': 10, 'Actual Total Time': 1, 'Actual Loops': 1,
            Plans: [{ 'Node Type': 'Index Scan', 'Relation Name': 'b', 'Index Name': 'b_pkey', 'Plan Rows': 5, 'Total Cost': 9, 'Actual Total Time': 0.5, 'Actual Loops': 1 }] },
        ],
      },
      'Planning Time': 0.2, 'Execution Time': 9.5,
    }]);
    const p = readPlan(measured)!;
    expect(p.nodes.map((n) => [n.depth, n.operation, n.relation])).toEqual([
      [0, 'Inner Hash Join', null], [1, 'Seq Scan', 'a x'], [1, 'Hash', null], [2, 'Index Scan', 'b using b_pkey'],
    ]);
    expect(p.nodes.filter((n) => n.slowest).map((n) => n.operation)).toEqual(['Seq Scan']);
    expect([p.measured, p.executionMs]).toEqual([true, 9.5]);
    // Estimated only: the largest own cost is the slowest.
    const est = readPlan(plan({ Plan: { 'Node Type': 'Sort', 'Total Cost': 50, Plans: [{ 'Node Type': 'Seq Scan', 'Total Cost': 45 }] } }))!;
    expect(est.nodes.find((n) => n.slowest)?.operation).toBe('Seq Scan');
    expect(est.measured).toBe(false);
  });

  it('opens a node\'s detail: its conditions, filters and buffers, by click or Enter', async () => {
    const doc = plan([{ Plan: {
      'Node Type': 'Hash Join', 'Join Type': 'Inner', 'Hash Cond': '(o.customer_id = c.id)', 'Total Cost': 40,
      Plans: [{ 'Node Type': 'Index Scan', 'Relation Name': 'c', 'Index Cond': '(id > 10)', Filter: '(active)', 'Rows Removed by Filter': 3,
        'Shared Hit Blocks': 7, Output: ['c.id', 'c.name'], 'Total Cost': 9 }],
    } }]);
    const w = mount(PlanTree, { props: { plan: readPlan(doc)! }, attachTo: document.body });
    const nodes = w.findAll('[data-testid="plan-node"]');
    await nodes[1].trigger('click');
    const detail = () => w.findAll('[data-testid="plan-node-detail"] dt').map((dt) => `${dt.text()}=${dt.element.nextElementSibling?.textContent}`);
    expect(detail()).toEqual(['Index Cond=(id > 10)', 'Filter=(active)', 'Rows Removed by Filter=3', 'Shared Hit Blocks=7', 'Output=c.id, c.name']);
    await nodes[1].trigger('click');
    await nodes[0].trigger('keydown', { key: 'Enter' });
    expect(detail()).toEqual(['Hash Cond=(o.customer_id = c.id)']);
    w.unmount();
  });

  it('reads a winning plan of stages as a tree, at the top or under a pipeline\'s first stage', () => {
    // The planner's answer as the connection returns it (canonical Extended JSON).
    const find = {
      queryPlanner: {
        namespace: 'shop.orders', parsedQuery: {},
        winningPlan: { stage: 'LIMIT', limitAmount: { $numberLong: '100' }, inputStage: { stage: 'FETCH', inputStage: { stage: 'IXSCAN', indexName: 'age_1' } } },
        rejectedPlans: [],
      },
      ok: { $numberDouble: '1.0' },
    };
    expect(readPlan(plan(find))!.nodes.map((n) => [n.depth, n.operation, n.relation])).toEqual([
      [0, 'LIMIT', null], [1, 'FETCH', null], [2, 'IXSCAN', 'using age_1'],
    ]);
    const pipeline = {
      stages: [
        { $cursor: { queryPlanner: { winningPlan: { queryPlan: { stage: 'OR', inputStages: [{ stage: 'IXSCAN', indexName: 'a_1' }, { stage: 'COLLSCAN' }] } } } } },
        { $group: { _id: '$a' } },
      ],
    };
    expect(readPlan(plan(pipeline))!.nodes.map((n) => [n.depth, n.operation])).toEqual([[0, 'OR'], [1, 'IXSCAN'], [1, 'COLLSCAN']]);
  });

  it('reads rows that name their parent as a tree, and leaves other results alone', () => {
    const rows = {
      columns: ['id', 'parent', 'notused', 'detail'].map((n) => ({ name: n, key: n, dataType: '' })),
      rows: [['2', '0', '0', 'SCAN a'], ['4', '0', '0', 'SEARCH b USING INDEX i (x=?)'], ['7', '4', '0', 'USE TEMP B-TREE']],
      durationMs: 1, truncated: false, returnedRows: 3,
    };
    expect(readPlan(rows)!.nodes.map((n) => [n.depth, n.operation])).toEqual([[0, 'SCAN a'], [0, 'SEARCH b USING INDEX i (x=?)'], [1, 'USE TEMP B-TREE']]);
    expect(readPlan(wide(2, 2))).toBeNull();
    expect(readPlan(plan({ queryPlanner: { winningPlan: { notAStage: 1 } } }))).toBeNull();
    expect(readPlan(plan({ rows: [] }))).toBeNull();
  });
});

const available = <T>(value: T) => ({ status: 'available' as const, value });
const metadata = {
  source: 'postgres', schema: 'public', table: 'orders',
  indexes: available([
    { name: 'orders_pkey', columns: ['id'], unique: true, primary: true, definition: 'CREATE UNIQUE INDEX orders_pkey ON public.orders USING btree (id)' },
    { name: 'orders_code_key', columns: ['code'], unique: true, primary: false, definition: null },
  ]),
  ddl: { status: 'unavailable' as const, reason: 'Authoritative table DDL is unavailable for this adapter.' },
  objectKind: available('table'),
  columns: available([
    { name: 'id', dataType: 'integer', nullable: false, defaultExpression: null },
    { name: 'code', dataType: 'text', nullable: true, defaultExpression: "'x'::text" },
    { name: 'customer_id', dataType: 'integer', nullable: true, defaultExpression: null },
  ]),
  constraints: available([
    { name: 'orders_pkey', kind: 'primary' as const, columns: ['id'], definition: null },
    { name: 'orders_amount_check', kind: 'check' as const, columns: [], definition: 'CHECK (id > 0)' },
  ]),
  relationships: available([
    { name: 'orders_customer_fk', from: { schema: 'public', table: 'orders' }, to: { schema: 'public', table: 'customers' }, columns: [{ from: 'customer_id', to: 'id' }], onUpdate: 'NO ACTION', onDelete: 'CASCADE' },
    { name: 'lines_order_fk', from: { schema: 'public', table: 'lines' }, to: { schema: 'public', table: 'orders' }, columns: [{ from: 'order_id', to: 'id' }], onUpdate: null, onDelete: null },
  ]),
};

describe('structure', () => {
  it('shows columns with keys, indexes, constraints and foreign keys both ways as tables', () => {
    const w = mount(StructureView, { props: { metadata } });
    expect(w.findAll('table').length).toBe(4);
    const keys = w.findAll('[data-testid="structure-columns"] tbody tr').map((r) => r.findAll('td').map((d) => d.text()));
    expect(keys).toEqual([['id', 'integer', 'No', '—', 'PK'], ['code', 'text', 'Yes', "'x'::text", 'UQ'], ['customer_id', 'integer', 'Yes', '—', 'FK']]);
    expect(w.findAll('[data-testid="structure-indexes"] tbody tr').length).toBe(2);
    expect(w.find('[data-testid="structure-constraints"]').text()).toContain('CHECK (id > 0)');
    const fk = w.find('[data-testid="structure-foreign-keys"]').text();
    expect(fk).toContain('public.customers (id)');
    expect(fk).toContain('referenced by public.lines (order_id)');
    // No DDL: the part is left out, and the backend's reason never shows.
    expect(w.text()).not.toContain('Authoritative');
    expect(w.text()).not.toContain('{');
  });

  it('shows one short line for a part that is unavailable', () => {
    const w = mount(StructureView, { props: { metadata: { ...metadata, indexes: { status: 'unavailable', reason: 'Index listing failed in the adapter.' } } } });
    expect(w.find('[data-testid="structure-indexes"]').text()).toBe(`Indexes${UNAVAILABLE}`);
    expect(w.findAll('table').length).toBe(3);
  });
});

describe('Explore keeps a tab', () => {
  it('shows the rows it loaded again after switching away, without a new query', async () => {
    const bridge = installBridge({
      browse_table: () => ({ result: { columns: [{ name: 'id', key: 'id', dataType: 'integer' }], rows: [['7']], durationMs: 1, truncated: false, returnedRows: 1 }, hasMore: false }),
    });
    const snapshot = { rows: [['main', 'invoices', 'id', 'integer', 'NO']], truncated: false };
    const doc = reactive({ ...newDocument('55555555-5555-4555-8555-555555555555', 'Explore'), table: tableRef('main', 'invoices'), sessionConnectionId: 'c1' });
    const app = {
      connections: {
        state: reactive({ sessions: [{ info: { id: 'c1', source: 'sqlite', database: '/x.sqlite', user: '', tls: false, readOnly: false }, savedId: null, name: 'S', settingsChanged: false, schema: snapshot }], saved: [], busy: false }),
        active: () => undefined,
      },
      preferences: { state: { preferences: { previewRows: 100 } } },
    };
    const opts = { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } };
    const first = mount(TableDocument, opts);
    await flushPromises();
    await first.find('[data-testid="load-rows"]').trigger('click');
    await flushPromises();
    first.unmount();
    const again = mount(TableDocument, opts);
    await flushPromises();
    expect(again.find('.rg-td').text()).toBe('7');
    expect(again.text()).not.toContain('Rows load when you ask');
    expect(bridge.names().filter((n) => n === 'browse_table').length).toBe(1);
    again.unmount();
  });
});

describe('Explore keeps staged edits with the tab', () => {
  it('keeps two staged cells while another tab is shown, asks on close, keeps them when declined and drops them when agreed', async () => {
    installBridge({
      connection_capabilities: () => capabilitiesOf('sqlite'),
      browse_table: () => ({ result: { columns: [{ name: 'id', key: 'id', dataType: 'integer' }, { name: 'status', key: 'status', dataType: 'text' }],
        rows: [['1', 'paid'], ['2', 'open']], durationMs: 1, truncated: false, returnedRows: 2 }, hasMore: false }),
      table_edit_context: () => ({ eligible: true, keyColumns: ['id'], columns: [
        { name: 'id', dataType: 'integer', nullable: false, generated: false, identity: false },
        { name: 'status', dataType: 'text', nullable: true, generated: false, identity: false }] }),
    });
    const snapshot = { rows: [['main', 'invoices', 'id', 'integer', 'NO'], ['main', 'invoices', 'status', 'text', 'YES']], truncated: false };
    const doc = reactive({ ...newDocument('66666666-6666-4666-8666-666666666666', 'Explore'), title: 'invoices · S', table: tableRef('main', 'invoices'), sessionConnectionId: 'c1' });
    const app = {
      connections: {
        state: reactive({ sessions: [{ info: { id: 'c1', source: 'sqlite', database: '/x.sqlite', user: '', tls: false, readOnly: false }, savedId: null, name: 'S', settingsChanged: false, schema: snapshot }], saved: [], busy: false }),
        active: () => undefined,
      },
      preferences: { state: { preferences: { previewRows: 100 } } },
      workspace: { state: { layout: { documents: [doc] } } },
    };
    const opts = { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } };
    const cell = (w: ReturnType<typeof mount>, row: number) =>
      w.find(`[data-testid="result-grid"] .rg-row[data-row="${row}"] .rg-td[aria-colindex="${w.find('.rg-th[data-col="status"]').attributes('aria-colindex')}"]`);
    const first = mount(TableDocument, opts);
    await flushPromises();
    await first.find('[data-testid="load-rows"]').trigger('click');
    await flushPromises();
    await first.find('[data-testid="edit-rows"]').trigger('click');
    await flushPromises();
    for (const [row, value] of [[0, 'void'], [1, 'late']] as const) {
      await cell(first, row).trigger('mousedown', { button: 0 });
      await first.find('[data-testid="grid-viewport"]').trigger('keydown', { key: 'F2' });
      await flushPromises();
      await first.find('[data-testid="cell-input"]').setValue(value);
      await first.find('[data-testid="cell-input"]').trigger('keydown', { key: 'Enter' });
      await flushPromises();
    }
    expect(first.find('[data-testid="edit-count"]').text()).toBe('2 staged changes');
    first.unmount();
    expect(hasPendingWork()).toBe(true);
    const again = mount(TableDocument, opts);
    await flushPromises();
    expect(again.find('[data-testid="edit-count"]').text()).toBe('2 staged changes');
    expect([cell(again, 0).text(), cell(again, 1).text()]).toEqual(['void', 'late']);
    again.unmount();
    const asked: string[] = [];
    const answer = (ok: boolean) => ({ confirm: async (_title: string, text: string) => (asked.push(text), ok) });
    expect(await guardStep({ docId: doc.id }, CLOSE_TAB, answer(false))).toBe('');
    expect(asked).toEqual(['Closing this tab discards its staged edits.']);
    expect(hasPendingWork()).toBe(true);
    expect(await guardStep({ docId: doc.id }, CLOSE_TAB, answer(true))).toBeNull();
    expect(hasPendingWork()).toBe(false);
    const after = mount(TableDocument, opts);
    await flushPromises();
    expect(after.find('[data-testid="edit-count"]').exists()).toBe(false);
    after.unmount();
  });
});

describe('Explore opens a catalogue object', () => {
  it('shows the definition of a function or sequence picked in the tree in place of the table\'s rows, says when there is none, and goes back to the table', async () => {
    const objects = [
      { schema: 'app', name: 'f0', kind: 'function', detail: ' → integer', definition: 'CREATE OR REPLACE FUNCTION app.f0()\n RETURNS integer' },
      { schema: 'app', name: 'counter', kind: 'sequence', detail: 'integer', definition: 'CREATE SEQUENCE "app"."counter"\n  AS integer' },
      { schema: 'app', name: 'lower_c', kind: 'function', detail: ' → text' },
    ];
    const rows = { columns: [{ name: 'id', key: 'c0', dataType: 'int4' }], rows: [['1'], ['2']], durationMs: 1, truncated: false, returnedRows: 2, resultBytes: 2 };
    installBridge({
      connection_capabilities: () => capabilitiesOf('postgres'), postgres_catalog_objects: () => ({ objects }),
      browse_table: () => ({ result: rows, totalRows: 50000, hasMore: true, nextOffset: 100 }),
    });
    const snapshot = { rows: [['app', 'items', 'id', 'integer', 'NO']], truncated: false };
    const doc = reactive({ ...newDocument('88888888-8888-4888-8888-888888888888', 'Explore'), table: tableRef('app', 'items'), sessionConnectionId: 'c8' });
    const app = {
      connections: {
        state: reactive({ sessions: [{ info: { id: 'c8', source: 'postgres', database: 'd', user: 'u', tls: false, readOnly: false }, savedId: null, name: 'PG', settingsChanged: false, schema: snapshot }], saved: [], busy: false, restore: {} }),
        active: () => undefined,
      },
      preferences: { state: { preferences: { previewRows: 100 } } },
    };
    // The catalogue is read once per connection: this one is new to the page.
    const w = mount(TableDocument, { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
    await flushPromises();
    const pick = async (name: string) => {
      await w.find(`[data-object="app.${name}"]`).trigger('click');
      await flushPromises();
    };
    await w.find('[data-testid="load-rows"]').trigger('click');
    await flushPromises();
    const table = () => ['explore-bar', 'page-info', 'result-grid'].filter((id) => w.find(`[data-testid="${id}"]`).isVisible());
    expect(table()).toEqual(['explore-bar', 'page-info', 'result-grid']);
    await pick('f0');
    expect(w.find('.explore-title').text()).toBe('app.f0');
    // The definition stands alone: nothing of the table's page is drawn with it.
    expect(table()).toEqual([]);
    expect(w.find('[data-testid="object-ddl"]').text()).toBe(objects[0].definition);
    expect(w.find('[data-object="app.f0"]').attributes('aria-current')).toBe('true');
    await pick('counter');
    expect(w.find('[data-testid="object-kind"]').text()).toBe('sequence · PG');
    expect(w.find('[data-testid="object-ddl"]').text()).toBe(objects[1].definition);
    await pick('lower_c');
    expect(w.find('[data-testid="object-no-ddl"]').text()).toBe('The database gives no definition of this function.');
    await w.find('[data-testid="object-back"]').trigger('click');
    await flushPromises();
    expect(w.find('.explore-title').text()).toBe('app.items');
    expect(w.find('[data-testid="object-definition"]').exists()).toBe(false);
    expect(table()).toEqual(['explore-bar', 'page-info', 'result-grid']);
    w.unmount();
  });
});

describe('the explorer tree by keyboard', () => {
  it('is one Tab stop that the arrow keys walk, open and close, and counts its tables in agreement', async () => {
    installBridge({ postgres_catalog_objects: () => ({ objects: [] }) });
    const session = (id: string, savedId: string, rows: string[][]) => ({
      info: { id, source: 'sqlite', database: `/x/${id}.db`, user: '', tls: false, readOnly: false }, savedId, name: id, settingsChanged: false, schema: { rows, truncated: false },
    });
    const saved = (id: string) => ({ id, name: id === 's1' ? 'Shop' : 'Notes', source: 'sqlite', host: '', port: 0, database: `/x/${id}.db`, user: '', tls: false, readOnly: false });
    const opened: string[] = [];
    const app = {
      connections: { state: reactive({
        saved: [saved('s1'), saved('s2')],
        sessions: [session('c1', 's1', [['main', 'orders', 'id', 'INTEGER', 'NO'], ['main', 'items', 'id', 'INTEGER', 'NO']]), session('c2', 's2', [['main', 'notes', 'id', 'INTEGER', 'NO']])],
        busy: false, restore: {},
      }) },
      openConnection: vi.fn(),
      refreshSchema: vi.fn(),
    };
    const w = mount(TableBrowser, {
      props: { currentKey: 's1', onOpen: (_s: unknown, schema: string, table: string) => opened.push(`${schema}.${table}`) },
      attachTo: document.body, global: { provide: { [APP as symbol]: app } },
    });
    await flushPromises();
    const items = () => w.findAll('[role="treeitem"]');
    const focused = () => (document.activeElement as HTMLElement | null)?.dataset.treeKey ?? null;
    const press = async (key: string) => {
      await w.find(`[data-tree-key="${focused()}"]`).trigger('keydown', { key });
      await flushPromises();
    };
    // The current connection is open: its two tables, and the other connection closed.
    expect(items().map((i) => i.attributes('data-tree-key'))).toEqual(['connection:s1', 'relation:s1:main.orders', 'relation:s1:main.items', 'connection:s2']);
    expect(items().filter((i) => i.attributes('tabindex') === '0').length).toBe(1);
    expect(w.findAll('[data-testid="schema-label"]').map((l) => l.text())).toEqual(['All schemas · 2 tables & views']);
    (items()[0].element as HTMLElement).focus();
    await press('ArrowDown');
    expect(focused()).toBe('relation:s1:main.orders');
    // The entry reached is the tree's one Tab stop.
    expect(items().filter((i) => i.attributes('tabindex') === '0').map((i) => i.attributes('data-tree-key'))).toEqual([focused()]);
    await press('End');
    expect(focused()).toBe('connection:s2');
    await press('ArrowRight');
    expect(w.find('[data-tree-key="connection:s2"]').attributes('aria-expanded')).toBe('true');
    expect(w.findAll('[data-testid="schema-label"]').map((l) => l.text())).toEqual(['All schemas · 2 tables & views', 'All schemas · 1 table or view']);
    await press('ArrowRight');
    expect(focused()).toBe('relation:s2:main.notes');
    await w.find('[data-tree-key="relation:s2:main.notes"]').trigger('click');
    expect(opened).toEqual(['main.notes']);
    await press('ArrowLeft');
    expect(focused()).toBe('connection:s2');
    await press('ArrowLeft');
    expect(w.find('[data-tree-key="connection:s2"]').attributes('aria-expanded')).toBe('false');
    await press('Home');
    expect(focused()).toBe('connection:s1');
    await press('ArrowUp');
    expect(focused()).toBe('connection:s1');
    w.unmount();
  });
});

describe('window helpers', () => {
  it('picks the tab a switching key names', () => {
    const ids = ['a', 'b', 'c'];
    const key = (key: string, code = '', shiftKey = false) => ({ key, code, shiftKey });
    expect([
      tabFromKey(key('Tab'), ids, 'c'), tabFromKey(key('Tab', 'Tab', true), ids, 'a'),
      tabFromKey(key('}', 'BracketRight', true), ids, 'a'), tabFromKey(key('{', 'BracketLeft', true), ids, 'b'),
      tabFromKey(key('2'), ids, 'a'), tabFromKey(key('9'), ids, 'a'), tabFromKey(key('5'), ids, 'a'), tabFromKey(key('x'), ids, 'a'),
    ]).toEqual(['a', 'c', 'b', 'a', 'b', 'c', null, null]);
  });

  it('finds the draft offset an error position names, within the statement that ran', () => {
    const draft = 'SELECT 1;\nSELEC id\n  FROM t;';
    expect(errorOffset(draft, 'SELEC id\n  FROM t', 'Unsupported statement at line 1, column 1.')).toBe(10);
    expect(errorOffset(draft, 'SELEC id\n  FROM t', 'Unexpected token at line 2, column 3.')).toBe(21);
    expect(errorOffset(draft, 'SELEC id\n  FROM t', 'relation "t" does not exist')).toBeNull();
    // Columns count characters: an emoji before the position is two units in the editor.
    expect(errorOffset('SELECT \u{1F600}, FROM', 'SELECT \u{1F600}, FROM', 'Unsupported SQL statement at line 1, column 11.')).toBe(11);
    // A MySQL syntax error names its place by the text there and its line.
    const my = 'SELECT id\nFORM users';
    const sentence = 'MySQL/MariaDB (1064): SQL syntax error. Review the statement for this server\'s SQL dialect. Near "FORM users" on line 2.';
    expect(nearOffset(`SELECT 1;\n${my}`, my, sentence)).toBe(20);
    expect(nearOffset(my, my, 'MySQL/MariaDB (1064): SQL syntax error. Review the statement for this server\'s SQL dialect. Near "" on line 2.')).toBe(my.length);
    expect(nearOffset(my, my, 'Access denied')).toBeNull();
  });

  it('offers its own context menu: the clipboard, Run for the selection or the statement, and the view\'s commands', async () => {
    const bridge = installBridge();
    const menu = mount(ContextMenu, { attachTo: document.body });
    const formatted: string[] = [];
    const w = mount(SqlEditor, { props: { modelValue: 'SELECT 1;\nSELECT 2', menu: [{ label: 'Format', action: () => void formatted.push('x') }] }, attachTo: document.body });
    await flushPromises();
    await w.find('[data-testid="sql-editor"]').trigger('contextmenu');
    await flushPromises();
    expect(menu.findAll('[role="menuitem"]').map((b) => [b.text(), b.attributes('disabled') !== undefined])).toEqual([
      ['Cut', true], ['Copy', true], ['Paste', false], ['Run statement', false], ['Format', false],
    ]);
    await menu.find('[data-menu="Run statement"]').trigger('click');
    await flushPromises();
    expect(w.emitted('run')).toEqual([['\u0000' + String(w.vm.target().slice(1))]]);
    expect(bridge.violations).toEqual([]);
    menu.unmount();
    w.unmount();
  });

  it('marks the error position in the editor until the text changes', async () => {
    const w = mount(SqlEditor, { props: { modelValue: 'SELECT 1;\nSELEC id FROM t', errorAt: 10 }, attachTo: document.body });
    await flushPromises();
    expect(w.find('[data-error-line="2"] .cm-error-mark').attributes('data-error-column')).toBe('1');
    expect(w.find('.cm-error-mark').text()).toBe('SELEC');
    await w.setProps({ errorAt: null });
    expect(w.find('.cm-error-mark').exists()).toBe(false);
    // A statement that stops short: the position is its end, and the last character is marked.
    await w.setProps({ modelValue: 'SELECT 1 +', errorAt: 10 });
    expect([w.find('.cm-error-mark').text(), w.find('.cm-error-mark').attributes('data-error-column')]).toEqual(['+', '11']);
    w.unmount();
  });

  it('holds a draft to 262,144 code points: an edit one past the limit is refused whole and said', async () => {
    const cases: [string, string, boolean][] = [
      ['at the limit', 'x'.repeat(DRAFT_LIMIT - 1), true],
      ['one past it', 'x'.repeat(DRAFT_LIMIT), false],
      ['at the limit in astral characters', '😀'.repeat(DRAFT_LIMIT - 1), true],
      ['one past it in astral characters', '😀'.repeat(DRAFT_LIMIT), false],
    ];
    for (const [label, start, accepted] of cases) {
      const w = mount(SqlEditor, { props: { modelValue: start }, attachTo: document.body });
      await flushPromises();
      const view = EditorView.findFromDOM(w.find('.cm-editor').element as HTMLElement)!;
      view.dispatch({ changes: { from: view.state.doc.length, insert: 'y' }, userEvent: 'input.type' });
      await flushPromises();
      expect(w.emitted('limit')?.length ?? 0, label).toBe(accepted ? 0 : 1);
      expect(view.state.doc.length, label).toBe(start.length + (accepted ? 1 : 0));
      expect(w.emitted('update:modelValue')?.length ?? 0, label).toBe(accepted ? 1 : 0);
      w.unmount();
    }
    // A text set from outside is taken as it is: the view and the draft never differ.
    const w = mount(SqlEditor, { props: { modelValue: '' }, attachTo: document.body });
    await w.setProps({ modelValue: 'z'.repeat(DRAFT_LIMIT + 1) });
    expect(EditorView.findFromDOM(w.find('.cm-editor').element as HTMLElement)!.state.doc.length).toBe(DRAFT_LIMIT + 1);
    w.unmount();
  });

  it('names a file connection by its file, a server by its address, and resolves the theme', () => {
    expect(connectionSummary({ user: '', host: '', port: 0, database: '/home/u/sample/tessary-sample.sqlite' })).toBe('tessary-sample.sqlite');
    expect(connectionSummary({ user: 'app', host: 'db', port: 5432, database: 'main' })).toBe('app@db:5432/main');
    expect([resolveTheme('dark', false), resolveTheme('light', true), resolveTheme('system', true), resolveTheme('system', false)]).toEqual(['dark', 'light', 'dark', 'light']);
  });
});

describe('workspace search', () => {
  it('matches every typed word and runs the chosen item from the keyboard', async () => {
    const ran: string[] = [];
    const app = {
      workspace: { state: reactive({ layout: { documents: [{ id: 't1', title: 'Monthly totals', kind: 'Query' }], activeId: null } }) },
      connections: {
        state: reactive({ saved: [], sessions: [{ info: { id: 'c1' }, name: 'Shop', schema: { rows: [['public', 'orders', 'id', 'int', 'NO'], ['public', 'order_lines', 'id', 'int', 'NO']] } }] }),
      },
      openTable: (_live: unknown, schema: string, table: string) => ran.push(`${schema}.${table}`),
      openQuery: () => ran.push('query'),
      notify: () => {},
    };
    const { default: WorkspaceSearch } = await import('../src/components/WorkspaceSearch.vue');
    const w = mount(WorkspaceSearch, {
      props: { pages: ['Home', 'Settings'], actions: [{ kind: 'Action', label: 'New query', run: () => void ran.push('new') }] },
      attachTo: document.body, global: { provide: { [APP as symbol]: app } },
    });
    const input = w.find('[data-testid="search-input"]');
    await input.setValue('order line');
    expect(w.findAll('[role="option"]').map((o) => o.attributes('data-search'))).toEqual(['public.order_lines']);
    await input.setValue('ord');
    await w.find('[data-testid="workspace-search"]').trigger('keydown', { key: 'ArrowDown' });
    await w.find('[data-testid="workspace-search"]').trigger('keydown', { key: 'Enter' });
    expect(ran).toEqual(['public.order_lines']);
    expect(w.emitted('close')).toHaveLength(1);
    await input.setValue('new q');
    await w.find('[data-testid="workspace-search"]').trigger('keydown', { key: 'Enter' });
    await w.find('[data-testid="workspace-search"]').trigger('keydown', { key: 'Escape' });
    expect(ran).toEqual(['public.order_lines', 'new']);
    expect(w.emitted('close')).toHaveLength(3);
  });
});
