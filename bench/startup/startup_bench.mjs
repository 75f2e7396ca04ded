// Start-up time: from the program's process start (as the kernel records it) to the first
// contentful paint of its page, for the application (until Home shows) and for a bare WebKitGTK
// window loading a one-line page on the same scheme. Ten interleaved rounds each; prints the
// medians and their ratio.
//
//   TESSARY_BINARY=build/bin/tessary TESSARY_FRONTEND_DIR=frontend \
//   TESSARY_BARE_WINDOW=build/bench/bare_webkit_window node bench/startup/startup_bench.mjs
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSuite, openApp, eventually } from '../../tests/frontend/window/harness.mjs';

const rounds = Number(process.env.TESSARY_BENCH_ROUNDS ?? 10);
const bare = process.env.TESSARY_BARE_WINDOW;
if (!bare || !process.env.TESSARY_BINARY) throw new Error('set TESSARY_BINARY and TESSARY_BARE_WINDOW');

// When a process started, in ms since the epoch (the kernel counts in clock ticks of 10 ms).
const bootTime = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]) * 1000;
function processStart(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  return bootTime + ticks * 10;
}

async function firstPaint(binary, home, ready) {
  mkdirSync(home, { recursive: true, mode: 0o700 });
  const app = await openApp(suite, home, { binary, extraEnv: { ASAN_OPTIONS: 'detect_leaks=0' } });
  try {
    const started = processStart(app.pid);
    const paint = await eventually(async () => {
      return app.driver.executeScript(`
        if (!(${ready})) return null;
        const fcp = performance.getEntriesByName('first-contentful-paint')[0];
        return fcp ? performance.timeOrigin + fcp.startTime : null;`);
    }, 'the first contentful paint', 60000);
    return paint - started;
  } finally {
    await app.quit();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const suite = await startSuite();
const times = { app: [], bare: [] };
try {
  for (let i = 0; i < rounds; i++) {
    // A fresh data folder each time: the first start of a new user, the slower case.
    times.app.push(await firstPaint(process.env.TESSARY_BINARY, join(suite.root, `app-${i}`),
      "document.body.innerText.includes('No saved connections yet.')"));
    times.bare.push(await firstPaint(bare, join(suite.root, `bare-${i}`), "document.body.innerText.includes('Home')"));
  }
} finally {
  await suite.stop();
}
const a = median(times.app);
const b = median(times.bare);
console.log(`start to Home's first contentful paint, median of ${rounds}: ${a.toFixed(0)} ms`);
console.log(`bare WebKitGTK window, one-line page on the same scheme:  ${b.toFixed(0)} ms`);
console.log(`ratio ${(a / b).toFixed(2)}`);
