// Documents' _source as the search service keeps it: the bytes that were indexed. A fixture's
// JSON text is read twice, once as values (for matching, sorting and aggregating) and once as a
// tree of its own text, from which a hit's _source is written: whole, the indexed bytes as they
// are ("0.0" stays "0.0", white space and key order kept); filtered, rebuilt as the service's
// JSON writer writes parsed values (an integer as written, a float as Java writes a double:
// 0.0, 1.5, 1000.0, 1.0E7, 1.0E-4).
//
//   readFixture(text, key) `text` parsed, each document's _source of the fixture (the value, or
//                       its member `key`) tied to its text tree
//   sourceText(source)  the indexed text of a document's _source, or undefined for one read
//                       from elsewhere
//   filteredText(source, keep) the text of the part of _source that keep(path, value, inside)
//                       selects (see filterSource in server.mjs), or undefined

const trees = new WeakMap();

// The text tree of the JSON value at `text[at]`: {kind: object | array | scalar, raw (its text),
// entries: [[key, node]] | items: [node]}; [node, end].
function node(text, at) {
  const space = (i) => { while (i < text.length && /\s/.test(text[i])) i += 1; return i; };
  let i = space(at);
  const start = i;
  const c = text[i];
  if (c === '{' || c === '[') {
    const object = c === '{';
    const out = object ? { kind: 'object', entries: [] } : { kind: 'array', items: [] };
    i = space(i + 1);
    if (text[i] === (object ? '}' : ']')) return [{ ...out, raw: text.slice(start, i + 1) }, i + 1];
    for (;;) {
      if (object) {
        const [key, afterKey] = node(text, i);
        i = space(afterKey) + 1;  // ':'
        const [value, afterValue] = node(text, i);
        out.entries.push([JSON.parse(key.raw), value]);
        i = space(afterValue);
      } else {
        const [value, afterValue] = node(text, i);
        out.items.push(value);
        i = space(afterValue);
      }
      if (text[i] === ',') { i = space(i + 1); continue; }
      return [{ ...out, raw: text.slice(start, i + 1) }, i + 1];
    }
  }
  if (c === '"') {
    let j = i + 1;
    while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
    return [{ kind: 'scalar', raw: text.slice(start, j + 1) }, j + 1];
  }
  const m = /^(?:-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null)/.exec(text.slice(i, i + 400));
  return [{ kind: 'scalar', raw: m[0] }, i + m[0].length];
}

const entry = (tree, key) => tree?.kind === 'object' ? tree.entries.find(([k]) => k === key)?.[1] : undefined;

// `text` parsed; the fixture is the value itself, or the member `key` of it (a control request's).
export function readFixture(text, key) {
  const whole = JSON.parse(text);
  const [root] = node(text, 0);
  const value = key === undefined ? whole : whole?.[key];
  const tree = key === undefined ? root : entry(root, key);
  const indices = entry(tree, 'indices');
  for (const [name, index] of Object.entries(value?.indices ?? {})) {
    const docs = entry(entry(indices, name), 'docs');
    (index.docs ?? []).forEach((d, i) => {
      const source = entry(docs?.items?.[i], '_source');
      if (d && d._source !== null && typeof d._source === 'object' && source) trees.set(d._source, source);
    });
  }
  return whole;
}

export function sourceText(source) {
  return source !== null && typeof source === 'object' ? trees.get(source)?.raw : undefined;
}

// A parsed scalar as the service's writer writes it again.
function scalarText(raw) {
  if (!/^-?\d/.test(raw)) return raw[0] === '"' ? JSON.stringify(JSON.parse(raw)) : raw;
  if (/^-?\d+$/.test(raw)) return raw;
  return javaDouble(Number(raw));
}

// Java's Double.toString: the shortest digits that name the value, with at least one digit after
// the point, in E notation below 10^-3 and from 10^7.
function javaDouble(v) {
  if (!Number.isFinite(v)) return String(v);
  if (v === 0) return Object.is(v, -0) ? '-0.0' : '0.0';
  const abs = Math.abs(v);
  const sign = v < 0 ? '-' : '';
  if (abs >= 1e-3 && abs < 1e7) {
    const plain = String(abs);
    return sign + (plain.includes('.') ? plain : `${plain}.0`);
  }
  const [mantissa, exponent] = abs.toExponential().split('e');
  return `${sign}${mantissa.includes('.') ? mantissa : `${mantissa}.0`}E${Number(exponent)}`;
}

// `value` and its tree side by side; keep(path, value, inside) as filterSource decides.
function filtered(value, tree, path, included, filter) {
  if (Array.isArray(value)) {
    const out = [];
    value.forEach((e, i) => {
      const t = tree.items[i];
      if (e !== null && typeof e === 'object') {
        const r = filtered(e, t, path, included, filter);
        if (r !== undefined) out.push(r);
      } else if (included) {
        out.push(scalarText(t.raw));
      }
    });
    return out.length || included ? `[${out.join(',')}]` : undefined;
  }
  if (value !== null && typeof value === 'object') {
    const out = [];
    for (const [k, t] of tree.entries) {
      const v = value[k];
      const p = path === '' ? k : `${path}.${k}`;
      if (filter.excludes.some((re) => re.test(p))) continue;
      const inside = included || filter.includes.length === 0 || filter.includes.some((re) => re.test(p));
      if (v !== null && typeof v === 'object') {
        const r = filtered(v, t, p, inside, filter);
        if (r !== undefined) out.push(`${JSON.stringify(k)}:${r}`);
      } else if (inside) {
        out.push(`${JSON.stringify(k)}:${scalarText(t.raw)}`);
      }
    }
    return out.length || included ? `{${out.join(',')}}` : undefined;
  }
  return included ? scalarText(tree.raw) : undefined;
}

export function filteredText(source, filter) {
  const tree = source !== null && typeof source === 'object' ? trees.get(source) : undefined;
  if (!tree) return undefined;
  return filtered(source, tree, '', false, filter) ?? '{}';
}
