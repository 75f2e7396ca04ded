// What each open tab holds that a close, a disconnect, a schema refresh or a schema change would
// throw away or must wait for. A tab marks its open transaction and staged edits under keys that
// start with its document id (setPendingWork), and while it is shown it registers how to give its
// work up and whether an apply or a schema change runs (registerTabWork).
import { reactive } from 'vue';
import { errorText } from './bridge';

const holders = reactive(new Set<string>());

export function setPendingWork(id: string, pending: boolean) {
  if (pending) holders.add(id);
  else holders.delete(id);
}

export function hasPendingWork(): boolean {
  return holders.size > 0;
}

export interface TabWork {
  // The live connection the tab works on.
  connectionId(): string | null;
  // An apply of staged edits or a schema change is running.
  busy(): boolean;
  // Cancels the running query, closes the query session, discards staged edits; a failure's
  // sentence is thrown.
  giveUp(): Promise<void>;
}

const tabs = new Map<string, TabWork>();

export function registerTabWork(docId: string, work: TabWork): () => void {
  tabs.set(docId, work);
  return () => {
    if (tabs.get(docId) === work) tabs.delete(docId);
  };
}

export const WAIT_FOR_OPERATION = 'Wait for the active operation to finish before leaving or disconnecting.';
export const GIVE_UP_TEXT = 'Open transactions are rolled back and staged edits are discarded.';

function pendingOf(docId: string): boolean {
  for (const k of holders) if (k === docId || k.startsWith(`${docId}:`)) return true;
  return false;
}

// The tabs a step concerns: one tab, or every tab on a connection.
export type Scope = { docId: string } | { connectionId: string };

function concerned(scope: Scope): string[] {
  if ('docId' in scope) return [scope.docId];
  const ids = new Set<string>();
  for (const [id, w] of tabs) if (w.connectionId() === scope.connectionId) ids.add(id);
  return [...ids];
}

export interface GuardContext {
  confirm(title: string, text: string): Promise<boolean>;
}

// Asks before a step that would throw away a concerned tab's transaction or staged edits, and
// refuses while an apply or a schema change runs. Returns null when the step may go ahead (the
// concerned tabs then hold nothing any more when `giveUp` is set), or the sentence that stopped it
// ('' when the user declined).
export async function guardStep(scope: Scope, title: string, ctx: GuardContext, giveUp = true): Promise<string | null> {
  const ids = concerned(scope);
  if (ids.some((id) => tabs.get(id)?.busy())) return WAIT_FOR_OPERATION;
  const pending = ids.filter(pendingOf);
  if (pending.length && !(await ctx.confirm(title, GIVE_UP_TEXT))) return '';
  // The answer may come after an apply started.
  if (ids.some((id) => tabs.get(id)?.busy())) return WAIT_FOR_OPERATION;
  if (giveUp) {
    for (const id of ids) {
      const w = tabs.get(id);
      if (!w) continue;
      try {
        await w.giveUp();
      } catch (e) {
        return errorText(e);
      }
      setPendingWork(id, false);
      for (const k of [...holders]) if (k.startsWith(`${id}:`)) holders.delete(k);
    }
  }
  return null;
}

// Every shown tab gives up its work (the close protocol's last step before closing).
export async function giveUpAll(): Promise<void> {
  for (const w of [...tabs.values()]) await w.giveUp();
}

export function anyBusy(): boolean {
  for (const w of tabs.values()) if (w.busy()) return true;
  return false;
}
