// Saved connections and live sessions: one foreground operation at a time, background restores
// of the saved connections marked for it, and the settingsChanged mark after an edit.
import { connectionSummary } from '../lib/connectionLabel';
import { reactive } from 'vue';
import { errorText, invoke, isNative, newId, PREVIEW_NOTICE } from '../lib/bridge';
import type { ArgsOf, ConnectionInfo, ConnectionInput, ConnectionOrganization, SavedConnection, SshInput } from '../lib/commands';
import type { FileImportRequest } from '../lib/fileImport';

export type { ConnectionInfo, ConnectionInput, ConnectionOrganization, SavedConnection, SshInput } from '../lib/commands';

export interface LiveSession {
  info: ConnectionInfo;
  schema: unknown;
  savedId: string | null;
  name: string;
  settingsChanged: boolean;
}

// The live session a tab runs on: its saved connection's when that one is up, else the one it was
// opened on.
export function tabSession(sessions: LiveSession[], doc: { savedConnectionId: string | null; sessionConnectionId?: string | null }): LiveSession | undefined {
  const bySaved = doc.savedConnectionId ? sessions.find((x) => x.savedId === doc.savedConnectionId) : undefined;
  return bySaved ?? sessions.find((x) => x.info.id === doc.sessionConnectionId);
}

export type RestoreStatus = 'pending' | 'connecting' | 'connected' | 'failed';

export const BUSY = 'A connection is in progress. Wait for it to finish before running a query.';

// The backend holds at most this many open connections at once.
export const MAX_SESSIONS = 8;
// A background restore whose turn came while every connection slot was taken: it was not tried.
export const RESTORE_DEFERRED = 'Connection restore was deferred. Retry to connect.';

// Whether an edit changes anything the live sessions connected with.
export function settingsChanged(saved: SavedConnection, input: ConnectionInput): boolean {
  const sshKey = (s?: SshInput | null) => (s ? `${s.host}|${s.port}|${s.user}|${s.privateKeyPath ?? ''}|${s.knownHostsPath ?? ''}` : '');
  return (
    saved.source !== input.source || saved.host !== input.host || saved.port !== input.port ||
    saved.database !== input.database || saved.user !== input.user || saved.tls !== input.tls ||
    saved.readOnly !== input.readOnly || (saved.caCertificate ?? null) !== (input.caCertificate ?? null) ||
    sshKey(saved.ssh) !== sshKey(input.ssh) ||
    (saved.clientIdentity?.path ?? '') !== (input.clientIdentity?.path ?? '') ||
    JSON.stringify(saved.managedProfile ?? null) !== JSON.stringify(input.managedProfile ?? null) ||
    input.password !== ''
  );
}

export function createConnections() {
  const state = reactive({
    saved: [] as SavedConnection[],
    sessions: [] as LiveSession[],
    activeId: null as string | null,
    busy: false,
    error: '',
    // `full`: the attempt failed while every connection slot was taken, so freeing one clears it.
    restore: {} as Record<string, { status: RestoreStatus; error: string; full?: boolean }>,
  });

  // The organisation requests per saved connection (their sequence) and the one still on its way.
  const organising: Record<string, number> = {};
  const wanted: Record<string, ConnectionOrganization> = {};

  async function list() {
    if (!isNative()) return;
    const saved = await invoke('list_saved_connections');
    // An organisation still on its way outranks the list read meanwhile.
    for (const s of saved) {
      const o = wanted[s.id];
      if (o) Object.assign(s, { favorite: o.favorite, group: o.group, environment: o.environment });
    }
    state.saved = saved;
  }

  async function foreground<T>(fn: () => Promise<T>): Promise<T> {
    if (state.busy) throw BUSY;
    state.busy = true;
    state.error = '';
    try {
      return await fn();
    } catch (error) {
      state.error = errorText(error);
      throw state.error;
    } finally {
      state.busy = false;
    }
  }

  async function describe(info: ConnectionInfo): Promise<unknown> {
    return invoke('describe_postgres', { connectionId: info.id, queryId: newId() });
  }

  function activate(session: LiveSession) {
    const i = state.sessions.findIndex((s) => s.info.id === session.info.id);
    if (i < 0) state.sessions.push(session);
    state.activeId = session.info.id;
  }

  async function connectNew(input: ConnectionInput, name: string): Promise<LiveSession> {
    if (!isNative()) throw PREVIEW_NOTICE;
    return foreground(async () => {
      const info = await invoke('connect_postgres', { input });
      let savedId: string | null = null;
      try {
        const schema = await describe(info);
        if (name) {
          const saved = await invoke('save_postgres_connection', { name, connectionId: info.id });
          savedId = saved?.id ?? null;
          await list();
        }
        const session: LiveSession = { info, schema, savedId, name: name || connectionSummary(input), settingsChanged: false };
        activate(session);
        return session;
      } catch (error) {
        await invoke('disconnect_postgres', { connectionId: info.id }).catch(() => {});
        throw error;
      }
    });
  }

  function sessionOf(savedId: string): LiveSession | undefined {
    return state.sessions.find((s) => s.savedId === savedId);
  }

  async function openSavedInner(saved: SavedConnection): Promise<LiveSession> {
    const live = sessionOf(saved.id);
    if (live && !live.settingsChanged) {
      state.activeId = live.info.id;
      return live;
    }
    if (live) await disconnectInner(live, false);
    state.restore[saved.id] = { status: 'connecting', error: '' };
    let info: ConnectionInfo | null = null;
    try {
      info = await invoke('reconnect_postgres', { savedId: saved.id });
      const schema = await describe(info);
      await invoke('set_saved_connection_restore', { savedId: saved.id, restore: true });
      const session: LiveSession = { info, schema, savedId: saved.id, name: saved.name, settingsChanged: false };
      activate(session);
      state.restore[saved.id] = { status: 'connected', error: '' };
      return session;
    } catch (error) {
      if (info) await invoke('disconnect_postgres', { connectionId: info.id }).catch(() => {});
      state.restore[saved.id] = { status: 'failed', error: errorText(error), full: state.sessions.length >= MAX_SESSIONS };
      throw error;
    }
  }

  function openSaved(saved: SavedConnection): Promise<LiveSession> {
    return foreground(() => openSavedInner(saved));
  }

  async function disconnectInner(session: LiveSession, forgetRestore = true) {
    if (session.savedId && forgetRestore) await invoke('set_saved_connection_restore', { savedId: session.savedId, restore: false });
    try {
      await invoke('disconnect_postgres', { connectionId: session.info.id });
    } catch (error) {
      if (session.savedId && forgetRestore) await invoke('set_saved_connection_restore', { savedId: session.savedId, restore: true }).catch(() => {});
      throw error;
    }
    state.sessions = state.sessions.filter((s) => s.info.id !== session.info.id);
    if (state.activeId === session.info.id) state.activeId = state.sessions[0]?.info.id ?? null;
    // A slot is free again: a failure that came from all slots being taken no longer holds.
    for (const [id, r] of Object.entries(state.restore)) if (r.status === 'failed' && r.full) delete state.restore[id];
  }

  function disconnect(session: LiveSession) {
    return foreground(() => disconnectInner(session));
  }

  function saveLive(name: string, session: LiveSession) {
    return foreground(async () => {
      const saved = await invoke('save_postgres_connection', { name, connectionId: session.info.id });
      session.savedId = saved?.id ?? session.savedId;
      session.name = name;
      await list();
    });
  }

  // Only the read-only switch changed: the quick path that keeps live sessions usable.
  function edit(saved: SavedConnection, name: string, input: ConnectionInput) {
    return foreground(async () => {
      const onlyReadOnly =
        name === saved.name && input.readOnly !== saved.readOnly &&
        !settingsChanged(saved, { ...input, readOnly: saved.readOnly });
      if (onlyReadOnly) {
        await invoke('set_saved_connection_read_only', { savedId: saved.id, readOnly: input.readOnly });
      } else {
        const body: ConnectionInput = { ...input };
        for (const key of ['ssh', 'clientIdentity', 'managedProfile'] as const) if (body[key] == null) delete body[key];
        await invoke('update_postgres_connection', { savedId: saved.id, name, input: body });
        if (settingsChanged(saved, input)) {
          for (const s of state.sessions) if (s.savedId === saved.id) s.settingsChanged = true;
        }
      }
      await list();
    });
  }

  function forget(saved: SavedConnection) {
    return foreground(async () => {
      await invoke('forget_postgres_connection', { savedId: saved.id });
      for (const s of [...state.sessions]) if (s.savedId === saved.id) await disconnectInner(s, false).catch(() => {});
      await list();
    });
  }

  // A previewed file imported as a read-only file connection (new, or the refresh of `savedId`);
  // the sentence to show.
  function importFile(request: FileImportRequest, name: string, savedId: string | null): Promise<string> {
    if (!isNative()) return Promise.reject(PREVIEW_NOTICE);
    return foreground(async () => {
      const saved = await invoke('import_file_connection', { request, name, savedId });
      await list();
      if (savedId) {
        for (const s of state.sessions) if (s.savedId === savedId) s.settingsChanged = true;
        return 'Snapshot refreshed. Reconnect to use the new version.';
      }
      const stored = state.saved.find((x) => x.id === saved?.id) ?? saved;
      try {
        await openSavedInner(stored);
        return 'File imported and connected.';
      } catch {
        return 'File imported. Connect when you’re ready.';
      }
    });
  }

  async function test(input: ConnectionInput, savedId?: string): Promise<string> {
    if (!isNative()) return PREVIEW_NOTICE;
    try {
      const args: ArgsOf<'test_connection'> = { input };
      if (savedId) args.savedId = savedId;
      await invoke('test_connection', args);
      return 'Connection works.';
    } catch (error) {
      return errorText(error);
    }
  }

  // Background restore of saved connections marked for it: the active document's first, then
  // the other tabs' in order, then the rest; each waits while a foreground operation runs.
  async function restoreAll(order: (string | null)[]) {
    const marked = state.saved.filter((s) => s.restoreOnStartup);
    const ids = [...new Set([...order.filter((x): x is string => !!x), ...marked.map((s) => s.id)])];
    const queue = ids.map((id) => marked.find((s) => s.id === id)).filter((s): s is SavedConnection => !!s);
    for (const s of queue) state.restore[s.id] = { status: 'pending', error: '' };
    for (const s of queue) {
      while (state.busy) await new Promise((r) => setTimeout(r, 25));
      const still = state.saved.find((x) => x.id === s.id && x.restoreOnStartup);
      if (!still) {
        if (state.restore[s.id]?.status === 'pending') delete state.restore[s.id];
        continue;
      }
      // Nothing would connect while every slot is taken: the restore waits for the user, who
      // connects it once a slot is free (the note then goes).
      if (!sessionOf(s.id) && state.sessions.length >= MAX_SESSIONS) {
        state.restore[s.id] = { status: 'failed', error: RESTORE_DEFERRED, full: true };
        continue;
      }
      await openSavedInner(still).catch(() => {});
    }
  }

  // Favourite, group and environment, all three at once. Replies that come back out of order are
  // told apart by a sequence number per connection: only the newest request's reply is kept, and a
  // list read while a request runs keeps the organisation that request asked for.
  async function organise(savedId: string, organization: ConnectionOrganization): Promise<void> {
    const seq = (organising[savedId] ?? 0) + 1;
    organising[savedId] = seq;
    wanted[savedId] = organization;
    const apply = (o: ConnectionOrganization) => {
      const s = state.saved.find((x) => x.id === savedId);
      if (s) Object.assign(s, { favorite: o.favorite, group: o.group, environment: o.environment });
    };
    apply(organization);
    try {
      const stored = await invoke('update_saved_connection_organization', { savedId, organization });
      if (organising[savedId] !== seq) return;
      apply({ favorite: !!stored?.favorite, group: stored?.group ?? null, environment: stored?.environment ?? null });
    } catch (error) {
      if (organising[savedId] === seq) {
        delete wanted[savedId];
        await list().catch(() => {});
      }
      throw errorText(error);
    } finally {
      if (organising[savedId] === seq) delete wanted[savedId];
    }
  }

  // After a schema change: the snapshot that the tree and Explore read is taken again.
  async function refreshSchema(session: LiveSession) {
    session.schema = await describe(session.info);
  }

  function active(): LiveSession | undefined {
    return state.sessions.find((s) => s.info.id === state.activeId);
  }

  return { state, list, connectNew, openSaved, disconnect, saveLive, edit, forget, importFile, test, restoreAll, active, sessionOf, refreshSchema, organise };
}

export type ConnectionsStore = ReturnType<typeof createConnections>;
