// The stores shared by the views, provided by App.
import { inject, InjectionKey } from 'vue';
import type { Workspace } from '../stores/workspace';
import type { ConnectionsStore, LiveSession, SavedConnection } from '../stores/connections';
import type { PreferencesStore } from '../stores/preferences';

export interface AppContext {
  workspace: Workspace;
  connections: ConnectionsStore;
  preferences: PreferencesStore;
  // `refresh`: the saved file connection's refresh from its file instead of its settings.
  openConnectionForm(saved?: unknown, refresh?: boolean): void;
  openQuery(sql?: string): void;
  // `into`: an Explore tab with no table yet that takes this one.
  openTable(session: LiveSession, schema: string, table: string, into?: string): void;
  // Opens a saved connection (or activates its live session); null after a failure it showed.
  openConnection(saved: SavedConnection): Promise<LiveSession | null>;
  // Opens a connection (if need be) and shows it in Explore or in a new query tab.
  openConnectionIn(target: SavedConnection | LiveSession, where: 'Explore' | 'Query'): Promise<void>;
  // Each asks first when a concerned tab holds an open transaction or staged edits, and refuses
  // while an apply or a schema change runs.
  closeTab(id: string): Promise<void>;
  disconnect(session: LiveSession): Promise<void>;
  refreshSchema(session: LiveSession): Promise<void>;
  // How often each live connection's schema was read again: Explore tabs read their rows again.
  schemaRefreshes: Record<string, number>;
  goHome(): void;
  notify(message: string): void;
  // `sql`: the statements the answer lets run, shown with the question.
  confirm(title: string, text: string, sql?: string): Promise<boolean>;
}

export const APP: InjectionKey<AppContext> = Symbol('app');

export function useApp(): AppContext {
  const ctx = inject(APP);
  if (!ctx) throw new Error('app context missing');
  return ctx;
}
