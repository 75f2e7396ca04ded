import { sourceKind } from './kindCatalogue';
import { pieceAt, scanScript } from './sqlLexer';

// The range [from, to) of the statement that holds `pos`, its terminator left out, read by the
// rules of `source` (standard SQL without one).
export function statementRange(sql: string, pos: number, source?: string | null): [number, number] {
  const scan = scanScript(sql, sourceKind(source).script ?? {});
  const k = scan.pieces.findIndex((p) => pos >= p.start && pos < p.close);
  const p = scan.pieces[k < 0 ? scan.pieces.length - 1 : k];
  return [p.start, p.end];
}

// The statement at a cursor position as the kind's server reads it: never a piece of a literal,
// a comment or a body. The cursor just after a semicolon, or in white space or comments after the
// last statement, belongs to the statement before; '' when the text holds none. The same
// statements as the script splitter's (script.ts).
export function statementAt(sql: string, pos: number, source?: string | null): string {
  const scan = scanScript(sql, sourceKind(source).script ?? {});
  const k = pieceAt(scan, pos);
  return k < 0 ? '' : scan.pieces[k].text;
}

// How much of each statement a confirmation shows: a longer one shows its start and "…".
export const CONFIRMED_SQL_CHARS = 2000;

// The statements a confirmation lets run, as it shows them: one after another, each whole or,
// past CONFIRMED_SQL_CHARS characters, its start.
export function confirmedSql(statements: string[]): string {
  return statements.map((s) => {
    const chars = [...s];
    return chars.length > CONFIRMED_SQL_CHARS ? `${chars.slice(0, CONFIRMED_SQL_CHARS).join('').trimEnd()} …` : s;
  }).join(';\n\n');
}

// The offset in `draft` that an error about the statement `sent` points at: the backend's
// sentences end with " at line <n>, column <m>." (both from 1, within the statement) when they
// know a position. Used only to mark the editor; nothing is decided by it.
export function errorOffset(draft: string, sent: string, error: string): number | null {
  const m = / at line (\d+), column (\d+)\.?\s*$/.exec(error);
  const base = draft.indexOf(sent);
  if (!m || base < 0) return null;
  const line = Number(m[1]);
  const column = Number(m[2]);
  let at = 0;
  for (let l = 1; l < line; l++) {
    const next = sent.indexOf('\n', at);
    if (next < 0) return null;
    at = next + 1;
  }
  const end = sent.indexOf('\n', at);
  const lineEnd = end < 0 ? sent.length : end;
  // Columns count characters (code points); the editor counts UTF-16 units.
  for (let k = 1; k < column && at < lineEnd; k++) at += (sent.codePointAt(at) ?? 0) > 0xffff ? 2 : 1;
  return base + Math.min(at, lineEnd);
}

// The offset in `draft` that a syntax error naming its place by the text there points at: the
// sentence ends with Near "<text>" on line <n>. (the text as the server quoted it, white space
// condensed). Used only to mark the editor.
export function nearOffset(draft: string, sent: string, error: string): number | null {
  const m = /Near "(.*)" on line (\d+)\.\s*$/s.exec(error);
  const base = draft.indexOf(sent);
  if (!m || base < 0) return null;
  const lines = sent.split('\n');
  const n = Number(m[2]);
  if (n < 1 || n > lines.length) return null;
  const start = lines.slice(0, n - 1).reduce((at, l) => at + l.length + 1, 0);
  const rest = sent.slice(start);
  const word = m[1].trim().split(/\s+/)[0] ?? '';
  if (!word) return base + Math.min(sent.length, start + lines[n - 1].length);
  const at = rest.indexOf(word);
  return at < 0 ? null : base + start + at;
}

// The offset in `draft` of a position the database reported in the statement `sent`: 1-based,
// counted in characters (code points), as a server error's position is.
export function positionOffset(draft: string, sent: string, position: number): number | null {
  const base = draft.indexOf(sent);
  if (base < 0 || !Number.isInteger(position) || position < 1) return null;
  let at = 0;
  for (let k = 1; k < position; k++) {
    if (at >= sent.length) return null;
    at += (sent.codePointAt(at) ?? 0) > 0xffff ? 2 : 1;
  }
  return base + at;
}

// The position a structured failure (execute_query_document's error record) carries, if any.
export function errorPosition(error: unknown): number | null {
  const p = error && typeof error === 'object' ? (error as { position?: unknown }).position : undefined;
  return typeof p === 'number' && Number.isInteger(p) && p >= 1 ? p : null;
}

// The first keyword of a statement, upper-cased, after white space and comments; '' when none.
export function leadingKeyword(sql: string): string {
  let i = 0;
  for (;;) {
    while (i < sql.length && /\s/.test(sql[i])) i++;
    if (sql.startsWith('--', i)) {
      const end = sql.indexOf('\n', i);
      i = end < 0 ? sql.length : end + 1;
    } else if (sql.startsWith('/*', i)) {
      const end = sql.indexOf('*/', i + 2);
      i = end < 0 ? sql.length : end + 2;
    } else break;
  }
  return /^[A-Za-z]+/.exec(sql.slice(i))?.[0].toUpperCase() ?? '';
}

const CHANGED: Record<string, string> = { INSERT: 'inserted', UPDATE: 'updated', DELETE: 'deleted' };

// What a statement without result rows did: the rows the engine counted ("25 rows updated"), or
// that it ran when the engine counts none; without a final period.
export function changedRowsText(sql: string, affected: string | number | null | undefined, rolledBack = false): string {
  const then = rolledBack ? ', then rolled back' : '';
  if (affected === undefined || affected === null || affected === '') return rolledBack ? 'Statement ran, then rolled back' : 'Statement ran';
  const n = String(affected);
  return `${n} ${n === '1' ? 'row' : 'rows'} ${CHANGED[leadingKeyword(sql)] ?? 'affected'}${then}`;
}
