import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { reactive } from 'vue';
import ConnectionModal from '../src/components/ConnectionModal.vue';
import McpSettings from '../src/components/McpSettings.vue';
import AboutSettings from '../src/components/AboutSettings.vue';
import HistoryPanel from '../src/components/HistoryPanel.vue';
import { filterHistory, noteFailure } from '../src/lib/history';
import TableDocument from '../src/components/TableDocument.vue';
import { APP } from '../src/lib/context';
import { newDocument } from '../src/lib/layout';
import { nextSort, schemaLabel, tableRef, tablesOf } from '../src/lib/explore';
import { composeDdl } from '../src/lib/catalog';
import { CLOSE_TAB, DISCONNECT, guardStep, REFRESH_SCHEMA, registerTabWork, SCHEMA_CHANGE, setPendingWork, WAIT_FOR_OPERATION } from '../src/lib/pendingWork';
import { SOURCE_KINDS, sourceKind, urlExample } from '../src/lib/sourceKinds';
import { DEFAULT_FAMILY, FORM_FAMILIES, familyOf } from '../src/components/connectionForms';
import type { TableMetadata } from '../src/lib/structure';
import { openSampleConnection, SAMPLE_NAME, seedSampleKnowledge } from '../src/lib/sample';
import { createConnections } from '../src/stores/connections';
import { installBridge, removeBridge, settle } from './stubBridge';

afterEach(() => {
  removeBridge();
  document.body.innerHTML = '';
});

const stopped = { port: null, protocolVersion: '2025-06-18', allowWrites: false, activity: [], active: [] };

describe('MCP settings', () => {
  it('starts on 4320, refuses ports below 1024, locks the port while running and polls only while shown', async () => {
    let status: Record<string, unknown> = { ...stopped };
    const bridge = installBridge({
      mcp_status: () => status,
      mcp_start: (a) => {
        status = { ...status, port: a.port };
        return null;
      },
      mcp_set_writes: (a) => {
        status = { ...status, allowWrites: a.allowWrites };
        return null;
      },
    });
    const w = mount(McpSettings, { props: { pollMs: 40 }, attachTo: document.body });
    await flushPromises();
    const input = () => w.find('[data-testid="mcp-port"] input').element as HTMLInputElement;
    expect(input().value).toBe('4320');
    expect(w.text()).toContain('No requests yet.');
    await w.find('[data-testid="mcp-port"] input').setValue('1023');
    await w.find('[data-testid="mcp-port"] input').trigger('blur');
    await flushPromises();
    expect(input().value).not.toBe('1023');
    // An emptied box starts the server on the default port, and then shows it.
    await w.find('[data-testid="mcp-port"] input').setValue('');
    await w.find('[data-testid="mcp-port"] input').trigger('blur');
    await flushPromises();
    expect(w.find('[data-testid="mcp-enable"]').attributes('disabled')).toBeUndefined();
    await w.find('[data-testid="mcp-enable"]').trigger('click');
    await flushPromises();
    expect(input().value).toBe('4320');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'mcp_start')?.args).toEqual({ port: 4320 });
    expect(w.find('[data-testid="mcp-endpoint"]').text()).toBe('http://127.0.0.1:4320/mcp');
    expect(w.find('[data-testid="mcp-mode"]').text()).toContain('Read-only');
    expect(input().disabled).toBe(true);
    await w.find('[data-testid="mcp-writes"]').trigger('click');
    await flushPromises();
    expect(w.text()).toContain('Writes are enabled. Connected clients can change or delete data.');
    await settle(30);
    const polls = bridge.names().filter((n) => n === 'mcp_status').length;
    expect(polls).toBeGreaterThan(3);
    w.unmount();
    await settle(30);
    expect(bridge.names().filter((n) => n === 'mcp_status').length).toBe(polls);
    expect(bridge.violations).toEqual([]);
  });

  it('marks a running row without an active request as interrupted', async () => {
    installBridge({
      mcp_status: () => ({ ...stopped, port: 4321, activity: [
        { id: 'a', tool: 'run_query', at: 0, status: 'running' },
        { id: 'b', tool: 'list_tables', at: 0, status: 'running' },
      ], active: ['a'] }),
    });
    const w = mount(McpSettings, { attachTo: document.body });
    await flushPromises();
    expect(w.find('[data-tool="run_query"]').text()).toContain('Running');
    expect(w.find('[data-tool="list_tables"]').text()).toContain('Interrupted');
    w.unmount();
  });
});

describe('About and updates', () => {
  const offered = { enabled: true, currentVersion: '1.0.0', update: { version: '1.1.0', notes: 'Faster grids.', date: '2026-01-15 9:30:00.0 +00:00:00' } };

  it('installs an offered update with its progress, then asks for the restart', async () => {
    let post: (m: unknown) => void = () => {};
    let finish: (v: unknown) => void = () => {};
    const bridge = installBridge({
      'application.version': () => '1.0.0',
      update_check: () => offered,
      update_install: (a) => {
        post = (a.onProgress as { onmessage: (m: unknown) => void }).onmessage;
        return new Promise((r) => (finish = r));
      },
      workspace_request_restart: () => null,
    });
    const w = mount(AboutSettings, { attachTo: document.body });
    await flushPromises();
    await w.find('[data-testid="update-check"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="update-offer"]').text()).toContain('Tessary 1.1.0 is available');
    expect(w.find('[data-testid="update-notes"]').text()).toBe('Faster grids.');
    await w.find('[data-testid="update-install"]').trigger('click');
    await flushPromises();
    // Progress arrives as JSON texts; more than the announced length still shows as complete.
    post(JSON.stringify({ downloaded: 524288, total: 2097152 }));
    await flushPromises();
    expect(w.find('[data-testid="update-progress"]').text()).toBe('Downloaded 25% (0.5 of 2.0 MB)…');
    post(JSON.stringify({ downloaded: 3145728, total: 2097152 }));
    await flushPromises();
    expect(w.find('[data-testid="update-progress"]').text()).toBe('Downloaded 100% (3.0 of 2.0 MB)…');
    post(JSON.stringify({ downloaded: 4194304, total: null }));
    await flushPromises();
    expect(w.find('[data-testid="update-progress"]').text()).toBe('Downloaded 4.0 MB…');
    expect(bridge.names()).not.toContain('workspace_request_restart');
    finish(null);
    await flushPromises();
    expect(bridge.names().slice(-2)).toEqual(['update_install', 'workspace_request_restart']);
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('says why nothing is offered, and restarts only after an install that succeeded', async () => {
    let reply: unknown = { enabled: false, currentVersion: '1.0.0', update: null };
    const bridge = installBridge({
      update_check: () => reply,
      update_install: () => { throw 'Update signature verification failed. Nothing was installed.'; },
    });
    const w = mount(AboutSettings, { attachTo: document.body });
    await flushPromises();
    await w.find('[data-testid="update-check"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="about-note"]').text()).toBe('This build does not receive automatic updates.');
    expect(w.find('[data-testid="update-install"]').exists()).toBe(false);
    reply = { ...offered, update: null };
    await w.find('[data-testid="update-check"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="about-note"]').text()).toBe('Tessary is up to date.');
    reply = offered;
    await w.find('[data-testid="update-check"]').trigger('click');
    await flushPromises();
    await w.find('[data-testid="update-install"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="about-note"]').text()).toBe('Update signature verification failed. Nothing was installed.');
    expect(w.find('[data-testid="update-progress"]').exists()).toBe(false);
    expect(bridge.names()).not.toContain('workspace_request_restart');
    w.unmount();
  });
});

const snapshot = { rows: [['main', 'invoices', 'id', 'INTEGER', 'NO'], ['main', 'invoices', 'status', 'TEXT', 'NO'], ['aux', 'notes', 'body', 'TEXT', 'YES']], truncated: true };

describe('Explore', () => {
  it('opens a collection, key pattern, index or key table as its kind\'s request in a Query tab, never as rows it cannot load', async () => {
    const cases: [string, string, string, unknown][] = [
      ['mongodb', 'shop', 'orders', { collection: 'orders', filter: {}, projection: {}, limit: 50 }],
      ['redis', '0', 'session:*', { command: 'SCAN', args: ['0', 'MATCH', 'session:*'] }],
      ['redis', '0', 'keys', { command: 'SCAN', args: ['0', 'MATCH', '*'] }],
      ['elasticsearch', 'indices', 'logs-2026', { index: 'logs-2026', query: { match_all: {} }, size: 50 }],
      ['opensearch', 'indices', 'logs', { index: 'logs', query: { match_all: {} }, size: 50 }],
    ];
    for (const [kind, schema, table, request] of cases) {
      expect(JSON.parse(sourceKind(kind).browseTemplate!({ schema, table }, 50, '')), `${kind} ${table}`).toEqual(request);
    }
    const dynamo = JSON.parse(sourceKind('dynamodb').browseTemplate!({ schema: 'tables', table: 'Orders' }, 50, ''));
    expect(dynamo).toMatchObject({ operation: 'query', table: 'Orders' });
    expect(JSON.stringify(dynamo)).toContain('TESSARY_ENTER_PARTITION_KEY_NAME');
    for (const kind of ['postgres', 'sqlite', 'duckdb', 'mysql']) expect(sourceKind(kind).browseTemplate, kind).toBeUndefined();

    // A restored Explore tab on such a collection offers the Query tab, not Load rows.
    installBridge({});
    const opened: string[] = [];
    const doc = reactive({ ...newDocument('55555555-5555-4555-8555-555555555555', 'Explore'), table: tableRef('shop', 'orders'), sessionConnectionId: 'm1' });
    const app = {
      connections: {
        state: reactive({ sessions: [{ info: { id: 'm1', source: 'mongodb', database: 'shop', user: '', tls: false, readOnly: false }, savedId: null, name: 'M', settingsChanged: false, schema: { rows: [['shop', 'orders', 'item', 'string', 'YES']], truncated: false } }], saved: [], busy: false }),
        active: () => undefined,
      },
      preferences: { state: { preferences: { previewRows: 100 } } },
      openTable: (_s: unknown, schema: string, table: string) => opened.push(`${schema}.${table}`),
    };
    const w = mount(TableDocument, { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
    await flushPromises();
    expect(w.find('[data-testid="load-rows"]').exists()).toBe(false);
    await w.find('[data-testid="open-browse-query"]').trigger('click');
    await w.find('[data-table="shop.orders"]').trigger('click');
    expect(opened).toEqual(['shop.orders', 'shop.orders']);
    w.unmount();
  });

  it('reads the tree from the snapshot and labels the visible schemas', () => {
    const t = tablesOf(snapshot);
    expect(t.tables.map((x) => `${x.schema}.${x.table}`)).toEqual(['main.invoices', 'aux.notes']);
    expect(t.partial).toBe(true);
    expect(schemaLabel(null, ['a'])).toBe('All schemas');
    expect(schemaLabel(null, ['a', 'b'])).toBe('All schemas (2)');
    expect(schemaLabel(['b'], ['a', 'b', 'c'])).toBe('b (1 of 3)');
    expect(schemaLabel(['a', 'b'], ['a', 'b', 'c'])).toBe('2 of 3 schemas');
  });

  it('loads rows only on request, then pages, filters and sorts; views need a saved connection', async () => {
    const page = (offset: number) => ({
      result: { columns: [{ name: 'id', key: 'id', dataType: 'INTEGER' }, { name: 'total', key: 'total', dataType: 'REAL' }], rows: [[String(offset + 1), '9.5']], durationMs: 1, truncated: false, returnedRows: 1 },
      hasMore: true, nextOffset: offset + 100, totalRows: offset === 0 ? '12345' : null,
    });
    const bridge = installBridge({ browse_table: (a) => page((a.request as { offset: number }).offset) });
    const doc = reactive({ ...newDocument('22222222-2222-4222-8222-222222222222', 'Explore'), table: tableRef('main', 'invoices'), sessionConnectionId: 'c1' });
    const app = {
      connections: {
        state: reactive({ sessions: [{ info: { id: 'c1', source: 'sqlite', database: '/x.sqlite', user: '', tls: false, readOnly: false }, savedId: null, name: 'S', settingsChanged: false, schema: snapshot }], saved: [], busy: false }),
        active: () => undefined,
      },
      preferences: { state: { preferences: { previewRows: 100 } } },
    };
    const w = mount(TableDocument, { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
    await flushPromises();
    expect(w.text()).toContain('Rows load when you ask, so reopening a tab never queries the database.');
    // The tree asks for the connection's catalogue; no rows are read.
    expect(bridge.names().sort()).toEqual(['connection_capabilities', 'postgres_catalog_objects']);
    await w.find('[data-testid="load-rows"]').trigger('click');
    await flushPromises();
    // Page 2 numbers its rows on from page 1, and the total counted with the first page stays.
    expect(w.find('[data-row="0"] .rg-gutter').text()).toBe('1');
    expect(w.find('[data-testid="page-info"]').text()).toBe('Rows 1–1 of 12,345');
    await w.find('[data-testid="page-next"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-row="0"] .rg-gutter').text()).toBe('101');
    expect(w.find('[data-testid="page-info"]').text()).toBe('Rows 101–101 of 12,345');
    await w.find('[data-testid="page-prev"]').trigger('click');
    await flushPromises();
    // A header click sorts ascending, a second descending; Shift adds a key; the chips follow.
    const header = (c: string) => w.find(`.rg-th[data-col="${c}"]`);
    await header('id').trigger('click');
    await flushPromises();
    await header('id').trigger('click');
    await flushPromises();
    await header('total').trigger('click', { shiftKey: true });
    await flushPromises();
    expect(w.findAll('[data-testid="sort-chip"]').map((c) => c.attributes('data-sort'))).toEqual(['id', 'total']);
    expect(header('id').find('[data-testid="sort-mark"]').text()).toBe('↓1');
    await w.find('[data-testid="sort-chip"] .chip-x').trigger('click');
    await flushPromises();
    const requests = bridge.calls.filter((c) => c.name === 'browse_table').map((c) => c.args.request as Record<string, unknown>);
    expect(requests.map((r) => r.offset)).toEqual([0, 100, 0, 0, 0, 0, 0]);
    expect(requests[0]).toMatchObject({ connectionId: 'c1', schema: 'main', table: 'invoices', limit: 100, filters: [], sort: [], count: true, columns: [] });
    expect(requests.map((r) => r.count)).toEqual([true, false, true, true, true, true, true]);
    expect(requests.slice(3).map((r) => r.sort)).toEqual([
      [{ column: 'id', direction: 'asc' }],
      [{ column: 'id', direction: 'desc' }],
      [{ column: 'id', direction: 'desc' }, { column: 'total', direction: 'asc' }],
      [{ column: 'total', direction: 'asc' }],
    ]);
    expect(new Set(requests.map((r) => r.queryId)).size).toBe(7);
    await w.find('[data-testid="view-name"] input').setValue('Paid');
    await w.find('[data-testid="save-view"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="view-message"]').text()).toBe('Save this connection to create table views.');
    expect(bridge.names()).not.toContain('save_table_view');
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });
});

describe('Explore after a restart', () => {
  it("brings a restored tab's saved view back once its saved connection is up", async () => {
    const view = { id: 'v1', name: 'Open', version: 1, state: { filters: [{ column: 'status', operator: 'eq', value: 'open' }], sort: [{ column: 'id', direction: 'desc' }] } };
    const bridge = installBridge({
      list_table_views: () => [view],
      browse_table: () => ({ result: { columns: [], rows: [], durationMs: 1, truncated: false, returnedRows: 0 }, hasMore: false }),
    });
    const doc = reactive({ ...newDocument('44444444-4444-4444-8444-444444444444', 'Explore'), table: tableRef('main', 'invoices'), savedConnectionId: 's1', savedTableViewId: 'v1' });
    const sessions = reactive([] as unknown[]);
    const app = {
      connections: { state: reactive({ sessions, saved: [], busy: false }), active: () => undefined },
      preferences: { state: { preferences: { previewRows: 100 } } },
    };
    const w = mount(TableDocument, { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
    await flushPromises();
    expect(bridge.names()).toEqual([]);
    // The background restore brings the saved connection up after the tab was shown.
    sessions.push({ info: { id: 'c9', source: 'sqlite', database: '/x.sqlite', user: '', tls: false, readOnly: false }, savedId: 's1', name: 'S', settingsChanged: false, schema: snapshot });
    await flushPromises();
    expect(w.find('[data-view="Open"]').exists()).toBe(true);
    expect(bridge.names().filter((n) => n !== 'connection_capabilities')).toEqual(['list_table_views']);
    await w.find('[data-testid="load-rows"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'browse_table')?.args.request).toMatchObject({ connectionId: 'c9', filters: view.state.filters, sort: view.state.sort });
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });
});

describe('sample database', () => {
  it('connects a new SQLite connection named for the sample and seeds the missing definitions once', async () => {
    const path = '/home/u/.local/share/tessary/sample/tessary-sample.sqlite';
    const bridge = installBridge({
      sample_database: () => path,
      list_saved_connections: () => [],
      connect_postgres: () => ({ id: 'live1', source: 'sqlite', database: path, user: '', tls: false, readOnly: false }),
      describe_postgres: () => ({ rows: [], truncated: false }),
      save_postgres_connection: () => ({ id: 'saved1' }),
      knowledge_list_for_connection: () => [{ document: { name: 'SAMPLE AMOUNTS' } }],
      knowledge_save: () => ({}),
    });
    const connections = createConnections();
    const live = await openSampleConnection(connections);
    expect(live.savedId).toBe('saved1');
    expect(bridge.calls.find((c) => c.name === 'connect_postgres')?.args).toEqual({
      input: { source: 'sqlite', host: '', port: 0, database: path, user: '', password: '', tls: false, caCertificate: null, readOnly: false },
    });
    expect(bridge.calls.find((c) => c.name === 'save_postgres_connection')?.args).toEqual({ name: SAMPLE_NAME, connectionId: 'live1' });
    await seedSampleKnowledge(connections);
    await seedSampleKnowledge(connections);
    const saves = bridge.calls.filter((c) => c.name === 'knowledge_save');
    expect(saves.map((c) => (c.args.document as { name: string }).name)).toEqual(['Sample timestamps', 'Net revenue']);
    expect(saves[0].args).toMatchObject({ id: null, baseVersion: 0, scopeChoice: { kind: 'connection', connectionId: 'saved1' } });
    expect(saves[1].args.document).toMatchObject({ kind: 'metric', scope: 'Database definition', status: 'trusted', source: 'Tessary sample data', owner: null, values: [], sql: null });
    expect(bridge.calls.filter((c) => c.name === 'knowledge_list_for_connection')).toHaveLength(1);
    expect(bridge.violations).toEqual([]);
  });

  it('answers the sample sentence when the connection cannot open', async () => {
    installBridge({ sample_database: () => '/x/sample/tessary-sample.sqlite', connect_postgres: () => { throw 'boom'; } });
    await expect(openSampleConnection(createConnections())).rejects.toBe('Could not open the sample connection. Try again.');
  });
});

describe('connection form', () => {
  it('has one component per form family: each family a kind names, and no other', () => {
    const named = new Set([DEFAULT_FAMILY, ...SOURCE_KINDS.map(familyOf)]);
    expect([...FORM_FAMILIES.keys()].sort()).toEqual([...named].sort());
    expect(familyOf(sourceKind('postgres'))).toBe('server');
    expect(familyOf(sourceKind('sqlite'))).toBe('databaseFile');
  });

  function mountForm(saved: Record<string, unknown> | null = null) {
    const app = { connections: { test: vi.fn(async (..._a: unknown[]) => 'Connection works.'), connectNew: vi.fn(async (..._a: unknown[]) => {}), edit: vi.fn(async (..._a: unknown[]) => {}) } };
    const w = mount(ConnectionModal, { props: { saved: saved as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
    return { w, app };
  }
  // The form is a modal: it lives at the end of the page, outside the mounted component.
  const has = (id: string) => !!document.querySelector(`[data-testid="${id}"]`);
  const click = async (css: string) => {
    (document.querySelector(css) as HTMLElement).click();
    await flushPromises();
  };
  const shown = (sentence: string) => (document.body.textContent ?? '').includes(sentence);

  it('shows and sends the fields of each kind', async () => {
    const cases: [string, { file: boolean; ssh: boolean; identity: boolean; readOnly: boolean; port: number }][] = [
      ['postgres', { file: false, ssh: true, identity: true, readOnly: false, port: 5432 }],
      ['sqlite', { file: true, ssh: false, identity: false, readOnly: false, port: 0 }],
      ['redis', { file: false, ssh: true, identity: false, readOnly: false, port: 6379 }],
      ['oracle', { file: false, ssh: false, identity: false, readOnly: false, port: 1521 }],
    ];
    for (const [kind, want] of cases) {
      const { w, app } = mountForm();
      await click(`[data-source="${kind}"]`);
      expect(has('field-host'), kind).toBe(!want.file);
      expect(shown('SSH tunnel'), kind).toBe(want.ssh);
      expect(shown('This source is read-only in Tessary.'), kind).toBe(want.readOnly);
      if (!want.file) {
        await click('[data-testid="field-tls"]');
        expect(has('field-identity'), kind).toBe(want.identity);
      }
      const database = document.querySelector('[data-testid="field-database"] input') as HTMLInputElement;
      database.value = '/data/app.db';
      database.dispatchEvent(new Event('input'));
      await click('[data-testid="save-connection"]');
      const [input, name] = app.connections.connectNew.mock.calls[0] as unknown as [Record<string, unknown>, string];
      expect(input, kind).toMatchObject({ source: kind, port: want.port, readOnly: want.readOnly, ...(want.file ? { host: '', user: '' } : { host: 'localhost' }) });
      expect(name, kind).toBe(want.file ? 'app.db' : `@localhost:${want.port}//data/app.db`);
      w.unmount();
    }
  });

  it('asks Databricks and Trino for their target and sends it as the database JSON', async () => {
    const fill = (id: string, value: string) => {
      const e = document.querySelector(`[data-testid="${id}"] input, [data-testid="${id}"] textarea`) as HTMLInputElement;
      e.value = value;
      e.dispatchEvent(new Event('input'));
    };
    let { w, app } = mountForm();
    await click('[data-source="databricks"]');
    for (const absent of ['field-port', 'field-user', 'field-ca', 'field-database']) expect(has(absent), absent).toBe(false);
    fill('field-workspace', ' dbc-1.cloud.databricks.com ');
    fill('field-token', 'dapi-x');
    fill('field-target-warehouseId', '0123456789abcdef');
    fill('field-target-catalog', 'main');
    fill('field-target-schema', 'sales');
    await click('[data-testid="save-connection"]');
    expect(app.connections.connectNew.mock.calls[0][0]).toMatchObject({
      source: 'databricks', host: 'dbc-1.cloud.databricks.com', port: 443, user: '', password: 'dapi-x', tls: true, caCertificate: null, readOnly: true,
      database: '{"warehouseId":"0123456789abcdef","catalog":"main","schema":"sales"}',
    });
    w.unmount();

    ({ w, app } = mountForm());
    await click('[data-source="trino"]');
    expect(has('field-database')).toBe(false);
    fill('field-host', 'trino.example.com');
    fill('field-user', 'analyst');
    fill('field-password', 'pw');
    fill('field-target-catalog', 'hive');
    fill('field-target-schema', 'web');
    fill('field-ca', '-----BEGIN CERTIFICATE-----');
    await click('[data-testid="save-connection"]');
    expect(app.connections.connectNew.mock.calls[0][0]).toMatchObject({
      source: 'trino', host: 'trino.example.com', port: 443, user: 'analyst', password: 'pw', tls: true, readOnly: true,
      caCertificate: '-----BEGIN CERTIFICATE-----', database: '{"catalog":"hive","schema":"web"}',
    });
    w.unmount();

    // An edited connection shows its saved target.
    ({ w } = mountForm({ id: 's', name: 'T', source: 'trino', host: 'h', port: 8443, database: '{"catalog":"c1","schema":"s1"}', user: 'u', tls: true, caCertificate: null, readOnly: true }));
    expect((document.querySelector('[data-testid="field-target-schema"] input') as HTMLInputElement).value).toBe('s1');
    w.unmount();
  });

  it('names the required target field left empty before it tests or saves, and starts ClickHouse from its default database and user', async () => {
    const fill = (id: string, value: string) => {
      const e = document.querySelector(`[data-testid="${id}"] input`) as HTMLInputElement;
      e.value = value;
      e.dispatchEvent(new Event('input'));
    };
    const formError = () => document.querySelector('[data-testid="form-error"]')?.textContent ?? '';
    let { w, app } = mountForm();
    await click('[data-source="trino"]');
    fill('field-host', 'trino.example.com');
    const cases: [string, string, string][] = [
      ['', 'web', 'Enter the Trino catalog.'],
      ['hive', ' ', 'Enter the Trino schema.'],
    ];
    for (const [catalog, schema, sentence] of cases) {
      fill('field-target-catalog', catalog);
      fill('field-target-schema', schema);
      await click('[data-testid="test-connection"]');
      expect(formError()).toBe(sentence);
      await click('[data-testid="save-connection"]');
      expect(formError()).toBe(sentence);
    }
    expect(app.connections.test).not.toHaveBeenCalled();
    expect(app.connections.connectNew).not.toHaveBeenCalled();
    fill('field-target-schema', 'web');
    await click('[data-testid="save-connection"]');
    expect(app.connections.connectNew.mock.calls[0][0]).toMatchObject({ database: '{"catalog":"hive","schema":"web"}' });
    w.unmount();

    ({ w, app } = mountForm());
    await click('[data-source="clickhouse"]');
    expect(['field-database', 'field-user'].map((id) => (document.querySelector(`[data-testid="${id}"] input`) as HTMLInputElement).value)).toEqual(['default', 'default']);
    w.unmount();
  });

  it('tests an edited saved connection with its stored secret only where the kind keeps one', async () => {
    const saved = (source: string) => ({ id: `s-${source}`, name: 'S', source, host: 'h', port: 1, database: 'd', user: 'u', tls: false, caCertificate: null, readOnly: false });
    for (const [source, withSecret] of [['mongodb', true], ['clickhouse', true], ['databricks', true], ['postgres', false], ['mysql', false]] as const) {
      const { w, app } = mountForm(saved(source));
      await click('[data-testid="test-connection"]');
      expect(app.connections.test.mock.calls[0][1], source).toBe(withSecret ? `s-${source}` : undefined);
      w.unmount();
    }
  });

  it('composes search settings into database, user and password, and asks for no database', async () => {
    const { w, app } = mountForm();
    await click('[data-source="opensearch"]');
    expect(has('field-database')).toBe(false);
    expect(has('field-index-pattern')).toBe(true);
    expect(has('field-user')).toBe(false);  // no authentication until one is chosen
    const pattern = document.querySelector('[data-testid="field-index-pattern"] input') as HTMLInputElement;
    pattern.value = 'logs-*';
    pattern.dispatchEvent(new Event('input'));
    await click('[data-testid="save-connection"]');
    const [input, name] = app.connections.connectNew.mock.calls[0] as unknown as [Record<string, unknown>, string];
    expect(input).toMatchObject({ source: 'opensearch', port: 9200, database: '{"indexPattern":"logs-*","auth":"none"}', user: '', password: '', readOnly: true });
    expect(name).toBe('localhost:9200/logs-*');
    w.unmount();

    const saved = { id: 's1', name: 'S', source: 'elasticsearch', host: 'es', port: 9200, database: '{"indexPattern":"metrics-*","auth":"basic"}', user: 'reader', tls: true, caCertificate: null, readOnly: true };
    const edit = mountForm(saved);
    const password = document.querySelector('[data-testid="field-password"] input') as HTMLInputElement;
    password.value = 'pw';
    password.dispatchEvent(new Event('input'));
    await click('[data-testid="save-connection"]');
    const [, , edited] = edit.app.connections.edit.mock.calls[0] as unknown as [unknown, string, Record<string, unknown>];
    expect(edited).toMatchObject({ database: '{"indexPattern":"metrics-*","auth":"basic"}', user: 'reader', password: 'pw', tls: true });
    edit.w.unmount();
  });
});

describe('Explore sorting and DDL', () => {
  it('sorts by a header ascending, then descending, then not; Shift adds or changes one key', () => {
    const id = (direction: 'asc' | 'desc') => ({ column: 'id', direction });
    const cases: [Parameters<typeof nextSort>, ReturnType<typeof nextSort>][] = [
      [[[], 'id', false], [id('asc')]],
      [[[id('asc')], 'id', false], [id('desc')]],
      [[[id('desc')], 'id', false], []],
      [[[id('asc')], 'total', false], [{ column: 'total', direction: 'asc' }]],
      [[[id('asc')], 'total', true], [id('asc'), { column: 'total', direction: 'asc' }]],
      [[[id('asc'), { column: 'total', direction: 'asc' }], 'id', true], [id('desc'), { column: 'total', direction: 'asc' }]],
      [[[id('desc'), { column: 'total', direction: 'asc' }], 'id', true], [{ column: 'total', direction: 'asc' }]],
    ];
    for (const [args, want] of cases) expect(nextSort(...args)).toEqual(want);
  });

  it("writes a table's DDL from its structure and the catalogue, takes a view's definition, and prefers the engine's own", () => {
    const available = <T,>(value: T) => ({ status: 'available' as const, value });
    const m: TableMetadata = {
      source: 'postgres', schema: 'shop', table: 'orders',
      objectKind: available('table'),
      ddl: { status: 'unavailable', reason: 'not given' },
      columns: available([
        { name: 'id', dataType: 'integer', nullable: false, defaultExpression: null },
        { name: 'customer_id', dataType: 'integer', nullable: false, defaultExpression: null },
        { name: 'amount', dataType: 'numeric(10,2)', nullable: true, defaultExpression: '0' },
      ]),
      constraints: available([{ name: 'orders_pkey', kind: 'primary' as const, columns: ['id'], definition: 'PRIMARY KEY (id)' }]),
      indexes: available([
        { name: 'orders_pkey', columns: ['id'], unique: true, primary: true, definition: 'CREATE UNIQUE INDEX orders_pkey ON shop.orders USING btree (id)' },
        { name: 'orders_customer', columns: ['customer_id'], unique: false, primary: false, definition: 'CREATE INDEX orders_customer ON shop.orders USING btree (customer_id)' },
      ]),
      relationships: available([{ name: 'orders_customer_fk', from: { schema: 'shop', table: 'orders' }, to: { schema: 'shop', table: 'customers' }, columns: [{ from: 'customer_id', to: 'id' }], onUpdate: 'NO ACTION', onDelete: 'CASCADE' }]),
    };
    const trigger = { schema: 'shop', name: 'audit', kind: 'trigger', detail: 'on orders', definition: 'CREATE TRIGGER audit AFTER UPDATE ON shop.orders FOR EACH ROW EXECUTE FUNCTION shop.log()' };
    expect(composeDdl(m, [trigger, { ...trigger, detail: 'on other' }])).toBe([
      'CREATE TABLE "shop"."orders" (\n  "id" integer NOT NULL,\n  "customer_id" integer NOT NULL,\n  "amount" numeric(10,2) DEFAULT 0,\n'
        + '  CONSTRAINT "orders_pkey" PRIMARY KEY (id),\n'
        + '  CONSTRAINT "orders_customer_fk" FOREIGN KEY ("customer_id") REFERENCES "shop"."customers" ("id") ON DELETE CASCADE\n);',
      'CREATE INDEX orders_customer ON shop.orders USING btree (customer_id);',
      'CREATE TRIGGER audit AFTER UPDATE ON shop.orders FOR EACH ROW EXECUTE FUNCTION shop.log();',
    ].join('\n\n'));
    const view = { schema: 'shop', name: 'orders', kind: 'view', definition: 'CREATE OR REPLACE VIEW "shop"."orders" AS SELECT 1;' };
    expect(composeDdl(m, [view])).toBe(view.definition);
    expect(composeDdl({ ...m, ddl: available('CREATE TABLE orders (id int)') }, [view])).toBe('CREATE TABLE orders (id int)');
    expect(composeDdl({ ...m, columns: { status: 'unavailable', reason: 'x' } }, [])).toBeNull();
  });
});

describe('what a close or a disconnect holds back', () => {
  it('asks when a concerned tab holds a transaction or staged edits, refuses while an apply runs, and gives work up only when agreed', async () => {
    const given: string[] = [];
    let applying = false;
    const off = [
      registerTabWork('q1', { connectionId: () => 'c1', keepsSession: () => true, busy: () => false, giveUp: async () => void given.push('q1') }),
      registerTabWork('e1', { connectionId: () => 'c1', busy: () => applying, giveUp: async () => void given.push('e1') }),
      registerTabWork('q2', { connectionId: () => 'c2', busy: () => false, giveUp: async () => void given.push('q2') }),
    ];
    const asked: [string, string][] = [];
    const titles: Record<string, string> = { q1: 'Query 1', e1: 'invoices · Sample', q2: 'Query 2' };
    const answering = (ok: boolean) => ({ confirm: async (title: string, text: string) => (asked.push([title, text]), ok), titleOf: (id: string) => titles[id] });
    try {
      // Nothing held: no question, the work is given up.
      expect(await guardStep({ docId: 'q1' }, CLOSE_TAB, answering(false))).toBeNull();
      expect([asked, given]).toEqual([[], ['q1']]);
      // An open transaction: the question says what closing does; declined keeps everything.
      setPendingWork('q1', true);
      expect(await guardStep({ docId: 'q1' }, CLOSE_TAB, answering(false))).toBe('');
      expect([asked, given]).toEqual([[['Close tab?', 'Closing this tab rolls back its open transaction and ends its database session.']], ['q1']]);
      // Staged edits on a tab of the connection: a disconnect of it names both, then gives up both tabs.
      setPendingWork('e1:edits', true);
      given.length = 0;
      asked.length = 0;
      expect(await guardStep({ connectionId: 'c1' }, DISCONNECT, answering(true))).toBeNull();
      expect(asked).toEqual([['Disconnect database?', 'The open transaction of “Query 1” is rolled back. The staged edits of “invoices · Sample” are discarded. The database session of “Query 1” ends.']]);
      expect(given).toEqual(['q1', 'e1']);
      // A refresh or a schema change asks, keeps the work, and says that it does.
      setPendingWork('q1', true);
      setPendingWork('e1:edits', true);
      given.length = 0;
      asked.length = 0;
      expect(await guardStep({ connectionId: 'c1' }, REFRESH_SCHEMA, answering(true))).toBeNull();
      expect(await guardStep({ connectionId: 'c1' }, SCHEMA_CHANGE, answering(true))).toBeNull();
      expect([asked, given]).toEqual([[
        ['Refresh schema?', 'The schema is read again. The open transaction of “Query 1” stays open. “invoices · Sample” keeps its staged edits and the rows it shows until refreshed.'],
        ['Change database structure?', 'The change runs on a database session of its own. The open transaction of “Query 1” stays open; a transaction that uses this table can hold the change back. The staged edits of “invoices · Sample” stay staged and are checked against the new structure.'],
      ], []]);
      expect(asked.some(([, text]) => text.includes('rolled back'))).toBe(false);
      // While an apply runs, nothing on that connection asks: it is refused.
      applying = true;
      expect(await guardStep({ connectionId: 'c1' }, DISCONNECT, answering(true))).toBe(WAIT_FOR_OPERATION);
      expect(await guardStep({ docId: 'e1' }, CLOSE_TAB, answering(true))).toBe(WAIT_FOR_OPERATION);
      expect(await guardStep({ connectionId: 'c2' }, DISCONNECT, answering(true))).toBeNull();
    } finally {
      setPendingWork('q1', false);
      setPendingWork('e1:edits', false);
      off.forEach((f) => f());
    }
  });
});

describe('connection form per kind', () => {
  it("shows each kind's own URL example, none for a kind without URLs, and starts Redis on database 0", () => {
    const cases: [string, string | null][] = [
      ['postgres', 'postgres://user@host:5432/database'],
      ['mysql', 'mysql://user@host:3306/database'],
      ['redis', 'redis://user@host:6379/0'],
      ['sqlserver', 'sqlserver://user@host:1433/database'],
      ['sqlite', null],
      ['trino', null],
    ];
    for (const [kind, url] of cases) expect(urlExample(sourceKind(kind))).toBe(url);
    expect(sourceKind('redis').defaultDatabase).toBe('0');
  });
});

describe('history as a list a user searches', () => {
  const rows = [
    { id: 'h1', connectionLabel: 'shop@db.internal', source: 'postgres', sql: 'SELECT name FROM customers', status: 'completed', startedAt: 1, durationMs: 1250, returnedRows: 1, truncated: false },
    { id: 'h2', connectionLabel: 'shop@db.internal', source: 'postgres', sql: 'DELETE FROM orders', status: 'failed', startedAt: 2, durationMs: 8, returnedRows: null, truncated: false },
    { id: 'h3', connectionLabel: 'tessary-sample.sqlite', source: 'sqlite', sql: 'SELECT * FROM invoices', status: 'completed', startedAt: 3, durationMs: 3, returnedRows: 40, truncated: true },
  ];
  it('tells apart two kinds\' connections of one label by their marks and names, and filters each on its own', async () => {
    const pair = [
      { id: 'p1', connectionLabel: 'tessary@localhost', source: 'postgres', sql: 'SELECT 1', status: 'completed', startedAt: 2, durationMs: 1, returnedRows: 1 },
      { id: 'm1', connectionLabel: 'tessary@localhost', source: 'sqlserver', sql: 'SELECT 2', status: 'completed', startedAt: 1, durationMs: 1, returnedRows: 1 },
    ];
    installBridge({ query_history: () => pair });
    const app = {
      connections: { state: reactive({ sessions: [], busy: false, saved: [
        { id: 's1', name: 'Window PG', source: 'postgres', host: 'localhost', port: 5432, database: 'tessary', user: 'u', tls: true, readOnly: false },
        { id: 's2', name: 'Window MS', source: 'sqlserver', host: 'localhost', port: 1433, database: 'tessary', user: 'u', tls: true, readOnly: false },
      ] }) },
      openQuery: vi.fn(),
    };
    const w = mount(HistoryPanel, { attachTo: document.body, global: { provide: { [APP as symbol]: app }, stubs: { SavedEvidencePanel: true } } });
    await settle(5);
    const shown = () => w.findAll('[data-testid="history-row"]').map((r) => [r.find('[data-source-icon]').text(), r.find('[data-testid="history-connection-name"]').text()]);
    expect(shown()).toEqual([['PG', 'Window PG'], ['MS', 'Window MS']]);
    // The filter offers each connection once, by label and kind, and keeps only its rows.
    const choices = (w.findComponent({ name: 'Select' }).props('options') as { label: string; value: string }[]);
    expect(choices.map((c) => c.label)).toEqual(['Window PG · PostgreSQL', 'Window MS · SQL Server']);
    expect(filterHistory(pair, '', choices[1].value).map((h) => h.id)).toEqual(['m1']);
    // Two saved connections of one kind and label keep the label: neither name is sure.
    app.connections.state.saved.push({ id: 's3', name: 'Window PG copy', source: 'postgres', host: 'localhost', port: 5433, database: 'tessary', user: 'u', tls: true, readOnly: false });
    await settle(2);
    expect(shown()).toEqual([['PG', 'tessary@localhost'], ['MS', 'Window MS']]);
    w.unmount();
  });

  it('names each row\'s connection, says its duration and rows, and finds a query by a word of its SQL or by its connection', async () => {
    installBridge({ query_history: () => rows });
    noteFailure('h2', 'permission denied for table orders');
    const app = {
      connections: { state: reactive({ sessions: [], busy: false, saved: [
        { id: 's1', name: 'Shop production', source: 'postgres', host: 'db.internal', port: 5432, database: 'shop', user: 'u', tls: true, readOnly: false },
        { id: 's2', name: 'Sample', source: 'sqlite', host: '', port: 0, database: '/home/u/sample/tessary-sample.sqlite', user: '', tls: false, readOnly: true },
      ] }) },
      openQuery: vi.fn(),
    };
    const w = mount(HistoryPanel, { attachTo: document.body, global: { provide: { [APP as symbol]: app }, stubs: { SavedEvidencePanel: true } } });
    await settle(5);
    const lines = () => w.findAll('[data-testid="history-row"]').map((r) => [
      r.find('[data-testid="history-connection-name"]').text(), r.find('[data-testid="history-duration"]').text(),
      r.find('[data-testid="history-rows-count"]').exists() ? r.find('[data-testid="history-rows-count"]').text() : '',
    ]);
    expect(lines()).toEqual([['Shop production', '1.25 s', '1 row'], ['Shop production', '8 ms', ''], ['Sample', '3 ms', '40 rows (truncated)']]);
    // A failed run of this window says why.
    expect(w.findAll('[data-testid="history-error"]').map((e) => e.text())).toEqual(['permission denied for table orders']);
    await w.find('[data-testid="history-search"] input').setValue('CUSTOMERS');
    expect(w.findAll('[data-testid="history-row"]').map((r) => r.find('.history-sql').text())).toEqual(['SELECT name FROM customers']);
    await w.find('[data-testid="history-search"] input').setValue('select from');
    expect(w.find('[data-testid="history-count"]').text()).toBe('2 of 3');
    await w.find('[data-testid="history-search"] input').setValue('nothing like it');
    expect(w.find('[data-testid="history-none"]').text()).toBe('No query matches.');
    w.unmount();
  });
});
