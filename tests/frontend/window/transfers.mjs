// Imports into tables and exports of queries, tables and keys.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openApp, eventually, text, queueDialogAnswer, By, Key } from './harness.mjs';
import { test, pg, suite, click, shows, newQuery, editorType, exploreRequest, psql, addPostgres, addConnection, runQuery, waitForRows,
  openTable, textWhenShown, makeDuckdbFile } from './helpers.mjs';

// The import of `csv` into the table on show, started once its review counts `rows` rows.
async function startImport(driver, home, csv, rows) {
  await click(driver, '[data-testid="open-import"]');
  queueDialogAnswer(home, csv);
  await click(driver, '[data-testid="import-choose"]');
  await shows(driver, `${rows} rows`);
  await shows(driver, 'An error rolls back the whole import.');
  await click(driver, '[data-testid="import-confirm"]');
  await click(driver, '[data-testid="import-start"]');
}

// The export that the button `opener` offers (its dialog titled `title`) written to `file`; the
// rows it counts once it has completed.
async function runExport(driver, home, opener, title, file, what) {
  await click(driver, `[data-testid="${opener}"]`);
  await shows(driver, title);
  queueDialogAnswer(home, file);
  await click(driver, '[data-testid="transfer-start"]');
  const state = async () => (await driver.findElements(By.css('[data-testid="transfer-state"]')))[0]?.getText();
  await eventually(async () => (await state()) === 'completed', what, 60000);
  return driver.findElement(By.css('[data-testid="transfer-rows"]')).getText();
}

test('transfer import: 500 rows into a DuckDB table complete, and the grid shows them after Refresh', async () => {
  const home = join(suite.root, 'import-duckdb');
  mkdirSync(home, { recursive: true });
  const file = join(home, 'shop.duckdb');
  makeDuckdbFile(file, 'CREATE TABLE items (id INTEGER NOT NULL, v VARCHAR)');
  const csv = join(home, 'rows.csv');
  writeFileSync(csv, 'id,v\n' + Array.from({ length: 500 }, (_, i) => `${i + 1},duck ${i + 1}`).join('\n') + '\n');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await addConnection(d(), 'duckdb', 'Window Duck', { database: file });
    await openTable(d(), 'main.items', { load: true });
    await eventually(async () => (await d().findElements(By.css('[data-testid="load-rows"]'))).length === 1 &&
      (await d().findElement(By.css('[data-testid="load-rows"]')).getText()) === 'Refresh', 'the empty page');
    await startImport(d(), home, csv, 500);
    await eventually(async () => {
      const e = await d().findElements(By.css('[data-testid="import-status"]'));
      return e.length && (await e[0].getText()) === 'completed';
    }, 'the completed import', 60000);
    assert.equal(await d().findElement(By.css('[data-testid="import-rows"]')).getText(), '500 rows written');
    await click(d(), '[data-testid="import-close"]');
    await click(d(), '[data-testid="load-rows"]');
    await shows(d(), 'duck 1');
    await eventually(async () => /^Rows 1–\d+ of 500$/.test(await d().findElement(By.css('[data-testid="page-info"]')).getText()), 'a full page');
    console.log(`# ${await d().findElement(By.css('[data-testid="page-info"]')).getText()} after Refresh`);
  } finally {
    await app.quit();
  }
});

test('transfer import: 2,000 rows into a table whose trigger sleeps 5 ms a row show a rising count; Cancel rolls everything back', async () => {
  const home = join(suite.root, 'import');
  const table = `ui2_import_${process.pid}_${Date.now()}`;
  psql(`CREATE TABLE ${table} (id int NOT NULL, v text); CREATE FUNCTION ${table}_slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.005); RETURN NEW; END $$; CREATE TRIGGER slow BEFORE INSERT ON ${table} FOR EACH ROW EXECUTE FUNCTION ${table}_slow()`);
  mkdirSync(home, { recursive: true });
  const csv = join(home, 'rows.csv');
  writeFileSync(csv, 'ID,v\n' + Array.from({ length: 2000 }, (_, i) => `${i + 1},row ${i + 1}`).join('\n') + '\n');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  const rowsWritten = async () => {
    const e = await d().findElements(By.css('[data-testid="import-rows"]'));
    return e.length ? parseInt(await e[0].getText(), 10) : -1;
  };
  try {
    await addPostgres(d());
    await openTable(d(), `public.${table}`);
    await startImport(d(), home, csv, 2000);
    // The count rises while the job runs.
    const first = await eventually(async () => ((await rowsWritten()) > 0 ? rowsWritten() : null), 'rows written');
    const later = await eventually(async () => {
      const n = await rowsWritten();
      return n > first ? n : null;
    }, 'a rising count');
    console.log(`# rows written: ${first}, then ${later}`);
    await click(d(), '[data-testid="import-cancel"]');
    const ended = await textWhenShown(d(), '[data-testid="import-message"]', 'the final status');
    assert.match(ended, /^Import cancelled after processing \d+ rows; all changes were rolled back\.$/);
    assert.equal(await d().findElement(By.css('[data-testid="import-status"]')).getText(), 'cancelled');
    assert.equal(psql(`SELECT count(*) FROM ${table}`), '0');
  } finally {
    await app.quit();
    psql(`DROP TABLE IF EXISTS ${table}; DROP FUNCTION IF EXISTS ${table}_slow()`);
  }
});

test('full export: Export full query… of 100,000 PostgreSQL rows as CSV completes and the file holds the rows; Save… writes a result', async () => {
  const home = join(suite.root, 'export');
  const table = `ui_export_${process.pid}_${Date.now()}`;
  psql(`CREATE TABLE ${table} AS SELECT g AS id, 'note ' || g AS note FROM generate_series(1, 100000) g`);
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await addPostgres(d());
    await newQuery(d());
    await editorType(d(), `SELECT * FROM ${table} ORDER BY id`);

    const file = join(home, 'export.csv');
    assert.equal(await runExport(d(), home, 'open-export-query', 'Export full query', file, 'the completed export'), '100000');
    const written = readFileSync(file, 'utf8');
    assert.ok(written.startsWith('\uFEFF"id","note"\r\n'));
    const rows = written.slice(1).split('\r\n').slice(1, -1).map((l) => l.replaceAll('"', '').replace(',', '|'));
    assert.deepEqual(rows, psql(`SELECT id || '|' || note FROM ${table} ORDER BY id`, { maxBuffer: 64 << 20 }).split('\n'));
    await click(d(), '[data-testid="transfer-close"]');

    // A result's Save… writes what the window built, through the backend's save dialog.
    await runQuery(d(), `SELECT * FROM ${table} ORDER BY id LIMIT 2`);
    await waitForRows(d(), 2);
    const saved = join(home, 'result.csv');
    queueDialogAnswer(home, saved);
    await click(d(), '[data-testid="save-result"]');
    await shows(d(), 'Saved CSV.');
    assert.equal(readFileSync(saved, 'utf8'), '"id","note"\r\n"1","note 1"\r\n"2","note 2"\r\n');
  } finally {
    await app.quit();
    psql(`DROP TABLE IF EXISTS ${table}`);
  }
});

test('key export: Export all keys… of a Redis connection with 50 keys ends completed with rows "50" and the file holds 50 entries', async () => {
  const home = join(suite.root, 'redis-keys');
  const db = '15';
  const cli = (...args) => execFileSync('redis-cli', ['-h', pg.REDIS_HOST, '-p', pg.REDIS_PORT, '-n', db, ...args],
    { env: { ...process.env, REDISCLI_AUTH: pg.REDIS_PASSWORD } }).toString();
  cli('FLUSHDB');
  for (let i = 0; i < 50; i++) cli('SET', `window-key-${i}`, `value ${i}`);
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await addConnection(d(), 'redis', 'Window Redis', { host: pg.REDIS_HOST, port: pg.REDIS_PORT, database: db, password: pg.REDIS_PASSWORD });
    // Explore opens the keys as a SCAN in a Query tab, which lists them when run.
    assert.deepEqual(await exploreRequest(d(), `${db}.keys`), { command: 'SCAN', args: ['0', 'MATCH', '*'] });
    await click(d(), '[data-testid="run"]');
    await eventually(async () => (await text(d())).includes('window-key-'), 'scanned keys');
    assert.ok(!(await text(d())).includes('not supported'));
    await newQuery(d());

    const file = join(home, 'keys.json');
    assert.equal(await runExport(d(), home, 'open-export-keys', 'Export all keys', file, 'the completed key export'), '50');
    const entries = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(entries.length, 50);
    assert.ok(entries.every((e) => e.format === 'tessary-redis-dump-v1' && e.expiresAtMs === '-1'));
  } finally {
    await app.quit();
    cli('FLUSHDB');
  }
});

test('key import: Import keys… of a Redis connection reviews a 3-key dump, applies it with "Inserted 3 keys." and redis-cli reads the keys', async () => {
  const home = join(suite.root, 'redis-import');
  const db = '12';
  const cli = (...args) => execFileSync('redis-cli', ['-h', pg.REDIS_HOST, '-p', pg.REDIS_PORT, '-n', db, ...args],
    { env: { ...process.env, REDISCLI_AUTH: pg.REDIS_PASSWORD } });
  cli('FLUSHDB');
  const keys = ['window-import-a', 'window-import-b', 'window-import-c'];
  keys.forEach((k, i) => cli('SET', k, `value ${i}`));
  // DUMP's payload as raw bytes (redis-cli ends the reply with a line feed).
  const dump = keys.map((k) => ({
    format: 'tessary-redis-dump-v1',
    keyHex: Buffer.from(k).toString('hex'),
    dumpHex: cli('--raw', 'DUMP', k).subarray(0, -1).toString('hex'),
    expiresAtMs: '-1',
  }));
  cli('FLUSHDB');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await addConnection(d(), 'redis', 'Import Redis', { host: pg.REDIS_HOST, port: pg.REDIS_PORT, database: db, password: pg.REDIS_PASSWORD });
    await newQuery(d());

    const file = join(home, 'keys.json');
    writeFileSync(file, JSON.stringify(dump));
    await click(d(), '[data-testid="open-batch-import"]');
    await shows(d(), 'Import keys');
    queueDialogAnswer(home, file);
    await click(d(), '[data-testid="batch-import-choose"]');
    await shows(d(), 'Key hex: 77696e646f772d696d706f72742d61 · expiry: -1');
    await shows(d(), 'Inserts apply one key at a time.');
    await click(d(), '[data-testid="batch-import-apply"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="batch-import-outcome"]'))).length === 1,
      'the outcome', 60000);
    assert.equal(await d().findElement(By.css('[data-testid="batch-import-outcome"]')).getText(), 'Inserted 3 keys.');
    keys.forEach((k, i) => assert.equal(cli('GET', k).toString().trim(), `value ${i}`));
  } finally {
    await app.quit();
    cli('FLUSHDB');
  }
});
