// The workspace layout as the application holds it, and its normalisation on load.
import type { DocumentKind, KnowledgeMode, Layout, WorkbenchDocument } from './commands';

export type { DocumentKind, KnowledgeMode, Layout, RevisionRef, WorkbenchDocument } from './commands';

// Pages that are not documents: they open in the main pane in place of the tabs, never as a tab.
export const UTILITY_PAGES = ['Settings', 'Connections', 'Knowledge', 'History'] as const;
export type UtilityPage = (typeof UTILITY_PAGES)[number];
export function isUtilityPage(kind: string): kind is UtilityPage {
  return (UTILITY_PAGES as readonly string[]).includes(kind);
}

// A tab's draft holds at most this many characters, counted as code points.
export const DRAFT_LIMIT = 262144;
export const DRAFT_LIMIT_REACHED =
  'This draft reached the workspace storage limit. Shorten it before adding more text; existing content is preserved.';

export function withinDraftLimit(text: string): boolean {
  // UTF-16 units are never fewer than code points: the count is needed only past the limit.
  if (text.length <= DRAFT_LIMIT) return true;
  let n = 0;
  for (const _ of text) if (++n > DRAFT_LIMIT) return false;
  return true;
}

export const MAX_DOCUMENTS = 24;
export const TAB_LIMIT_MESSAGE = 'Close a workspace tab before opening this draft (limit: 24).';
export const RECOVERED_TAB_LIMIT = 'Close a tab before opening a recovered draft (24-tab limit).';

// A new query tab is named after its connection (or "New query" without one), with the first
// number that no open tab of that name has yet: "Shop", then "Shop 2".
export function newQueryTitle(connectionName: string | null | undefined, documents: { title: string }[]): string {
  const base = connectionName?.trim() || 'New query';
  const taken = new Set(documents.map((d) => d.title));
  if (!taken.has(base)) return base;
  let n = 2;
  while (taken.has(`${base} ${n}`)) n++;
  return `${base} ${n}`;
}

export function newDocument(id: string, kind: DocumentKind, title?: string): WorkbenchDocument {
  return {
    id,
    kind,
    title: title ?? (kind === 'Query' ? 'New query' : kind),
    pinned: false,
    sql: '',
    prompt: '',
    table: '',
    savedConnectionId: null,
    dashboardId: null,
    knowledgeRefs: [],
    knowledgeMode: 'manual',
  };
}

// Pinned documents first (each group in its stored order), at most 24; knowledge references
// kept only when well formed, an unknown mode becomes "manual"; the live connection is cleared. A
// utility page kept as a tab by an earlier version holds nothing of the user's: it is left out.
export function normaliseLayout(raw: Layout): { layout: Layout; notices: string[] } {
  const notices: string[] = [];
  const all = (Array.isArray(raw.documents) ? raw.documents : []).filter((d) => !isUtilityPage(d?.kind));
  const ordered = [...all.filter((d) => d.pinned), ...all.filter((d) => !d.pinned)].slice(0, MAX_DOCUMENTS);
  const documents = ordered.map((d) => {
    const refs = Array.isArray(d.knowledgeRefs) ? d.knowledgeRefs : [];
    const valid = refs.filter((r) => r && typeof r.id === 'string' && Number.isInteger(r.version) && r.version > 0);
    if (valid.length !== refs.length) {
      notices.push(`Draft ${d.title} has invalid saved knowledge references. Review its context before running.`);
    }
    let mode = d.knowledgeMode ?? 'manual';
    if (!['manual', 'pinned', 'latest'].includes(mode)) {
      notices.push(`Draft ${d.title} had an unknown knowledge mode; it now uses manual selection.`);
      mode = 'manual';
    }
    return { ...d, pinned: !!d.pinned, knowledgeRefs: valid, knowledgeMode: mode as KnowledgeMode, sessionConnectionId: null };
  });
  const activeId = documents.some((d) => d.id === raw.activeId) ? raw.activeId : documents[0]?.id ?? null;
  return { layout: { documents, activeId, dashboards: Array.isArray(raw.dashboards) ? raw.dashboards : [], savedAt: raw.savedAt ?? null }, notices };
}

// The layout as workspace_layout_save takes it: the live connection left out.
export function storedLayout(layout: Layout): Layout {
  return {
    documents: layout.documents.map((d) => {
      const copy: WorkbenchDocument = { ...d };
      delete copy.sessionConnectionId;
      return copy;
    }),
    activeId: layout.activeId,
    dashboards: layout.dashboards,
  };
}
