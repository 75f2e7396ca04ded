// Explore's view of a connection: the tables of its schema snapshot (the discovery result, one
// row per column: schema, table, column, data type, nullability), the page requests of a table
// tab, and the commands that read its pages and keep its saved views.
import { invoke } from './bridge';
import type { BrowseFilter, BrowseRequest, BrowseSort, FilterOperator, SaveTableView, TableViewBinding } from './commands';

export type { BrowseFilter, BrowseRequest, BrowseSort, FilterOperator, SaveTableView, TableViewBinding } from './commands';

export interface SnapshotTable {
  schema: string;
  table: string;
  columns: { name: string; dataType: string }[];
}

// One page of a table's rows (filters, sort, offset, and the count when asked), as one tracked
// read under the request's query id.
export function browseTable(request: BrowseRequest) {
  return invoke('browse_table', { request });
}

// The saved views (filters and sort) of the table a binding names.
export function listTableViews(binding: TableViewBinding) {
  return invoke('list_table_views', { binding });
}

// A new view (id and expectedVersion null) or the next version of one.
export function saveTableView(input: SaveTableView) {
  return invoke('save_table_view', { input });
}

export function deleteTableView(id: string, expectedVersion: number) {
  return invoke('delete_table_view', { id, expectedVersion });
}

export function tablesOf(snapshot: unknown): { tables: SnapshotTable[]; partial: boolean } {
  const s = snapshot as { rows?: (string | null)[][]; truncated?: boolean } | null;
  const byKey = new Map<string, SnapshotTable>();
  for (const row of s?.rows ?? []) {
    const [schema, table, column, dataType] = row;
    if (schema == null || table == null) continue;
    const key = JSON.stringify([schema, table]);
    let t = byKey.get(key);
    if (!t) byKey.set(key, (t = { schema, table, columns: [] }));
    if (column != null) t.columns.push({ name: column, dataType: dataType ?? '' });
  }
  return { tables: [...byKey.values()], partial: !!s?.truncated };
}

// An Explore tab names its table as JSON [schema, table]: both parts may hold any character.
export function tableRef(schema: string, table: string): string {
  return JSON.stringify([schema, table]);
}

export function parseTableRef(text: string): { schema: string; table: string } | null {
  try {
    const v = JSON.parse(text);
    if (Array.isArray(v) && v.length === 2 && typeof v[0] === 'string' && typeof v[1] === 'string') return { schema: v[0], table: v[1] };
  } catch {
    /* not a table reference */
  }
  return null;
}

export const OPERATORS: { label: string; value: FilterOperator }[] = [
  { label: '=', value: 'eq' }, { label: '≠', value: 'ne' }, { label: '<', value: 'lt' }, { label: '≤', value: 'lte' },
  { label: '>', value: 'gt' }, { label: '≥', value: 'gte' }, { label: 'contains', value: 'contains' },
  { label: 'is null', value: 'isNull' }, { label: 'is not null', value: 'isNotNull' },
];

export function pageSize(previewRows: number | undefined): number {
  const n = Math.trunc(Number(previewRows ?? 100));
  return Math.min(1000, Math.max(1, Number.isFinite(n) ? n : 100));
}

export function schemaLabel(visible: string[] | null, all: string[]): string {
  if (!visible || visible.length === all.length) return all.length > 1 ? `All schemas (${all.length})` : 'All schemas';
  if (visible.length === 1) return `${visible[0]} (1 of ${all.length})`;
  return `${visible.length} of ${all.length} schemas`;
}

// What an Explore tab has loaded, kept while the tab exists so that coming back to it shows its
// rows again without a query. The rows themselves stay in the result cache (which may release
// them); this keeps the page's place.
export interface ExplorePlace {
  page: { hasMore: boolean; nextOffset?: number | null; totalRows?: string | null; warning?: string | null; sql?: string | null };
  offset: number;
  filters: BrowseFilter[];
  sort: BrowseSort[];
}
export const explorePlaces = new Map<string, ExplorePlace>();

// Drops the places of tabs that are gone.
export function pruneExplorePlaces(openIds: Iterable<string>) {
  const keep = new Set(openIds);
  for (const id of [...explorePlaces.keys()]) if (!keep.has(id)) explorePlaces.delete(id);
}

// The sort keys after a header click on `column`: ascending, then descending, then unsorted;
// `additive` (Shift) keeps the other keys, else the column becomes the only key.
export function nextSort(sort: BrowseSort[], column: string, additive: boolean): BrowseSort[] {
  const i = sort.findIndex((k) => k.column === column);
  const next = i < 0 ? 'asc' : sort[i].direction === 'asc' ? 'desc' : null;
  if (!additive) return next ? [{ column, direction: next }] : [];
  const out = [...sort];
  if (i < 0) out.push({ column, direction: 'asc' });
  else if (next) out[i] = { column, direction: next };
  else out.splice(i, 1);
  return out;
}

export const PAGE_SIZES = [50, 100, 250, 500, 1000];

// "Rows 301–400 of 50,000": the rows of the page by their place in the whole read, and the
// matching total when the read counted it (decimal text).
export function pageInfo(offset: number, rows: number, total: string | null | undefined): string {
  const range = rows ? `Rows ${(offset + 1).toLocaleString('en-US')}–${(offset + rows).toLocaleString('en-US')}` : 'No rows';
  if (total == null || !/^\d+$/.test(total)) return range;
  return `${range} of ${BigInt(total).toLocaleString('en-US')}`;
}
