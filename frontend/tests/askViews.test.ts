import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { reactive } from 'vue';
import AskPanel from '../src/components/AskPanel.vue';
import { APP } from '../src/lib/context';
import { askRequest, checkAskPreview, INVALID_PREVIEW, mentionedTables, QUESTION_TOO_LONG, questionTooLong } from '../src/lib/ask';
import { newDocument } from '../src/lib/layout';
import { installBridge, removeBridge } from './stubBridge';

afterEach(() => {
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

  it('prepares with the Settings profile and shows the endpoint, the body and the selection counts', async () => {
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
    expect(w.find('[data-testid="ask-included"]').text()).toBe('Included 0 of 40 tables');
    expect(w.find('[data-testid="ask-selection"]').exists()).toBe(true);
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
