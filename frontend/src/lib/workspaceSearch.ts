// The workspace search's matching: every word typed must appear in an item's label or detail.
export interface SearchItem {
  kind: string;
  label: string;
  detail?: string;
  run: () => void | Promise<void>;
}

export const SEARCH_LIMIT = 50;

export function matchItems(items: SearchItem[], query: string): SearchItem[] {
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
  const hits = items.filter((i) => {
    const text = `${i.kind} ${i.label} ${i.detail ?? ''}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
  return hits.slice(0, SEARCH_LIMIT);
}
