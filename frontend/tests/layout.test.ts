import { afterEach, describe, expect, it, vi } from 'vitest';
import { DRAFT_LIMIT, newQueryTitle, normaliseLayout, storedLayout, WorkbenchDocument, newDocument } from '../src/lib/layout';
import { createWorkspace } from '../src/stores/workspace';
import { statementAt } from '../src/lib/statements';
import { parseConnectionUrl } from '../src/lib/connectionUrl';
import { installBridge, removeBridge, settle } from './stubBridge';

function doc(i: number, pinned = false): WorkbenchDocument {
  return { ...newDocument(`d${i}`, 'Query', `q${i}`), pinned };
}

afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

describe('new query tabs', () => {
  it('are named after their connection, numbered from 2 only where an open tab has the name', () => {
    const open = (...titles: string[]) => titles.map((title) => ({ title }));
    const cases: [string | null, { title: string }[], string][] = [
      ['Shop', open(), 'Shop'],
      ['Shop', open('Shop', 'Explore'), 'Shop 2'],
      ['Shop', open('Shop', 'Shop 2', 'Shop 4'), 'Shop 3'],
      [null, open(), 'New query'],
      ['  ', open('New query'), 'New query 2'],
      ['Shop 2', open('Shop 2'), 'Shop 2 2'],
    ];
    for (const [name, docs, title] of cases) expect(newQueryTitle(name, docs), `${name} after ${docs.map((d) => d.title)}`).toBe(title);
  });
});

describe('layout on load', () => {
  it('opens the first 24 of 30 documents, pinned first', () => {
    const docs = Array.from({ length: 30 }, (_, i) => doc(i, i === 27 || i === 29));
    const { layout } = normaliseLayout({ documents: docs, activeId: 'd28', dashboards: [] });
    expect(layout.documents).toHaveLength(24);
    expect(layout.documents.slice(0, 3).map((d) => d.id)).toEqual(['d27', 'd29', 'd0']);
    expect(layout.documents.at(-1)!.id).toBe('d21');
    // The active document did not survive: the first one takes its place.
    expect(layout.activeId).toBe('d27');
  });

  it('leaves out a page kept as a tab by an earlier version, and a tab it made active', () => {
    const docs = [{ ...newDocument('s', 'Settings') }, doc(1), { ...newDocument('h', 'History') }, { ...newDocument('a', 'Ask') }];
    const { layout } = normaliseLayout({ documents: docs, activeId: 's', dashboards: [] });
    expect(layout.documents.map((d) => d.id)).toEqual(['d1', 'a']);
    expect(layout.activeId).toBe('d1');
  });

  it('keeps valid knowledge references and says so about the rest; never stores the live connection', () => {
    const d = { ...doc(1), knowledgeRefs: [{ id: 'k', version: 2 }, { id: 'x', version: 0 }], sessionConnectionId: 'live' } as WorkbenchDocument;
    const { layout, notices } = normaliseLayout({ documents: [d], activeId: 'd1', dashboards: [] });
    expect(layout.documents[0].knowledgeRefs).toEqual([{ id: 'k', version: 2 }]);
    expect(notices).toEqual(['Draft q1 has invalid saved knowledge references. Review its context before running.']);
    layout.documents[0].sessionConnectionId = 'live';
    expect('sessionConnectionId' in storedLayout(layout).documents[0]).toBe(false);
  });
});

describe('layout persistence', () => {
  it('saves once after a burst of changes and takes the reply as savedAt', async () => {
    const bridge = installBridge({
      workspace_layout_get: () => ({ documents: [], activeId: null, dashboards: [] }),
      workspace_layout_save: () => 1234,
    });
    const ws = createWorkspace({ quietMs: 20, maxWaitMs: 100 });
    await ws.load();
    ws.open('Query');
    ws.state.layout.documents[0].sql = 'select 1';
    ws.state.layout.documents[0].sql = 'select 12';
    expect(ws.state.saveState).toBe('pending');
    await settle(30);
    const saves = bridge.calls.filter((c) => c.name === 'workspace_layout_save');
    expect(saves).toHaveLength(1);
    expect((saves[0].args.layout as { documents: WorkbenchDocument[] }).documents[0].sql).toBe('select 12');
    expect(ws.state.layout.savedAt).toBe(1234);
    expect(ws.state.saveState).toBe('saved');
    expect(bridge.violations).toEqual([]);
  });

  it('keeps saving the other tabs while one draft is past its limit, which is stored as it was', async () => {
    const bridge = installBridge({ workspace_layout_get: () => ({ documents: [{ ...doc(1), sql: 'select 1' }, doc(2)], activeId: 'd1', dashboards: [] }), workspace_layout_save: () => 7 });
    const ws = createWorkspace({ quietMs: 1, maxWaitMs: 5 });
    await ws.load();
    ws.state.layout.documents[0].sql = 'x'.repeat(DRAFT_LIMIT + 1);
    ws.state.layout.documents[1].title = 'renamed';
    await settle(10);
    const saved = bridge.calls.filter((c) => c.name === 'workspace_layout_save').at(-1)!.args.layout as { documents: WorkbenchDocument[] };
    expect(saved.documents.map((d) => [d.sql, d.title])).toEqual([['select 1', 'q1'], ['', 'renamed']]);
    // At the limit the draft itself is stored.
    ws.state.layout.documents[0].sql = 'x'.repeat(DRAFT_LIMIT);
    await settle(10);
    const again = bridge.calls.filter((c) => c.name === 'workspace_layout_save').at(-1)!.args.layout as { documents: WorkbenchDocument[] };
    expect(again.documents[0].sql).toHaveLength(DRAFT_LIMIT);
    expect(ws.state.saveState).toBe('saved');
    ws.stop();
  });

  it('keeps a tab opened before the stored layout arrived, and saves it', async () => {
    let answer: (layout: unknown) => void = () => {};
    const bridge = installBridge({
      workspace_layout_get: () => new Promise((resolve) => { answer = resolve; }),
      workspace_layout_save: () => 8,
    });
    const ws = createWorkspace({ quietMs: 1, maxWaitMs: 5 });
    const loading = ws.load();
    const early = ws.open('Query', { sql: 'select 0' }) as WorkbenchDocument;
    answer({ documents: [doc(1)], activeId: 'd1', dashboards: [] });
    await loading;
    expect(ws.state.layout.documents.map((d) => d.id)).toEqual(['d1', early.id]);
    expect(ws.state.layout.activeId).toBe(early.id);
    await settle(10);
    const saved = bridge.calls.filter((c) => c.name === 'workspace_layout_save').at(-1)!.args.layout as { documents: WorkbenchDocument[] };
    expect(saved.documents.map((d) => d.sql)).toEqual(['', 'select 0']);
    ws.stop();
  });

  it('refuses a 25th tab', async () => {
    installBridge({ workspace_layout_get: () => ({ documents: Array.from({ length: 24 }, (_, i) => doc(i)), activeId: null, dashboards: [] }) });
    const ws = createWorkspace();
    await ws.load();
    expect(ws.open('Query')).toBe('Close a workspace tab before opening this draft (limit: 24).');
    // A recovered draft says so in its own words; one of the open tabs is only shown.
    expect(await ws.openRecovered({ ...doc(99), sql: 'select 99' })).toBe('Close a tab before opening a recovered draft (24-tab limit).');
    expect(await ws.openRecovered(ws.state.layout.documents[5])).toBeNull();
    expect(ws.state.layout.activeId).toBe('d5');
    ws.stop();
  });

  it('offers the last draft back after a restart, and opens it on request', async () => {
    installBridge({
      workspace_layout_get: () => ({ documents: [doc(1), { ...doc(2), sql: 'select 2 -- draft' }], activeId: 'd2', dashboards: [], savedAt: 5 }),
      workspace_layout_save: () => 6,
    });
    const ws = createWorkspace({ quietMs: 1 });
    await ws.load();
    expect(ws.state.recoveryOffer?.id).toBe('d2');
    ws.state.layout.activeId = 'd1';
    expect(await ws.openRecovered(ws.state.recoveryOffer!)).toBeNull();
    expect([ws.state.layout.activeId, ws.state.recoveryOffer]).toEqual(['d2', null]);
    ws.stop();
  });
});

describe('helpers', () => {
  it('finds the statement at the cursor', () => {
    const sql = "select 1;\nselect ';' as x;\n-- c;\nselect 3";
    expect(statementAt(sql, 2)).toBe('select 1');
    expect(statementAt(sql, 12)).toBe("select ';' as x");
    expect(statementAt(sql, sql.length)).toBe('-- c;\nselect 3');
    expect(statementAt('select 1;', 9)).toBe('select 1');
  });

  it('reads connection URLs and refuses the unsupported ones', () => {
    expect(parseConnectionUrl('jdbc:postgresql://u:p%40ss@db.example:6543/app?sslmode=require')).toEqual({
      source: 'postgres', host: 'db.example', port: 6543, database: 'app', user: 'u', password: 'p@ss', tls: true,
    });
    expect(parseConnectionUrl('rediss://cache:6380/0')).toMatchObject({ source: 'redis', tls: true });
    expect(parseConnectionUrl('mongodb+srv://x/y')).toBe('DNS seed-list (mongodb+srv) URLs are not supported. Use the mongodb:// form with a host and port.');
    expect(parseConnectionUrl('ftp://x')).toBe('Unsupported connection URL scheme: ftp.');
    expect(parseConnectionUrl('postgres://a:1,b:2/db')).toBe('Use a URL with one host; Tessary connects to a single server.');
    expect(parseConnectionUrl('hello')).toBe('Paste a URL such as postgres://user@host:5432/database.');
  });
});
