// What a kept 1,000 x 20 result costs the page, beside its cell text: the reply's JSON is parsed
// as the page parses a command's reply, and 20 results are kept, once as the parsed rows (what the
// page kept before) and once through the page's result cache. The cost is the script heap plus
// typed-array memory after a full collection, per kept result, divided by the result's cell text
// (UTF-8 bytes, a NULL counted as 4, as the backend counts resultBytes). Interleaved rounds; prints
// min and median of both, and how long keeping one result takes.
//
//   cd frontend && node --expose-gc node_modules/vite-node/vite-node.mjs ../bench/frontend/kept_result_bench.ts
import { createResultCache } from '../../frontend/src/lib/resultCache';
import type { QueryResult } from '../../frontend/src/components/ResultGrid.vue';

const rounds = Number(process.env.TESSARY_BENCH_ROUNDS ?? 10);
const kept = 20;
const gc = (globalThis as { gc?: () => void }).gc;
if (!gc) throw new Error('run node with --expose-gc');

// The cell texts of the backend benches' 1,000 x 20 read: integers, numerics, short texts,
// timestamps, booleans, NULLs, floats and dates, each kind twice.
function cellText(kind: number, g: number): string | null {
  const pad = (n: number, w: number) => String(n).padStart(w, '0');
  switch (kind) {
    case 0: return String(g);
    case 1: return String(g * 1000003);
    case 2: return (g * 1.25).toFixed(2);
    case 3: return `k${pad(g * 7919, 9)}`;
    case 4: return `customer ${g}`;
    case 5: {
      const t = new Date(Date.UTC(2024, 0, 1) + g * 60000);
      return `${t.toISOString().slice(0, 10)} ${t.toISOString().slice(11, 19)}`;
    }
    case 6: return g % 2 === 0 ? 'true' : 'false';
    case 7: return g % 5 === 0 ? null : String(g);
    case 8: return String(g / 7);
    default: return new Date(Date.UTC(2024, 0, 1 + g)).toISOString().slice(0, 10);
  }
}

function replyText(): { text: string; cellBytes: number } {
  const columns = Array.from({ length: 20 }, (_, c) => ({ name: `c${c}`, key: `c${c}`, dataType: 'text' }));
  const rows: (string | null)[][] = [];
  let cellBytes = 0;
  for (let g = 1; g <= 1000; g++) {
    const row = Array.from({ length: 20 }, (_, c) => cellText(c % 10, g));
    for (const v of row) cellBytes += v === null ? 4 : Buffer.byteLength(v);
    rows.push(row);
  }
  const result = { columns, rows, durationMs: 4, truncated: false, returnedRows: 1000, resultBytes: cellBytes, affectedRows: null };
  return { text: JSON.stringify(result), cellBytes };
}

const { text, cellBytes } = replyText();
const used = () => {
  gc!();
  gc!();
  const m = process.memoryUsage();
  return m.heapUsed + m.arrayBuffers;
};

// Bytes held per kept result, and the milliseconds that keeping one took (parse excluded).
function measure(path: 'parsed' | 'cache'): { bytes: number; keepMs: number } {
  const parsedKept: QueryResult[] = [];
  const cache = createResultCache();
  const before = used();
  let keepMs = 0;
  for (let i = 0; i < kept; i++) {
    const reply = JSON.parse(text) as QueryResult;
    const t0 = performance.now();
    if (path === 'parsed') parsedKept.push(reply);
    else if (cache.put(`tab-${i}`, reply)) throw new Error('the cache refused the result');
    keepMs += performance.now() - t0;
  }
  const after = used();
  // Both stay reachable until the figure is taken.
  if (parsedKept.length + cache.state.used < 0) console.log('');
  return { bytes: (after - before) / kept, keepMs: keepMs / kept };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ratios = { parsed: [] as number[], cache: [] as number[] };
const keepMs: number[] = [];
for (let r = 0; r < rounds; r++) {
  // Rotate which path goes first.
  const order: ('parsed' | 'cache')[] = r % 2 ? ['cache', 'parsed'] : ['parsed', 'cache'];
  for (const path of order) {
    const m = measure(path);
    ratios[path].push(m.bytes / cellBytes);
    if (path === 'cache') keepMs.push(m.keepMs);
  }
}
const fmt = (xs: number[]) => `min ${Math.min(...xs).toFixed(2)}, median ${median(xs).toFixed(2)}`;
console.log(`kept 1,000 x 20 result, ${cellBytes} bytes of cell text, ${kept} kept, ${rounds} rounds`);
console.log(`  parsed rows kept as they arrived / cell text: ${fmt(ratios.parsed)}`);
console.log(`  result cache (cells packed by column) / cell text: ${fmt(ratios.cache)}`);
console.log(`  keeping one result in the cache: min ${Math.min(...keepMs).toFixed(2)} ms, median ${median(keepMs).toFixed(2)} ms`);
