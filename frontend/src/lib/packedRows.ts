// A kept result's cells stored by column: each column's texts end to end in one string, with
// where each cell ends and which cells are NULL. A string of its own per cell costs several times
// a short cell's text (the string's header and its slot in a row array); this costs the text and
// two or four bytes a cell. The rows still read as the arrays they were (`rows.length`,
// `rows[i][j]`, iteration, slice, map, JSON): row i is built when it is asked for, so every reader
// of a result works unchanged. Nothing may write to packed rows.
import { markRaw } from 'vue';

type Cell = string | null;

interface Column {
  text: string;
  ends: Uint16Array | Uint32Array;
  nulls: Uint8Array | null;
}

// The index an array key names ("0", "17"; never "01", "-1" or "1e3"), else -1.
const INDEX = /^(0|[1-9][0-9]{0,9})$/;
function indexOf(key: string | symbol): number {
  return typeof key === 'string' && INDEX.test(key) ? Number(key) : -1;
}

// Packs `rows` when every row has `width` cells, each a string or NULL; any other shape is kept
// as it is (a packed copy could not give it back exactly).
export function packRows(rows: Cell[][], width: number): Cell[][] {
  const count = rows.length;
  if (count === 0 || width === 0 || isPacked(rows)) return rows;
  for (const row of rows) {
    if (!Array.isArray(row) || row.length !== width) return rows;
  }
  const columns: Column[] = [];
  for (let j = 0; j < width; j++) {
    const parts = new Array<string>(count);
    const ends = new Uint32Array(count);
    let nulls: Uint8Array | null = null;
    let end = 0;
    for (let i = 0; i < count; i++) {
      const v = rows[i][j];
      if (v === null) {
        (nulls ??= new Uint8Array(count))[i] = 1;
        parts[i] = '';
      } else if (typeof v === 'string') {
        parts[i] = v;
        end += v.length;
      } else {
        return rows;
      }
      ends[i] = end;
    }
    // A column of short cells needs only two bytes for each end.
    columns.push({ text: parts.join(''), ends: end <= 0xffff ? Uint16Array.from(ends) : ends, nulls });
  }
  return packed(columns, count, width);
}

const PACKED = Symbol('packed rows');

export function isPacked(rows: unknown): boolean {
  return !!rows && typeof rows === 'object' && (rows as Record<symbol, unknown>)[PACKED] === true;
}

function packed(columns: Column[], count: number, width: number): Cell[][] {
  const cell = (i: number, j: number): Cell => {
    const c = columns[j];
    if (c.nulls && c.nulls[i]) return null;
    return c.text.slice(i ? c.ends[i - 1] : 0, c.ends[i]);
  };
  const row = (i: number): Cell[] => {
    const out = new Array<Cell>(width);
    for (let j = 0; j < width; j++) out[j] = cell(i, j);
    return out;
  };
  const refuse = () => {
    throw new TypeError('A kept result cannot be changed.');
  };
  const target: Cell[][] = [];
  const rows = new Proxy(target, {
    get(t, key, receiver) {
      if (key === PACKED) return true;
      if (key === 'length') return count;
      const i = indexOf(key);
      if (i >= 0) return i < count ? row(i) : undefined;
      return Reflect.get(t, key, receiver);
    },
    has(t, key) {
      const i = indexOf(key);
      if (i >= 0) return i < count;
      return key === PACKED || Reflect.has(t, key);
    },
    getOwnPropertyDescriptor(t, key) {
      if (key === 'length') return { value: count, writable: true, enumerable: false, configurable: false };
      const i = indexOf(key);
      if (i >= 0) return i < count ? { value: row(i), writable: false, enumerable: true, configurable: true } : undefined;
      return Reflect.getOwnPropertyDescriptor(t, key);
    },
    ownKeys(t) {
      const keys: (string | symbol)[] = [];
      for (let i = 0; i < count; i++) keys.push(String(i));
      for (const k of Reflect.ownKeys(t)) keys.push(k);
      return keys;
    },
    set(t, key, value, receiver) {
      // Vue marks objects it must not observe with a flag of its own; nothing else is written.
      if (key === '__v_skip') return Reflect.set(t, key, value, receiver);
      return refuse();
    },
    defineProperty(t, key, descriptor) {
      if (key === '__v_skip') return Reflect.defineProperty(t, key, descriptor);
      return refuse();
    },
    deleteProperty: refuse,
  });
  return markRaw(rows);
}
