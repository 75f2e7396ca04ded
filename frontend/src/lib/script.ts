// Splits an editor script into the statements a query session runs one by one, and refuses
// what the session would misread: oversized or NUL text, client-tool directives, mixed parameter
// styles, implicit-commit DDL inside a transaction, and procedural blocks whose inner
// semicolons a plain splitter cannot place. The kind's rules are its row's `script`, read by the
// one scan (sqlLexer.ts) that the statement at the cursor reads by too.
import { type ScriptRules, sourceKind } from './kindCatalogue';
import { CURSOR_DECLARATION, type ScriptPiece, scanScript } from './sqlLexer';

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

export const COPY_DATA = 'COPY FROM STDIN with inline data is not supported in SQL scripts.';

export type SplitResult = { statements: string[] } | { error: string };

function directiveAt(line: string, rules: ScriptRules): string | null {
  const t = line.trim();
  if (/^DELIMITER\s/i.test(t)) return DELIMITER;
  if (/^GO(\s+\d+)?\s*;?$/i.test(t)) return GO_BATCH;
  if (t.startsWith('\\')) return BACKSLASH;
  if (t === '/') return SLASH;
  if (rules.dotCommands && /^\.[A-Za-z]/.test(t)) return DOT_COMMAND;
  return null;
}

// A statement whose semicolons a plain splitter cannot place: a block (BEGIN … END, DECLARE …
// BEGIN … END), or a routine, trigger or event whose body is not quoted. A cursor declaration
// is one statement.
function isProcedural(piece: ScriptPiece, rules: ScriptRules): boolean {
  const w = piece.lead;
  if (piece.keptSemicolon) return true;
  if (/^BEGIN (?!(TRANSACTION|WORK|TRAN|DEFERRED|IMMEDIATE|EXCLUSIVE|ISOLATION|READ)\b)\S/.test(w)) return true;
  if (/^DECLARE\b/.test(w) && !CURSOR_DECLARATION.test(w)) return true;
  // A dollar-quoted routine body holds its semicolons inside the quotes.
  if (!rules.dollarQuotes && /^CREATE( OR REPLACE)?( DEFINER = \S+( @ \S+)?)? (FUNCTION|PROCEDURE|TRIGGER|PACKAGE|EVENT)\b/.test(w)) return true;
  return false;
}

function isImplicitCommitDdl(piece: ScriptPiece): boolean {
  return /^(CREATE (TABLE|(UNIQUE )?INDEX|TEMPORARY TABLE)|ALTER TABLE|DROP|TRUNCATE)\b/.test(piece.lead);
}

// The statements of a script as the kind's server reads them, in order, each trimmed and
// without its terminator; the statement at the cursor (statements.ts) is always one of them.
export function scriptStatements(sql: string, source: string | null | undefined): string[] {
  return scanScript(sql, sourceKind(source).script ?? {}).pieces.filter((p) => p.text).map((p) => p.text);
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
  const s = scanScript(sql, rules);
  const pieces = s.pieces.filter((p) => p.text);
  // Inline data goes to the server through the client's COPY protocol, which a session lacks;
  // its lines are data, never client commands.
  if (pieces.some((p) => p.copyFromStdin)) return { error: COPY_DATA };
  for (const at of s.lineStarts) {
    const end = sql.indexOf('\n', at);
    const refusal = directiveAt(sql.slice(at, end < 0 ? sql.length : end), rules);
    if (refusal) return { error: refusal };
  }
  if (s.named && s.positional) return { error: MIXED_PARAMETERS };
  // A selection goes as it is, one statement; the DDL rule reads its first statement.
  const selected = opts.selection ? pieces.slice(0, 1) : pieces;
  if (!opts.selection && pieces.some((p) => isProcedural(p, rules))) return { error: PROCEDURAL };
  if (opts.inTransaction && rules.implicitCommitDdl && selected.some(isImplicitCommitDdl)) {
    return { error: DDL_IN_TRANSACTION };
  }
  const statements = opts.selection ? [sql.trim().replace(/;\s*$/, '')].filter(Boolean) : pieces.map((p) => p.text);
  return { statements };
}
