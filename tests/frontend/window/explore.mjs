// Explore: the tree, table pages, staged edits and structure.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openApp, eventually, text, screenshot, By, Key } from './harness.mjs';
import { test, pg, suite, click, typeInto, shows, fillPostgres, runShortcut, newQuery, editorReplace, editorType, bridgeCall, pickOption, gridColumn, editCell, stageAndApply, stageCell,
  psql, addPostgres, fillConnection, runQuery, waitForRows, openTable, openSample, textWhenShown, addConnection, makeDuckdbFile } from './helpers.mjs';

// In a fresh tab: the editor offers what the backend answers for the connection. Explain shows
// the kind's plan, Analyze is there only where actual plans are, and Format formats in the
// connection's dialect.
async function planAndFormat(driver, sql, analyze) {
  await editorType(driver, sql);
  await click(driver, '[data-testid="explain"]');
  await eventually(async () => (await driver.findElements(By.css('[data-testid="plan-node"], [data-testid="result-grid"] .rg-row'))).length > 0, 'the plan');
  assert.equal((await driver.findElements(By.css('[data-testid="analyze"]'))).length, analyze ? 1 : 0);
  await click(driver, '[data-testid="format"]');
  // Formatted, the one-line statement spreads over several lines of the editor.
  await eventually(async () => (await driver.findElements(By.css('[data-testid="sql-editor"] .cm-line'))).length > 1, 'the formatted SQL');
  assert.equal((await driver.findElements(By.css('[data-testid="query-error"]'))).length, 0);
}

// Keep a session, begin, run the two-statement script (confirming the write), roll back, then
// the same again with a commit. `count()` reads the number of inserted rows from outside.
async function sessionFlow(driver, script, count) {
  const runConfirmed = async () => {
    // Run on a draft of two statements asks which: the script.
    await click(driver, '[data-testid="run"]');
    await click(driver, '[data-menu="Run script"]');
    await shows(driver, 'This statement can change data. Confirm it before allowing the open session to execute it.');
    await click(driver, '[data-testid="confirm-yes"]');
    await shows(driver, '2 of 2 statements ran.');
  };
  await editorType(driver, script);
  await click(driver, '[data-testid="keep-session"]');
  await click(driver, '[data-testid="tx-begin"]');
  await shows(driver, 'Session transaction');
  await runConfirmed();
  await click(driver, '[data-testid="tx-rollback"]');
  await shows(driver, 'Transaction rolled back.');
  assert.equal(count(), '0');
  await click(driver, '[data-testid="tx-begin"]');
  await shows(driver, 'Session transaction');
  await runConfirmed();
  await click(driver, '[data-testid="tx-commit"]');
  await shows(driver, 'Changes committed.');
  assert.equal(count(), '1');
}

// A SQLite file with one table `orders`, made with Python's own SQLite module.
function makeSqliteOrders(file, rows) {
  execFileSync('python3', ['-c', `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute('CREATE TABLE orders (id INTEGER PRIMARY KEY, note TEXT)')
c.executemany('INSERT INTO orders VALUES (?, ?)', [(i, 'order %d' % i) for i in range(1, int(sys.argv[2]) + 1)])
c.commit()`, file, String(rows)]);
}

test('sample database: Home opens its invoices in Explore (edit, filter, sort, a view kept over a restart), its definitions are saved once, the starter query runs, a SQLite session', async () => {
  const home = join(suite.root, 'sample');
  let app = await openApp(suite, home);
  const d = () => app.driver;
  const names = async () => (await bridgeCall(d(), 'knowledge_list', { query: '' })).map((r) => r.document.name).sort();
  try {
    await click(d(), '[data-testid="open-sample"]');
    await shows(d(), 'Rows load when you ask, so reopening a tab never queries the database.');
    await shows(d(), 'main.invoices');
    await click(d(), '[data-testid="load-rows"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="result-grid"] .rg-row'))).length > 0, 'invoice rows');
    await click(d(), '[data-testid="page-next"]');
    await eventually(async () => (await d().findElement(By.css('[data-testid="page-info"]')).getText()).startsWith('Rows 101'), 'the second page');
    await eventually(async () => (await names()).length === 3, 'three sample definitions');

    // Edit one cell of the first page: the preview shows the statement, and exactly that row
    // changes in the file.
    await click(d(), '[data-testid="page-prev"]');
    await eventually(async () => (await d().findElement(By.css('[data-testid="page-info"]')).getText()).startsWith('Rows 1–'), 'the first page again');
    const samplePath = await bridgeCall(d(), 'sample_database');
    const sqlite = (sql) => execFileSync('sqlite3', [samplePath, sql]).toString().trim();
    const firstId = (await gridColumn(d(), 'id'))[0];
    const othersSql = `SELECT group_concat(id || '|' || status || '|' || amount, ',') FROM (SELECT * FROM invoices WHERE id <> ${Number(firstId)} ORDER BY id)`;
    const others = sqlite(othersSql);
    const editPreview = await editCell(d(), 'id', firstId, 'status', 'ui2_edited');
    assert.match(editPreview, /UPDATE/);
    assert.match(editPreview, /status/);
    assert.equal(sqlite("SELECT group_concat(id) FROM invoices WHERE status = 'ui2_edited'"), firstId);
    assert.equal(sqlite(othersSql), others);
    await eventually(async () => (await gridColumn(d(), 'status'))?.[0] === 'ui2_edited', 'the edited row after the reload');

    // Filter and sort, then keep them as a view (the sample connection is saved).
    await pickOption(d(), '[data-testid="filter-column"]', 'status');
    await typeInto(d(), '[data-testid="filter-value"]', 'open');
    await click(d(), '[data-testid="add-filter"]');
    const openOnly = async () => {
      const statuses = await gridColumn(d(), 'status');
      return !!statuses && statuses.length > 1 && statuses.every((x) => x === 'open');
    };
    const descending = async () => {
      const ids = (await gridColumn(d(), 'id')) ?? [];
      return ids.length > 1 && ids.every((x, i) => i === 0 || Number(ids[i - 1]) > Number(x));
    };
    await eventually(openOnly, 'only open invoices');
    await click(d(), '.rg-th[data-col="id"]');
    await eventually(async () => (await d().findElement(By.css('[data-testid="sort-chip"][data-sort="id"]')).getText()).includes('↑'), 'ascending ids');
    await click(d(), '.rg-th[data-col="id"]');
    await eventually(async () => (await openOnly()) && (await descending()), 'open invoices in descending id order');
    await typeInto(d(), '[data-testid="view-name"]', 'Open invoices');
    await click(d(), '[data-testid="save-view"]');
    await eventually(async () => (await d().findElements(By.css('[data-view="Open invoices"]'))).length === 1, 'the saved view');

    // Add a column: previewed, applied, then in the structure and the tree's snapshot.
    await click(d(), '[data-testid="open-schema-change"]');
    await typeInto(d(), '[data-testid="schema-column-name"]', 'ui2_region');
    await click(d(), '[data-testid="schema-preview-button"]');
    const preview = await textWhenShown(d(), '[data-testid="schema-preview"]', 'the preview SQL');
    assert.match(preview, /ui2_region/);
    await click(d(), '[data-testid="schema-apply"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="schema-preview"]'))).length === 0, 'applied');
    await d().findElement(By.css('body')).sendKeys(Key.ESCAPE);
    await click(d(), '[data-testid="mode-structure"]');
    await eventually(async () => (await d().findElement(By.css('[data-testid="structure-view"]')).getText()).includes('ui2_region'), 'the new column in the structure');
    await click(d(), '[data-testid="mode-data"]');

    // Compare with another table: a draft tab opens, nothing is applied.
    await click(d(), '[data-testid="open-schema-compare"]');
    await eventually(async () => {
      for (const o of await d().findElements(By.css('[data-testid="compare-reference"] option'))) {
        if ((await o.getText()) === 'main.refunds') {
          await o.click();
          return true;
        }
      }
      return false;
    }, 'the reference table option');
    await click(d(), '[data-testid="compare-run"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="tabs"] .tab.active'))).length === 1 &&
      (await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getText()).includes('Migration draft'), 'the Migration draft tab');
    assert.deepEqual(await names(), ['Net revenue', 'Sample amounts', 'Sample timestamps']);
    await click(d(), '[data-nav="Home"]');
    await click(d(), '[data-testid="starter-query"]');
    await click(d(), '[data-testid="run"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="result-grid"] .rg-row'))).length > 0, 'monthly paid invoices');
    await newQuery(d());
    await planAndFormat(d(), "SELECT id, status FROM invoices WHERE status = 'open'", false);

    // A kept session on SQLite: rollback leaves nothing, commit keeps the row.
    await newQuery(d());
    await sessionFlow(d(), "INSERT INTO plans VALUES (99, 'UI2 plan', 'Test'); SELECT count(*) AS n FROM plans",
      () => sqlite('SELECT count(*) FROM plans WHERE id = 99'));
  } finally {
    await app.quit();
  }
  app = await openApp(suite, home);
  try {
    await click(d(), '[data-nav="Home"]');
    await openSample(d());
    // The saved view is back, with its filter and sort.
    await click(d(), '[data-view="Open invoices"] .chip-link');
    await eventually(async () => {
      const statuses = await gridColumn(d(), 'status');
      const ids = (await gridColumn(d(), 'id')) ?? [];
      return !!statuses && statuses.length > 1 && statuses.every((x) => x === 'open') &&
        ids.every((x, i) => i === 0 || Number(ids[i - 1]) > Number(x));
    }, 'the saved view applied after the restart');
    // A second session finds the definitions and adds none.
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(await names(), ['Net revenue', 'Sample amounts', 'Sample timestamps']);
  } finally {
    await app.quit();
  }
});

test('PostgreSQL: an Explore cell edit; a SQL editor result edit; a session with rollback and commit; closing with a transaction open asks first', async () => {
  const home = join(suite.root, 'session');
  const table = `ui2_session_${process.pid}_${Date.now()}`;
  const editTable = `ui2_edit_${process.pid}_${Date.now()}`;
  psql(`CREATE TABLE ${table} (id int)`);
  psql(`CREATE TABLE ${editTable} (id int PRIMARY KEY, note text); INSERT INTO ${editTable} VALUES (1, 'a'), (2, 'b'), (3, 'c')`);
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await addPostgres(d());

    // Explore: the previewed UPDATE changes exactly the edited row.
    await openTable(d(), `public.${editTable}`, { load: true });
    await eventually(async () => (await gridColumn(d(), 'id'))?.length === 3, 'the three rows');
    const preview = await editCell(d(), 'id', '2', 'note', 'edited');
    assert.match(preview, /UPDATE/);
    assert.match(preview, new RegExp(editTable));
    assert.equal(psql(`SELECT string_agg(id || ':' || note, ',' ORDER BY id) FROM ${editTable}`), '1:a,2:edited,3:c');

    // The SQL editor: a result read from that one table is edited the same way, keyed by id.
    await runQuery(d(), `SELECT * FROM ${editTable} ORDER BY id`);
    await eventually(async () => (await gridColumn(d(), 'id'))?.length === 3 && (await d().findElements(By.css('[data-testid="result-grid"][data-editable="true"]'))).length === 1, 'the editable result');
    const queryPreview = await stageAndApply(d(), 'id', '3', 'note', 'from query');
    assert.match(queryPreview, new RegExp(`UPDATE "public"."${editTable}" SET "note"`));
    assert.equal(psql(`SELECT string_agg(id || ':' || note, ',' ORDER BY id) FROM ${editTable}`), '1:a,2:edited,3:from query');
    // The rows are read again and show the change.
    await eventually(async () => (await gridColumn(d(), 'note'))?.join(',') === 'a,edited,from query', 'the edited row after the rerun');
    await newQuery(d());
    await planAndFormat(d(), `SELECT id, note FROM ${editTable} WHERE id > 1`, true);

    await newQuery(d());
    await sessionFlow(d(), `INSERT INTO ${table} VALUES (1); SELECT count(*) AS n FROM ${table}`,
      () => psql(`SELECT count(*) FROM ${table}`));

    // Closing with the transaction open asks first; declining keeps the window and the session.
    await click(d(), '[data-testid="tx-begin"]');
    await shows(d(), 'Session transaction');
    // The page asks for its window to close, as the window's close button would; a driver's
    // "close window" would also make the driver let go of the window, which then stays.
    await d().executeScript('window.close()');
    await shows(d(), 'Close Tessary?');
    await click(d(), '[data-testid="confirm-no"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="confirm"]'))).length === 0, 'the prompt closed');
    await shows(d(), 'Session transaction');
    await click(d(), '[data-testid="tx-rollback"]');
    await shows(d(), 'Transaction rolled back.');
    assert.equal(psql(`SELECT count(*) FROM ${table}`), '1');

    // A failed statement inside the transaction: the window says so, only Rollback works, and Begin
    // then opens a new transaction whose INSERT stays invisible until Commit.
    const keyed = `${table}_keyed`;
    // The statement inserts the id that a second table holds: 1 (a duplicate) first, then 2.
    psql(`CREATE TABLE ${keyed} (id int PRIMARY KEY); INSERT INTO ${keyed} VALUES (1);
          CREATE TABLE ${keyed}_pick (v int); INSERT INTO ${keyed}_pick VALUES (1)`);
    await newQuery(d());
    await editorType(d(), `INSERT INTO ${keyed} SELECT v FROM ${keyed}_pick`);
    await click(d(), '[data-testid="keep-session"]');
    await click(d(), '[data-testid="tx-begin"]');
    await shows(d(), 'Session transaction');
    await click(d(), '[data-testid="run"]');
    await click(d(), '[data-testid="confirm-yes"]');
    await shows(d(), 'duplicate key value violates unique constraint');
    await shows(d(), 'Session failed transaction \u2014 roll back');
    assert.equal(await d().findElement(By.css('[data-testid="tx-rollback"]')).isEnabled(), true);
    // Nothing of an aborted transaction can be committed: Commit is not offered.
    assert.equal(await d().findElement(By.css('[data-testid="tx-commit"]')).isEnabled(), false);
    await click(d(), '[data-testid="tx-rollback"]');
    await shows(d(), 'Transaction rolled back.');
    assert.equal(psql(`SELECT count(*) FROM ${keyed}`), '1');
    psql(`UPDATE ${keyed}_pick SET v = 2`);
    await click(d(), '[data-testid="tx-begin"]');
    await shows(d(), 'Session transaction');
    await click(d(), '[data-testid="run"]');
    await click(d(), '[data-testid="confirm-yes"]');
    await shows(d(), '1 of 1 statements ran.');
    assert.equal(psql(`SELECT count(*) FROM ${keyed}`), '1');
    // Another tab shown meanwhile: the transaction waits, uncommitted, for this tab to come back.
    const txTab = await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getAttribute('data-doc');
    await newQuery(d());
    const otherTab = await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getAttribute('data-doc');
    assert.notEqual(otherTab, txTab);
    await d().executeScript('document.querySelector(arguments[0]).click()', `[data-testid="tabs"] [data-doc="${txTab}"]`);
    await shows(d(), 'Session transaction');
    assert.equal(psql(`SELECT count(*) FROM ${keyed}`), '1');
    await d().executeScript('document.querySelector(arguments[0]).click()', `[data-testid="tabs"] [data-doc="${otherTab}"] .close`);
    await eventually(async () => (await d().findElements(By.css(`[data-testid="tabs"] [data-doc="${otherTab}"]`))).length === 0, 'the other tab closed');
    await click(d(), '[data-testid="tx-commit"]');
    await shows(d(), 'Changes committed.');
    assert.equal(psql(`SELECT count(*) FROM ${keyed}`), '2');
    psql(`DROP TABLE ${keyed}, ${keyed}_pick`);

    // Another session's running query shows in the activity dialog, and so does the application's
    // own kept session, idle after its last statement.
    const marker = `ui2_activity_${process.pid}`;
    await editorReplace(d(), `SELECT 1 AS own_${marker}`);
    await click(d(), '[data-testid="run"]');
    await eventually(() => psql(`SELECT count(*) FROM pg_stat_activity WHERE state = 'idle' AND application_name = 'tessary' AND query LIKE '%own_${marker}%'`) === '1', 'the kept session idle after its run');
    const ownPid = psql(`SELECT pid FROM pg_stat_activity WHERE application_name = 'tessary' AND query LIKE '%own_${marker}%'`);
    const sleeper = spawn('psql', ['-X', '-c', `SELECT pg_sleep(60) AS ${marker}`,
      `host=${pg.PG_HOST} port=${pg.PG_PORT} user=${pg.PG_USER} dbname=${pg.PG_DATABASE} sslmode=require`],
    { env: { ...process.env, PGPASSWORD: pg.PG_PASSWORD }, stdio: 'ignore' });
    try {
      await eventually(() => psql(`SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%AS ${marker}'`) !== '0', 'the sleeping query');
      await click(d(), '[data-testid="open-activity"]');
      await shows(d(), `AS ${marker}`);
      const own = await d().findElements(By.css(`[data-testid="activity-sessions"] tr[data-pid="${ownPid}"] td`));
      const cells = await Promise.all(own.map((c) => c.getText()));
      assert.deepEqual(cells.slice(0, 4), [ownPid, 'idle', 'tessary', pg.PG_USER]);
      assert.match(cells[5], new RegExp(`AS own_${marker}\\b`));
    } finally {
      sleeper.kill('SIGTERM');
    }
    await click(d(), '[data-testid="activity-close"]');

    // The closed tab's SQL comes back from recovery.
    await click(d(), '[data-testid="tabs"] .tab.active .close');
    await newQuery(d());
    // The closed tab reaches recovery with the next layout save: reopen the dialog until it shows.
    await eventually(async () => {
      await click(d(), '[data-testid="open-recovery"]');
      try {
        return await shows(d(), `INSERT INTO ${table} VALUES (1)`, 3000);
      } catch (e) {
        await click(d(), '[data-testid="recovery-close"]');
        throw e;
      }
    }, 'the closed tab in query recovery', 60000);
    await click(d(), '[data-testid="recovery-close"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="query-recovery"]'))).length === 0, 'the recovery dialog closed');

    // Ten results of about 4 MB each pass the 32 MiB cache: the oldest tab's is released.
    let first = null;
    for (let i = 0; i < 10; i++) {
      await runQuery(d(), `SELECT rpad('x', 2000, 'x') AS c${i} FROM generate_series(1, 1000) AS g`);
      const summary = await textWhenShown(d(), '[data-testid="result-summary"], [data-testid="query-error"]', `result ${i}`);
      if (i === 0) console.log(`# first result: ${summary}`);
      if (i === 0) first = await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getAttribute('data-doc');
    }
    // Eleven tabs overflow the strip; the first is activated as its click would.
    await d().executeScript('document.querySelector(arguments[0]).click()', `[data-testid="tabs"] [data-doc="${first}"]`);
    await shows(d(), 'This cached result was released to make room for newer results. Run again to reload it.');
  } finally {
    await app.quit();
    psql(`DROP TABLE IF EXISTS ${table}`);
    psql(`DROP TABLE IF EXISTS ${editTable}`);
  }
});

test('Explore: eight connections in one tree, a table in two clicks; the PostgreSQL catalogue, its DDL and a refresh; 50,000 rows sorted and paged; closing asks and waits; Production and favourites kept', async () => {
  const home = join(suite.root, 'explore-tree');
  mkdirSync(home, { recursive: true });
  const schema = `ui4_${process.pid}_${Date.now()}`;
  psql(`CREATE SCHEMA ${schema};
    CREATE TABLE ${schema}.customers (id int PRIMARY KEY, name text NOT NULL);
    INSERT INTO ${schema}.customers SELECT g, 'customer ' || g FROM generate_series(1, 100) g;
    CREATE TABLE ${schema}.orders (id int PRIMARY KEY, customer_id int NOT NULL REFERENCES ${schema}.customers (id), amount numeric(10,2) DEFAULT 0);
    INSERT INTO ${schema}.orders SELECT g, 1 + g % 100, g * 1.5 FROM generate_series(1, 50000) g;
    CREATE VIEW ${schema}.big_orders AS SELECT id, amount FROM ${schema}.orders WHERE amount > 1000;
    CREATE MATERIALIZED VIEW ${schema}.first_customers AS SELECT id, name FROM ${schema}.customers WHERE id <= 3;
    CREATE FUNCTION ${schema}.order_total(c int) RETURNS numeric LANGUAGE sql AS 'SELECT sum(amount) FROM ${schema}.orders WHERE customer_id = c';
    CREATE SEQUENCE ${schema}.invoice_numbers;
    CREATE TABLE ${schema}.slow (id int PRIMARY KEY, note text); INSERT INTO ${schema}.slow VALUES (1, 'a');
    CREATE FUNCTION ${schema}.slow_down() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN PERFORM pg_sleep(4); RETURN NEW; END';
    CREATE TRIGGER slow_update BEFORE UPDATE ON ${schema}.slow FOR EACH ROW EXECUTE FUNCTION ${schema}.slow_down()`);
  const shops = Array.from({ length: 7 }, (_, i) => `Shop ${i + 1}`);
  shops.forEach((_, i) => makeSqliteOrders(join(home, `shop${i + 1}.sqlite`), 10 + i));
  let app = await openApp(suite, home);
  const d = () => app.driver;
  const inTree = (name, css) => `[data-testid="table-browser"] [data-connection="${name}"] ${css}`;
  const activeTab = async () => (await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getText()).trim();
  try {
    await fillPostgres(d(), pg.PG_PASSWORD);
    await click(d(), '[data-testid="save-connection"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="home-connections"] [data-saved="Window PG"]'))).length === 1, 'PostgreSQL saved');
    for (const [i, name] of shops.entries()) {
      await fillConnection(d(), 'sqlite', name, { database: join(home, `shop${i + 1}.sqlite`) });
      await click(d(), '[data-testid="save-connection"]');
      await eventually(async () => (await d().findElements(By.css(`[data-testid="home-connections"] [data-saved="${name}"] [data-testid="connection-status"]`))).length === 1 &&
        (await d().findElement(By.css(`[data-testid="home-connections"] [data-saved="${name}"] [data-testid="connection-status"]`)).getText()) === 'Connected', `${name} connected`);
    }
    await screenshot(d(), 'ui4-home-connections');

    // Explore lists all eight, each with its kind and state; the third one's orders open in two
    // clicks, in a tab named for the table and the connection.
    await click(d(), '[data-nav="Explore"]');
    const names = await eventually(async () => {
      const found = await d().executeScript('return [...document.querySelectorAll("[data-testid=table-browser] [data-connection]")].map((e) => [e.dataset.connection, e.dataset.state])');
      return found.length === 8 ? found : null;
    }, 'eight connections in the tree');
    assert.ok(names.every(([, state]) => state === 'connected'), JSON.stringify(names));
    const third = names[2][0];
    assert.notEqual(third, 'Window PG');
    await click(d(), inTree(third, '.tree-connection-open'));
    await click(d(), inTree(third, '[data-table="main.orders"]'));
    await eventually(async () => (await activeTab()) === `orders · ${third}`, 'the orders tab');
    await screenshot(d(), 'ui4-explore-tree');

    // PostgreSQL's tree: the function, the sequence and the view with a view's own icon.
    await click(d(), inTree('Window PG', '.tree-connection-open'));
    await eventually(async () => (await d().findElements(By.css(inTree('Window PG', `[data-object="${schema}.order_total"][data-kind="function"]`)))).length === 1, 'the function');
    assert.equal((await d().findElements(By.css(inTree('Window PG', `[data-object="${schema}.invoice_numbers"][data-kind="sequence"]`)))).length, 1);
    assert.equal((await d().findElements(By.css(inTree('Window PG', `[data-table="${schema}.big_orders"][data-kind="view"] .icon-view`)))).length, 1);
    assert.equal((await d().findElements(By.css(inTree('Window PG', `[data-table="${schema}.orders"][data-kind="table"] .icon-table`)))).length, 1);
    // A materialized view is a relation of the tree with its own icon, and opens on its rows.
    assert.equal((await d().findElements(By.css(inTree('Window PG', `[data-table="${schema}.first_customers"][data-kind="materialized_view"] .icon-materialized_view`)))).length, 1);
    await click(d(), inTree('Window PG', `[data-table="${schema}.first_customers"]`));
    await eventually(async () => (await activeTab()) === 'first_customers · Window PG', 'the materialized view tab');
    await click(d(), '[data-testid="load-rows"]');
    await eventually(async () => (await d().findElement(By.css('[data-testid="page-info"]')).getText()) === 'Rows 1–3 of 3', 'the materialized view\'s rows');
    // A function and a sequence open their definitions, as the engine gives them.
    const definition = async () => eventually(async () => (await d().findElements(By.css('[data-testid="object-ddl"]')))[0]?.getText(), 'the definition');
    await click(d(), inTree('Window PG', `[data-object="${schema}.order_total"]`));
    assert.ok((await definition()).startsWith(`CREATE OR REPLACE FUNCTION ${schema}.order_total(c integer)`));
    await screenshot(d(), 'tree-function-definition');
    await click(d(), inTree('Window PG', `[data-object="${schema}.invoice_numbers"]`));
    await eventually(async () => (await definition()).startsWith(`CREATE SEQUENCE "${schema}"."invoice_numbers"\n  AS bigint\n  INCREMENT BY 1`), 'the sequence\'s definition');
    await screenshot(d(), 'tree-sequence-definition');

    // 50,000 rows: a header click sorts, the second descending; page 4 numbers on from 301 and
    // names the total.
    await click(d(), inTree('Window PG', `[data-table="${schema}.orders"]`));
    await eventually(async () => (await activeTab()) === 'orders · Window PG', 'the PostgreSQL orders tab');
    await click(d(), '[data-testid="load-rows"]');
    await eventually(async () => (await d().findElement(By.css('[data-testid="page-info"]')).getText()) === 'Rows 1–100 of 50,000', 'the first page and its total');
    await click(d(), '.rg-th[data-col="id"]');
    await eventually(async () => (await gridColumn(d(), 'id'))?.[0] === '1', 'ascending');
    await click(d(), '.rg-th[data-col="id"]');
    await eventually(async () => (await gridColumn(d(), 'id'))?.[0] === '50000', 'descending on the second click');
    assert.ok((await d().findElement(By.css('[data-testid="sort-chip"][data-sort="id"]')).getText()).includes('id ↓'));
    for (let p = 2; p <= 4; p++) {
      await click(d(), '[data-testid="page-next"]');
      await eventually(async () => (await d().findElement(By.css('[data-testid="page-info"]')).getText()) === `Rows ${(p - 1) * 100 + 1}–${p * 100} of 50,000`, `page ${p}`);
    }
    assert.equal(await d().executeScript('return document.querySelector("[data-testid=result-grid] .rg-row[data-row=\'0\'] .rg-gutter").textContent'), '301');
    assert.equal((await gridColumn(d(), 'id'))?.[0], '49700');
    await screenshot(d(), 'ui4-explore-page4');

    // Data and Structure in the same place; the DDL written from the structure.
    await click(d(), '[data-testid="mode-structure"]');
    const ddl = await eventually(async () => (await d().findElements(By.css('[data-testid="structure-ddl"] pre')))[0], 'the DDL');
    const ddlText = await ddl.getText();
    assert.ok(ddlText.startsWith(`CREATE TABLE "${schema}"."orders" (`), ddlText);
    assert.ok(ddlText.includes('REFERENCES') && ddlText.includes('PRIMARY KEY'), ddlText);
    assert.equal((await d().findElements(By.css('[data-testid="result-grid"]'))).length, 0);
    await screenshot(d(), 'ui4-explore-structure');
    await click(d(), '[data-testid="mode-data"]');
    assert.equal(await d().executeScript('return document.querySelector("[data-testid=result-grid] .rg-row[data-row=\'0\'] .rg-gutter").textContent'), '301');

    // The editing grid is the same virtual grid.
    await click(d(), '[data-testid="edit-rows"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="result-grid"][data-editable="true"] .rg-gutter'))).length > 0, 'the editable result grid');
    assert.equal((await d().findElements(By.css('[data-testid="edit-grid"]'))).length, 0);

    // A table made elsewhere shows after the tree's refresh.
    psql(`CREATE TABLE ${schema}.made_later (id int); CREATE FUNCTION ${schema}.made_later_fn() RETURNS int LANGUAGE sql AS 'SELECT 1'`);
    await click(d(), inTree('Window PG', '[data-testid="refresh-schema"]'));
    await eventually(async () => (await d().findElements(By.css(inTree('Window PG', `[data-table="${schema}.made_later"]`)))).length === 1, 'the new table after the refresh');
    await eventually(async () => (await d().findElements(By.css(inTree('Window PG', `[data-object="${schema}.made_later_fn"]`)))).length === 1, 'the new function after the refresh');

    // While an apply runs (its trigger sleeps 4 s), closing the tab is refused.
    await click(d(), inTree('Window PG', `[data-table="${schema}.slow"]`));
    await click(d(), '[data-testid="load-rows"]');
    await eventually(async () => (await gridColumn(d(), 'note'))?.[0] === 'a', 'the slow row');
    await click(d(), '[data-testid="edit-rows"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="result-grid"][data-editable="true"]'))).length === 1, 'editing');
    const cell = await d().executeScript(`const g = document.querySelector('[data-testid="result-grid"]');
      const at = [...g.querySelectorAll('.rg-th')].find((h) => h.dataset.col === 'note').getAttribute('aria-colindex');
      return g.querySelector('.rg-row[data-row="0"] .rg-td[aria-colindex="' + at + '"]');`);
    await d().actions().doubleClick(cell).perform();
    const input = await eventually(async () => (await d().findElements(By.css('[data-testid="cell-input"]')))[0], 'the cell editor');
    await input.sendKeys('b', Key.ENTER);
    await click(d(), '[data-testid="edit-preview-button"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="edit-preview"]'))).length === 1, 'the preview');
    await click(d(), '[data-testid="edit-apply"]');
    await click(d(), '[data-testid="tabs"] .tab.active .close');
    await shows(d(), 'Wait for the active operation to finish before leaving or disconnecting.');
    assert.equal(await activeTab(), 'slow · Window PG');
    await eventually(async () => (await d().findElement(By.css('[data-testid="edit-count"]')).getText()) === '0 staged changes', 'the applied edit', 60000);

    // Closing a tab with an open transaction asks; Cancel keeps the tab and the transaction.
    await click(d(), '[data-nav="Home"]');
    await click(d(), '[data-testid="home-connections"] [data-saved="Window PG"] [data-testid="connection-query"]');
    const marker = `tx_${schema}`;
    await editorType(d(), `SELECT '${marker}' AS marker`);
    await click(d(), '[data-testid="keep-session"]');
    await click(d(), '[data-testid="tx-begin"]');
    await shows(d(), 'Session transaction');
    await runShortcut(d());
    await waitForRows(d(), 1, 'the marker read in the transaction');
    // This tab's transaction on the server, found by the statement it last ran.
    const idleInTransaction = () => psql(`SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction' AND query LIKE '%${marker}%' AND pid <> pg_backend_pid()`);
    await eventually(() => idleInTransaction() === '1', 'the open transaction');
    const question = async () => {
      await eventually(async () => (await d().findElements(By.css('[data-testid="confirm"]'))).length === 1, 'the question');
      return d().findElement(By.css('[data-testid="confirm"]')).getText();
    };
    const queryTab = await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getAttribute('data-doc');
    // The tree's refresh asks, says the transaction stays open, and it does.
    await d().executeScript('document.querySelector(arguments[0]).click()', '[data-testid="tabs"] .tab[data-kind="Explore"]');
    await click(d(), inTree('Window PG', '[data-testid="refresh-schema"]'));
    const refreshText = await question();
    assert.ok(refreshText.startsWith('Refresh schema?') && refreshText.includes('stays open') && !refreshText.includes('rolled back'), refreshText);
    await screenshot(d(), 'refresh-asks');
    await click(d(), '[data-testid="confirm-yes"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="confirm"]'))).length === 0, 'the refresh question closed');
    assert.equal(idleInTransaction(), '1');
    // Closing the tab asks what it does; Cancel keeps the tab and the transaction.
    await d().executeScript('document.querySelector(arguments[0]).click()', `[data-testid="tabs"] [data-doc="${queryTab}"]`);
    await shows(d(), 'Session transaction');
    await click(d(), '[data-testid="tabs"] .tab.active .close');
    const closeText = await question();
    assert.ok(closeText.startsWith('Close tab?') && closeText.includes('Closing this tab rolls back its open transaction and ends its database session.'), closeText);
    await screenshot(d(), 'ui4-close-asks');
    await click(d(), '[data-testid="confirm-no"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="confirm"]'))).length === 0, 'the question closed');
    await shows(d(), 'Session transaction');
    assert.equal(idleInTransaction(), '1');
    await click(d(), '[data-testid="tabs"] .tab.active .close');
    await click(d(), '[data-testid="confirm-yes"]');
    await eventually(() => idleInTransaction() === '0', 'the transaction given up with its tab');
    // A tab that holds nothing closes without a question.
    await newQuery(d());
    const plain = await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getAttribute('data-doc');
    await click(d(), '[data-testid="tabs"] .tab.active .close');
    await eventually(async () => (await d().findElements(By.css(`[data-testid="tabs"] [data-doc="${plain}"]`))).length === 0, 'the plain tab closed');
    assert.equal((await d().findElements(By.css('[data-testid="confirm"]'))).length, 0);

    // Organised on Connections: Production, a favourite, a group.
    await click(d(), '[data-nav="Connections"]');
    const row = (name) => `[data-testid="saved-connections"] [data-saved="${name}"]`;
    await pickOption(d(), `${row('Window PG')} [data-testid="field-environment"]`, 'Production');
    await eventually(async () => (await d().findElements(By.css(`${row('Window PG')} [data-testid="environment-badge"]`))).length === 1, 'the Production badge');
    await click(d(), `${row('Window PG')} [data-testid="toggle-favorite"]`);
    await typeInto(d(), `${row('Shop 1')} [data-testid="field-group"]`, 'Team A');
    await d().findElement(By.css(`${row('Shop 1')} [data-testid="field-group"] input`)).sendKeys(Key.ENTER);
    await eventually(async () => (await text(d())).includes('TEAM A') || (await text(d())).includes('Team A'), 'the group heading');
    // Connections is a page of its own: the tabs are back with Explore.
    await click(d(), '[data-nav="Explore"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="tabs"] .tab[data-kind="Explore"].production'))).length > 0, 'the marked tabs');
    await d().executeScript('document.querySelector(arguments[0]).click()', '[data-testid="tabs"] .tab[data-kind="Explore"].production');
    await eventually(async () => (await d().findElement(By.css('[data-testid="production-note"]')).getText()) === 'Connected to a Production environment — double-check changes before running', 'the note');
    await screenshot(d(), 'ui4-production');
  } finally {
    await app.quit();
  }
  // Favourite, group and environment survive a restart.
  app = await openApp(suite, home);
  try {
    await click(d(), '[data-nav="Connections"]');
    const row = (name) => `[data-testid="saved-connections"] [data-saved="${name}"]`;
    await eventually(async () => (await d().findElements(By.css(`${row('Window PG')} [data-testid="toggle-favorite"][aria-pressed="true"]`))).length === 1, 'the favourite after a restart');
    assert.equal(await d().findElement(By.css(`${row('Window PG')} [data-testid="environment-badge"]`)).getText(), 'Production');
    assert.equal(await d().findElement(By.css(`${row('Shop 1')} [data-testid="field-group"] input`)).getAttribute('value'), 'Team A');
    await screenshot(d(), 'ui4-connections-after-restart');
  } finally {
    await app.quit();
    psql(`DROP SCHEMA ${schema} CASCADE`);
  }
});

// The whole rows the grid on show has room for.
const rowsInView = (driver) => driver.executeScript('const v = document.querySelector("[data-testid=grid-viewport]"); return v ? Math.floor(v.clientHeight / 26) : 0');

test('Explore: staged edits live with their tab; the rows take the room at 1400×900 and 1024×700, in view and edit mode, on a Production connection too', async () => {
  const home = join(suite.root, 'explore-room');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  const count = () => d().findElement(By.css('[data-testid="edit-count"]')).getText();
  try {
    await openSample(d());
    await click(d(), '[data-testid="load-rows"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="result-grid"] .rg-row'))).length > 0, 'invoice rows');
    const samplePath = await bridgeCall(d(), 'sample_database');
    const ids = (await gridColumn(d(), 'id')).slice(0, 2);
    const statuses = () => execFileSync('sqlite3', [samplePath, `SELECT group_concat(status) FROM invoices WHERE id IN (${ids.join(',')}) ORDER BY id`]).toString().trim();
    const before = statuses();

    // The room: whole rows in view at each size, before and while editing.
    const measured = [];
    for (const editing of [false, true]) {
      if (editing) await click(d(), '[data-testid="edit-rows"]');
      for (const [width, height, least] of [[1400, 900, 15], [1024, 700, 8]]) {
        await d().manage().window().setRect({ width, height });
        const rows = await eventually(async () => {
          const n = await rowsInView(d());
          return n >= least ? n : null;
        }, `${least} rows at ${width}×${height}${editing ? ' while editing' : ''}`);
        measured.push(`${width}×${height}${editing ? ' edit' : ''}: ${rows}`);
        await screenshot(d(), `explore-${width}x${height}${editing ? '-edit' : ''}`);
      }
    }

    // Two staged cells, another tab, and back: both still staged, drawn on their rows.
    await stageCell(d(), 'id', ids[0], 'status', 'ui7_first');
    await stageCell(d(), 'id', ids[1], 'status', 'ui7_second');
    await eventually(async () => (await count()) === '2 staged changes', 'two staged changes');
    const invoices = await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getAttribute('data-doc');
    await newQuery(d());
    await d().executeScript('document.querySelector(arguments[0]).click()', `[data-testid="tabs"] [data-doc="${invoices}"]`);
    await eventually(async () => (await count()) === '2 staged changes', 'the staged changes back with their tab');
    assert.deepEqual((await gridColumn(d(), 'status')).slice(0, 2), ['ui7_first', 'ui7_second']);
    await screenshot(d(), 'explore-staged-after-switch');

    // Closing asks; Cancel keeps both; agreed, they are gone and nothing reached the file.
    await click(d(), '[data-testid="tabs"] .tab.active .close');
    await eventually(async () => (await d().findElements(By.css('[data-testid="confirm"]'))).length === 1, 'the question');
    assert.ok((await d().findElement(By.css('[data-testid="confirm"]')).getText()).includes('Closing this tab discards its staged edits.'));
    await click(d(), '[data-testid="confirm-no"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="confirm"]'))).length === 0, 'the question closed');
    assert.equal(await count(), '2 staged changes');
    await click(d(), '[data-testid="tabs"] .tab.active .close');
    await click(d(), '[data-testid="confirm-yes"]');
    await eventually(async () => (await d().findElements(By.css(`[data-testid="tabs"] [data-doc="${invoices}"]`))).length === 0, 'the tab closed');
    assert.equal(statuses(), before);

    // On a Production connection the note takes its line and the rows still have the room.
    await click(d(), '[data-nav="Connections"]');
    await pickOption(d(), '[data-testid="saved-connections"] [data-saved="Sample SaaS data"] [data-testid="field-environment"]', 'Production');
    await click(d(), '[data-nav="Home"]');
    await click(d(), '[data-testid="open-sample"]');
    await click(d(), '[data-testid="load-rows"]');
    await click(d(), '[data-testid="edit-rows"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="production-note"]'))).length === 1, 'the Production note');
    const production = await eventually(async () => {
      const n = await rowsInView(d());
      return n >= 8 ? n : null;
    }, '8 rows while editing on a Production connection at 1024×700');
    measured.push(`1024×700 edit, Production: ${production}`);
    await screenshot(d(), 'explore-1024x700-edit-production');
    console.log(`# rows in view: ${measured.join('; ')}`);
  } finally {
    await app.quit();
  }
});

test('Explore at 1400×900 and 1024×700: a definition takes the table\'s place; a new staged change clears the last outcome; a locked row\'s apply says it waits; the tree walked and opened by keyboard; SQLite and DuckDB views drawn as views', async () => {
  const home = join(suite.root, 'explore-own');
  mkdirSync(home, { recursive: true });
  const schema = `ui8_${process.pid}_${Date.now()}`;
  psql(`CREATE SCHEMA ${schema};
    CREATE TABLE ${schema}.orders (id int PRIMARY KEY, note text NOT NULL);
    INSERT INTO ${schema}.orders SELECT g, 'order ' || g FROM generate_series(1, 200) g;
    CREATE FUNCTION ${schema}.order_count() RETURNS bigint LANGUAGE sql AS 'SELECT count(*) FROM ${schema}.orders'`);
  execFileSync('python3', ['-c', `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.executescript('CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT); CREATE VIEW cheap_items AS SELECT id FROM items;')
c.commit()
one = sqlite3.connect(sys.argv[2])
one.execute('CREATE TABLE notes (id INTEGER PRIMARY KEY)')
one.commit()`, join(home, 'views.sqlite'), join(home, 'one.sqlite')]);
  makeDuckdbFile(join(home, 'views.duckdb'), 'CREATE TABLE events (id INTEGER, name VARCHAR); CREATE VIEW recent_events AS SELECT id FROM events');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  const inTree = (name, css) => `[data-testid="table-browser"] [data-connection="${name}"] ${css}`;
  const shown = async (css) => {
    const found = await d().findElements(By.css(css));
    return found.length > 0 && found[0].isDisplayed();
  };
  const focused = () => d().executeScript('return document.activeElement?.dataset.treeKey ?? null');
  const key = async (k) => (await d().switchTo().activeElement()).sendKeys(k);
  // A connection's branch of the tree, opened unless it is.
  const openBranch = async (name) => {
    const entry = await eventually(async () => (await d().findElements(By.css(inTree(name, '.tree-connection-open'))))[0], `${name} in the tree`);
    if ((await entry.getAttribute('aria-expanded')) !== 'true') await click(d(), inTree(name, '.tree-connection-open'));
    await eventually(async () => (await d().findElement(By.css(inTree(name, '.tree-connection-open'))).getAttribute('aria-expanded')) === 'true', `${name} open`);
  };
  const message = async () => (await d().findElements(By.css('[data-testid="edit-message"]'))).length
    ? d().findElement(By.css('[data-testid="edit-message"]')).getText() : '';
  try {
    await addPostgres(d());
    await addConnection(d(), 'sqlite', 'Views SQLite', { database: join(home, 'views.sqlite') });
    await addConnection(d(), 'duckdb', 'Views Duck', { database: join(home, 'views.duckdb') });
    await addConnection(d(), 'sqlite', 'One table', { database: join(home, 'one.sqlite') });
    for (const [width, height] of [[1400, 900], [1024, 700]]) {
      const size = `${width}x${height}`;
      await d().manage().window().setRect({ width, height });
      await click(d(), '[data-nav="Explore"]');
      // Views on the file kinds are drawn as views; one table is counted as one.
      for (const [name, view] of [['Views SQLite', 'main.cheap_items'], ['Views Duck', 'main.recent_events']]) {
        await openBranch(name);
        await eventually(async () => (await d().findElements(By.css(inTree(name, `[data-table="${view}"][data-kind="view"] .icon-view`)))).length === 1, `${view} as a view`);
      }
      assert.equal((await d().findElements(By.css(inTree('Views SQLite', '[data-table="main.items"][data-kind="table"]')))).length, 1);
      await openBranch('One table');
      assert.match(await textWhenShown(d(), inTree('One table', '[data-testid="schema-label"]'), 'the count'), / · 1 table or view$/);
      await screenshot(d(), `explore-views-${size}`);

      // The tree by keyboard alone: one Tab stop, the arrows walk it, Left closes, Right opens,
      // Enter opens the entry.
      assert.equal(await d().executeScript('return document.querySelectorAll(\'[data-testid="table-browser"] [role="treeitem"][tabindex="0"]\').length'), 1);
      await d().executeScript('document.querySelector(\'[data-testid="table-browser"] [role="treeitem"][tabindex="0"]\').focus()');
      await key(Key.HOME);
      const first = await focused();
      assert.match(first, /^connection:/);
      await eventually(async () => {
        if ((await focused()) === 'connection:' + (await d().executeScript('return document.querySelector(\'[data-connection="Views SQLite"] [role="treeitem"]\').dataset.treeKey.slice(11)'))) return true;
        await key(Key.ARROW_DOWN);
        return false;
      }, 'the SQLite connection reached by the arrows');
      await key(Key.ARROW_LEFT);
      await eventually(async () => (await d().findElement(By.css(inTree('Views SQLite', '.tree-connection-open'))).getAttribute('aria-expanded')) === 'false', 'closed by Left');
      await key(Key.ARROW_RIGHT);
      await eventually(async () => (await d().findElement(By.css(inTree('Views SQLite', '.tree-connection-open'))).getAttribute('aria-expanded')) === 'true', 'opened by Right');
      // Right steps into the open entry, onto its first table or view.
      await key(Key.ARROW_RIGHT);
      assert.match(await focused(), /:main\.cheap_items$/);
      await key(Key.ARROW_DOWN);
      assert.match(await focused(), /:main\.items$/);
      await key(Key.ARROW_UP);
      assert.equal(await d().executeScript('return document.querySelectorAll(\'[data-testid="table-browser"] [role="treeitem"][tabindex="0"]\').length'), 1);
      await screenshot(d(), `explore-tree-keys-${size}`);
      await key(Key.ENTER);
      await eventually(async () => (await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getText()).trim() === 'cheap_items · Views SQLite', 'the view opened by Enter');

      // A definition picked in the tree takes the table's place: nothing of the orders page shows.
      await openBranch('Window PG');
      await click(d(), inTree('Window PG', `[data-table="${schema}.orders"]`));
      await click(d(), '[data-testid="load-rows"]');
      await eventually(async () => (await d().findElement(By.css('[data-testid="page-info"]')).getText()) === 'Rows 1–100 of 200', 'the orders page');
      await click(d(), inTree('Window PG', `[data-object="${schema}.order_count"]`));
      await textWhenShown(d(), '[data-testid="object-ddl"]', 'the function\'s definition');
      assert.equal(await d().executeScript('return document.querySelector(".explore-title").textContent'), `${schema}.order_count`);
      for (const css of ['[data-testid="explore-bar"]', '[data-testid="page-info"]', '[data-testid="result-grid"]']) assert.equal(await shown(css), false, css);
      await screenshot(d(), `explore-definition-${size}`);
      await click(d(), '[data-testid="object-back"]');
      await eventually(() => shown('[data-testid="result-grid"]'), 'the orders back');

      // An applied change's outcome goes once another change is staged.
      await editCell(d(), 'id', '1', 'note', `applied at ${size}`);
      assert.equal(await message(), 'Changes applied (1 row).');
      await eventually(async () => (await gridColumn(d(), 'id'))?.includes('3'), 'the rows read again');
      await stageCell(d(), 'id', '3', 'note', 'staged');
      await eventually(async () => (await d().findElement(By.css('[data-testid="edit-count"]')).getText()) === '1 staged change', 'the new staged change');
      assert.equal(await message(), '');
      await screenshot(d(), `explore-staged-after-apply-${size}`);
      await click(d(), '[data-testid="edit-discard"]');

      // Another session holds row 2: the apply says it may be waiting for that lock until it answers.
      const marker = `ui8_lock_${process.pid}_${width}`;
      const holder = spawn('psql', ['-X', '-c', `BEGIN; SELECT id AS ${marker} FROM ${schema}.orders WHERE id = 2 FOR UPDATE; SELECT pg_sleep(30);`,
        `host=${pg.PG_HOST} port=${pg.PG_PORT} user=${pg.PG_USER} dbname=${pg.PG_DATABASE} sslmode=require`],
      { env: { ...process.env, PGPASSWORD: pg.PG_PASSWORD }, stdio: 'ignore' });
      try {
        await eventually(() => psql(`SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid) WHERE a.query LIKE '%AS ${marker}%' AND l.mode = 'RowShareLock'`) !== '0', 'the row lock held');
        await stageCell(d(), 'id', '2', 'note', 'blocked');
        await click(d(), '[data-testid="edit-preview-button"]');
        await textWhenShown(d(), '[data-testid="edit-preview"]', 'the preview');
        // What the panel says while the apply runs, kept as it shows.
        await d().executeScript(`window.__waitingSaid = [];
          new MutationObserver(() => { const w = document.querySelector('[data-testid="edit-waiting"]'); if (w) window.__waitingSaid.push(w.textContent); })
            .observe(document.body, { subtree: true, childList: true, characterData: true });`);
        await click(d(), '[data-testid="edit-apply"]');
        const waiting = await eventually(async () => (await d().findElements(By.css('[data-testid="edit-waiting"]')))[0], 'the waiting sentence', 15000);
        writeFileSync(join(process.env.TESSARY_WINDOW_ARTEFACTS ?? home, `explore-apply-waiting-${size}.png`), await d().takeScreenshot(), 'base64');
        void waiting;
        const said = await eventually(async () => (await message()) ? d().executeScript('return window.__waitingSaid') : null, 'the apply\'s outcome', 30000);
        assert.ok(said.includes('Waiting for the database: another session may hold a lock on these rows. The apply waits for it for up to 15 seconds.'), JSON.stringify(said));
        assert.equal((await d().findElements(By.css('[data-testid="edit-waiting"]'))).length, 0);
        await click(d(), '[data-testid="edit-discard"]');
      } finally {
        holder.kill('SIGTERM');
      }
      await click(d(), '[data-testid="edit-done"]');
    }
  } finally {
    await app.quit();
    psql(`DROP SCHEMA ${schema} CASCADE`);
  }
});
