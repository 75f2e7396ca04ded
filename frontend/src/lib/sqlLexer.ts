// The editor's reading of a SQL text as the kind's server reads it: where each statement starts
// and ends, with quotes, comments, dollar bodies, procedural blocks and client terminator lines
// placed by the kind's rules (its row's `script`). The statement at the cursor and the script
// splitter both read a text through this one scan, so they never disagree, and neither takes a
// piece of a literal, a comment or a body for a statement.
import type { ScriptRules } from './kindCatalogue';

export interface ScriptPiece {
  // [start, end) is the piece's own text; the terminator that ended it (a semicolon, a client
  // terminator line, the delimiter) spans [end, close). The last piece ends at the text's end.
  start: number;
  end: number;
  close: number;
  // The statement's text, trimmed; '' for a piece of only white space and comments.
  text: string;
  // Its first words, upper-cased and joined by single spaces (names stand as N, strings as S).
  lead: string;
  // A semicolon inside it did not end it (a procedural block or a routine's batch).
  keptSemicolon: boolean;
  // COPY … FROM STDIN: the lines after it up to \. are its data.
  copyFromStdin: boolean;
  // Inline COPY data: the index of the piece whose data it is.
  dataOf?: number;
}

export interface ScriptScan {
  pieces: ScriptPiece[];
  // Offsets of the lines that start outside quotes, comments and data.
  lineStarts: number[];
  // Parameter markers outside quotes and comments: :name, and $1 or ? (where ? is no operator).
  named: boolean;
  positional: boolean;
}

// DECLARE <name> [options] CURSOR: one statement on every engine that has it, never a block.
export const CURSOR_DECLARATION = /^DECLARE (@ )?\S+( (BINARY|ASENSITIVE|INSENSITIVE|NO|SCROLL))* CURSOR\b/;

// White space, and the characters of unquoted words (any beyond ASCII among them).
function isSpace(c: number): boolean {
  return c === 32 || (c >= 9 && c <= 13);
}
function isWordStart(c: number): boolean {
  return (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || c === 95 || c >= 128;
}
function isWordPart(c: number): boolean {
  return isWordStart(c) || (c >= 48 && c <= 57) || c === 36;
}
const LEAD_TOKENS = 16;
const CLOSERS: Record<string, string> = { '[': ']', '(': ')', '{': '}', '<': '>' };
const DOLLAR_TAGS = {
  tagged: /^\$(?:[A-Za-z_\u0080-\uffff][A-Za-z0-9_\u0080-\uffff]*)?\$/,
  plain: /^\$\$/,
  word: /^\$[A-Za-z0-9_]*\$/,
};
// END followed by these closes no BEGIN block (IF, LOOP, WHILE, REPEAT and FOR have no BEGIN);
// END CASE, END TRY and END CATCH close what their CASE or BEGIN opened.
const END_NOT_BLOCK = new Set(['IF', 'LOOP', 'WHILE', 'REPEAT', 'FOR']);
const END_OWNS_NEXT = new Set(['CASE', 'TRY', 'CATCH']);

interface Lead {
  kind: 'word' | 'name' | 'string' | 'punct';
  text: string;
}

function setting(value: Lead | undefined): boolean | null {
  if (!value) return null;
  const v = (value.kind === 'string' ? value.text.replace(/^'|'$/g, '') : value.text).toLowerCase();
  if (['on', 'true', 'yes', '1', 't', 'y', 'default'].includes(v)) return true;
  if (['off', 'false', 'no', '0', 'f', 'n'].includes(v)) return false;
  return null;
}

// What a statement leaves standard_conforming_strings at, or null when it does not touch it.
function conformingAfter(lead: Lead[]): boolean | null {
  const w = lead.map((t) => (t.kind === 'word' ? t.text.toUpperCase() : t.text));
  if (w[0] === 'RESET') return w[1] === 'STANDARD_CONFORMING_STRINGS' || w[1] === 'ALL' ? true : null;
  if (w[0] !== 'SET') return null;
  let k = 1;
  if (w[k] === 'SESSION' || w[k] === 'LOCAL') k++;
  if (w[k] !== 'STANDARD_CONFORMING_STRINGS' || (w[k + 1] !== '=' && w[k + 1] !== 'TO')) return null;
  return setting(lead[k + 2]);
}

export function scanScript(sql: string, rules: ScriptRules): ScriptScan {
  const n = sql.length;
  const pieces: ScriptPiece[] = [];
  const lineStarts: number[] = [0];
  let named = false;
  let positional = false;
  // standard_conforming_strings: on, as the server starts a session and as the reads pin it,
  // until a SET or RESET of it in the text.
  let conforming = true;
  let delimiter = ';';
  const blocks = rules.blocks;

  // The statement being read.
  let start = 0;
  let lead: Lead[] = [];
  let leadText = '';
  let first = -1;  // offset of its first token other than white space and comments
  let depth = 0;
  let pendingBegin = false;
  let pendingEnd = false;
  let kept = false;
  let parens = 0;
  let prevWord = '';
  let fromStdin = false;
  // The COPY … FROM STDIN piece whose data starts at the next line.
  let copyOwner = -1;

  function note(kind: Lead['kind'], text: string, at: number) {
    if (first < 0) first = at;
    const upper = kind === 'word' ? text.toUpperCase() : text;
    if (lead.length < LEAD_TOKENS) {
      lead.push({ kind, text });
      leadText += (leadText ? ' ' : '') + (kind === 'name' ? 'N' : kind === 'string' ? 'S' : upper);
    }
    if (!blocks) return;
    if (text === '(') parens++;
    if (text === ')' && parens > 0) parens--;
    if (pendingEnd) {
      pendingEnd = false;
      if (kind === 'word' && END_NOT_BLOCK.has(upper)) depth++;
      if (kind === 'word' && (END_NOT_BLOCK.has(upper) || END_OWNS_NEXT.has(upper))) return;
    }
    if (pendingBegin) {
      pendingBegin = false;
      if (!blocks.beginNot?.includes(upper) && (depth > 0 || blocks.begin?.test(leadText))) depth++;
    }
    // A BEGIN, CASE or END between parentheses is a name or an expression's.
    if (kind !== 'word' || parens > 0) return;
    if (upper === 'BEGIN') pendingBegin = true;
    else if (upper === 'CASE' && depth > 0) depth++;
    else if (upper === 'END' && depth > 0) {
      depth--;
      pendingEnd = true;
    }
  }

  function word(at: number, end: number) {
    const text = sql.slice(at, end);
    const upper = text.toUpperCase();
    if (prevWord === 'FROM' && upper === 'STDIN') fromStdin = true;
    prevWord = upper;
    note('word', text, at);
  }

  function finish(end: number, close: number) {
    const text = first < 0 ? '' : sql.slice(start, end).trim();
    const copy = !!rules.copyFromStdin && /^COPY\b/.test(leadText) && fromStdin;
    pieces.push({ start, end, close, text, lead: leadText, keptSemicolon: kept, copyFromStdin: copy });
    if (rules.standardConformingStrings) {
      const after = conformingAfter(lead);
      if (after !== null) conforming = after;
    }
    if (copy) copyOwner = pieces.length - 1;
    start = close;
    lead = [];
    leadText = '';
    first = -1;
    depth = 0;
    pendingBegin = false;
    pendingEnd = false;
    kept = false;
    parens = 0;
    prevWord = '';
    fromStdin = false;
  }

  // The end of a quoted text whose body starts at `body`: past its closing quote (a doubled
  // one continues it), or the line's end for a one-line string left open, or the text's end.
  function stringEnd(body: number, quote: string, backslash: boolean, oneLine = false): number {
    let j = body;
    while (j < n) {
      const c = sql[j];
      if (backslash && c === '\\') {
        j += 2;
        continue;
      }
      if (c === quote) {
        if (sql[j + 1] === quote) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      if (oneLine && c === '\n') return j;
      j++;
    }
    return n;
  }

  // The end of a '''…''' or """…""" string whose body starts at `body`.
  function tripleEnd(body: number, quote: string, backslash: boolean): number {
    const closer = quote.repeat(3);
    let j = body;
    while (j < n) {
      if (backslash && sql[j] === '\\') {
        j += 2;
        continue;
      }
      if (sql.startsWith(closer, j)) return j + 3;
      j++;
    }
    return n;
  }

  // A quoted string at `at` (its opening quote), read with these escapes.
  function quoted(at: number, backslash: boolean, raw = false): number {
    const q = sql[at];
    if (rules.tripleQuotes && sql[at + 1] === q && sql[at + 2] === q) return tripleEnd(at + 3, q, backslash || raw);
    if (raw) {
      let j = at + 1;
      while (j < n && sql[j] !== q && !(rules.tripleQuotes && sql[j] === '\n')) j += sql[j] === '\\' ? 2 : 1;
      return j < n && sql[j] === q ? j + 1 : Math.min(j, n);
    }
    return stringEnd(at + 1, q, backslash, !!rules.tripleQuotes);
  }

  // The end of a string with a prefix word `w` ending at `at` (the quote), or -1 when `w` is no
  // string prefix of this kind.
  function prefixed(w: string, at: number): number {
    const q = sql[at];
    const u = w.toUpperCase();
    if (q === "'" && u === 'E' && rules.escapeStrings) return quoted(at, true);
    if (q === "'" && (u === 'X' || (u === 'B' && !rules.rawStrings))) return quoted(at, false);
    if (q === "'" && (u === 'Q' || u === 'NQ') && rules.qQuotes && at + 1 < n && !isSpace(sql.charCodeAt(at + 1))) {
      const open = sql[at + 1];
      const end = sql.indexOf(`${CLOSERS[open] ?? open}'`, at + 2);
      return end < 0 ? n : end + 2;
    }
    if (rules.rawStrings && (q === "'" || q === '"')) {
      if (u === 'R' || u === 'RB' || u === 'BR') return quoted(at, false, true);
      if (u === 'B') return quoted(at, true);
    }
    return -1;
  }

  function stringEscapes(): boolean {
    return !!rules.backslashEscapes || (!!rules.standardConformingStrings && !conforming);
  }

  // At a line start outside quotes and comments: inline data, terminator and DELIMITER lines.
  // Answers where reading goes on (a line start again after data), or -1 when the line is
  // ordinary.
  function lineStart(at: number): number {
    const eol = sql.indexOf('\n', at);
    const lineEnd = eol < 0 ? n : eol;
    const line = sql.slice(at, lineEnd).trim();
    if (copyOwner >= 0) {
      const owner = copyOwner;
      copyOwner = -1;
      if (lineStarts[lineStarts.length - 1] === at) lineStarts.pop();
      finish(at, at);
      let j = at;
      for (;;) {
        const e = sql.indexOf('\n', j);
        const end = e < 0 ? n : e;
        if (/^\\\.\r?$/.test(sql.slice(j, end))) {
          j = e < 0 ? n : e + 1;
          break;
        }
        if (e < 0) {
          j = n;
          break;
        }
        j = e + 1;
      }
      pieces.push({ start: at, end: j, close: j, text: '', lead: '', keptSemicolon: false, copyFromStdin: false, dataOf: owner });
      start = j;
      if (j < n) lineStarts.push(j);
      return j;
    }
    const directive = rules.delimiterDirective ? /^DELIMITER\s+(\S+)/i.exec(line) : null;
    if (directive || (rules.terminatorLine && rules.terminatorLine.test(line))) {
      finish(at, lineEnd);
      if (directive) delimiter = directive[1];
      return lineEnd;
    }
    return -1;
  }

  let i = 0;
  let atLine = true;
  while (i < n) {
    if (atLine) {
      atLine = false;
      const next = lineStart(i);
      if (next >= 0) {
        atLine = next > i && sql[next - 1] === '\n';
        i = next;
        continue;
      }
    }
    const c = sql[i];
    const d = sql[i + 1];
    const code = sql.charCodeAt(i);
    if (isSpace(code)) {
      if (c === '\n') {
        atLine = true;
        if (i + 1 < n) lineStarts.push(i + 1);
      }
      i++;
      continue;
    }
    // Comments.
    const dash = c === '-' && d === '-' && (!rules.dashCommentNeedsSpace || i + 2 >= n || sql.charCodeAt(i + 2) <= 32 || sql.charCodeAt(i + 2) === 127);
    const hash = c === '#' && (rules.hashComments === 'any' || (rules.hashComments === 'space' && (d === ' ' || d === '!')));
    const slashes = c === '/' && d === '/' && rules.doubleSlashComments;
    if (dash || hash || slashes) {
      let j = i + 1;
      while (j < n && sql[j] !== '\n' && !(rules.lineCommentEndsAtCr && sql[j] === '\r')) j++;
      i = j;
      continue;
    }
    if (c === '/' && d === '*') {
      let level = 1;
      let j = i + 2;
      while (j < n && level > 0) {
        if (sql[j] === '*' && sql[j + 1] === '/') {
          level--;
          j += 2;
        } else if (rules.nestedComments && sql[j] === '/' && sql[j + 1] === '*') {
          level++;
          j += 2;
        } else j++;
      }
      i = j;
      continue;
    }
    // The end of a statement.
    if (delimiter !== ';' ? sql.startsWith(delimiter, i) : c === ';') {
      if (pendingBegin) pendingBegin = false;
      const inBlock = delimiter === ';' && (depth > 0 || (!!blocks?.batch?.test(leadText) && !CURSOR_DECLARATION.test(leadText)));
      if (!inBlock) {
        finish(i, i + delimiter.length);
        i += delimiter.length;
        continue;
      }
      kept = true;
      note('punct', ';', i);
      i++;
      continue;
    }
    // Strings and quoted names.
    if (c === "'") {
      const end = quoted(i, stringEscapes());
      note('string', sql.slice(i, end), i);
      i = end;
      continue;
    }
    if (c === '"' || (c === '`' && rules.backtickNames)) {
      if (c === '"' && rules.doubleQuotedStrings) {
        const end = quoted(i, stringEscapes());
        note('string', sql.slice(i, end), i);
        i = end;
        continue;
      }
      const end = stringEnd(i + 1, c, !!rules.backslashInNames);
      note('name', sql.slice(i, end), i);
      i = end;
      continue;
    }
    if (c === '[' && rules.bracketNames) {
      const end = stringEnd(i + 1, ']', false);
      note('name', sql.slice(i, end), i);
      i = end;
      continue;
    }
    if (c === '$' && rules.dollarQuotes) {
      const m = DOLLAR_TAGS[rules.dollarQuotes].exec(sql.slice(i, i + 256));
      if (m) {
        const close = sql.indexOf(m[0], i + m[0].length);
        const end = close < 0 ? n : close + m[0].length;
        note('string', sql.slice(i, end), i);
        i = end;
        continue;
      }
    }
    if (isWordStart(code)) {
      let j = i + 1;
      while (j < n && isWordPart(sql.charCodeAt(j))) j++;
      const w = sql.slice(i, j);
      if (sql[j] === "'" || sql[j] === '"') {
        const end = prefixed(w, j);
        if (end >= 0) {
          note('string', sql.slice(i, end), i);
          i = end;
          continue;
        }
      }
      // U&'…' takes no backslash escapes, whatever the session's setting.
      if (rules.unicodeStrings && (w === 'U' || w === 'u') && sql[j] === '&' && sql[j + 1] === "'") {
        const end = quoted(j + 1, false);
        note('string', sql.slice(i, end), i);
        i = end;
        continue;
      }
      word(i, j);
      i = j;
      continue;
    }
    // Parameter markers.
    if (c === '$' && rules.dollarParameters && /\d/.test(d ?? '')) positional = true;
    if (c === '?' && !rules.questionIsOperator) positional = true;
    if (c === ':' && d !== ':' && sql[i - 1] !== ':' && /[A-Za-z_]/.test(d ?? '')) named = true;
    note('punct', c, i);
    i++;
  }
  finish(n, n);
  return { pieces, lineStarts, named, positional };
}

// The piece that a cursor at `pos` stands in: the statement whose text or terminator it touches
// (right after a semicolon is still that statement), or, in white space, comments or data, the
// statement those belong to; -1 when the text holds no statement.
export function pieceAt(scan: ScriptScan, pos: number): number {
  const { pieces } = scan;
  let k = pieces.findIndex((p) => pos >= p.start && pos < p.close);
  if (k < 0) k = pieces.length - 1;
  if (k > 0 && pos === pieces[k].start && pieces[k - 1].text) k--;
  const owner = pieces[k].dataOf;
  if (owner !== undefined) k = owner;
  if (pieces[k].text) return k;
  for (let b = k - 1; b >= 0; b--) if (pieces[b].text) return b;
  for (let f = k + 1; f < pieces.length; f++) if (pieces[f].text) return f;
  return -1;
}
