// Knowledge definitions as the page shows them: status labels, export file names, and a review of
// a bundle file before it is imported. The backend checks every object on import; the review only
// lists what the file says, so that trusted definitions are seen before the box is ticked.
import { invoke } from './bridge';
import type { Definition, DefinitionKind as Kind, DefinitionStatus as Status, Revision, ScopeChoice } from './commands';

export type { Definition, DefinitionKind as Kind, Revision, SchemaReference, ScopeChoice, DefinitionStatus as Status } from './commands';

// The stored definitions whose text holds `query` (every one for an empty query).
export function listDefinitions(query: string) {
  return invoke('knowledge_list', { query });
}

// The definitions that apply to an open connection.
export function definitionsFor(connectionId: string) {
  return invoke('knowledge_list_for_connection', { connectionId });
}

// A new definition (id null, baseVersion 0) or the next version of one; `scopeChoice` binds it to
// a saved connection or makes it reusable, and is sent only when given.
export function saveDefinition(id: string | null, baseVersion: number, document: Definition, scopeChoice?: ScopeChoice | null) {
  return invoke('knowledge_save', scopeChoice === undefined ? { id, baseVersion, document } : { id, baseVersion, document, scopeChoice });
}

// The YAML bundle of one definition, or of every one.
export function exportDefinitions(id: string | null) {
  return invoke('knowledge_export', { id });
}

// How many definitions the bundle held; trusted ones only with `acceptTrusted`.
export function importDefinitions(yaml: string, acceptTrusted: boolean) {
  return invoke('knowledge_import', { yaml, acceptTrusted });
}

export const KINDS: Kind[] = ['description', 'enum', 'metric', 'join', 'glossary'];
export const STATUSES: Status[] = ['draft', 'trusted', 'deprecated'];

export function statusLabel(status: string): string {
  if (status === 'trusted') return 'Active · eligible for Ask';
  if (status === 'deprecated') return 'Deprecated · Ask ignores it';
  return 'Draft · Ask ignores it';
}

// The largest name a result export accepts, in bytes.
const MAX_FILE_NAME_BYTES = 120;

// "tessary-knowledge.yaml" for every definition, "tessary-knowledge-<name>.yaml" for one: runs of
// characters other than letters, digits, ".", "_" and "-" become "-", and the name is shortened to
// fit the export's file-name limit.
export function knowledgeFileName(name?: string): string {
  if (name === undefined) return 'tessary-knowledge.yaml';
  const prefix = 'tessary-knowledge-';
  const suffix = '.yaml';
  let base = name.replace(/[^\p{L}\p{N}._-]+/gu, '-');
  const encoder = new TextEncoder();
  const room = MAX_FILE_NAME_BYTES - prefix.length - suffix.length;
  while (encoder.encode(base).length > room) base = [...base].slice(0, -1).join('');
  return `${prefix}${base || 'definition'}${suffix}`;
}

export interface BundleItem {
  id: string;
  version: string;
  kind: string;
  name: string;
  status: string;
}

// A scalar of the exporter's layout: plain, single- or double-quoted. Block scalars are read by
// the caller from the lines that follow.
function scalar(raw: string): string {
  const t = raw.trim();
  if (t.startsWith("'") && t.endsWith("'") && t.length >= 2) return t.slice(1, -1).replace(/''/g, "'");
  if (t.startsWith('"') && t.endsWith('"') && t.length >= 2) {
    try {
      return JSON.parse(t.replace(/\\x([0-9A-Fa-f]{2})/g, '\\u00$1')) as string;
    } catch {
      return t.slice(1, -1);
    }
  }
  return t;
}

// The objects of a bundle in the block layout that export writes: for each, its id, version,
// kind, name and status. None when the file is laid out otherwise (import still checks it).
export function reviewBundle(text: string): BundleItem[] | null {
  const lines = text.split('\n');
  const items: BundleItem[] = [];
  let current: BundleItem | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const id = /^- id:(.*)$/.exec(line);
    if (id) {
      current = { id: scalar(id[1]), version: '', kind: '', name: '', status: '' };
      items.push(current);
      continue;
    }
    if (!current) continue;
    const version = /^ {2}version:(.*)$/.exec(line);
    if (version) current.version = scalar(version[1]);
    const field = /^ {4}(kind|name|status):(.*)$/.exec(line);
    if (!field) continue;
    const key = field[1] as 'kind' | 'name' | 'status';
    const value = field[2].trim();
    if (/^[|>][0-9+-]*$/.test(value)) {
      // A block scalar: the lines indented deeper than the key.
      const parts: string[] = [];
      while (i + 1 < lines.length && (lines[i + 1].startsWith('      ') || lines[i + 1] === '')) parts.push(lines[++i].trim());
      current[key] = parts.join(value.startsWith('>') ? ' ' : '\n').trim();
    } else {
      current[key] = scalar(value);
    }
  }
  return items.length ? items : null;
}

// The scope and source a new definition starts from, the built-in sample's own; each list also
// offers the values the stored definitions already use.
export const DEFAULT_SCOPE = 'Database definition';
export const DEFAULT_SOURCE = 'Tessary sample data';

export function fieldChoices(list: Revision[], field: 'scope' | 'source', first: string): { label: string; value: string }[] {
  const values = [first, ...list.map((r) => r.document[field])].filter((v) => typeof v === 'string' && v.trim() !== '');
  return [...new Set(values)].map((v) => ({ label: v, value: v }));
}

// Where a definition applies: the saved connection it is bound to (by name when it is still
// saved), reusable for every database, or no database yet.
export function bindingLabel(d: Definition, savedNames: Map<string, string>): string {
  const b = d.binding;
  if (!b) return 'Not bound to a database';
  if (b.kind === 'global') return 'Reusable across databases';
  const name = savedNames.get(b.connectionId);
  return name ? `Bound to ${name}` : 'Bound to a connection that is no longer saved';
}

// What an import did to each object of its bundle, judged from the versions stored before and
// after it: a new object was added, a newer version updated one, the rest were already stored.
export function importOutcome(items: BundleItem[], before: Revision[], after: Revision[]): { added: number; updated: number; same: number } {
  const version = (list: Revision[]) => new Map(list.map((r) => [r.id, r.version]));
  const [was, now] = [version(before), version(after)];
  let added = 0, updated = 0, same = 0;
  for (const id of new Set(items.map((i) => i.id))) {
    const a = was.get(id);
    const b = now.get(id);
    if (a === undefined && b !== undefined) added++;
    else if (a !== undefined && b !== undefined && b > a) updated++;
    else same++;
  }
  return { added, updated, same };
}

export function importMessage(count: number, outcome: { added: number; updated: number; same: number } | null): string {
  const head = `Imported ${count} ${count === 1 ? 'definition' : 'definitions'}`;
  if (!outcome) return `${head}.`;
  const parts: string[] = [];
  if (outcome.added) parts.push(`${outcome.added} added`);
  if (outcome.updated) parts.push(`${outcome.updated} updated`);
  if (outcome.same) parts.push(`${outcome.same} already up to date`);
  return parts.length ? `${head}: ${parts.join(', ')}.` : `${head}.`;
}
