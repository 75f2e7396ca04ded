// The application's own context menu: one menu at a time, opened by any view with the actions
// it has a command for. The web view's menu never appears (App refuses the page's default and
// the shell refuses the view's own).
import { reactive } from 'vue';

export interface MenuItem {
  label: string;
  action: () => void | Promise<void>;
  disabled?: boolean;
}

export const contextMenu = reactive<{ open: boolean; x: number; y: number; items: MenuItem[] }>({
  open: false, x: 0, y: 0, items: [],
});

export function openContextMenu(e: MouseEvent | { clientX: number; clientY: number }, items: MenuItem[]) {
  if ('preventDefault' in e) {
    e.preventDefault();
    e.stopPropagation();
  }
  if (!items.length) return;
  contextMenu.items = items;
  contextMenu.x = e.clientX;
  contextMenu.y = e.clientY;
  contextMenu.open = true;
}

export function closeContextMenu() {
  contextMenu.open = false;
  contextMenu.items = [];
}
