// The catalogue of kinds (kindCatalogue.ts) with the editor's Format, which needs the SQL
// formatter: that library is most of the first page's script, so only the Query tab loads it and
// the first page reads the catalogue alone.
import { format } from 'sql-formatter';
import { sourceKind } from './kindCatalogue';

export * from './kindCatalogue';

// The editor's Format: a JSON request laid out as JSON, SQL by the kind's dialect.
export function formatQuery(text: string, kind: string | null | undefined): string {
  const k = sourceKind(kind);
  return k.jsonQueries ? JSON.stringify(JSON.parse(text), null, 2) : format(text, { language: k.formatter ?? 'sql' });
}
