// The SQL of a request as each warehouse service reads it, for the servers that run it on SQLite:
// where a string literal, a quoted name and a comment begin and end (each service's escapes,
// quotes and comment marks), where one statement ends and the next begins, and each statement
// rewritten in SQLite's own lexing, so that SQLite runs exactly what the service would have read.
//
//   statements(sql, dialect)  the statements of a request, in order, each {text (as sent), sqlite
//                     (the same statement in SQLite's lexing), line, column, offset (where it
//                     begins, line and column from 1)}; a part holding only white space and
//                     comments is no statement. Throws a LexError for a literal, quoted name or
//                     comment left open, or another text the service refuses to read.
//   sqliteString(text) a SQLite literal of `text`: quoted, or, for a text holding NUL (which
//                     SQLite's SQL text cannot carry), an expression giving it.
//
// The dialects:
//   snowflake   '...' with '' and backslash escapes (\' \\ \n \t \0 \ooo \xhh \uhhhh..., any other
//               character after a backslash stands for itself), $$...$$ without escapes, "..."
//               names, comments --, // and /* */.
//   bigquery    '...' and "..." with backslash escapes, their triple-quoted forms, r (raw) and b
//               (bytes) prefixes, `...` names, comments #, -- and /* */; string literals side by
//               side concatenate, and must be parted by white space or a comment.
//   databricks  '...' and "..." (both strings) with backslash escapes, r (raw) prefix, `...` names
//               (`` inside), comments -- and nested /* */; string literals side by side concatenate.
//   redshift    '...' with '' and backslash escapes, E'...', $$...$$ and $tag$...$tag$, "..."
//               names, comments -- and nested /* */; expression::type casts become CAST.
//   trino       '...' with '' (no escapes), "..." names, comments -- and /* */.

export class LexError extends Error {
  // `reason`: 'string', 'name' or 'comment' (one left open), 'escape' (an escape the service
  // refuses) or 'adjacent' (literals side by side without space); `at`: the offset in the request
  // where reading stopped; `token`: the text found there.
  constructor(reason, message, sql, at, token) {
    super(message);
    Object.assign(this, place(sql, at), { reason, token });
  }
}

function place(sql, offset) {
  const before = sql.slice(0, offset).split('\n');
  return { offset, line: before.length, column: before[before.length - 1].length + 1 };
}

const DIALECTS = {
  snowflake: { strings: ["'"], doubled: true, escapes: 'snowflake', names: '"', comments: ['--', '//'], dollar: 'plain', nested: false },
  bigquery: { strings: ["'", '"'], doubled: false, escapes: 'bigquery', names: '`', comments: ['--', '#'], triple: true, prefixes: /^(?:r|b|rb|br)$/i,
    concatenate: 'spaced', nested: false },
  databricks: { strings: ["'", '"'], doubled: false, escapes: 'spark', names: '`', comments: ['--'], prefixes: /^r$/i, concatenate: 'any', nested: true },
  redshift: { strings: ["'"], doubled: true, escapes: 'postgres', names: '"', comments: ['--'], dollar: 'tagged', nested: true, casts: true,
    prefixes: /^e$/i },
  trino: { strings: ["'"], doubled: true, names: '"', comments: ['--'], nested: false },
};

const SIMPLE = { n: '\n', t: '\t', r: '\r', b: '\b', f: '\f', v: '\v', a: '\x07', '\\': '\\', "'": "'", '"': '"', '`': '`', '?': '?' };

// One escape after a backslash at `i` (sql[i] === '\\'); [the text it stands for, the offset after it].
function escape(sql, i, kind) {
  const c = sql[i + 1];
  const hex = (n) => (new RegExp(`^[0-9a-fA-F]{${n}}`).exec(sql.slice(i + 2, i + 2 + n)) || [])[0];
  if (c === undefined) return undefined;
  if (kind === 'postgres') {
    if (/[0-7]/.test(c)) {
      const digits = /^[0-7]{1,3}/.exec(sql.slice(i + 1))[0];
      return [String.fromCharCode(parseInt(digits, 8) & 0xff), i + 1 + digits.length];
    }
    if (c === 'x' && /[0-9a-fA-F]/.test(sql[i + 2] ?? '')) {
      const digits = /^[0-9a-fA-F]{1,2}/.exec(sql.slice(i + 2))[0];
      return [String.fromCharCode(parseInt(digits, 16)), i + 2 + digits.length];
    }
    const simple = { b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' }[c];
    return [simple ?? c, i + 2];
  }
  if (kind === 'spark') {
    if (/[0-3]/.test(c) && /^[0-7]{2}/.test(sql.slice(i + 2, i + 4))) return [String.fromCharCode(parseInt(sql.slice(i + 1, i + 4), 8)), i + 4];
    if (c === 'u' && hex(4)) return [String.fromCharCode(parseInt(hex(4), 16)), i + 6];
    if (c === 'U' && hex(8)) return [String.fromCodePoint(parseInt(hex(8), 16)), i + 10];
    const simple = { 0: '\0', b: '\b', n: '\n', r: '\r', t: '\t', Z: '\x1a', '%': '\\%', _: '\\_' }[c];
    return [simple ?? c, i + 2];
  }
  if (kind === 'snowflake') {
    if (/[0-7]/.test(c) && /^[0-7]{3}/.test(sql.slice(i + 1, i + 4))) return [String.fromCharCode(parseInt(sql.slice(i + 1, i + 4), 8)), i + 4];
    if (c === '0') return ['\0', i + 2];
    if (c === 'x' && hex(2)) return [String.fromCharCode(parseInt(hex(2), 16)), i + 4];
    if (c === 'u' && hex(4)) return [String.fromCharCode(parseInt(hex(4), 16)), i + 6];
    const simple = { b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' }[c];
    return [simple ?? c, i + 2];
  }
  // bigquery: a fixed set; any other escape is refused.
  if (/[0-7]/.test(c) && /^[0-7]{3}/.test(sql.slice(i + 1, i + 4))) return [String.fromCharCode(parseInt(sql.slice(i + 1, i + 4), 8)), i + 4];
  if ((c === 'x' || c === 'X') && hex(2)) return [String.fromCharCode(parseInt(hex(2), 16)), i + 4];
  if (c === 'u' && hex(4)) return [String.fromCharCode(parseInt(hex(4), 16)), i + 6];
  if (c === 'U' && hex(8)) return [String.fromCodePoint(parseInt(hex(8), 16)), i + 10];
  if (SIMPLE[c] !== undefined) return [SIMPLE[c], i + 2];
  return null;
}

// The tokens of `sql` read as `dialect`: {kind, text, start, value?}; kinds space (white space and
// comments), string (value: its text; bytes: true for a bytes literal, value then its bytes as
// a latin-1 text), name (a quoted name; value: the name), word, number, punct.
export function tokens(sql, dialect) {
  const d = DIALECTS[dialect];
  if (!d) throw new Error(`no such dialect: ${dialect}`);
  const out = [];
  const n = sql.length;
  let i = 0;
  const push = (kind, end, extra = {}) => { out.push({ kind, text: sql.slice(i, end), start: i, ...extra }); i = end; };
  const open = (reason, at) => new LexError(reason, `${reason === 'comment' ? 'A comment' : 'A quoted text'} is not closed`, sql, at, sql.slice(at));

  // A quoted run from `from` (just after the opening `quote`, of `width` characters); [value, end].
  const quoted = (from, quote, { escapes, doubled, width = 1, raw = false, reason = 'string' }) => {
    const close = quote.repeat(width);
    let value = '';
    let j = from;
    for (;;) {
      if (j >= n) throw open(reason, from - width);
      if (sql.startsWith(close, j)) {
        if (doubled && width === 1 && sql[j + 1] === quote) { value += quote; j += 2; continue; }
        return [value, j + width];
      }
      if (sql[j] === '\\' && escapes) {
        if (raw) { value += sql.slice(j, j + 2); j += 2; continue; }
        const e = escape(sql, j, escapes);
        if (e === undefined) throw open(reason, from - width);
        if (e === null) throw new LexError('escape', `Illegal escape sequence: ${sql.slice(j, j + 2)}`, sql, j, sql.slice(j, j + 2));
        value += e[0];
        j = e[1];
        continue;
      }
      value += sql[j];
      j += 1;
    }
  };

  while (i < n) {
    const c = sql[i];
    const rest2 = sql.slice(i, i + 2);
    if (/\s/.test(c)) {
      let j = i + 1;
      while (j < n && /\s/.test(sql[j])) j += 1;
      push('space', j);
    } else if (d.comments.some((m) => sql.startsWith(m, i))) {
      const k = sql.indexOf('\n', i);
      push('space', k < 0 ? n : k + 1);
    } else if (rest2 === '/*') {
      let depth = 0;
      let j = i;
      for (;;) {
        if (j >= n) throw open('comment', i);
        if (sql.startsWith('/*', j)) { depth += 1; j += 2; if (!d.nested && depth > 1) depth = 1; continue; }
        if (sql.startsWith('*/', j)) { depth -= 1; j += 2; if (depth === 0) break; continue; }
        j += 1;
      }
      push('space', j);
    } else if (d.strings.includes(c)) {
      const width = d.triple && sql.startsWith(c.repeat(3), i) ? 3 : 1;
      const [value, end] = quoted(i + width, c, { escapes: d.escapes, doubled: d.doubled, width });
      push('string', end, { value });
    } else if (c === d.names) {
      const [value, end] = d.names === '`' && dialect === 'bigquery'
        ? quoted(i + 1, '`', { escapes: 'bigquery', reason: 'name' }) : quoted(i + 1, c, { doubled: true, reason: 'name' });
      push('name', end, { value });
    } else if (c === '$' && d.dollar && /^\$(?:[A-Za-z_][A-Za-z0-9_]*)?\$/.test(sql.slice(i))
      && (d.dollar === 'tagged' || rest2 === '$$')) {
      const tag = /^\$(?:[A-Za-z_][A-Za-z0-9_]*)?\$/.exec(sql.slice(i))[0];
      const k = sql.indexOf(tag, i + tag.length);
      if (k < 0) throw open('string', i);
      push('string', k + tag.length, { value: sql.slice(i + tag.length, k) });
    } else if (/[A-Za-z_\u0080-\uffff]/.test(c)) {
      let j = i + 1;
      while (j < n && /[A-Za-z0-9_$\u0080-\uffff]/.test(sql[j])) j += 1;
      const word = sql.slice(i, j);
      const q = sql[j];
      if (d.prefixes?.test(word) && d.strings.includes(q)) {
        // A prefixed literal: raw (no escapes), bytes, or Redshift's E'...'.
        const lower = word.toLowerCase();
        const raw = lower.includes('r');
        const width = d.triple && sql.startsWith(q.repeat(3), j) ? 3 : 1;
        const [value, end] = quoted(j + width, q, { escapes: d.escapes, doubled: d.doubled, width, raw });
        push('string', end, { value, ...(lower.includes('b') ? { bytes: true } : {}) });
      } else {
        push('word', j);
      }
    } else if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(sql[i + 1] ?? ''))) {
      const m = /^(?:0[xX][0-9a-fA-F]+|(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)/.exec(sql.slice(i, i + 400));
      push('number', i + m[0].length);
    } else if (rest2 === '::' && d.casts) {
      push('punct', i + 2);
    } else {
      push('punct', i + 1);
    }
  }
  return out;
}

export function sqliteString(text) {
  const s = String(text);
  if (!s.includes('\0')) return `'${s.replaceAll("'", "''")}'`;
  return `(CAST(X'${Buffer.from(s, 'utf8').toString('hex')}' AS TEXT))`;
}

const significant = (t) => t.kind !== 'space';

// The SQLite text of one statement's tokens.
function sqliteText(list, dialect, sql) {
  const d = DIALECTS[dialect];
  const parts = [];
  for (let k = 0; k < list.length; k += 1) {
    const t = list[k];
    if (t.kind === 'string') {
      // Literals side by side are one literal, where the service reads them so.
      let value = t.value;
      let bytes = t.bytes === true;
      let j = k;
      for (;;) {
        let next = j + 1;
        while (next < list.length && list[next].kind === 'space') next += 1;
        const after = list[next];
        if (!d.concatenate || !after || after.kind !== 'string' || Boolean(after.bytes) !== bytes) break;
        if (d.concatenate === 'spaced' && next === j + 1) {
          throw new LexError('adjacent', 'concatenated string literals must be separated by whitespace or comments', sql, after.start, after.text);
        }
        value += after.value;
        j = next;
      }
      k = j;
      parts.push(bytes ? `X'${Buffer.from(value, 'latin1').toString('hex')}'` : sqliteString(value));
    } else if (t.kind === 'name') {
      parts.push(`"${t.value.replaceAll('"', '""')}"`);
    } else if (t.kind === 'space') {
      parts.push(/\n/.test(t.text) ? '\n' : ' ');
    } else {
      parts.push(t.text);
    }
  }
  return d.casts ? castsAsCast(parts) : parts.join('');
}

// expression::type as CAST(expression AS type): the expression a name (qualified or not), a
// literal, or a parenthesised group with the function name before it; the type a name with an
// optional parenthesised list.
function castsAsCast(parts) {
  const out = [];
  for (let k = 0; k < parts.length; k += 1) {
    if (parts[k] !== '::') { out.push(parts[k]); continue; }
    while (out.length && /^\s+$/.test(out[out.length - 1])) out.pop();
    // The operand: back over one group or one (dotted) term.
    let from = out.length - 1;
    if (out[from] === ')') {
      let depth = 0;
      for (; from >= 0; from -= 1) {
        if (out[from] === ')') depth += 1;
        else if (out[from] === '(') { depth -= 1; if (depth === 0) break; }
      }
      if (from > 0 && /^[A-Za-z_]/.test(out[from - 1])) from -= 1;
    } else {
      while (from >= 2 && out[from - 1] === '.') from -= 2;
    }
    const operand = out.splice(Math.max(from, 0)).join('');
    let j = k + 1;
    while (j < parts.length && /^\s+$/.test(parts[j])) j += 1;
    let type = parts[j] ?? '';
    j += 1;
    if (parts[j] === '(') {
      const close = parts.indexOf(')', j);
      type += parts.slice(j, close + 1).join('');
      j = close + 1;
    }
    out.push(`CAST(${operand} AS ${type})`);
    k = j - 1;
  }
  return out.join('');
}

export function statements(sql, dialect) {
  const text = String(sql);
  const list = tokens(text, dialect);
  const out = [];
  let from = 0;
  for (let k = 0; k <= list.length; k += 1) {
    if (k < list.length && !(list[k].kind === 'punct' && list[k].text === ';')) continue;
    const part = list.slice(from, k);
    const first = part.find(significant);
    if (first) {
      const end = k < list.length ? list[k].start : text.length;
      out.push({ text: text.slice(first.start, end).trimEnd(), sqlite: sqliteText(part, dialect, text).trim(), ...place(text, first.start) });
    }
    from = k + 1;
  }
  return out;
}

// A LexError as the servers' statement faults take it (tests/servers/failures.mjs): a syntax
// fault at the place reading stopped.
export function lexFault(e) {
  return { kind: 'syntax', reason: e.reason, name: e.token, token: e.token, line: e.line, column: e.column, offset: e.offset, detail: e.message };
}
