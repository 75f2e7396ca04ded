import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import App from '../src/App.vue';
import { addNotice, type Notice } from '../src/lib/notices';
import { CONTRACT, installBridge, removeBridge, settle } from './stubBridge';

afterEach(() => {
  removeBridge();
  document.body.innerHTML = '';
});

const prefs = { preferences: { startupPage: 'Home', theme: 'dark', uiFontSize: 14, editorFontSize: 14, previewRows: 100, queryTimeoutSecs: 60 } };

describe('App', () => {
  it('shows the not-ready sentence when a close comes before the layout loaded', async () => {
    const bridge = installBridge({
      settings_get: () => prefs,
      list_saved_connections: () => [],
      workspace_layout_get: () => {
        throw 'Workspace layout could not be read. Its data has been preserved.';
      },
      app_info: () => ({ version: '1.0.9', platform: 'linux' }),
    });
    const w = mount(App, { attachTo: document.body });
    await flushPromises();
    await settle();
    bridge.emit('workspace-close-requested', 'quit');
    await settle();
    const text = w.text();
    expect(text).toContain('Workspace layout could not be read. Its data has been preserved.');
    expect(text).toContain('Workspace is not ready to save. Resolve the loading error before closing.');
    // Every notice stands in the one stack over the page.
    expect(w.findAll('[data-testid="notices"]')).toHaveLength(1);
    expect(w.findAll('[data-testid="notices"] [data-testid="notice"]').length).toBeGreaterThanOrEqual(2);
    expect(bridge.names()).not.toContain('workspace_close');
    expect(bridge.names()).not.toContain('workspace_watch_close');
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('counts a repeated notice on the one shown instead of stacking another', () => {
    const list: Notice[] = [];
    for (const t of ['File imported and connected.', 'Saved.', 'File imported and connected.']) addNotice(list, t);
    expect(list).toEqual([{ text: 'File imported and connected.', count: 2 }, { text: 'Saved.', count: 1 }]);
  });

  it('arms the close watch after loading and closes through workspace_close', async () => {
    const bridge = installBridge({
      settings_get: () => prefs,
      list_saved_connections: () => [],
      workspace_layout_get: () => ({ documents: [], activeId: null, dashboards: [] }),
      workspace_layout_save: () => 99,
      app_info: () => ({ version: '1.0.9', platform: 'linux' }),
      query_history: () => [],
      saved_queries_list: () => [],
    });
    const w = mount(App, { attachTo: document.body, props: { quietMs: 5 } });
    await flushPromises();
    await settle();
    expect(bridge.names()).toContain('workspace_watch_close');
    bridge.emit('workspace-close-requested', 'restart');
    await settle(10);
    expect(bridge.calls.at(-1)).toEqual({ name: 'workspace_close', args: { restart: true } });
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });
});

// The backend's suite checks that every command of the contract is bound and reads the keys the
// contract names; this check keeps the contract whole: each command the sources call is in it.
describe('command contract', () => {
  it('lists every command the frontend calls', () => {
    const sources = import.meta.glob('../src/**/*.{ts,vue}', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;
    const called = new Set<string>();
    const passedOn: string[] = [];
    for (const [file, text] of Object.entries(sources)) {
      for (const m of text.matchAll(/\binvoke\s*(?:<(?:[^<>]|<[^<>]*>)*>)?\(\s*([^,)]*)/g)) {
        const first = m[1].trim();
        if (/^'[^']+'$/.test(first)) called.add(first.slice(1, -1));
        // Only a wrapper passes a name on; a name made up at run time would escape the check.
        else if (!/^name\b/.test(first)) passedOn.push(`${file}: ${first}`);
      }
    }
    expect(passedOn).toEqual([]);
    expect(called.size).toBeGreaterThan(50);
    expect([...called].filter((name) => !(name in CONTRACT))).toEqual([]);
  });
});
