// The editor layout kept in the browser storage under "tessary.query-presentation.v1": the
// editor's height among the other layout values (which are kept as they are). A failed read or
// write is ignored.
const KEY = 'tessary.query-presentation.v1';
export const DEFAULT_EDITOR_HEIGHT = 120;

function read(): Record<string, unknown> {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

export function loadEditorHeight(): number {
  const h = read().editorHeight;
  return typeof h === 'number' && Number.isFinite(h) && h >= 40 && h <= 4000 ? Math.round(h) : DEFAULT_EDITOR_HEIGHT;
}

export function storePresentation(values: Record<string, unknown>) {
  try {
    localStorage.setItem(KEY, JSON.stringify({ ...read(), ...values }));
  } catch {
    /* storage unavailable: the layout is not kept */
  }
}
