// The page's side of the command bridge: the desktop shell installs window.__TESSARY__; a plain
// browser (the preview) has none, and database work is refused there.
import type { Channel, Invoke } from './commands';

export type Unlisten = () => void;

interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, fn: (event: { event: string; payload: unknown }) => void): Promise<Unlisten>;
  Channel?: new (onmessage: (message: unknown) => void) => unknown;
}

declare global {
  interface Window {
    __TESSARY__?: ShellBridge;
  }
}

export const PREVIEW_NOTICE = 'Database connections are available in the desktop app.';

export function isNative(): boolean {
  return typeof window !== 'undefined' && !!window.__TESSARY__;
}

// The backend's error text as a sentence, whatever form it arrived in.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'message' in error && typeof (error as { message: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

// A command of the table in commands.ts, with its arguments; the answer as that table types it.
export const invoke: Invoke = async (name, ...args) => {
  const bridge = window.__TESSARY__;
  if (!bridge) throw PREVIEW_NOTICE;
  return (await bridge.invoke(name, args[0] ?? {})) as never;
};

export async function listen(name: string, fn: (payload: unknown) => void): Promise<Unlisten> {
  const bridge = window.__TESSARY__;
  if (!bridge) return () => {};
  return bridge.listen(name, (event) => fn(event.payload));
}

// The native open dialog: always one file, never a folder.
export async function openFileDialog(title: string, filters: { name: string; extensions: string[] }[] = []): Promise<string | null> {
  return invoke('dialog.open', { options: { title, filters, multiple: false, directory: false } });
}

export function newId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// A channel argument of one call (its messages arrive before the call's reply); null outside the
// desktop shell.
export function channel(onmessage: (message: unknown) => void): Channel {
  const Shell = window.__TESSARY__?.Channel;
  return Shell ? (new Shell(onmessage) as Channel) : null;
}
