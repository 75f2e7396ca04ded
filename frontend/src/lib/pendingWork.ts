// Tabs that hold work a close would throw away (an open transaction, staged edits), by tab id.
import { reactive } from 'vue';

const holders = reactive(new Set<string>());

export function setPendingWork(id: string, pending: boolean) {
  if (pending) holders.add(id);
  else holders.delete(id);
}

export function hasPendingWork(): boolean {
  return holders.size > 0;
}
