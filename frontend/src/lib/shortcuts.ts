// Keyboard requests that the window takes and the active view carries out (the views own the
// dialogs and state they act on). Each field counts requests; a view watches the ones it serves.
import { reactive } from 'vue';

export const shortcutRequests = reactive({ save: 0, recovery: 0 });

// The tab that a tab-switching key selects, or null: Ctrl+Tab and Ctrl+Shift+] go right,
// Ctrl+Shift+Tab and Ctrl+Shift+[ left (both wrap), Ctrl+1 to 8 pick that tab and Ctrl+9 the last.
export function tabFromKey(e: Pick<KeyboardEvent, 'key' | 'code' | 'shiftKey'>, ids: string[], active: string | null): string | null {
  if (!ids.length) return null;
  const at = Math.max(0, active ? ids.indexOf(active) : 0);
  const step = (d: number) => ids[(at + d + ids.length) % ids.length];
  if (e.key === 'Tab' || e.code === 'Tab') return step(e.shiftKey ? -1 : 1);
  if (e.shiftKey && e.code === 'BracketRight') return step(1);
  if (e.shiftKey && e.code === 'BracketLeft') return step(-1);
  if (!e.shiftKey && /^[1-9]$/.test(e.key)) {
    const n = Number(e.key);
    return n === 9 ? ids[ids.length - 1] : ids[n - 1] ?? null;
  }
  return null;
}
