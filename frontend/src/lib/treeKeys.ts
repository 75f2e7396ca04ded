// The explorer tree as one stop of the Tab key, walked with the arrow keys as tree views on the
// desktop are: Up and Down move between the entries shown, Home and End to the first and last,
// Right opens a closed entry (or steps into an open one), Left closes an open entry (or steps out
// to the entry it belongs to), and Enter opens the entry. Only the entry last reached takes Tab
// (tabindex 0); every other one is reached by the arrows (tabindex -1).
import { reactive, type InjectionKey } from 'vue';

export interface TreeStop {
  // The key (data-tree-key) of the entry that takes Tab; null: the tree's first entry.
  stop: string | null;
}

export const TREE_STOP: InjectionKey<TreeStop> = Symbol('tree-stop');

export function createTreeStop(): TreeStop {
  return reactive({ stop: null });
}

// The tabindex of the entry `key`; `first` marks the tree's first entry.
export function stopIndex(tree: TreeStop | undefined, key: string, first = false): number {
  if (!tree) return 0;
  return tree.stop === key || (tree.stop === null && first) ? 0 : -1;
}

function entries(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>('[role="treeitem"]')];
}

function reach(tree: TreeStop, el: HTMLElement | undefined) {
  if (!el) return;
  tree.stop = el.dataset.treeKey ?? null;
  el.focus();
  el.scrollIntoView?.({ block: 'nearest' });
}

// The entry an entry belongs to: the open entry whose group holds it.
function parentOf(el: HTMLElement): HTMLElement | undefined {
  const group = el.closest('[role="group"]');
  const owner = group?.closest('[data-tree-branch]');
  return owner?.querySelector<HTMLElement>('[role="treeitem"]') ?? undefined;
}

// A key pressed on an entry of the tree under `root`; true when the tree used it.
export function treeKey(tree: TreeStop, root: HTMLElement, e: KeyboardEvent): boolean {
  const el = (e.target as HTMLElement | null)?.closest<HTMLElement>('[role="treeitem"]');
  if (!el || !root.contains(el) || e.altKey || e.ctrlKey || e.metaKey) return false;
  const all = entries(root);
  const at = all.indexOf(el);
  const expanded = el.getAttribute('aria-expanded');
  switch (e.key) {
    case 'ArrowDown':
      reach(tree, all[at + 1]);
      return true;
    case 'ArrowUp':
      reach(tree, all[at - 1]);
      return true;
    case 'Home':
      reach(tree, all[0]);
      return true;
    case 'End':
      reach(tree, all[all.length - 1]);
      return true;
    case 'ArrowRight':
      if (expanded === 'false') el.click();
      else if (expanded === 'true' && all[at + 1] && parentOf(all[at + 1]) === el) reach(tree, all[at + 1]);
      return true;
    case 'ArrowLeft':
      if (expanded === 'true') el.click();
      else reach(tree, parentOf(el));
      return true;
    default:
      return false;
  }
}

// After the tree was drawn again: when the entry that took Tab is no longer shown (its branch
// closed, a filter hides it), the first entry takes Tab, so the tree always has one stop.
export function keepOneStop(tree: TreeStop, root: HTMLElement | null) {
  if (root && tree.stop !== null && !root.querySelector('[role="treeitem"][tabindex="0"]')) tree.stop = null;
}
