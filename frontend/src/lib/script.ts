// Splits an editor script into the statements a query session runs one by one, and refuses
// what the session would misread: oversized or NUL text, client-tool directives, mixed parameter
// styles, implicit-commit DDL inside a transaction, and procedural blocks whose inner
// semicolons a plain splitter cannot place. The kind's lexical rules are its row's `script`.
import { type ScriptRules, sourceKind } from './kindCatalogue';

export const SCRIPT_LIMIT_BYTES = 64 * 1024;

export const TOO_LARGE = 'SQL script exceeds the 64 KiB limit.';
export const HAS_NUL = 'SQL scripts cannot contain NUL characters.';
export const DELIMITER = 'Client DELIMITER directives are not supported in SQL scripts.';
export const GO_BATCH = 'Client GO batch delimiters are not supported in SQL scripts.';
export const BACKSLASH = 'Client backslash commands are not supported in SQL scripts.';
export const SLASH = 'Client slash delimiters are not supported in SQL scripts.';
export const DOT_COMMAND = 'SQLite dot commands are not supported in SQL scripts.';
export const MIXED_PARAMETERS = 'Named and native positional parameters cannot be mixed in one script.';
export const DDL_IN_TRANSACTION = 'DDL commits implicitly. Scripts containing DDL are rejected while a transaction is active.';
export const PROCEDURAL = 'Procedural SQL blocks require an explicit single-statement selection.';

export type SplitResult = { statements: string[] } | { error: string };

interface Scan {
  statements: string[];
  // Line starts that lie outside quotes and comments, as offsets into the text.
  lineStarts: number[];
  // Parameter markers seen outside quotes and comments.
  named: boolean;
  positional: boolean;
}

function scan(sql: string, rules: ScriptRules): Scan {
  const statements: string[] = [];
  const lineStarts: number[] = [0];
  let named = false;
  let positional = false;
  let start = 0;
  let i = 0;
  const n = sql.length;
  while (i < n) {
    const c = sql[i];
    const next = sql[i + 1];
    if (c === '\n') {
      lineStarts.push(i + 1);
      i++;
      continue;
    }
    if (c === "'" || c === '"' || (c === '`' && rules.backtickNames)) {
      // q'[…]' quoting ends at the matching closer followed by a quote.
      if (c === "'" && rules.qQuotes && /[qQ]/.test(sql[i - 1] ?? '') && sql[i + 1]) {
        const open = sql[i + 1];
        const close = ({ '[': ']', '(': ')', '{': '}', '<': '>' } as Record<string, string>)[open] ?? open;
        const end = sql.indexOf(`${close}'`, i + 2);
        i = end < 0 ? n : end + 2;
        continue;
      }
      let j = i + 1;
      while (j < n) {
        if (sql[j] === '\\' && rules.backslashEscapes && c !== '`') {
          j += 2;
          continue;
        }
        if (sql[j] === c) {
          if (sql[j + 1] === c) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      i = j + 1;
      continue;
    }
    if (c === '[' && rules.bracketNames) {
      const end = sql.indexOf(']', i + 1);
      i = end < 0 ? n : end + 1;
      continue;
    }
    if (c === '-' && next === '-' && (!rules.dashCommentNeedsSpace || /\s/.test(sql[i + 2] ?? ' '))) {
      const end = sql.indexOf('\n', i);
      i = end < 0 ? n : end;
      continue;
    }
    if (c === '#' && rules.hashComments) {
      const end = sql.indexOf('\n', i);
      i = end < 0 ? n : end;
      continue;
    }
    if (c === '/' && next === '*') {
      let depth = 1;
      let j = i + 2;
      while (j < n && depth > 0) {
        if (rules.nestedComments && sql[j] === '/' && sql[j + 1] === '*') {
          depth++;
          j += 2;
        } else if (sql[j] === '*' && sql[j + 1] === '/') {
          depth--;
          j += 2;
        } else j++;
      }
      i = j;
      continue;
    }
    if (c === '$' && rules.dollarQuotes) {
      const m = /^\$([A-Za-z_][A-Za-z0-9_]*)?\$/.exec(sql.slice(i));
      if (m && !/[A-Za-z0-9_]/.test(sql[i - 1] ?? ' ')) {
        const end = sql.indexOf(m[0], i + m[0].length);
        i = end < 0 ? n : end + m[0].length;
        continue;
      }
      if (/\d/.test(next ?? '')) positional = true;
    }
    if (c === '?' && !rules.dollarQuotes) positional = true;
    if (c === ':' && next !== ':' && sql[i - 1] !== ':' && /[A-Za-z_]/.test(next ?? '')) named = true;
    if (c === ';') {
      statements.push(sql.slice(start, i));
      start = i + 1;
    }
    i++;
  }
  statements.push(sql.slice(start));
  return { statements: statements.map((s) => s.trim()).filter((s) => s && !isOnlyComments(s)), lineStarts, named, positional };
}

function isOnlyComments(s: string): boolean {
  return s.replace(/--[^\n]*|\/\*[\s\S]*?\*\//g, '').trim() === '';
}

function firstWords(statement: string): string {
  return statement.replace(/^(\s|--[^\n]*\n|\/\*[\s\S]*?\*\/)+/, '').toUpperCase();
}

function directiveAt(line: string, rules: ScriptRules): string | null {
  const t = line.trim();
  if (/^DELIMITER\s/i.test(t)) return DELIMITER;
  if (/^GO(\s+\d+)?\s*;?$/i.test(t)) return GO_BATCH;
  if (t.startsWith('\\')) return BACKSLASH;
  if (t === '/') return SLASH;
  if (rules.dotCommands && /^\.[A-Za-z]/.test(t)) return DOT_COMMAND;
  return null;
}

function isProcedural(statement: string, rules: ScriptRules): boolean {
  const w = firstWords(statement);
  if (/^BEGIN\s+(?!(TRANSACTION|WORK|TRAN|DEFERRED|IMMEDIATE|EXCLUSIVE|ISOLATION|READ)\b)\S/.test(w)) return true;
  if (/^DECLARE\b/.test(w)) return true;
  // A dollar-quoted routine body holds its semicolons inside the quotes.
  if (!rules.dollarQuotes && /^CREATE\s+(OR\s+REPLACE\s+)?(DEFINER\s*=\s*\S+\s+)?(FUNCTION|PROCEDURE|TRIGGER|PACKAGE|EVENT)\b/.test(w)) return true;
  return false;
}

function isImplicitCommitDdl(statement: string): boolean {
  return /^(CREATE\s+(TABLE|(UNIQUE\s+)?INDEX|TEMPORARY\s+TABLE)|ALTER\s+TABLE|DROP|TRUNCATE)\b/.test(firstWords(statement));
}

export interface SplitOptions {
  source: string;
  inTransaction: boolean;
  // True when the user selected the text to run: it goes as one statement, unsplit.
  selection?: boolean;
}

export function splitScript(sql: string, opts: SplitOptions): SplitResult {
  if (new TextEncoder().encode(sql).length > SCRIPT_LIMIT_BYTES) return { error: TOO_LARGE };
  if (sql.includes('\u0000')) return { error: HAS_NUL };
  const rules = sourceKind(opts.source).script ?? {};
  const s = scan(sql, rules);
  for (const at of s.lineStarts) {
    const end = sql.indexOf('\n', at);
    const refusal = directiveAt(sql.slice(at, end < 0 ? sql.length : end), rules);
    if (refusal) return { error: refusal };
  }
  if (s.named && s.positional) return { error: MIXED_PARAMETERS };
  const statements = opts.selection ? [sql.trim().replace(/;\s*$/, '')].filter(Boolean) : s.statements;
  if (!opts.selection && statements.some((st) => isProcedural(st, rules))) return { error: PROCEDURAL };
  if (opts.inTransaction && rules.implicitCommitDdl && statements.some(isImplicitCommitDdl)) {
    return { error: DDL_IN_TRANSACTION };
  }
  return { statements };
}
