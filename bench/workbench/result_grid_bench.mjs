// The result grid in the window: the time from a 1,000 × 20 result's arrival (the SQL editor's
// "tessary-result-arrived" performance mark) to the first frame with its rows drawn, and the
// frame times of scrolls through whole results of 1,000 × 20 and 1,000 × 50, one step per frame. Runs on the sample
// database (no services). The floor beside it: the same page's own frame time with nothing to
// draw (an idle requestAnimationFrame loop). Targets: 100 ms to render, 16 ms a frame.
// Figures on a loaded 15-core machine under Xvfb (software painting, compositing off): cells built
// one by one, 146–196 ms to render, 31 / 85–98 ms median / p95 a frame; blocks written as one
// piece of markup, 87–90 ms, 24–25 / 58–59 ms, idle floor 12–13 ms. Later, load average 16–21:
// blocks of 24 rows 90 ms, 15 / 31–32 ms (1,000 × 20 and × 50); blocks of 8 rows 44 ms,
// 16 / 21–22 ms; idle floor 16 ms, and 17–19 ms p95 when the blocks are not shown at all.
//
//   TESSARY_BINARY=build/bin/tessary TESSARY_FRONTEND_DIR=frontend node bench/workbench/result_grid_bench.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSuite, openApp, eventually, queueDialogAnswer, By } from '../../tests/frontend/window/harness.mjs';

const rounds = Number(process.env.TESSARY_BENCH_ROUNDS ?? 10);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
const statement = (width) => {
  const columns = Array.from({ length: width }, (_, j) => `g * ${j + 1} AS c${j}`).join(', ');
  return `SELECT ${columns} FROM (WITH RECURSIVE t(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM t WHERE g < 1000) SELECT g FROM t)`;
};
const widths = [20, 50];

const suite = await startSuite();
const home = join(suite.root, 'grid');
mkdirSync(home, { recursive: true, mode: 0o700 });
const render = [];
const frames = Object.fromEntries(widths.map((w) => [w, []]));
let idle = [];
let app;
try {
  app = await openApp(suite, home, { extraEnv: { ASAN_OPTIONS: 'detect_leaks=0' } });
  const d = app.driver;
  const find = (css) => eventually(async () => (await d.findElements(By.css(css)))[0], css, 60000);
  await (await find('[data-testid="open-sample"]')).click();
  await find('[data-table="main.invoices"]');
  // A new query tab holding the statement of `width` columns, read from a file (Open…).
  const openStatement = async (width) => {
    const file = join(home, `grid-${width}.sql`);
    writeFileSync(file, statement(width));
    await (await find('[data-nav="Home"]')).click();
    await (await find('[data-testid="new-query"]')).click();
    queueDialogAnswer(home, file);
    await (await find('[data-testid="query-more"]')).click();
    await (await find('[data-testid="open-file"]')).click();
    await eventually(async () => (await (await find('[data-testid="sql-editor"] .cm-content')).getText()).startsWith('SELECT'), 'the statement');
  };
  const runAndTime = () => d.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      performance.clearMarks('tessary-result-arrived');
      const arrived = () => performance.getEntriesByName('tessary-result-arrived')[0]?.startTime ?? null;
      const drawn = () => document.querySelectorAll('[data-testid="result-grid"] .rg-row, [data-testid="result-grid"] tbody tr').length > 0;
      const check = () => {
        if (arrived() !== null && drawn()) requestAnimationFrame(() => done(performance.now() - arrived()));
        else setTimeout(check, 0);
      };
      document.querySelector('[data-testid="run"]').click();
      check();`);
  for (let i = 0; i < rounds; i++) {
    await openStatement(20);
    render.push(await runAndTime());
  }
  // Scrolls from the first row to the last, one step per frame; the grid's own scroller, or the
  // nearest scrolling ancestor for a grid without one. Three passes per width.
  for (const width of widths) {
    await openStatement(width);
    await runAndTime();
    for (let pass = 0; pass < 3; pass++) {
      const measured = await d.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const grid = document.querySelector('[data-testid="result-grid"]');
        let el = grid.querySelector('[data-testid="grid-viewport"]') || grid;
        while (el && el.scrollHeight <= el.clientHeight + 1) el = el.parentElement;
        el.scrollTop = 0;
        const times = [];
        const idle = [];
        let last = null;
        const step = Math.max(1, (el.scrollHeight - el.clientHeight) / 120);
        const scroll = (t) => {
          if (last !== null) times.push(t - last);
          last = t;
          if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) return rest(null);
          el.scrollTop += step;
          requestAnimationFrame(scroll);
        };
        const rest = (t) => {
          if (t !== null && last !== null) idle.push(t - last);
          last = t ?? performance.now();
          if (idle.length < 60) requestAnimationFrame(rest);
          else done({ times, idle });
        };
        setTimeout(() => requestAnimationFrame(scroll), 200);`);
      frames[width].push(...measured.times);
      idle.push(...measured.idle);
    }
  }
} finally {
  await app?.quit();
  await suite.stop();
}
console.log(`1,000 × 20 result, reply to rendered grid, median of ${render.length}: ${median(render).toFixed(1)} ms (target ≤ 100 ms)`);
for (const width of widths) {
  const f = frames[width];
  // A frame that missed its turn lasts two display intervals (33 ms at 60 Hz) or more; the page's
  // clock is coarsened to whole milliseconds, so a 16.7 ms interval reads as 16 or 17.
  const missed = f.filter((t) => t > 25).length;
  console.log(`scroll through 1,000 × ${width}, frame time: median ${median(f).toFixed(1)} ms, p95 ${p95(f).toFixed(1)} ms over ${f.length} frames, ${missed} over 25 ms (target ≤ 16 ms)`);
}
console.log(`idle page frame time (floor): median ${median(idle).toFixed(1)} ms, p95 ${p95(idle).toFixed(1)} ms over ${idle.length} frames`);
