// Completion from a connection's schema snapshot: after FROM, JOIN, UPDATE, INTO or TABLE the
// tables and views (those of the default schema by their bare name, the others qualified) and the
// schemas; elsewhere the columns of the tables the statement reads, found in its FROM and JOIN
// clauses with their aliases; after "name." the columns of that table or alias, or the tables of
// that schema. The dialect's keywords come from the SQL language itself, ranked below these.
import { tablesOf, type SnapshotTable } from './explore';
import { statementRange } from './statements';
import { quoteByMark } from './quoting';

export interface CompletionOption {
  label: string;
  type: 'table' | 'column' | 'schema';
  detail?: string;
  apply?: string;
  boost?: number;
}

export interface CompletionSchema {
  tables: SnapshotTable[];
  schemas: string[];
  defaultSchema: string | null;
}

// The schema whose tables need no qualifier: the usual default of the engines that have schemas,
// else the only schema there is.
const DEFAULT_SCHEMAS = ['public', 'main', 'dbo'];

export function completionSchema(snapshot: unknown): CompletionSchema {
  const { tables } = tablesOf(snapshot);
  const schemas = [...new Set(tables.map((t) => t.schema))];
  const defaultSchema = DEFAULT_SCHEMAS.find((s) => schemas.includes(s)) ?? (schemas.length === 1 ? schemas[0] : null);
  return { tables, schemas, defaultSchema };
}

const TABLE_KEYWORDS = new Set(['from', 'join', 'update', 'into', 'table']);
// Words that end a table reference: never an alias.
const NOT_ALIAS = new Set([
  'where', 'join', 'inner', 'left', 'right', 'full', 'outer', 'cross', 'natural', 'on', 'using', 'group', 'order', 'having', 'limit',
  'offset', 'fetch', 'union', 'intersect', 'except', 'window', 'set', 'values', 'returning', 'select', 'as', 'lateral', 'for', 'with',
  'default', 'partition', 'qualify', 'straight_join',
]);

// The statement's text with string literals and comments blanked (same length), so that words
// inside them are never read as names or keywords.
function blank(text: string): string {
  return text
    .replace(/'(?:[^']|'')*'?/g, (m) => ' '.repeat(m.length))
    .replace(/--[^\n]*/g, (m) => ' '.repeat(m.length))
    .replace(/\/\*[\s\S]*?(\*\/|$)/g, (m) => m.replace(/[^\n]/g, ' '));
}

const NAME = String.raw`(?:"(?:[^"]|"")+"|\x60[^\x60]+\x60|\[[^\]]+\]|[\p{L}_][\p{L}\p{N}_$]*)`;
const unquote = (name: string) => {
  if (/^".*"$/s.test(name)) return name.slice(1, -1).replace(/""/g, '"');
  if (/^(`.*`|\[.*\])$/s.test(name)) return name.slice(1, -1);
  return name;
};

export interface TableReference {
  schema: string | null;
  table: string;
  alias: string | null;
}

// The tables a statement names after FROM (a list of them too), JOIN, UPDATE and INTO, each with
// its alias.
export function tablesInScope(statement: string): TableReference[] {
  const text = blank(statement);
  const out: TableReference[] = [];
  const start = new RegExp(String.raw`\b(from|join|update|into)\s+`, 'giu');
  const ref = new RegExp(String.raw`^(${NAME})(?:\s*\.\s*(${NAME}))?(?:\s+(?:as\s+)?(${NAME}))?`, 'iu');
  for (let m = start.exec(text); m; m = start.exec(text)) {
    let at = m.index + m[0].length;
    for (;;) {
      const r = ref.exec(text.slice(at));
      if (!r) break;
      const [first, second, alias] = [r[1], r[2], r[3]];
      if (NOT_ALIAS.has(first.toLowerCase())) break;
      const plainAlias = alias && !NOT_ALIAS.has(alias.toLowerCase()) ? unquote(alias) : null;
      out.push(second ? { schema: unquote(first), table: unquote(second), alias: plainAlias } : { schema: null, table: unquote(first), alias: plainAlias });
      // "FROM a x, b y": the list goes on after a comma (only FROM takes a list).
      const used = alias && !plainAlias ? r[0].length - alias.length : r[0].length;
      const rest = /^\s*,\s*/.exec(text.slice(at + used));
      if (m[1].toLowerCase() !== 'from' || !rest) break;
      at += used + rest[0].length;
    }
  }
  return out;
}

const same = (a: string, b: string) => a === b || a.toLowerCase() === b.toLowerCase();

function resolve(schema: CompletionSchema, ref: { schema: string | null; table: string }): SnapshotTable | undefined {
  const named = schema.tables.filter((t) => same(t.table, ref.table) && (ref.schema === null || same(t.schema, ref.schema)));
  return named.find((t) => t.table === ref.table && (ref.schema === null || t.schema === ref.schema))
    ?? named.find((t) => t.schema === schema.defaultSchema) ?? named[0];
}

function quoted(name: string, quote: string): string | undefined {
  if (/^[a-z_][a-z0-9_$]*$/.test(name)) return undefined;
  return quoteByMark(name, quote);
}

function columnsOf(t: SnapshotTable, quote: string, detailTable: boolean): CompletionOption[] {
  return t.columns.map((c) => ({
    label: c.name, type: 'column', detail: detailTable ? `${t.table} · ${c.dataType}` : c.dataType, apply: quoted(c.name, quote), boost: 3,
  }));
}

// What to offer at `pos` of `doc`: the options and where the word they replace starts, or null
// when the snapshot has nothing for that place. `quote` is the dialect's identifier quote;
// `explicit` when the user asked for completion (an empty word then offers too).
export function schemaCompletions(schema: CompletionSchema, doc: string, pos: number, quote = '"', explicit = false): { from: number; options: CompletionOption[] } | null {
  if (!schema.tables.length) return null;
  const [start, end] = statementRange(doc, pos);
  const statement = doc.slice(start, end);
  const before = blank(statement.slice(0, pos - start));
  const word = /[\p{L}\p{N}_$]*$/u.exec(before)![0];
  const from = pos - word.length;
  const head = before.slice(0, before.length - word.length);
  // Inside a string or a comment (blanking took the word away): nothing.
  if (/[\p{L}\p{N}_$]*$/u.exec(statement.slice(0, pos - start))![0].length !== word.length) return null;
  if (!word && !explicit && !/\.\s*$/.test(head)) return null;
  const scope = tablesInScope(statement);

  const qualifier = new RegExp(String.raw`(${NAME})\s*\.\s*$`, 'u').exec(head);
  if (qualifier) {
    const name = unquote(qualifier[1]);
    const aliased = scope.find((r) => r.alias !== null && same(r.alias, name));
    const table = aliased ? resolve(schema, aliased) : resolve(schema, { schema: null, table: name });
    if (table) return { from, options: columnsOf(table, quote, false) };
    const inSchema = schema.tables.filter((t) => same(t.schema, name));
    if (inSchema.length) return { from, options: inSchema.map((t) => ({ label: t.table, type: 'table', detail: t.schema, apply: quoted(t.table, quote), boost: 3 })) };
    return null;
  }

  const previous = /([\p{L}_][\p{L}\p{N}_$]*)[\s,]*$/u.exec(head)?.[1]?.toLowerCase();
  const keyword = [...head.matchAll(/\b(select|from|join|update|into|table|where|on|and|or|by|set|having|when|then|else|returning|using|values|case|not|in|is)\b/giu)].pop()?.[1]?.toLowerCase();
  if (keyword && TABLE_KEYWORDS.has(keyword) && (previous === keyword || /,\s*$/.test(head))) {
    const options: CompletionOption[] = [];
    for (const t of schema.tables) {
      if (t.schema === schema.defaultSchema) options.push({ label: t.table, type: 'table', detail: t.schema, apply: quoted(t.table, quote), boost: 3 });
      else {
        const label = `${t.schema}.${t.table}`;
        const apply = quoted(t.schema, quote) || quoted(t.table, quote) ? `${quoted(t.schema, quote) ?? t.schema}.${quoted(t.table, quote) ?? t.table}` : undefined;
        options.push({ label, type: 'table', detail: t.schema, apply, boost: 2 });
      }
    }
    for (const s of schema.schemas) if (s !== schema.defaultSchema) options.push({ label: s, type: 'schema', apply: quoted(s, quote), boost: 1 });
    return { from, options };
  }

  const options: CompletionOption[] = [];
  const seen = new Set<string>();
  const tables = scope.map((r) => resolve(schema, r)).filter((t): t is SnapshotTable => !!t);
  for (const t of tables) {
    for (const o of columnsOf(t, quote, tables.length > 1)) {
      if (seen.has(o.label)) continue;
      seen.add(o.label);
      options.push(o);
    }
  }
  for (const r of scope) if (r.alias && !seen.has(r.alias)) options.push({ label: r.alias, type: 'table', detail: r.table, boost: 1 });
  return options.length ? { from, options } : null;
}
