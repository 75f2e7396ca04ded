import { describe, expect, it, vi } from 'vitest';
import { createCloseHandler, NOT_READY, CloseContext } from '../src/lib/closeProtocol';
import { standIn } from './stubBridge';

function context(over: Partial<CloseContext> = {}) {
  const calls: { name: string; args?: Record<string, unknown> }[] = [];
  const notes: string[] = [];
  const ctx: CloseContext = {
    layoutLoaded: () => true,
    hasPendingWork: () => false,
    confirm: async () => true,
    flush: async () => true,
    saveError: () => '',
    giveUpAll: async () => {},
    invoke: standIn(async (name, args) => {
      calls.push(args === undefined ? { name } : { name, args });
      return null;
    }),
    notify: (m) => notes.push(m),
    setClosing: () => {},
    ...over,
  };
  return { ctx, calls, notes };
}

describe('close protocol', () => {
  it.each([
    ['restart', [{ name: 'workspace_close', args: { restart: true } }]],
    ['quit', [{ name: 'workspace_close' }]],
    ['window', [{ name: 'workspace_close' }]],
    [null, [{ name: 'workspace_close' }]],
  ])('payload %s', async (payload, expected) => {
    const { ctx, calls } = context();
    await createCloseHandler(ctx)(payload);
    expect(calls).toEqual(expected);
  });

  it('sends nothing when the user declines, and asks with the restart title', async () => {
    const confirm = vi.fn(async (_title: string, _text: string) => false);
    const { ctx, calls } = context({ hasPendingWork: () => true, confirm });
    await createCloseHandler(ctx)('restart');
    expect(confirm.mock.calls[0][0]).toBe('Restart Tessary?');
    expect(calls).toEqual([]);
  });

  it('refuses before the layout loaded and when the flush fails', async () => {
    const a = context({ layoutLoaded: () => false });
    await createCloseHandler(a.ctx)('quit');
    expect(a.notes).toEqual([NOT_READY]);
    expect(a.calls).toEqual([]);
    const b = context({ flush: async () => false, saveError: () => 'Workspace could not be saved: x' });
    await createCloseHandler(b.ctx)('quit');
    expect(b.notes).toEqual(['Workspace could not be saved: x']);
    expect(b.calls).toEqual([]);
  });

  it('ignores a second request while one is handled', async () => {
    let release!: () => void;
    const { ctx, calls } = context({ flush: () => new Promise<boolean>((r) => (release = () => r(true))) });
    const h = createCloseHandler(ctx);
    const first = h('quit');
    await h('restart');
    release();
    await first;
    expect(calls).toEqual([{ name: 'workspace_close' }]);
  });
});
