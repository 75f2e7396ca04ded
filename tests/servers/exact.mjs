// Exact values for the in-test servers that answer SQL from an embedded SQLite (sql.js). SQLite has
// no exact decimal: a column declared DECIMAL(38,0) gets NUMERIC affinity and keeps
// 12345678901234567890 as a double (12345678901234567168), and the parser reads any literal past
// 64-bit integers or 15 significant digits as a double too. This layer keeps every digit, so that
// each server can answer an exact column in its service's own form.
//
//   exactDatabase(db)  makes the sql.js Database `db` exact and returns it: the SQL of its exec, run,
//                      prepare and iterateStatements goes through exactSql first. Every server
//                      makes its databases through it (and binds exact values as strings).
//   exactSql(sql)      the SQL SQLite runs for `sql`: a column that CREATE TABLE or ALTER TABLE ...
//                      ADD declares with an exact numeric type (EXACT_TYPES) stores its values as
//                      text, exactly as written or bound; a numeric literal SQLite would round
//                      becomes the text of its digits (with its sign when the sign is unary); in
//                      a query's select list, an item that is a CAST to an exact type casts to
//                      text (the type kept after the storage mark), and a constant expression
//                      over exact literals (NUMERIC '1.5'), CASTs and numbers with + - * is
//                      computed exactly and stands as such a CAST of its digits; a typed exact
//                      literal anywhere else is its number. Running it twice changes nothing more.
//   exactItemTypes(sql, count) the exact types exactSql's CASTs give a query's result columns.
//   declaredType(text) a declared type as the statement wrote it: what PRAGMA table_info shows,
//                      without the storage mark exactSql adds ("EXACT_TEXT DECIMAL(38, 0)" is
//                      "DECIMAL(38, 0)").
//   exactType(declared) {base, precision, scale} of an exact numeric type (precision and scale
//                      undefined when the declaration leaves them out, each server knowing its
//                      service's defaults), undefined for any other type.
//   decimalText(value, scale, {trim}) a number's digits as plain decimal text: no exponent, no
//                      '+', no leading zeros, no negative zero; at `scale` fraction digits when
//                      given (padded with zeros, or rounded half away from zero), and with
//                      trailing fraction zeros (and a bare point) removed when `trim`. A value
//                      that is not a number is returned as its text; null stays null.
//   tableNames(db, schema) / tableColumns(db, table, schema) the tables of a schema ('main'
//                      unless given) and a table's columns as [{name, type (declaredType),
//                      notnull}], for the servers' column listings.
//   lastResult, typedResult(db, sql, params): a statement's result with integers past 2^53 as
//                      BigInt and exact columns as their text; typedResult binds `params` (an
//                      object by name, ":name" keys, or an array by position) and adds each
//                      column's declared type (an exact CAST's type for its item).
//   parameterNames(sql) the names of the ":name" parameters of a SQL text, in order, once each.
//   exactJson(value)   JSON with every BigInt written as its digits.
//
// An exact column holds text, so SQLite compares and sorts it as text: tests compare such a
// column with a quoted value of the same digits, or through CAST, and order by other columns.

// The declared types whose values are kept as text: the exact numeric types of the services the
// servers stand in for (Snowflake NUMBER, BigQuery BIGNUMERIC/BIGDECIMAL, SQL Server MONEY...).
export const EXACT_TYPES = ['decimal', 'dec', 'numeric', 'number', 'bignumeric', 'bigdecimal', 'money', 'smallmoney'];

// The word exactSql puts before an exact column's type: SQLite gives a declared type that holds
// "TEXT" (and no "INT") text affinity, so the value is stored as the text it came as.
const MARK = 'EXACT_TEXT';

export function declaredType(text) {
  const s = String(text ?? '');
  return s.startsWith(`${MARK} `) ? s.slice(MARK.length + 1) : s;
}

// A declared type text as {base, args}: "NUMBER(38, 2)" is {base: 'number', args: [38, 2]},
// "VARCHAR" {base: 'varchar', args: []}, "double precision" {base: 'double precision', args: []}.
export function parseDeclared(text) {
  const m = /^\s*([a-z_][a-z0-9_ ]*?)\s*(?:\(\s*([^)]*)\))?\s*$/i.exec(declaredType(text));
  if (!m) return { base: declaredType(text).trim().toLowerCase(), args: [] };
  const args = m[2] === undefined ? [] : m[2].split(',').map((a) => a.trim()).filter((a) => a !== '').map((a) => (/^\d+$/.test(a) ? Number(a) : a));
  return { base: m[1].toLowerCase().replace(/\s+/g, ' '), args };
}

export function exactType(declared) {
  const { base, args } = parseDeclared(declared);
  if (!EXACT_TYPES.includes(base)) return undefined;
  return { base, precision: typeof args[0] === 'number' ? args[0] : undefined, scale: typeof args[1] === 'number' ? args[1] : undefined };
}

// ---- SQL text -------------------------------------------------------------------------------

// A number literal, matched where a token starts (sticky, so a long text is never copied).
const NUMBER = /0[xX][0-9a-fA-F]+|(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?/y;

// The tokens of a SQL text, each {kind, text}: kinds word, quoted (an identifier in "", `` or []),
// string, number, space (white space and comments), punct (anything else, one character).
function tokens(sql) {
  const out = [];
  let i = 0;
  const n = sql.length;
  const push = (kind, end) => { out.push({ kind, text: sql.slice(i, end) }); i = end; };
  const closing = (quote, from) => {
    // The end of a quoted run that doubles its quote to escape it; the text's end when unclosed.
    let j = from;
    for (;;) {
      const k = sql.indexOf(quote, j);
      if (k < 0) return n;
      if (sql[k + 1] === quote && quote !== ']') { j = k + 2; continue; }
      return k + 1;
    }
  };
  while (i < n) {
    const c = sql[i];
    if (/\s/.test(c)) {
      let j = i + 1;
      while (j < n && /\s/.test(sql[j])) j += 1;
      push('space', j);
    } else if (c === '-' && sql[i + 1] === '-') {
      const k = sql.indexOf('\n', i);
      push('space', k < 0 ? n : k + 1);
    } else if (c === '/' && sql[i + 1] === '*') {
      const k = sql.indexOf('*/', i + 2);
      push('space', k < 0 ? n : k + 2);
    } else if (c === "'") {
      push('string', closing("'", i + 1));
    } else if (c === '"' || c === '`') {
      push('quoted', closing(c, i + 1));
    } else if (c === '[') {
      push('quoted', closing(']', i + 1));
    } else if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(sql[i + 1] ?? ''))) {
      NUMBER.lastIndex = i;
      push('number', i + NUMBER.exec(sql)[0].length);
    } else if (/[A-Za-z_\u0080-\uffff$@:?#]/.test(c)) {
      // Words, and parameters (?1, :name, @name, $name) as words, so that their digits stay theirs.
      let j = i + 1;
      while (j < n && /[A-Za-z0-9_\u0080-\uffff$]/.test(sql[j])) j += 1;
      push('word', j);
    } else {
      push('punct', i + 1);
    }
  }
  return out;
}

const INT64_MAX = 9223372036854775807n;

// Whether SQLite would read the number literal `text` (unsigned, as tokens gives it) inexactly.
function roundedBySqlite(text) {
  if (/^0[xX]/.test(text)) return false;
  if (/^[0-9]+$/.test(text)) return BigInt(text) > INT64_MAX;
  const mantissa = text.split(/[eE]/)[0].replace('.', '').replace(/^0+/, '').replace(/0+$/, '');
  return mantissa.length > 15;
}

// Words after which a '-' or '+' is a sign, not a binary operator.
const BEFORE_SIGN = new Set(['select', 'values', 'where', 'and', 'or', 'not', 'then', 'else', 'when', 'between', 'in', 'is', 'default',
  'like', 'case', 'on', 'having', 'limit', 'offset', 'set', 'return', 'distinct', 'all', 'by']);

function significantBefore(list, at) {
  for (let k = at - 1; k >= 0; k -= 1) if (list[k].kind !== 'space') return k;
  return -1;
}

// Words that end a column's type in a column definition.
const CONSTRAINT_WORDS = new Set(['constraint', 'primary', 'not', 'null', 'unique', 'check', 'default', 'collate', 'references',
  'generated', 'as', 'autoincrement']);
const TABLE_CONSTRAINTS = new Set(['constraint', 'primary', 'unique', 'check', 'foreign']);

// Marks the exact columns of one column definition: `list` the tokens, `from` the index of its
// first token, `to` one past its last (at depth 0 within the definition).
function markColumn(list, from, to) {
  const idx = [];
  for (let k = from; k < to; k += 1) if (list[k].kind !== 'space') idx.push(k);
  if (idx.length < 2) return;
  const first = list[idx[0]];
  if (first.kind === 'word' && TABLE_CONSTRAINTS.has(first.text.toLowerCase())) return;
  const typeStart = list[idx[1]];
  if (typeStart.kind !== 'word' || CONSTRAINT_WORDS.has(typeStart.text.toLowerCase()) || typeStart.text === MARK) return;
  // The type: its words, then an optional parenthesised list.
  let words = '';
  for (const k of idx.slice(1)) {
    const t = list[k];
    if (t.kind !== 'word' || CONSTRAINT_WORDS.has(t.text.toLowerCase())) break;
    words += (words ? ' ' : '') + t.text.toLowerCase();
  }
  if (EXACT_TYPES.includes(words)) typeStart.text = `${MARK} ${typeStart.text}`;
}

// Marks the column definitions of the statement `list[from..to)` when it is a CREATE TABLE with
// a column list or an ALTER TABLE ... ADD [COLUMN].
function markStatement(list, from, to) {
  const sig = [];
  for (let k = from; k < to; k += 1) if (list[k].kind !== 'space') sig.push(k);
  const word = (p) => (sig[p] !== undefined && list[sig[p]].kind === 'word' ? list[sig[p]].text.toLowerCase() : '');
  let p = 0;
  if (word(p) === 'create') {
    p += 1;
    if (word(p) === 'temp' || word(p) === 'temporary') p += 1;
    if (word(p) !== 'table') return;
    // The first '(' before any AS: the column list.
    let q = p + 1;
    while (q < sig.length && list[sig[q]].text !== '(' && word(q) !== 'as') q += 1;
    if (q >= sig.length || list[sig[q]].text !== '(') return;
    let depth = 0;
    let start = sig[q] + 1;
    for (let k = sig[q]; k < to; k += 1) {
      const t = list[k].text;
      if (list[k].kind !== 'punct') continue;
      if (t === '(') depth += 1;
      else if (t === ')') {
        depth -= 1;
        if (depth === 0) { markColumn(list, start, k); return; }
      } else if (t === ',' && depth === 1) {
        markColumn(list, start, k);
        start = k + 1;
      }
    }
  } else if (word(p) === 'alter' && word(p + 1) === 'table') {
    const add = sig.findIndex((k, i) => i > 1 && list[k].kind === 'word' && list[k].text.toLowerCase() === 'add');
    if (add < 0) return;
    let q = add + 1;
    if (word(q) === 'column') q += 1;
    if (q < sig.length) markColumn(list, sig[q], to);
  }
}

// ---- Exact expressions -----------------------------------------------------------------------

// The SQL function exactDatabase adds: a REAL as the shortest digits that read back as it.
const REAL_TEXT = 'exact_real_text';

// The words of the typed literals of exact numbers (BigQuery's NUMERIC '1.5', Trino's DECIMAL '1.5').
const EXACT_LITERALS = new Set(['numeric', 'bignumeric', 'decimal', 'bigdecimal']);
// The words that end a SELECT's list.
const LIST_END = new Set(['from', 'where', 'group', 'having', 'order', 'limit', 'union', 'intersect', 'except', 'window', 'offset', 'into']);

const sig = (list, from, to) => {
  const idx = [];
  for (let k = from; k < to; k += 1) if (list[k].kind !== 'space' && list[k].text !== '') idx.push(k);
  return idx;
};
const lower = (t) => (t?.kind === 'word' ? t.text.toLowerCase() : '');

// The items of the first SELECT list at depth 0 of list[from..to): each [first, end) token range.
function selectItems(list, from, to) {
  let depth = 0;
  let k = from;
  for (; k < to; k += 1) {
    const t = list[k];
    if (t.kind === 'punct' && t.text === '(') depth += 1;
    else if (t.kind === 'punct' && t.text === ')') depth -= 1;
    else if (depth === 0 && lower(t) === 'select') break;
  }
  if (k >= to) return undefined;
  k += 1;
  const items = [];
  let start = k;
  for (; k < to; k += 1) {
    const t = list[k];
    if (t.kind === 'punct' && t.text === '(') depth += 1;
    else if (t.kind === 'punct' && t.text === ')') depth -= 1;
    else if (depth === 0 && t.kind === 'punct' && t.text === ',') { items.push([start, k]); start = k + 1; }
    else if (depth === 0 && LIST_END.has(lower(t))) break;
  }
  items.push([start, k]);
  const first = sig(list, items[0][0], items[0][1]);
  if (['distinct', 'all'].includes(lower(list[first[0]]))) items[0][0] = first[0] + 1;
  return items;
}

// An exact number's text as {n (the digits, BigInt, signed), scale}; undefined when not a number.
function exactNumber(text) {
  const m = /^\s*([+-]?)([0-9]*)(?:\.([0-9]*))?(?:[eE]([+-]?[0-9]+))?\s*$/.exec(text);
  if (!m || (m[2] === '' && (m[3] ?? '') === '')) return undefined;
  let digits = m[2] + (m[3] ?? '');
  let scale = (m[3] ?? '').length - Number(m[4] ?? 0);
  if (scale < 0) { digits += '0'.repeat(-scale); scale = 0; }
  const n = BigInt(digits || '0');
  return { n: m[1] === '-' ? -n : n, scale };
}
const rescale = (v, scale) => (scale >= v.scale ? { n: v.n * 10n ** BigInt(scale - v.scale), scale } : roundTo(v, scale));
function roundTo(v, scale) {
  const unit = 10n ** BigInt(v.scale - scale);
  const negative = v.n < 0n;
  const abs = negative ? -v.n : v.n;
  const q = (abs + unit / 2n) / unit;  // half away from zero
  return { n: negative ? -q : q, scale };
}
function numberText(v) {
  const negative = v.n < 0n;
  const digits = (negative ? -v.n : v.n).toString().padStart(v.scale + 1, '0');
  const text = v.scale ? `${digits.slice(0, -v.scale)}.${digits.slice(-v.scale)}` : digits;
  return `${negative ? '-' : ''}${text}`;
}
const stringValue = (t) => t.text.slice(1, -1).replaceAll("''", "'");

// The type tokens of a CAST: indexes from `at` (just after its AS) to its closing parenthesis.
function typeText(list, idx) {
  return idx.map((k) => list[k].text).join('').replace(/,/g, ', ').replace(/\s+/g, ' ').trim();
}

// Evaluates the constant exact expression of the significant tokens `idx` of `list`: numbers,
// typed exact literals, CAST(... AS <exact type>) of such, parentheses, unary signs and + - *.
// {value, type: the exact type text of the widest exact operand (undefined: none)} or undefined
// when the expression is anything else.
function evaluate(list, idx) {
  let p = 0;
  const at = (q = p) => list[idx[q]];
  const isPunct = (text, q = p) => at(q)?.kind === 'punct' && at(q).text === text;
  let type;
  const widen = (t) => {
    const big = (x) => /^big/i.test(x);
    if (type === undefined || (big(t) && !big(type))) type = t;
  };
  function factor() {
    const t = at();
    if (!t) return undefined;
    if (isPunct('-') || isPunct('+')) {
      p += 1;
      const v = factor();
      return v && (t.text === '-' ? { n: -v.n, scale: v.scale } : v);
    }
    if (t.kind === 'number') { p += 1; return /^0[xX]/.test(t.text) ? undefined : exactNumber(t.text); }
    if (t.kind === 'string' && /^'[^']*'$/.test(t.text) && exactNumber(stringValue(t))) {
      // A quoted number stands for itself only as an exact literal's or a CAST's operand.
      return undefined;
    }
    if (t.kind === 'word' && EXACT_LITERALS.has(lower(t)) && at(p + 1)?.kind === 'string') {
      const v = exactNumber(stringValue(at(p + 1)));
      if (!v) return undefined;
      widen(t.text.toUpperCase());
      p += 2;
      return v;
    }
    if (t.kind === 'word' && lower(t) === 'cast' && isPunct('(', p + 1)) {
      // CAST ( operand AS type ): the operand a quoted number or an expression.
      p += 2;
      let v;
      if (at()?.kind === 'string' && lower(at(p + 1)) === 'as') {
        v = exactNumber(stringValue(at()));
        p += 1;
      } else {
        v = expression();
      }
      if (!v || lower(at()) !== 'as') return undefined;
      p += 1;
      const typeFrom = p;
      let depth = 0;
      for (; p < idx.length; p += 1) {
        if (isPunct('(')) depth += 1;
        else if (isPunct(')')) { if (depth === 0) break; depth -= 1; }
      }
      if (!isPunct(')')) return undefined;
      const written = typeText(list, idx.slice(typeFrom, p));
      p += 1;
      const exact = exactType(written);
      if (!exact) return undefined;
      widen(written);
      return exact.scale !== undefined ? rescale(v, exact.scale) : v;
    }
    if (isPunct('(')) {
      p += 1;
      const v = expression();
      if (!v || !isPunct(')')) return undefined;
      p += 1;
      return v;
    }
    return undefined;
  }
  function term() {
    let v = factor();
    while (v && isPunct('*')) {
      p += 1;
      const w = factor();
      v = w && { n: v.n * w.n, scale: v.scale + w.scale };
    }
    return v;
  }
  function expression() {
    let v = term();
    while (v && (isPunct('+') || isPunct('-'))) {
      const minus = at().text === '-';
      p += 1;
      const w = term();
      if (!w) return undefined;
      const scale = Math.max(v.scale, w.scale);
      const a = rescale(v, scale);
      const b = rescale(w, scale);
      v = { n: minus ? a.n - b.n : a.n + b.n, scale };
    }
    return v;
  }
  const value = expression();
  if (!value || p !== idx.length) return undefined;
  return { value, type };
}

// The expression and the alias of a select item's significant tokens `idx`: [expression
// indexes, alias indexes].
function splitAlias(list, idx) {
  const n = idx.length;
  if (n >= 3 && lower(list[idx[n - 2]]) === 'as') return [idx.slice(0, n - 2), idx.slice(n - 2)];
  const last = list[idx[n - 1]];
  const before = list[idx[n - 2]];
  if (n >= 2 && (last.kind === 'quoted' || (last.kind === 'word' && !EXACT_LITERALS.has(lower(last))))
    && (before.kind === 'punct' ? before.text === ')' : before.kind !== 'word' || !['cast'].includes(lower(before)))) {
    return [idx.slice(0, n - 1), idx.slice(n - 1)];
  }
  return [idx, []];
}

// Where a query's select list names an exact type for an item, the item keeps every digit: a
// CAST to an exact type casts to text (its type kept beside the storage mark, for the servers to
// read back), and a constant expression over exact literals and CASTs is computed exactly and
// stands as such a CAST of its digits. A typed exact literal anywhere else is its number.
function exactExpressions(list) {
  let start = 0;
  for (let k = 0; k <= list.length; k += 1) {
    if (k < list.length && !(list[k].kind === 'punct' && list[k].text === ';')) continue;
    const first = sig(list, start, k)[0];
    if (['select', 'with', 'values'].includes(lower(list[first]))) exactItems(list, start, k);
    start = k + 1;
  }
  // Typed literals left: NUMERIC '1.5' is 1.5.
  for (let k = 0; k < list.length; k += 1) {
    if (!EXACT_LITERALS.has(lower(list[k]))) continue;
    const next = sig(list, k + 1, Math.min(list.length, k + 3))[0];
    if (next === undefined || list[next].kind !== 'string' || !exactNumber(stringValue(list[next]))) continue;
    const v = exactNumber(stringValue(list[next]));
    for (let j = k; j < next; j += 1) list[j].text = '';
    list[next].kind = v.n < 0n ? 'punct' : 'number';
    list[next].text = v.n < 0n ? `(${numberText(v)})` : numberText(v);
  }
}

function exactItems(list, from, to) {
  for (const [a, b] of selectItems(list, from, to) ?? []) {
    const [expr] = splitAlias(list, sig(list, a, b));
    if (!expr.length) continue;
    const head = list[expr[0]];
    const cast = lower(head) === 'cast' && list[expr[1]]?.text === '(' && list[expr[expr.length - 1]]?.text === ')';
    const computed = cast && castOperandIsPlain(list, expr) ? undefined : evaluate(list, expr);
    if (computed?.type !== undefined) {
      for (const k of expr.slice(1)) list[k].text = '';
      head.text = `CAST('${numberText(computed.value)}' AS ${MARK} ${computed.type})`;
    } else if (cast) {
      const asAt = castAs(list, expr);
      const typeStart = asAt === undefined ? undefined : list[expr[asAt + 1]];
      if (!typeStart || typeStart.text.startsWith(MARK) || !exactType(castType(list, expr))) continue;
      typeStart.text = `${MARK} ${typeStart.text}`;
      if (castOperandIsPlain(list, expr) || asAt < 3) continue;
      // A REAL operand as the shortest digits that name it (SQLite's own text keeps 15).
      const operand = list.slice(expr[2], expr[asAt - 1] + 1).map((t) => t.text).join('');
      for (let k = expr[2]; k <= expr[asAt - 1]; k += 1) list[k].text = '';
      list[expr[2]].text = `CASE WHEN typeof(${operand}) = 'real' THEN ${REAL_TEXT}(${operand}) ELSE ${operand} END`;
    }
  }
}

// The position (in `expr`) of a CAST item's own AS: the last AS at depth 1.
function castAs(list, expr) {
  let depth = 0;
  let found;
  for (let q = 1; q < expr.length; q += 1) {
    const t = list[expr[q]];
    if (t.kind === 'punct' && t.text === '(') depth += 1;
    else if (t.kind === 'punct' && t.text === ')') depth -= 1;
    else if (depth === 1 && lower(t) === 'as') found = q;
  }
  return found;
}
function castType(list, expr) {
  const asAt = castAs(list, expr);
  return asAt === undefined ? undefined : typeText(list, expr.slice(asAt + 1, -1));
}
// Whether a CAST item's operand is a single quoted or plain number (the CAST to text keeps it as is).
function castOperandIsPlain(list, expr) {
  const asAt = castAs(list, expr);
  if (asAt !== 3) return false;
  const t = list[expr[2]];
  return t.kind === 'string' || (t.kind === 'number' && !/^0[xX]/.test(t.text));
}

// The declared types a query's exact items carry (exactSql's marked CASTs), by result column:
// `count` columns, '' where an item carries none. A star's columns carry none; the items after
// one are counted from the end.
export function exactItemTypes(sql, count) {
  const out = Array(count).fill('');
  const list = tokens(String(sql));
  const items = selectItems(list, 0, list.length);
  if (!items) return out;
  const found = items.map(([a, b]) => {
    const idx = sig(list, a, b);
    const [expr] = splitAlias(list, idx);
    if (idx.length === 1 && list[idx[0]].text === '*') return '*';
    if (idx.length >= 3 && list[idx[idx.length - 1]].text === '*' && list[idx[idx.length - 2]].text === '.') return '*';
    if (lower(list[expr[0]]) === 'cast' || /^CAST\('/.test(list[expr[0]]?.text ?? '')) {
      const text = list.slice(expr[0], expr[expr.length - 1] + 1).map((t) => t.text).join('');
      const m = new RegExp(`\\bAS\\s+${MARK}\\s+([^()]+?(?:\\([^()]*\\))?)\\s*\\)\\s*$`).exec(text);
      if (m) return m[1].trim();
    }
    return '';
  });
  const star = found.indexOf('*');
  if (star < 0) {
    if (found.length === count) found.forEach((t, i) => { out[i] = t; });
    return out;
  }
  found.slice(0, star).forEach((t, i) => { out[i] = t; });
  const after = found.slice(star + 1);
  after.forEach((t, i) => { if (t !== '*') out[count - after.length + i] = t; });
  return out;
}

export function exactSql(sql) {
  const text = String(sql);
  if (!/[0-9]{16}|[0-9.]{17}|create|alter|cast|numeric|decimal/i.test(text)) return text;  // nothing to change: the common case stays cheap
  const list = tokens(text);
  exactExpressions(list);
  // Literals SQLite would round: their digits as text, a unary sign folded in.
  for (let k = 0; k < list.length; k += 1) {
    const t = list[k];
    if (t.kind !== 'number' || !roundedBySqlite(t.text)) continue;
    let digits = t.text;
    const s = significantBefore(list, k);
    if (s >= 0 && list[s].kind === 'punct' && (list[s].text === '-' || list[s].text === '+')) {
      const b = significantBefore(list, s);
      const before = b < 0 ? undefined : list[b];
      const unary = !before || (before.kind === 'punct' && !/[)\]]/.test(before.text))
        || (before.kind === 'word' && BEFORE_SIGN.has(before.text.toLowerCase()));
      // SQLite reads -9223372036854775808 itself as the smallest 64-bit integer.
      if (unary && list[s].text === '-' && digits === '9223372036854775808') continue;
      if (unary) {
        if (list[s].text === '-') digits = `-${digits}`;
        for (let j = s; j < k; j += 1) list[j].text = '';
      }
    }
    t.text = `'${digits}'`;
  }
  // Exact columns of each statement.
  let start = 0;
  for (let k = 0; k <= list.length; k += 1) {
    if (k === list.length || (list[k].kind === 'punct' && list[k].text === ';')) {
      markStatement(list, start, k);
      start = k + 1;
    }
  }
  return list.map((t) => t.text).join('');
}

export function parameterNames(sql) {
  const names = tokens(String(sql)).filter((t) => t.kind === 'word' && /^:[A-Za-z_]/.test(t.text)).map((t) => t.text.slice(1));
  return [...new Set(names)];
}

// The SQL with every parameter a NULL, for a view of it (SQLite allows no parameters in a view).
function withoutParameters(sql) {
  return tokens(sql).map((t) => (t.kind === 'word' && /^[?:@$]/.test(t.text) ? 'NULL' : t.text)).join('');
}

export function exactDatabase(db) {
  db.create_function(REAL_TEXT, (v) => (typeof v === 'number' ? String(v) : v));
  for (const method of ['exec', 'run', 'prepare', 'iterateStatements']) {
    const original = db[method].bind(db);
    db[method] = (sql, ...rest) => original(exactSql(sql), ...rest);
  }
  return db;
}

// ---- Decimal text ---------------------------------------------------------------------------

// A number's text (plain or with an exponent, signed) as {negative, digits, point}: the value is
// digits with `point` digits after the decimal point; undefined when it is not a number.
function parseNumber(text) {
  const m = /^\s*([+-]?)([0-9]*)(?:\.([0-9]*))?(?:[eE]([+-]?[0-9]+))?\s*$/.exec(text);
  if (!m || (m[2] === '' && (m[3] ?? '') === '')) return undefined;
  let digits = m[2] + (m[3] ?? '');
  let point = (m[3] ?? '').length - Number(m[4] ?? 0);
  if (point < 0) { digits += '0'.repeat(-point); point = 0; }
  return { negative: m[1] === '-', digits, point };
}

export function decimalText(value, scale, { trim = false } = {}) {
  if (value === null || value === undefined) return value ?? null;
  const text = typeof value === 'number' && !Number.isFinite(value) ? String(value) : String(value);
  const n = parseNumber(text);
  if (!n) return text;
  let { digits, point } = n;
  if (scale !== undefined && point > scale) {
    // Round half away from zero at `scale` fraction digits.
    const cut = digits.length - (point - scale);
    const up = Number(digits[cut] ?? '0') >= 5;
    digits = digits.slice(0, cut);
    if (up) {
      const raised = (BigInt(digits || '0') + 1n).toString();
      digits = raised.padStart(digits.length, '0');
    }
    point = scale;
  }
  if (scale !== undefined && point < scale) { digits += '0'.repeat(scale - point); point = scale; }
  digits = digits.padStart(point + 1, '0');
  let whole = digits.slice(0, digits.length - point).replace(/^0+(?=[0-9])/, '');
  let fraction = digits.slice(digits.length - point);
  if (trim) fraction = fraction.replace(/0+$/, '');
  const zero = /^0*$/.test(whole) && /^0*$/.test(fraction);
  if (whole === '') whole = '0';
  return `${n.negative && !zero ? '-' : ''}${whole}${fraction ? `.${fraction}` : ''}`;
}

// ---- Catalogue -------------------------------------------------------------------------------

const quoteText = (s) => `'${String(s).replaceAll("'", "''")}'`;

export function tableNames(db, schema = 'main') {
  const listing = db.exec(`SELECT name FROM "${schema}".sqlite_master WHERE type = 'table' ORDER BY name`);
  return (listing[0]?.values ?? []).map(([name]) => String(name));
}

export function tableColumns(db, table, schema = 'main') {
  const info = db.exec(`SELECT name, type, "notnull" FROM pragma_table_info(${quoteText(table)}, ${quoteText(schema)}) ORDER BY cid`);
  return (info[0]?.values ?? []).map(([name, type, notnull]) => ({ name: String(name), type: declaredType(type), notnull: Boolean(notnull) }));
}

// ---- Results ---------------------------------------------------------------------------------

// Integers past 2^53 stay BigInt; the rest become numbers.
function exactRow(row) {
  return row.map((v) => (typeof v === 'bigint' && v >= -9007199254740991n && v <= 9007199254740991n ? Number(v) : v));
}

// Runs every statement of `sql` on `db`; the column names and rows of the last one that has
// columns, or undefined when none has.
export function lastResult(db, sql) {
  let last;
  for (const st of db.iterateStatements(sql)) {
    try {
      const names = st.getColumnNames();
      const values = [];
      while (st.step()) values.push(exactRow(st.get(null, { useBigInt: true })));
      if (names.length) last = { names, values };
    } finally {
      st.free();
    }
  }
  return last;
}

// JSON with every BigInt written as its digits (a JSON number no double could carry).
export function exactJson(value) {
  return JSON.stringify(value, (_k, v) => (typeof v === 'bigint' ? `\u0000big:${v}` : v)).replace(/"\\u0000big:(-?\d+)"/g, '$1');
}

// The storage class SQLite gave a value read with useBigInt.
function storageClass(v) {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'bigint') return 'integer';
  if (typeof v === 'number') return 'real';
  if (v instanceof Uint8Array) return 'blob';
  return 'text';
}

// The declared type of each result column of `statement` (one SELECT), as the CREATE TABLE of
// the column it reads declared it, through subqueries, views and CTEs; '' for an expression.
// SQLite keeps a view's columns' declared types, so a temporary view of the statement tells them.
function declaredTypes(db, statement, count) {
  const none = Array(count).fill('');
  try {
    db.exec('DROP VIEW IF EXISTS temp.__declared_types');
    db.exec(`CREATE TEMP VIEW __declared_types AS ${withoutParameters(statement.trim().replace(/;\s*$/, ''))}`);
    const info = db.exec("PRAGMA temp.table_info('__declared_types')")[0];
    db.exec('DROP VIEW temp.__declared_types');
    const at = info.columns.indexOf('type');
    return info.values.length === count ? info.values.map((r) => declaredType(r[at] ?? '')) : none;
  } catch {
    return none;  // not a SELECT a view can hold (PRAGMA, RETURNING): every column an expression
  }
}

// lastResult with each column's type: `declared` (its declared type, '' for an expression) and
// `storage` (the one storage class SQLite gave all its values: integer, real, text or blob;
// null when all are NULL, mixed when they differ), for a server to type the expressions as the
// service would type them. Column names, rows and integers as lastResult gives them; an exact
// column's values are its texts.
export function typedResult(db, sql, params) {
  let last;
  for (const st of db.iterateStatements(sql)) {
    try {
      if (params !== undefined) st.bind(params);
      const names = st.getColumnNames();
      const raw = [];
      while (st.step()) raw.push(st.get(null, { useBigInt: true }));
      if (names.length) last = { names, raw, statement: st.getSQL() };
    } finally {
      st.free();
    }
  }
  if (!last) return undefined;
  const storage = last.names.map((_n, i) => {
    const classes = new Set(last.raw.map((r) => storageClass(r[i])).filter((c) => c !== 'null'));
    return classes.size === 0 ? 'null' : classes.size === 1 ? [...classes][0] : 'mixed';
  });
  const declared = declaredTypes(db, last.statement, last.names.length);
  exactItemTypes(last.statement, last.names.length).forEach((t, i) => { if (t) declared[i] = t; });
  return { names: last.names, values: last.raw.map(exactRow), declared, storage };
}
