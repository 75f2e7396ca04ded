// The stores shared by the views, provided by App.
import { inject, InjectionKey } from 'vue';
import type { Workspace } from '../stores/workspace';
import type { ConnectionsStore, LiveSession } from '../stores/connections';
import type { PreferencesStore } from '../stores/preferences';

export interface AppContext {
  workspace: Workspace;
  connections: ConnectionsStore;
  preferences: PreferencesStore;
  // `refresh`: the saved file connection's refresh from its file instead of its settings.
  openConnectionForm(saved?: unknown, refresh?: boolean): void;
  openQuery(sql?: string): void;
  openTable(session: LiveSession, schema: string, table: string): void;
  goHome(): void;
  notify(message: string): void;
  confirm(title: string, text: string): Promise<boolean>;
}

export const APP: InjectionKey<AppContext> = Symbol('app');

export function useApp(): AppContext {
  const ctx = inject(APP);
  if (!ctx) throw new Error('app context missing');
  return ctx;
}
