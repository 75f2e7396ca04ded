// Explore paging of a 100,000-row PostgreSQL table through the window: from the click on "Next"
// to the rendered grid of the new page, beside psql running the same page's SQL (its \timing,
// the server round trip without process start). Prints the medians and their ratio.
//
//   TESSARY_BINARY=build/bin/tessary TESSARY_FRONTEND_DIR=frontend \
//   TESSARY_SERVICES_ENV=/tmp/tessary-services-dev/services.env node bench/explore/explore_paging_bench.mjs
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSuite, openApp, eventually, servicesEnv, By, Key } from '../../tests/frontend/window/harness.mjs';

const rounds = Number(process.env.TESSARY_BENCH_ROUNDS ?? 20);
const pg = servicesEnv();
const conninfo = `host=${pg.PG_HOST} port=${pg.PG_PORT} user=${pg.PG_USER} dbname=${pg.PG_DATABASE} sslmode=require`;
const psql = (args, input) => execFileSync('psql', ['-X', '-At', '-v', 'ON_ERROR_STOP=1', ...args, conninfo],
  { input, env: { ...process.env, PGPASSWORD: pg.PG_PASSWORD } }).toString();
const table = `bench_explore_${process.pid}`;
const pageRows = 100;
psql(['-c', `CREATE TABLE ${table} AS SELECT g AS id, md5(g::text) AS label, g * 1.5 AS amount FROM generate_series(1, 100000) g; ALTER TABLE ${table} ADD PRIMARY KEY (id)`]);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const suite = await startSuite();
const home = join(suite.root, 'explore');
mkdirSync(home, { recursive: true, mode: 0o700 });
const windowTimes = [];
let app;
try {
  app = await openApp(suite, home, { extraEnv: { ASAN_OPTIONS: 'detect_leaks=0' } });
  const d = app.driver;
  const find = (css) => eventually(async () => (await d.findElements(By.css(css)))[0], css, 60000);
  const type = async (css, value) => {
    const el = await find(`${css} input, ${css} textarea`);
    await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    await el.sendKeys(value);
  };
  await (await find('[data-testid="add-connection"]')).click();
  await (await find('[data-source="postgres"]')).click();
  await type('[data-testid="field-name"]', 'Bench PG');
  await type('[data-testid="field-url"]', `postgres://${pg.PG_USER}@${pg.PG_HOST}:${pg.PG_PORT}/${pg.PG_DATABASE}`);
  await (await find('[data-testid="use-url"]')).click();
  await type('[data-testid="field-password"]', pg.PG_PASSWORD);
  await (await find('[data-testid="field-tls"]')).click();
  const ca = await find('[data-testid="field-ca"] textarea');
  await d.executeScript('arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event("input", { bubbles: true }));', ca, readFileSync(pg.TEST_CA_CERT, 'utf8'));
  await (await find('[data-testid="save-connection"]')).click();
  await find('[data-testid="home-connections"] [data-saved="Bench PG"]');
  await (await find('[data-nav="Explore"]')).click();
  await (await find(`[data-table="public.${table}"]`)).click();
  await (await find('[data-testid="load-rows"]')).click();
  await find('[data-testid="result-grid"] .rg-row');
  for (let i = 0; i < rounds; i++) {
    // Measured in the page: the click to the first frame after the new page's rows are in the DOM.
    const ms = await d.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const info = document.querySelector('[data-testid="page-info"]');
      const before = info.textContent;
      const start = performance.now();
      const check = () => {
        if (info.textContent !== before && document.querySelector('[data-testid="result-grid"] .rg-row')) {
          requestAnimationFrame(() => done(performance.now() - start));
        } else setTimeout(check, 1);
      };
      document.querySelector('[data-testid="page-next"]').click();
      check();`);
    windowTimes.push(ms);
  }
} finally {
  await app?.quit();
  await suite.stop();
}
// The same pages through psql, timed by psql itself.
const script = ['\\timing on'];
for (let i = 1; i <= rounds; i++) script.push(`SELECT * FROM "public"."${table}" ORDER BY "id" LIMIT ${pageRows + 1} OFFSET ${i * pageRows};`);
const out = psql(['-f', '-'], script.join('\n') + '\n');
const psqlTimes = [...out.matchAll(/^Time: ([\d.]+) ms/gm)].map((m) => Number(m[1]));
psql(['-c', `DROP TABLE IF EXISTS ${table}`]);
const w = median(windowTimes);
const p = median(psqlTimes);
console.log(`Explore next page, click to rendered grid, median of ${rounds}: ${w.toFixed(1)} ms`);
console.log(`psql, the same page's SELECT (\\timing), median of ${psqlTimes.length}: ${p.toFixed(1)} ms`);
console.log(`ratio ${(w / p).toFixed(2)}`);
