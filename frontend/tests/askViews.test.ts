import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { reactive } from 'vue';
import AskPanel from '../src/components/AskPanel.vue';
import { APP } from '../src/lib/context';
import { answerLine, askRequest, checkAskPreview, EMPTY_RESPONSE, INVALID_PREVIEW, mentionedTables, pruneTabAsks, QUESTION_TOO_LONG, questionTooLong } from '../src/lib/ask';
import { newDocument } from '../src/lib/layout';
import { installBridge, removeBridge } from './stubBridge';

afterEach(() => {
  // Each test's Ask tab starts afresh: what a tab keeps goes with it.
  pruneTabAsks([], async () => {});
  removeBridge();
  document.body.innerHTML = '';
});

const snapshot = {
  rows: [
    ['main', 'orders', 'id', 'INTEGER', 'NO'],
    ['main', 'order_items', 'id', 'INTEGER', 'NO'],
    ['sales', 'Customers', 'id', 'INTEGER', 'NO'],
  ],
};

describe('ask request', () => {
  it('mentions whole table names, measures bytes and keeps the key out', () => {
    expect(mentionedTables('Orders by customers, not order_itemsx', snapshot)).toEqual(['main.orders', 'sales.Customers']);
    expect(mentionedTables('order_items?', snapshot)).toEqual(['main.order_items']);
    expect(questionTooLong('é'.repeat(4096))).toBe(false);
    expect(questionTooLong('é'.repeat(4096) + 'x')).toBe(true);
    const r = askRequest({ connectionId: 'c', provider: 'openai', model: 'm', baseUrl: 'http://x', question: 'q', mentions: [],
      timeZone: 'Europe/Paris', referenceDate: '2026-03-01' });
    expect(r).toMatchObject({ apiKey: '', useSavedKey: true, baseUrl: null, tables: [], schemaName: null, knowledgeRefs: [] });
    expect(checkAskPreview({ schemaDiscovery: false, id: '', endpoint: 'e', body: {} })).toBe(INVALID_PREVIEW);
    expect(checkAskPreview({ schemaDiscovery: false, id: 'i', endpoint: 'e', body: {}, schemaSelection: { includedTables: 'x' } })).toBe(INVALID_PREVIEW);
  });

  it('prepares with the Settings profile and shows the endpoint, the body and the planning request that follows', async () => {
    let request: Record<string, unknown> = {};
    const bridge = installBridge({
      settings_get: () => ({ activeProvider: 'compatible', profiles: [{ provider: 'compatible', model: 'm1', baseUrl: 'http://127.0.0.1:9/v1', hasKey: false, keyStorage: 'none' }] }),
      ask_prepare_conversation: (a) => {
        request = a.request as Record<string, unknown>;
        return { schemaDiscovery: true, id: 'p1', endpoint: 'http://127.0.0.1:9/v1/chat/completions',
          body: { model: 'm1', messages: [{ role: 'user', content: '{"question":"orders?"}' }] }, schemaSelection: { includedTables: 0, availableTables: 40 } };
      },
    });
    const doc = reactive({ ...newDocument('33333333-3333-4333-8333-333333333333', 'Ask') });
    const app = {
      connections: {
        state: reactive({ sessions: [{ info: { id: 'c1', source: 'sqlite', database: '/x', user: '', tls: false, readOnly: false }, savedId: null, name: 'Shop', settingsChanged: false, schema: snapshot }] }),
        active: () => ({ info: { id: 'c1' } }),
      },
    };
    const w = mount(AskPanel, { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
    await flushPromises();
    expect(w.find('[data-testid="ask-model"]').text()).toBe('OpenAI-compatible · m1');
    doc.prompt = 'x'.repeat(8193);
    await flushPromises();
    expect(w.text()).toContain(QUESTION_TOO_LONG);
    doc.prompt = 'orders?';
    await flushPromises();
    await w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    expect(request).toMatchObject({ connectionId: 'c1', provider: 'compatible', model: 'm1', baseUrl: 'http://127.0.0.1:9/v1', mentions: ['main.orders'] });
    expect(doc.conversationId).toMatch(/^[0-9a-f-]{36}$/);
    expect(w.find('[data-testid="ask-endpoint"]').text()).toBe('http://127.0.0.1:9/v1/chat/completions');
    // The counts describe the planning request the selection replaces, never the list shown.
    expect(w.find('[data-testid="ask-included"]').exists()).toBe(false);
    expect(w.find('[data-testid="ask-selection"]').exists()).toBe(true);
    expect(w.find('[data-testid="ask-followup"]').text()).toContain('adds the columns');
    expect(w.find('[data-testid="ask-body"]').text()).toContain('orders?');
    // Changing the question withdraws the preview.
    doc.prompt = 'orders today?';
    await flushPromises();
    expect(w.find('[data-testid="ask-preview"]').exists()).toBe(false);
    expect(bridge.calls.filter((c) => c.name === 'ask_revoke').map((c) => c.args)).toEqual([{ id: 'p1' }]);
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });
});

describe('ask from Send on', () => {
  const sqlite = { info: { id: 'c1', source: 'sqlite', database: '/x', user: '', tls: false, readOnly: false }, savedId: null, name: 'Shop', settingsChanged: false, schema: snapshot };
  const presentation = {
    queryId: 'q1', resultHash: 'h', summary: '2 rows.', findings: [{ id: 'f1', statement: 'March has 30.' }],
    chart: { spec: { kind: 'bar', title: 'Orders', x: 'month', y: 'n' }, points: [
      { row: 0, label: '2024-02', exact: '12', plotted: 12, xPosition: null },
      { row: 1, label: '2024-03', exact: '30', plotted: 30, xPosition: null }], kpiValue: null },
    limitations: ['Only two months.'], suggested: null,
  };
  const result = { columns: [{ name: 'month', key: 'month', dataType: 'TEXT' }, { name: 'n', key: 'n', dataType: 'INTEGER' }],
    rows: [['2024-02', '12'], ['2024-03', '30']], durationMs: 1, truncated: false, returnedRows: 2, resultBytes: 20 };

  function mountPanel(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
    const bridge = installBridge({
      settings_get: () => ({ activeProvider: 'compatible', profiles: [{ provider: 'compatible', model: 'm1', baseUrl: 'http://127.0.0.1:9/v1', hasKey: false, keyStorage: 'none' }] }),
      ask_prepare_conversation: () => ({ schemaDiscovery: false, id: 'r1', endpoint: 'http://127.0.0.1:9/v1/chat/completions', body: { messages: [] } }),
      ...handlers,
    });
    const doc = reactive({ ...newDocument('44444444-4444-4444-8444-444444444444', 'Ask'), prompt: 'orders by month?' });
    let opened: string | undefined;
    const app = {
      connections: { state: reactive({ sessions: [sqlite] }), active: () => ({ info: { id: 'c1' } }) },
      openQuery: (sql?: string) => (opened = sql),
      confirm: async () => true,
    };
    // The tab shown (again, after another tab was).
    const show = () => mount(AskPanel, { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
    return { w: show(), show, bridge, doc, opened: () => opened };
  }
  const phaseOf = (w: ReturnType<typeof mount>) => w.find('[data-testid="ask-phase"]').attributes('data-phase');

  it('sends on Send, runs on Run, shows the answer and saves it', async () => {
    let records: unknown[] = [];
    const { w, bridge, doc, opened } = mountPanel({
      ask_send: (a) => {
        (a.progress as { onmessage: (m: unknown) => void }).onmessage({ id: 'r1', stage: 'generating' });
        records = [{ runId: 'r1', at: 2, kind: 'generated', data: { plan: { sql: 'SELECT month, n FROM t' } } },
          { runId: 'r1', at: 1, kind: 'approved', data: { question: 'orders by month?', conversationId: doc.conversationId, parentRunId: null } }];
        return { sql: 'SELECT month, n FROM t', explanation: 'Orders per month.', assumptions: ['All orders count.'], clarification: null };
      },
      ask_execute: () => result,
      ask_records: () => records,
      ask_conversation_results: () => [{ id: 'r1', source: 'sqlite', result, presentation }],
      ask_save_evidence: () => ({ id: 'e1' }),
      ask_result_sql: () => 'SELECT month, n FROM t',
      ask_delete_conversation: () => null,
    });
    await flushPromises();
    await w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    // Nothing is sent before Send, nothing runs before Run.
    expect(bridge.names()).not.toContain('ask_send');
    await w.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="ask-sql"]').text()).toBe('SELECT month, n FROM t');
    expect(phaseOf(w)).toBe('planned');
    expect(bridge.names()).not.toContain('ask_execute');
    await w.find('[data-testid="ask-run-query"]').trigger('click');
    await flushPromises();
    expect(phaseOf(w)).toBe('complete');
    expect(w.find('[data-testid="ask-result"]').exists()).toBe(true);
    expect(w.find('[data-testid="ask-line"]').text()).toBe('2 rows of n by month: 2024-02 12, 2024-03 30.');
    expect(w.find('[data-testid="ask-summary"]').text()).toBe('2 rows.');
    expect(w.find('[data-testid="ask-findings"]').text()).toContain('March has 30.');
    expect(w.find('[data-testid="ask-chart"] canvas').exists()).toBe(true);
    expect(w.find('[data-testid="ask-limitations"]').text()).toContain('Only two months.');
    expect(w.findAll('[data-testid="ask-turn"]').map((t) => t.attributes('data-state'))).toEqual(['planned']);
    expect(w.find('[data-testid="ask-turn-question"]').text()).toBe('orders by month?');
    expect(w.find('[data-testid="ask-turn-sql"]').text()).toBe('SELECT month, n FROM t');
    await w.find('[data-testid="evidence-title"] input').setValue('Orders by month');
    await w.find('[data-testid="evidence-save"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="evidence-message"]').text()).toBe('Saved as evidence.');
    await w.find('[data-testid="ask-open-query"]').trigger('click');
    await flushPromises();
    expect(opened()).toBe('SELECT month, n FROM t');
    expect(bridge.calls.filter((c) => ['ask_send', 'ask_execute', 'ask_save_evidence'].includes(c.name)).map((c) => c.args.id)).toEqual(['r1', 'r1', 'r1']);
    expect(bridge.calls.find((c) => c.name === 'ask_save_evidence')!.args.title).toBe('Orders by month');
    const conversation = doc.conversationId;
    await w.find('[data-testid="ask-delete-conversation"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'ask_delete_conversation')!.args).toEqual({ id: conversation });
    expect(w.find('[data-testid="ask-conversation"]').exists()).toBe(false);
    expect(w.find('[data-testid="ask-run"]').exists()).toBe(false);
    expect(doc.conversationId).toBeNull();
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('keeps the preview, the plan under review with its Run and the refused attempts while another tab is shown, and sends nothing on coming back', async () => {
    const records = [
      { runId: 'r1', at: 1, kind: 'approved', data: { question: 'orders by month?', conversationId: null, parentRunId: null } },
      { runId: 'r1', at: 2, kind: 'model_attempt', data: { stage: 'planning', attempt: 1, executed: false, status: 'rejected', reason: 'Unknown table.', plan: { sql: 'SELECT x FROM gone' } } },
      { runId: 'r1', at: 3, kind: 'generated', data: { plan: { sql: 'SELECT month, n FROM t' } } },
    ];
    const { w, show: again, bridge } = mountPanel({
      ask_send: () => ({ sql: 'SELECT month, n FROM t', explanation: 'Orders per month.', assumptions: [], clarification: null }),
      ask_execute: () => result,
      ask_records: () => records,
      ask_conversation_results: () => [],
      ask_recovery_sql: () => 'SELECT x FROM gone',
    });
    await flushPromises();
    await w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    w.unmount();
    // The preview waits in the backend while the tab is away: nothing revoked it.
    let shown = again();
    await flushPromises();
    expect(shown.find('[data-testid="ask-preview"]').exists()).toBe(true);
    expect(bridge.names()).not.toContain('ask_revoke');
    await shown.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    const before = bridge.calls.length;
    for (let i = 0; i < 3; i++) {
      shown.unmount();
      shown = again();
      await flushPromises();
    }
    await shown.find('[data-testid="ask-open-rejected"]').trigger('click');
    await flushPromises();
    shown.unmount();
    shown = again();
    await flushPromises();
    expect(shown.find('[data-testid="ask-phase"]').attributes('data-phase')).toBe('planned');
    expect(shown.find('[data-testid="ask-sql"]').text()).toBe('SELECT month, n FROM t');
    expect(shown.findAll('[data-testid="ask-rejected"]').map((r) => r.attributes('data-attempt'))).toEqual(['1']);
    // Coming back asked the backend for nothing but the settings; Open SQL for the attempt's text.
    expect(bridge.calls.slice(before).map((c) => c.name).filter((n) => n !== 'settings_get')).toEqual(['ask_recovery_sql']);
    await shown.find('[data-testid="ask-run-query"]').trigger('click');
    await flushPromises();
    expect(shown.find('[data-testid="ask-phase"]').attributes('data-phase')).toBe('complete');
    expect(bridge.calls.filter((c) => ['ask_prepare_conversation', 'ask_send', 'ask_execute'].includes(c.name)).map((c) => c.name))
      .toEqual(['ask_prepare_conversation', 'ask_send', 'ask_execute']);
    shown.unmount();
  });

  it('revokes the preview of an Ask tab that closes, and keeps nothing of it', async () => {
    const { w, show, bridge, doc } = mountPanel({});
    await flushPromises();
    await w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    w.unmount();
    const revoked: string[] = [];
    pruneTabAsks([doc.id], async (id) => revoked.push(id));
    expect(revoked).toEqual([]);
    pruneTabAsks([], async (id) => revoked.push(id));
    expect(revoked).toEqual(['r1']);
    const fresh = show();
    await flushPromises();
    expect(fresh.find('[data-testid="ask-preview"]').exists()).toBe(false);
    expect(bridge.violations).toEqual([]);
    fresh.unmount();
  });

  it('shows the planning request that follows a table selection and sends it only on its own Send', async () => {
    const planning = { model: 'm1', messages: [{ role: 'user', content: '{"columns":[["main","orders","id"]]}' }] };
    const { w, bridge } = mountPanel({
      ask_prepare_conversation: () => ({ schemaDiscovery: true, id: 'r1', endpoint: 'http://127.0.0.1:9/v1/chat/completions', body: { messages: ['pick'] } }),
      ask_send: (a) => a.holdPlanning && bridge.names().filter((n) => n === 'ask_send').length === 1
        ? { schemaDiscovery: false, id: 'r1', endpoint: 'http://127.0.0.1:9/v1/chat/completions', body: planning, schemaSelection: { includedTables: 1, availableTables: 40 } }
        : { sql: 'SELECT id FROM orders', explanation: 'Ids.', assumptions: [], clarification: null },
      ask_records: () => [],
    });
    await flushPromises();
    await w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    await w.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    // The second request is on the page, as its exact text too, and nothing of it has left.
    expect(w.find('[data-testid="ask-planning"]').exists()).toBe(true);
    expect(w.find('[data-testid="ask-included"]').text()).toBe('Included 1 of 40 tables');
    expect(w.find('[data-testid="ask-body-text"] pre').text()).toBe(JSON.stringify(planning));
    expect(w.find('[data-testid="ask-sql"]').exists()).toBe(false);
    expect(bridge.calls.filter((c) => c.name === 'ask_send').map((c) => c.args.holdPlanning)).toEqual([true]);
    await w.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="ask-sql"]').text()).toBe('SELECT id FROM orders');
    expect(w.find('[data-testid="ask-preview"]').exists()).toBe(false);
    expect(bridge.calls.filter((c) => c.name === 'ask_send').map((c) => c.args.id)).toEqual(['r1', 'r1']);
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('offers one correction for an eligible failure, as a preview to send', async () => {
    const { w, bridge } = mountPanel({
      ask_send: () => ({ sql: 'SELECT gone FROM t', explanation: 'x', assumptions: [], clarification: null }),
      ask_execute: () => { throw 'SQLite rejected the query (1). Check syntax, permissions or locks.'; },
      ask_records: () => [{ runId: 'r1', at: 3, kind: 'query_failed', data: { correctionEligible: true, failureCode: 'sqlite:1' } },
        { runId: 'r1', at: 1, kind: 'approved', data: { parentRunId: null } }],
      ask_prepare_correction: () => ({ schemaDiscovery: false, id: 'r2', endpoint: 'e', body: { messages: [1, 2, 3] } }),
    });
    await flushPromises();
    await w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    await w.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    await w.find('[data-testid="ask-run-query"]').trigger('click');
    await flushPromises();
    expect(phaseOf(w)).toBe('failed');
    expect(w.find('[data-testid="ask-error"]').text()).toContain('SQLite rejected the query (1)');
    await w.find('[data-testid="ask-correct"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'ask_prepare_correction')!.args).toEqual({ parentId: 'r1', apiKey: '' });
    // The correction waits for its own Send.
    expect(w.find('[data-testid="ask-preview"]').exists()).toBe(true);
    expect(bridge.names().filter((n) => n === 'ask_send')).toHaveLength(1);
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('opens the SQL of each refused proposal of a failed send through ask_recovery_sql', async () => {
    const attempt = (n: number, status: string, sql: string | null) => ({ runId: 'r1', at: n + 1, kind: 'model_attempt',
      data: { stage: 'planning', attempt: n, executed: false, status, reason: `bad ${n}`, plan: sql === null ? null : { sql } } });
    const { w, bridge, opened } = mountPanel({
      ask_send: () => { throw 'Chart column x is missing or ambiguous.'; },
      ask_records: () => [{ runId: 'r1', at: 9, kind: 'failed', data: { reason: 'bad 2', cancelled: false } },
        attempt(2, 'rejected', 'SELECT b FROM t'), attempt(1, 'rejected', 'SELECT a FROM t'),
        { runId: 'r1', at: 1, kind: 'model_attempt', data: { stage: 'schema_selection', attempt: 1, executed: false, status: 'accepted', plan: { sql: 'x' } } },
        { runId: 'r0', at: 0, kind: 'model_attempt', data: { stage: 'planning', attempt: 3, executed: false, status: 'rejected', plan: { sql: 'other run' } } },
        { runId: 'r1', at: 0, kind: 'approved', data: { parentRunId: null } }],
      ask_recovery_sql: (a) => (a.attempt === 1 ? 'SELECT a FROM t' : 'SELECT b FROM t'),
    });
    await flushPromises();
    await w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    await w.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    expect(phaseOf(w)).toBe('failed');
    const rows = w.findAll('[data-testid="ask-rejected"]');
    expect(rows.map((r) => r.attributes('data-attempt'))).toEqual(['1', '2']);
    expect(rows[0].text()).toContain('Attempt 1 was not run: bad 1');
    await rows[1].find('[data-testid="ask-open-rejected"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'ask_recovery_sql')!.args).toEqual({ id: 'r1', attempt: 2, connectionId: 'c1' });
    expect(opened()).toBe('SELECT b FROM t');
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('holds the planning retry after a rejected plan as its own preview, and offers the rejected SQL whatever the run\'s end', async () => {
    const retryBody = { model: 'm1', messages: ['sys', 'user', { role: 'assistant', content: '{"sql":"DELETE FROM t"}' }, { role: 'user', content: '{"task":"again"}' }] };
    const records = [{ runId: 'r1', at: 3, kind: 'generated', data: { plan: { sql: 'SELECT a FROM t' } } },
      { runId: 'r1', at: 2, kind: 'model_attempt', data: { stage: 'planning', attempt: 1, executed: false, status: 'rejected', reason: 'Writes are refused.', plan: { sql: 'DELETE FROM t' } } },
      { runId: 'r1', at: 1, kind: 'approved', data: { parentRunId: null } }];
    let sends = 0;
    const { w, bridge, opened } = mountPanel({
      ask_send: () => (++sends === 1
        ? { schemaDiscovery: false, id: 'r1', endpoint: 'http://127.0.0.1:9/v1/chat/completions', body: retryBody, retryReason: 'Writes are refused.' }
        : { sql: 'SELECT a FROM t', explanation: 'A.', assumptions: [], clarification: null }),
      ask_records: () => (sends < 2 ? records.slice(1) : records),
      ask_recovery_sql: () => 'DELETE FROM t',
    });
    await flushPromises();
    await w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    // The first preview says that one more planning request may follow, and that it is shown first.
    expect(w.find('[data-testid="ask-retry-note"]').text()).toContain('shown here before it is sent');
    await w.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    // The retry waits on the page with its exact text; the rejected attempt's SQL can be opened.
    expect(w.find('[data-testid="ask-retry"]').text()).toContain('not accepted: Writes are refused.');
    expect(w.find('[data-testid="ask-body-text"] pre').text()).toBe(JSON.stringify(retryBody));
    expect(sends).toBe(1);
    expect(w.findAll('[data-testid="ask-rejected"]').map((r) => r.attributes('data-attempt'))).toEqual(['1']);
    await w.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="ask-sql"]').text()).toBe('SELECT a FROM t');
    // Accepted on the retry: the rejected attempt is still offered.
    await w.find('[data-testid="ask-open-rejected"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'ask_recovery_sql')!.args).toEqual({ id: 'r1', attempt: 1, connectionId: 'c1' });
    expect(opened()).toBe('DELETE FROM t');
    expect(bridge.calls.filter((c) => c.name === 'ask_send').map((c) => [c.args.id, c.args.holdPlanning])).toEqual([['r1', true], ['r1', true]]);
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('starts a new conversation from its control and prepares the question in it', async () => {
    const sent: unknown[] = [];
    const { w, doc } = mountPanel({
      ask_prepare_conversation: (a) => {
        sent.push(a.conversationId);
        if (sent.length === 1) throw 'This conversation belongs to another connection. Start a new conversation for this database.';
        return { schemaDiscovery: false, id: 'r2', endpoint: 'e', body: { messages: [] } };
      },
    });
    doc.conversationId = '77777777-7777-4777-8777-777777777777';
    await flushPromises();
    await w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="ask-error"]').text()).toContain('Start a new conversation');
    await w.find('[data-testid="ask-new-conversation"]').trigger('click');
    await flushPromises();
    expect(sent).toHaveLength(2);
    expect(sent[1]).not.toBe(sent[0]);
    expect(doc.conversationId).toBe(sent[1]);
    expect(w.find('[data-testid="ask-error"]').exists()).toBe(false);
    expect(w.find('[data-testid="ask-preview"]').exists()).toBe(true);
    w.unmount();
  });

  it('begins an answer with a line from its rows', () => {
    const spec = (kind: string, title = 'T') => ({ kind, title, x: 'status', y: 'n' });
    const r = (columns: string[], rows: (string | null)[][]) => ({ columns: columns.map((name) => ({ name })), rows });
    const cases: [Parameters<typeof answerLine>, string][] = [
      [[{ summary: 's', chart: { spec: spec('kpi', 'Open orders'), kpiValue: '42', points: [] } }, r(['n'], [['42']])], 'Open orders: 42.'],
      [[{ summary: 's', chart: { spec: spec('table'), kpiValue: null, points: [] } }, r(['total'], [[null]])], 'total: NULL.'],
      [[{ summary: '0 result rows returned. Observations below.', chart: { spec: spec('table'), kpiValue: null, points: [] } }, r(['a', 'b'], [])], 'No rows answer this question.'],
      [[{ summary: 's', chart: { spec: spec('bar'), kpiValue: null, points: ['a', 'b', 'c', 'd'].map((l, i) => ({ label: l, exact: String(i) })) } },
        r(['status', 'n'], [['a', '0'], ['b', '1'], ['c', '2'], ['d', '3']])], '4 rows of n by status: a 0, b 1, c 2, ….'],
      [[{ summary: '5 result rows returned. Observations below cite up to the first 3 rows and 3 columns.', chart: { spec: spec('table'), kpiValue: null, points: [] } },
        r(['a', 'b'], [['1', '2']])], '5 result rows returned.'],
    ];
    for (const [args, line] of cases) expect(answerLine(...args)).toBe(line);
  });

  it('cancels the model request or the running query, and says when the answer is empty', async () => {
    let finishSend: (v: unknown) => void = () => {};
    const { w, bridge } = mountPanel({
      ask_send: () => new Promise((_, reject) => (finishSend = reject)),
      ask_revoke: () => null,
    });
    await flushPromises();
    await w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    await w.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    await w.find('[data-testid="ask-cancel"]').trigger('click');
    finishSend('Model request cancelled. The provider may have already received the payload.');
    await flushPromises();
    expect(phaseOf(w)).toBe('cancelled');
    expect(bridge.calls.filter((c) => c.name === 'ask_revoke').map((c) => c.args)).toContainEqual({ id: 'r1' });
    w.unmount();

    const second = mountPanel({
      ask_send: () => ({ sql: 'SELECT 1', explanation: '', assumptions: [], clarification: null }),
      ask_execute: () => new Promise(() => {}),
    });
    await flushPromises();
    await second.w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    await second.w.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    await second.w.find('[data-testid="ask-run-query"]').trigger('click');
    await flushPromises();
    await second.w.find('[data-testid="ask-cancel"]').trigger('click');
    await flushPromises();
    expect(second.bridge.calls.find((c) => c.name === 'ask_cancel_query')!.args).toEqual({ id: 'r1' });
    second.w.unmount();

    const empty = mountPanel({ ask_send: () => ({ sql: null, explanation: ' ', assumptions: [], clarification: null }) });
    await flushPromises();
    await empty.w.find('[data-testid="ask-prepare"]').trigger('click');
    await flushPromises();
    await empty.w.find('[data-testid="ask-send"]').trigger('click');
    await flushPromises();
    expect(empty.w.find('[data-testid="ask-error"]').text()).toBe(EMPTY_RESPONSE);
    empty.w.unmount();
  });
});
