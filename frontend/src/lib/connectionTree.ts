// The connections as Explore's tree and the connection pickers list them: saved connections
// (favourites first, then by group and name) with the live session of each, then the live
// sessions that were never saved; and an Explore tab's title, "<table> · <connection>".
import type { ConnectionsStore, LiveSession, SavedConnection } from '../stores/connections';
import { connectionSummary } from './connectionLabel';
import { sourceKind } from './kindCatalogue';

export const ENVIRONMENTS: { value: string; label: string }[] = [
  { value: 'local', label: 'Local' },
  { value: 'development', label: 'Development' },
  { value: 'testing', label: 'Testing' },
  { value: 'staging', label: 'Staging' },
  { value: 'production', label: 'Production' },
];
export const PRODUCTION_NOTE = 'Connected to a Production environment — double-check changes before running';

export function environmentLabel(env: string | null | undefined): string {
  return ENVIRONMENTS.find((e) => e.value === env)?.label ?? '';
}

export type ConnectionState = 'connected' | 'connecting' | 'failed' | 'changed' | 'saved';

export interface ConnectionEntry {
  // The saved id, or the live id of a session that was never saved.
  key: string;
  name: string;
  source: string;
  kindLabel: string;
  summary: string;
  environment: string | null;
  favorite: boolean;
  group: string | null;
  saved: SavedConnection | null;
  session: LiveSession | null;
  state: ConnectionState;
  error: string;
}

export const STATE_LABELS: Record<ConnectionState, string> = {
  connected: 'Connected',
  connecting: 'Connecting…',
  failed: 'Failed',
  changed: 'Settings changed. Reconnect.',
  saved: 'Not connected',
};

// A file connection is named by the file it was read from, not by its snapshot.
export function savedLabel(s: SavedConnection): string {
  return s.fileImport?.originName ? `${s.fileImport.originName}` : connectionSummary(s);
}

export function connectionEntries(connections: ConnectionsStore): ConnectionEntry[] {
  const { saved, sessions, restore } = connections.state;
  const savedEntries = saved.map((s): ConnectionEntry => {
    const session = sessions.find((x) => x.savedId === s.id) ?? null;
    const r = restore?.[s.id];
    let state: ConnectionState = 'saved';
    if (session) state = session.settingsChanged ? 'changed' : 'connected';
    else if (r?.status === 'pending' || r?.status === 'connecting') state = 'connecting';
    else if (r?.status === 'failed') state = 'failed';
    return {
      key: s.id, name: s.name, source: s.source, kindLabel: sourceKind(s.source).label, summary: savedLabel(s),
      environment: s.environment ?? null, favorite: !!s.favorite, group: s.group?.trim() || null,
      saved: s, session, state, error: state === 'failed' ? r?.error ?? '' : '',
    };
  });
  savedEntries.sort((a, b) => Number(b.favorite) - Number(a.favorite) || (a.group ?? '').localeCompare(b.group ?? ''));
  const unsaved = sessions.filter((x) => !x.savedId || !saved.some((s) => s.id === x.savedId)).map((x): ConnectionEntry => ({
    key: x.info.id, name: x.name, source: x.info.source, kindLabel: sourceKind(x.info.source).label,
    summary: `${x.info.user ? `${x.info.user} · ` : ''}${x.info.database}`, environment: null, favorite: false, group: null,
    saved: null, session: x, state: x.settingsChanged ? 'changed' : 'connected', error: '',
  }));
  return [...savedEntries, ...unsaved];
}

// The environment of the saved connection a session belongs to.
export function sessionEnvironment(connections: ConnectionsStore, session: LiveSession | null | undefined): string | null {
  if (!session?.savedId) return null;
  return connections.state.saved.find((s) => s.id === session.savedId)?.environment ?? null;
}

const TITLE_LIMIT = 200;

export function exploreTitle(table: string, connection: string): string {
  const title = connection ? `${table} · ${connection}` : table;
  return [...title].slice(0, TITLE_LIMIT).join('');
}

// What opening an entry works on: its live session while that one is usable, else its saved
// settings (which reconnect).
export function openTarget(e: ConnectionEntry): SavedConnection | LiveSession {
  return e.session && (!e.session.settingsChanged || !e.saved) ? e.session : e.saved!;
}
