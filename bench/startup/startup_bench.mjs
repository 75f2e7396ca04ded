// Start-up time: from the launch request (the moment the harness asks WebDriver to start the
// program, on the wall clock in milliseconds) to the first contentful paint of its page, for the
// application (until Home shows) and for a bare WebKitGTK window loading a one-line page on the
// same scheme. Interleaved rounds; prints min and median of both and their ratios.
//
//   TESSARY_BINARY=$PWD/build/bin/tessary TESSARY_FRONTEND_DIR=$PWD/frontend \
//   TESSARY_BARE_WINDOW=$PWD/build/bench/bare_webkit_window node bench/startup/startup_bench.mjs
//
// TESSARY_BASELINE_BINARY names a second build of the application (another revision) timed in
// the same rounds, so that the machine's load falls on both alike; each round starts with a
// different one of the windows.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startSuite, openApp, eventually } from '../../tests/frontend/window/harness.mjs';

const rounds = Number(process.env.TESSARY_BENCH_ROUNDS ?? 10);
const bare = process.env.TESSARY_BARE_WINDOW;
const baseline = process.env.TESSARY_BASELINE_BINARY;
if (!bare || !process.env.TESSARY_BINARY) throw new Error('set TESSARY_BINARY and TESSARY_BARE_WINDOW');

async function firstPaint(binary, home, ready) {
  mkdirSync(home, { recursive: true, mode: 0o700 });
  // The launch request, not the process's start as the kernel records it: that start time is
  // counted from a boot time given in whole seconds, too coarse for a ratio of two starts.
  const started = Date.now();
  const app = await openApp(suite, home, { binary, extraEnv: { ASAN_OPTIONS: 'detect_leaks=0' } });
  try {
    const paint = await eventually(async () => {
      return app.driver.executeScript(`
        if (!(${ready})) return null;
        const fcp = performance.getEntriesByName('first-contentful-paint')[0];
        return fcp ? [performance.timeOrigin, fcp.startTime] : null;`);
    }, 'the first contentful paint', 60000);
    // Before the navigation (process, toolkit, window, setup, web process) and after it (the page).
    return { total: paint[0] + paint[1] - started, before: paint[0] - started, page: paint[1] };
  } finally {
    await app.quit();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const suite = await startSuite();
const times = { app: [], bare: [], baseline: [] };
const homeReady = "document.body.innerText.includes('No saved connections yet.')";
const paths = [
  ['app', process.env.TESSARY_BINARY, homeReady],
  ['bare', bare, "document.body.innerText.includes('Home')"],
  ...(baseline ? [['baseline', baseline, homeReady]] : []),
];
try {
  for (let i = 0; i < rounds; i++) {
    // A fresh data folder each time: the first start of a new user, the slower case.
    for (let j = 0; j < paths.length; j++) {
      const [name, binary, ready] = paths[(i + j) % paths.length];
      times[name].push(await firstPaint(binary, join(suite.root, `${name}-${i}`), ready));
    }
  }
} finally {
  await suite.stop();
}
const figures = (xs) => ({ min: Math.min(...xs), median: median(xs) });
const a = figures(times.app.map((t) => t.total));
const b = figures(times.bare.map((t) => t.total));
const parts = (ts) => ['before', 'page'].map((k) => `${k === 'before' ? 'before the navigation' : 'the page'} ${figures(ts.map((t) => t[k])).min.toFixed(0)}/${figures(ts.map((t) => t[k])).median.toFixed(0)} ms`).join(', ');
console.log(`launch request to Home's first contentful paint (${rounds} rounds): min ${a.min.toFixed(0)} ms, median ${a.median.toFixed(0)} ms`);
console.log(`bare WebKitGTK window, one-line page on the same scheme:  min ${b.min.toFixed(0)} ms, median ${b.median.toFixed(0)} ms`);
console.log(`  application: ${parts(times.app)} (min/median)`);
console.log(`  bare window: ${parts(times.bare)} (min/median)`);
console.log(`ratio: min ${(a.min / b.min).toFixed(2)}, median ${(a.median / b.median).toFixed(2)}`);
if (baseline) {
  const c = figures(times.baseline.map((t) => t.total));
  console.log(`baseline application: min ${c.min.toFixed(0)} ms, median ${c.median.toFixed(0)} ms; ${parts(times.baseline)} (min/median)`);
  console.log(`baseline ratio: min ${(c.min / b.min).toFixed(2)}, median ${(c.median / b.median).toFixed(2)}`);
}
