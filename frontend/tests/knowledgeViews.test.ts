import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import KnowledgePanel from '../src/components/KnowledgePanel.vue';
import SavedEvidencePanel from '../src/components/SavedEvidencePanel.vue';
import { APP } from '../src/lib/context';
import { importMessage, importOutcome, knowledgeFileName, reviewBundle, Revision } from '../src/lib/knowledge';
import { installBridge, removeBridge } from './stubBridge';

afterEach(() => {
  removeBridge();
  document.body.innerHTML = '';
});

const BUNDLE = `formatVersion: 1
objects:
- id: 0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d
  version: 2
  createdAt: 1767225600000
  updatedAt: 1767312000000
  contentHash: eec17ea340bfdb0e5c630a958a8984b961d7fb05b0e08f9487cb5b04fa8dddbf
  document:
    kind: metric
    name: Revenue
    definition: Sum of order totals.
    scope: Orders
    binding:
      kind: global
    status: trusted
    source: Finance
    owner: null
    references: []
    values: []
    sql: null
- id: 11111111-2222-4333-8444-555555555555
  version: 1
  createdAt: 1
  updatedAt: 1
  contentHash: '3b36'
  document:
    kind: enum
    name: >-
      Order states
    definition: |
      Two
      lines
    scope: Orders
    binding:
      kind: connection
      connectionId: '12345'
      databaseKey: aaaa
    status: draft
    source: Ops
    owner: 'true'
    references:
    - schema: public
      table: orders
      column: state
    values:
    - value: A
      meaning: Active
    sql: null
`;

function revision(name: string, status: string, version = 1): Revision {
  return {
    id: `id-${name}`, version, createdAt: 1, updatedAt: 2, contentHash: 'h',
    document: {
      kind: 'metric', name, definition: 'd', scope: 'Orders', binding: { kind: 'global' }, status: status as never,
      source: 'Finance', owner: null, references: [], values: [], sql: null,
    },
  };
}

function mountPanel() {
  const app = { connections: { active: () => ({ savedId: 'saved-1' }), state: { saved: [{ id: 'saved-1', name: 'Shop' }] } } };
  return mount(KnowledgePanel, { attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
}

describe('knowledge bundles in the page', () => {
  it('reviews the objects of an exported bundle and names export files', () => {
    expect(reviewBundle(BUNDLE)).toEqual([
      { id: '0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d', version: '2', kind: 'metric', name: 'Revenue', status: 'trusted' },
      { id: '11111111-2222-4333-8444-555555555555', version: '1', kind: 'enum', name: 'Order states', status: 'draft' },
    ]);
    expect(reviewBundle('{formatVersion: 1, objects: []}')).toBeNull();
    expect(knowledgeFileName()).toBe('tessary-knowledge.yaml');
    expect(knowledgeFileName('Net revenue / EUR')).toBe('tessary-knowledge-Net-revenue-EUR.yaml');
    const long = knowledgeFileName('é'.repeat(100));
    expect(new TextEncoder().encode(long).length).toBeLessThanOrEqual(120);
    expect(long.endsWith('é.yaml')).toBe(true);
  });

  it('searches, shows statuses, imports a reviewed file with the box, and exports one or all', async () => {
    // The bundle's second object is stored already at its version; the first is new.
    const states = { ...revision('Order states', 'draft'), id: '11111111-2222-4333-8444-555555555555' };
    states.document = { ...states.document, binding: { kind: 'connection', connectionId: 'saved-1', databaseKey: 'k' } };
    let stored = [revision('Revenue', 'draft', 3), revision('Margin', 'deprecated'), states];
    const bridge = installBridge({
      knowledge_list: () => stored,
      knowledge_import: () => {
        stored = [{ ...revision('Imported', 'trusted', 2), id: '0b9d4c3e-6f1a-4b8e-9c2d-7e5f1a2b3c4d' }, ...stored];
        return 1;
      },
      knowledge_export: ({ id }) => (id ? `one ${id}` : 'all'),
      result_export_save: () => true,
      knowledge_save: () => revision('Revenue', 'trusted', 4),
    });
    const w = mountPanel();
    await flushPromises();
    expect(w.findAll('[data-testid="knowledge-status-label"]').map((x) => x.text())).toEqual([
      'Draft · Ask ignores it', 'Deprecated · Ask ignores it', 'Draft · Ask ignores it',
    ]);
    expect(w.findAll('[data-testid="knowledge-binding"]').map((x) => x.text())).toEqual([
      'Reusable across databases', 'Reusable across databases', 'Bound to Shop',
    ]);
    await w.find('[data-testid="knowledge-search"] input').setValue('rev');
    await flushPromises();
    expect(bridge.calls.filter((c) => c.name === 'knowledge_list').at(-1)?.args).toEqual({ query: 'rev' });

    const input = w.find('[data-testid="knowledge-file"]');
    Object.defineProperty(input.element, 'files', { value: [new File([BUNDLE], 'bundle.yaml')], configurable: true });
    await input.trigger('change');
    await flushPromises();
    expect(w.findAll('[data-review]').map((x) => x.text())).toEqual([
      'Revenuemetric · version 2Active · eligible for Ask', 'Order statesenum · version 1Draft · Ask ignores it',
    ]);
    await w.find('[data-testid="knowledge-accept-trusted"]').trigger('click');
    await w.find('[data-testid="knowledge-import-run"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'knowledge_import')?.args).toEqual({ yaml: BUNDLE, acceptTrusted: true });
    expect(w.find('[data-testid="knowledge-message"]').text()).toBe('Imported 1 definition: 1 added, 1 already up to date.');
    expect(w.find('[data-definition="Imported"] [data-testid="knowledge-status-label"]').text()).toBe('Active · eligible for Ask');

    await w.find('[data-testid="knowledge-export-all"]').trigger('click');
    await flushPromises();
    await w.find('[data-definition="Revenue"] [data-testid="knowledge-export-one"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.filter((c) => c.name === 'knowledge_export').map((c) => c.args)).toEqual([{ id: null }, { id: 'id-Revenue' }]);
    expect(bridge.calls.filter((c) => c.name === 'result_export_save').map((c) => c.args)).toEqual([
      { name: 'tessary-knowledge.yaml', content: 'all' },
      { name: 'tessary-knowledge-Revenue.yaml', content: 'one id-Revenue' },
    ]);

    // Activating a draft keeps its scope: no scope choice is sent.
    await w.find('[data-definition="Revenue"] [data-testid="knowledge-activate"]').trigger('click');
    await flushPromises();
    const activated = bridge.calls.find((c) => c.name === 'knowledge_save')!.args;
    expect(activated).toEqual({ id: 'id-Revenue', baseVersion: 3, document: { ...revision('Revenue', 'trusted').document } });
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('tells added, updated and current objects of an import apart', () => {
    const item = (id: string) => ({ id, version: '1', kind: 'metric', name: id, status: 'draft' });
    const at = (id: string, version: number) => ({ ...revision(id, 'draft', version), id });
    const items = ['a', 'b', 'c'].map(item);
    expect(importOutcome(items, [at('b', 1), at('c', 2)], [at('a', 1), at('b', 2), at('c', 2)])).toEqual({ added: 1, updated: 1, same: 1 });
    expect(importMessage(0, importOutcome(items, [at('a', 1), at('b', 1), at('c', 1)], [at('a', 1), at('b', 1), at('c', 1)])))
      .toBe('Imported 0 definitions: 3 already up to date.');
    expect(importMessage(2, null)).toBe('Imported 2 definitions.');
  });

  it('saves a new definition bound to the active saved connection or reusable', async () => {
    const bridge = installBridge({ knowledge_list: () => [], knowledge_save: () => revision('Net', 'draft') });
    const w = mountPanel();
    await flushPromises();
    await w.find('[data-testid="knowledge-new"]').trigger('click');
    await w.find('[data-testid="knowledge-name"] input').setValue('Net');
    await w.find('[data-testid="knowledge-definition"] textarea').setValue('Revenue less refunds.');
    // Scope and source start from the offered defaults.
    await w.find('[data-testid="knowledge-references"] textarea').setValue('public.orders.total\npublic.refunds');
    await w.find('[data-testid="knowledge-reusable"]').trigger('click');
    await w.find('[data-testid="knowledge-save"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'knowledge_save')?.args).toEqual({
      id: null, baseVersion: 0,
      document: {
        kind: 'metric', name: 'Net', definition: 'Revenue less refunds.', scope: 'Database definition', status: 'draft', source: 'Tessary sample data', owner: null,
        references: [{ schema: 'public', table: 'orders', column: 'total' }, { schema: 'public', table: 'refunds', column: null }],
        values: [], sql: null,
      },
      scopeChoice: { kind: 'connection', connectionId: 'saved-1' },
    });
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });
});

describe('saved evidence', () => {
  it('lists runs newest first, opens one as saved and deletes it', async () => {
    let runs = [
      { id: 'r2', title: 'Second', savedAt: 2, executedAt: 2, returnedRows: 1, truncated: false, parentRunId: null },
      { id: 'r1', title: 'First', savedAt: 1, executedAt: 1, returnedRows: 1000, truncated: true, parentRunId: null },
    ];
    const bridge = installBridge({
      evidence_list: () => runs,
      evidence_get: ({ id }) => ({
        id, title: 'Second', savedAt: 2,
        evidence: { connectionLabel: 'sales', sql: 'SELECT 1', executedAt: 2, result: { columns: [{ name: 'n', key: 'c0', dataType: 'int' }], rows: [['1']], durationMs: 1, truncated: false, returnedRows: 1, resultBytes: 1 } },
      }),
      evidence_delete: ({ id }) => {
        runs = runs.filter((r) => r.id !== id);
        return null;
      },
    });
    const w = mount(SavedEvidencePanel, { attachTo: document.body });
    await flushPromises();
    expect(w.findAll('[data-evidence]').map((x) => x.attributes('data-evidence'))).toEqual(['Second', 'First']);
    expect(w.find('[data-evidence="First"]').text()).toContain('(truncated)');
    await w.find('[data-evidence="Second"] [data-testid="evidence-open"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="evidence-run"]').text()).toContain('SELECT 1');
    await w.find('[data-evidence="Second"] [data-testid="evidence-delete"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'evidence_delete')?.args).toEqual({ id: 'r2' });
    expect(w.find('[data-testid="evidence-run"]').exists()).toBe(false);
    expect(w.findAll('[data-evidence]').map((x) => x.attributes('data-evidence'))).toEqual(['First']);
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });
});
