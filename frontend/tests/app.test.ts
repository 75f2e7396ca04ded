import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import App from '../src/App.vue';
import { installBridge, removeBridge, settle } from './stubBridge';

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
    expect(bridge.names()).not.toContain('workspace_close');
    expect(bridge.names()).not.toContain('workspace_watch_close');
    expect(bridge.violations).toEqual([]);
    w.unmount();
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
