// The Query tab: the SQL editor, its runs, plans, scripts and assistant.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openApp, eventually, text, queueDialogAnswer, startModelServer, screenshot, By, Key } from './harness.mjs';
import { test, pg, suite, click, settingsTab, typeInto, shows, runShortcut, newQuery, editorType, bridgeCall, pickOption, contrasts, psql,
  saveAiProfile, addPostgres, runQuery, waitForRows, gridShows, openTable, openSample, sqlEditor, textWhenShown, addConnection, makeDuckdbFile } from './helpers.mjs';

test('query and settings: a read with cancel; theme and sidebar survive a restart', async () => {
  const home = join(suite.root, 'query');
  let app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await shows(d(), 'No saved connections yet.');
    await addPostgres(d());
    await runQuery(d(), 'SELECT g FROM generate_series(1,3) AS g');
    await waitForRows(d(), 3);

    await runQuery(d(), 'UPDATE pg_class SET relname = relname WHERE false');
    // A write asks first; declined, nothing runs.
    await click(d(), '[data-testid="confirm-no"]');
    const gate = await textWhenShown(d(), '[data-testid="query-error"]', 'the read gate');
    assert.ok(gate.length > 0);

    // Cancel stops the statement on the server, not only in the window.
    const marker = `ui_cancel_${process.pid}`;
    const active = () => psql(`SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%AS ${marker}%' AND pid <> pg_backend_pid()`, { admin: true });
    const serverLog = join(pg.SERVICES_DIR, 'postgres', 'server.log');
    const cancelsBefore = readFileSync(serverLog, 'utf8').split('canceling statement due to user request').length;
    await newQuery(d());
    await editorType(d(), `SELECT count(*) AS ${marker} FROM generate_series(1, 2000000000)`);
    await click(d(), '[data-testid="run"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="running"]'))).length === 1, 'running');
    await eventually(() => active() === '1', 'the statement on the server');
    await click(d(), '[data-testid="cancel"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="running"]'))).length === 0, 'stopped');
    await shows(d(), 'Query cancelled');
    // A cancel request is answered before the server's backend acts on it: the statement ends
    // on the server soon after, not necessarily by the time the window says so.
    await eventually(() => active() === '0', 'the statement ended on the server');
    await eventually(() => readFileSync(serverLog, 'utf8').split('canceling statement due to user request').length > cancelsBefore,
      'the server log of the cancel');

    // The query time limit is the server's too: at 60 seconds a 20-second statement completes;
    // at 15 it ends with the time limit's sentence, not the server's text.
    const sleep = async (limit) => {
      await click(d(), '[data-nav="Settings"]');
      await pickOption(d(), '[data-testid="query-time-limit"]', String(limit));
      await eventually(async () => (await bridgeCall(d(), 'settings_get')).preferences.queryTimeoutSecs === limit, `the limit ${limit} saved`);
      await newQuery(d());
      await editorType(d(), 'SELECT pg_sleep(20)');
      await click(d(), '[data-testid="run"]');
      await click(d(), '[data-testid="confirm-yes"]');
    };
    await sleep(60);
    await waitForRows(d(), 1, 'the completed sleep', 120000);
    await sleep(15);
    await shows(d(), 'Query stopped after 15 seconds (Settings \u203a Query time limit).', 120000);
    assert.ok(!(await text(d())).includes('canceling statement due to statement timeout'));


    // Open… reads the file that the (answered) file dialog chose.
    const sqlFile = join(home, 'answer.sql');
    writeFileSync(sqlFile, 'SELECT 42 AS answer_from_file');
    queueDialogAnswer(home, sqlFile);
    await click(d(), '[data-testid="open-file"]');
    await shows(d(), 'SELECT 42 AS answer_from_file');

    await settingsTab(d(), 'Appearance');
    await click(d(), '[data-testid="theme-light"]');
    await eventually(async () => d().executeScript('return document.documentElement.classList.contains("light")'), 'light theme');
    await shows(d(), 'Saved');
    await eventually(async () => (await bridgeCall(d(), 'settings_get')).preferences.theme === 'light', 'the light theme saved');
    await click(d(), '[data-nav="collapse"]');
  } finally {
    await app.quit();
  }
  app = await openApp(suite, home);
  try {
    await eventually(async () => d().executeScript('return document.documentElement.classList.contains("light")'), 'light theme after restart');
    const collapsed = await d().executeScript('return document.querySelector("[data-testid=sidebar]").classList.contains("collapsed")');
    assert.equal(collapsed, true);
  } finally {
    await app.quit();
  }
});

test('PostgreSQL structure and plans: four tables for a table with keys and a check; the plan tree of a join; a syntax error announced; a server error marked where it points', async () => {
  const home = join(suite.root, 'structure');
  const suffix = `${process.pid}_${Date.now()}`;
  const parent = `ui3_parent_${suffix}`;
  const child = `ui3_child_${suffix}`;
  psql(`CREATE TABLE ${parent} (id int PRIMARY KEY); CREATE TABLE ${child} (id int PRIMARY KEY, code text, parent_id int REFERENCES ${parent} (id), amount int CHECK (amount > 0));
    CREATE UNIQUE INDEX ${child}_code ON ${child} (code)`);
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await addPostgres(d());
    await openTable(d(), `public.${child}`);
    await click(d(), '[data-testid="mode-structure"]');
    const view = await eventually(async () => (await d().findElements(By.css('[data-testid="structure-view"]')))[0], 'the structure');
    assert.equal((await view.findElements(By.css('table'))).length, 4);
    const shown = await view.getText();
    for (const part of ['PK', 'UQ', 'FK', `${child}_code`, `public.${parent} (id)`, 'CHECK']) assert.ok(shown.includes(part), part);
    assert.ok(!shown.includes('Authoritative') && !shown.includes('"status"'), 'no internal sentence or raw record');

    // The plan of a join: one tree row per node of the server's own plan.
    const sql = `SELECT * FROM ${child} c JOIN ${parent} p ON p.id = c.parent_id`;
    const nodes = (JSON.stringify(JSON.parse(psql(`EXPLAIN (FORMAT JSON) ${sql}`))).match(/"Node Type"/g) ?? []).length;
    assert.ok(nodes >= 3);
    await newQuery(d());
    await editorType(d(), sql);
    await click(d(), '[data-testid="explain"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="plan-node"]'))).length === nodes, `${nodes} plan nodes`);
    assert.equal((await d().findElements(By.css('[data-testid="plan-slowest"]'))).length, 1);
    assert.ok((await d().findElement(By.css('[data-testid="plan-tree"]')).getText()).includes(child));

    // A syntax error is announced. The statement check refuses it before the server sees it, with
    // the place where it stopped, and the editor marks that word.
    await runQuery(d(), 'selec id from t');
    const error = await eventually(async () => (await d().findElements(By.css('[data-testid="query-error"]')))[0], 'the error');
    assert.equal(await error.getAttribute('role'), 'alert');
    assert.equal(await error.getText(), 'Unsupported SQL statement at line 1, column 1.');
    const refusedMark = await eventually(async () => (await d().findElements(By.css('[data-error-line="1"] .cm-error-mark')))[0], 'the refusal mark');
    assert.equal(await refusedMark.getText(), 'selec');

    // An error the server places: a reviewed write (rolled back) naming a missing column is
    // marked at the column PostgreSQL reported, and announced.
    await newQuery(d());
    const write = `UPDATE ${child} SET amount = nosuch`;
    await editorType(d(), write);
    await click(d(), '[data-testid="rollback-writes"]');
    await runShortcut(d());
    await click(d(), '[data-testid="confirm-yes"]');
    const placed = await eventually(async () => (await d().findElements(By.css('[data-testid="query-error"]')))[0], 'the server error');
    assert.equal(await placed.getAttribute('role'), 'alert');
    assert.equal(await placed.getText(), 'column "nosuch" does not exist');
    const mark = await eventually(async () => (await d().findElements(By.css('[data-error-line="1"] .cm-error-mark')))[0], 'the error mark');
    assert.equal(await mark.getAttribute('data-error-column'), String(write.indexOf('nosuch') + 1));
    assert.equal(await mark.getText(), 'nosuch');
  } finally {
    await app.quit();
    psql(`DROP TABLE ${child}; DROP TABLE ${parent}`);
  }
});

test('SQL editor assistant on SQLite: Build shows the exact request, Send puts the proposal into the editor, and nothing runs', async () => {
  const server = await startModelServer();
  const home = join(suite.root, 'assist');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await saveAiProfile(d(), server);
    await click(d(), '[data-nav="Home"]');
    await openSample(d());
    const db = join(home, 'data', 'app.tessary.desktop', 'workspace.sqlite');
    const history = () => execFileSync('sqlite3', [db, 'SELECT count(*) FROM query_history']).toString().trim();
    const before = history();
    const proposal = 'SELECT id, status FROM invoices ORDER BY id LIMIT 10';
    await server.script([{ path: '/v1/chat/completions', reply: { text: JSON.stringify({
      sql: proposal, explanation: 'Lists the first invoices.', assumptions: ['ids grow over time'], clarification: null }) } }]);
    await newQuery(d());
    await click(d(), '[data-testid="toggle-assistant"]');
    await typeInto(d(), '[data-testid="assist-question"]', 'the first ten invoices');
    await click(d(), '[data-testid="assist-prepare"]');
    const body = await eventually(async () => {
      const found = await d().findElements(By.css('[data-testid="assist-body"]'));
      return found.length ? JSON.parse(await found[0].getText()) : null;
    }, 'the request preview');
    assert.equal(await d().findElement(By.css('[data-testid="assist-endpoint"]')).getText(), `${server.base}/chat/completions`);
    assert.equal(body.model, 'tiny-model');
    assert.equal(JSON.parse(body.messages[1].content).question, 'the first ten invoices');
    assert.equal((await server.requests()).length, 0);
    await click(d(), '[data-testid="assist-send"]');
    await shows(d(), 'Lists the first invoices.');
    await shows(d(), 'AI updated the query. Review it before running.');
    const editorText = await d().executeScript('return document.querySelector(\'[data-testid="sql-editor"] .cm-content\').innerText');
    assert.equal(editorText.trim(), proposal);
    const sent = await server.requests();
    assert.equal(sent.length, 1);
    assert.deepEqual(JSON.parse(sent[0].body), body);
    assert.equal(history(), before);
  } finally {
    await app.quit();
    server.stop();
  }
});

test('SQL editor as a daily tool: completion from the schema, error positions, scripts, one grid, a split that stays, the status bar of the active tab', async () => {
  const home = join(suite.root, 'daily');
  psql(`DROP TABLE IF EXISTS customers; CREATE TABLE customers (id int PRIMARY KEY, name text NOT NULL, country text, active boolean NOT NULL);
    INSERT INTO customers SELECT g, 'customer ' || g, CASE WHEN g % 3 = 0 THEN 'NZ' ELSE 'DE' END, g % 2 = 0 FROM generate_series(1, 40) AS g`);
  let app = await openApp(suite, home);
  const d = () => app.driver;
  const content = () => sqlEditor(d());
  // The draft from a file (Open…): keys that need Shift lose it when typed in this driver.
  const openDraft = async (name, sql) => {
    const file = join(home, name);
    writeFileSync(file, sql);
    await newQuery(d());
    queueDialogAnswer(home, file);
    await click(d(), '[data-testid="open-file"]');
    await eventually(async () => (await (await content()).getText()).startsWith(sql.slice(0, 6)), name);
  };
  const offered = () => eventually(async () => {
    const labels = await d().executeScript('return [...document.querySelectorAll(".cm-tooltip-autocomplete li .cm-completionLabel")].map((e) => e.textContent)');
    return labels.length ? labels : null;
  }, 'the completion popup');
  const errorText = () => textWhenShown(d(), '[data-testid="query-error"]', 'the error');
  try {
    await d().manage().window().setRect({ width: 1280, height: 736 });
    await addPostgres(d());

    // Completion from the connection's schema: tables after FROM, the columns of the table read.
    await openDraft('complete.sql', 'SELECT * FROM c');
    await (await content()).click();
    await (await content()).sendKeys(Key.END, 'u');
    const tables = await offered();
    assert.equal(tables[0], 'customers', tables.join(','));
    await screenshot(d(), 'completion-tables-dark');
    const popupContrast = async () => contrasts(d(), {
      popup: '.cm-tooltip-autocomplete li:not([aria-selected]) .cm-completionLabel',
      popupSelected: '.cm-tooltip-autocomplete li[aria-selected] .cm-completionLabel',
      detail: '.cm-tooltip-autocomplete li[aria-selected] .cm-completionDetail',
    });
    for (const [name, ratio] of Object.entries(await popupContrast())) assert.ok(ratio >= 4.5, `dark ${name}: ${ratio}`);
    await (await content()).sendKeys(Key.ESCAPE);
    await newQuery(d());
    await editorType(d(), 'SELECT na FROM customers WHERE coun');
    // The popup may still show what an earlier keystroke offered: wait for the last one's.
    await eventually(async () => (await offered()).includes('country'), 'country offered at "coun"');
    await (await content()).sendKeys(Key.ESCAPE, Key.HOME, ...Array(9).fill(Key.ARROW_RIGHT), Key.chord(Key.CONTROL, Key.SPACE));
    await eventually(async () => (await offered()).includes('name'), 'name offered at "na"');
    await screenshot(d(), 'completion-columns-dark');
    await (await content()).sendKeys(Key.ESCAPE);

    // Our own check places its refusal; a statement that stops short is marked at its end.
    await runQuery(d(), 'SELEC id FROM customers');
    assert.equal(await errorText(), 'Unsupported SQL statement at line 1, column 1.');
    assert.equal(await (await eventually(async () => (await d().findElements(By.css('.cm-error-mark')))[0], 'the mark')).getText(), 'SELEC');
    await screenshot(d(), 'error-position');
    await openDraft('short.sql', 'SELECT 1 +');
    await runShortcut(d());
    assert.equal(await errorText(), 'Unsupported SQL statement at line 1, column 11.');
    const end = await eventually(async () => (await d().findElements(By.css('.cm-error-mark')))[0], 'the end mark');
    assert.deepEqual([await end.getText(), await end.getAttribute('data-error-column')], ['+', '11']);

    // A script: Run asks which, and three statements give three outcomes; a failing second stops
    // the script and is marked where the server points.
    await openDraft('script.sql', 'SELECT count(*) AS n FROM customers;\nSELECT name FROM customers ORDER BY id LIMIT 3;\nSELECT 42 AS answer;');
    await click(d(), '[data-testid="run"]');
    await click(d(), '[data-menu="Run script"]');
    const lines = async (n) => eventually(async () => {
      const found = await d().findElements(By.css('[data-testid="script-outcome"] .what'));
      return found.length === n ? Promise.all(found.map((f) => f.getText())) : null;
    }, `${n} outcomes`);
    assert.deepEqual((await lines(3)).map((l) => l.replace(/ · \d+ ms$/, '')), ['1 row', '3 rows', '1 row']);
    await shows(d(), '3 of 3 statements ran.');
    await screenshot(d(), 'script-outcomes');
    await openDraft('failing.sql', 'SELECT 1 AS a;\nSELECT nosuch FROM customers;\nSELECT 3 AS c;');
    await (await content()).sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, Key.ENTER));
    const failed = await lines(2);
    assert.equal(failed[1], 'column "nosuch" does not exist');
    assert.equal(await errorText(), 'column "nosuch" does not exist');
    const placed = await eventually(async () => (await d().findElements(By.css('[data-error-line="2"] .cm-error-mark')))[0], 'the mark on line 2');
    assert.equal(await placed.getText(), 'nosuch');

    // History: the failed statement under the connection's name, with its duration and sentence,
    // found by a word of its SQL.
    await click(d(), '[data-nav="History"]');
    await typeInto(d(), '[data-testid="history-search"]', 'nosuch');
    const row = await eventually(() => d().executeScript(`
      const rows = [...document.querySelectorAll('[data-testid="history-row"]')];
      const t = (r, css) => r.querySelector(css)?.textContent.trim() ?? null;
      return rows.length === 1 ? { sql: t(rows[0], '.history-sql'), name: t(rows[0], '[data-testid="history-connection-name"]'),
        duration: t(rows[0], '[data-testid="history-duration"]'), error: t(rows[0], '[data-testid="history-error"]') } : null;`), 'the one row with nosuch');
    assert.deepEqual({ ...row, duration: /^\d+ ms$|^\d+\.\d+ s$/.test(row.duration) },
      { sql: 'SELECT nosuch FROM customers', name: 'Window PG', duration: true, error: 'column "nosuch" does not exist' });
    await screenshot(d(), 'history-search');
    await click(d(), '[data-nav="Query"]');

    // One grid: a table-backed result (editable) and an aggregate draw row numbers, types and
    // booleans the same way.
    const gridFacts = () => d().executeScript(`
      const g = document.querySelector('[data-testid="result-grid"]');
      const heads = [...g.querySelectorAll('.rg-th')];
      const at = heads.findIndex((h) => h.querySelector('.rg-type').textContent === 'bool');
      const col = heads[at].getAttribute('aria-colindex');
      return { editable: g.dataset.editable === 'true', gutter: g.querySelector('.rg-row .rg-gutter').textContent,
        types: heads.map((h) => h.querySelector('.rg-type').textContent),
        bool: g.querySelector('.rg-row .rg-td[aria-colindex="' + col + '"]').textContent };`);
    await runQuery(d(), 'SELECT id, name, active FROM customers ORDER BY id');
    await eventually(async () => (await d().findElements(By.css('[data-testid="result-grid"][data-editable="true"] .rg-row'))).length > 12, 'the editable rows');
    const table = await gridFacts();
    // At 736 px the result shows at least 12 whole rows under the editor.
    const visible = await d().executeScript('const v = document.querySelector("[data-testid=grid-viewport]"); return Math.floor(v.clientHeight / 26);');
    assert.ok(visible >= 12, `${visible} rows in view`);
    await screenshot(d(), 'editable-result-736');
    await runQuery(d(), 'SELECT count(id) AS n, bool_and(active) AS all_active FROM customers');
    await waitForRows(d(), 1, 'the aggregate');
    const count = await gridFacts();
    assert.deepEqual([table.editable, table.gutter, table.types, count.editable, count.gutter, count.types],
      [true, '1', ['int4', 'text', 'bool'], false, '1', ['int8', 'bool']]);
    assert.ok(['f', 't'].includes(table.bool) && ['f', 't'].includes(count.bool), `${table.bool} ${count.bool}`);

    // The split drags and is there again after a restart.
    const editorHeight = () => d().executeScript('return Math.round(document.querySelector("[data-testid=sql-editor]").getBoundingClientRect().height)');
    const before = await editorHeight();
    const bar = await d().findElement(By.css('[data-testid="pane-resize"]'));
    await d().actions().move({ origin: bar }).press().move({ origin: bar, y: 80 }).release().perform();
    const dragged = await eventually(async () => { const h = await editorHeight(); return h > before + 40 ? h : null; }, 'the dragged editor');

    // The status bar names the connection of the active tab: the sample's in its Explore tab,
    // this one's in a Query tab.
    await click(d(), '[data-nav="Home"]');
    await openSample(d());
    await eventually(async () => (await d().findElement(By.css('[data-testid="statusbar"]')).getText()).startsWith('Sample SaaS data'), 'the sample in the status bar');
    await d().executeScript('[...document.querySelectorAll(".tab")].find((t) => t.textContent.includes("failing.sql")).click()');
    await eventually(async () => (await d().findElement(By.css('[data-testid="statusbar"]')).getText()).startsWith(`Window PG · ${pg.PG_USER}`), 'this tab\'s connection in the status bar');
    await screenshot(d(), 'status-bar-tab-connection');

    await app.quit();
    app = await openApp(suite, home);
    await newQuery(d());
    await eventually(async () => Math.abs((await editorHeight()) - dragged) <= 1, `the editor at ${dragged} px after a restart`);
  } finally {
    await screenshot(d(), 'daily-last-state').catch(() => {});
    await app.quit();
    psql('DROP TABLE IF EXISTS customers');
  }
});

// `text` pasted into the editor of the active Query tab, as the clipboard would.
function pasteInto(driver, text) {
  return driver.executeScript(`
    const content = document.querySelector('[data-testid="sql-editor"] .cm-content');
    content.focus();
    const data = new DataTransfer();
    data.setData('text/plain', arguments[0]);
    content.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));`, text);
}

// The text of the confirmation on show, and its answer.
async function confirmation(driver, yes) {
  const shown = await textWhenShown(driver, '[data-testid="confirm"]', 'the confirmation');
  await click(driver, yes ? '[data-testid="confirm-yes"]' : '[data-testid="confirm-no"]');
  return shown;
}

test('writes: an UPDATE of 25 rows says so instead of an empty result; confirmations show their SQL and outside a session name none; the cursor in a literal runs its read; the editor holds the draft limit', async () => {
  const home = join(suite.root, 'writes');
  const table = `ui7_writes_${process.pid}`;
  psql(`DROP TABLE IF EXISTS ${table}; CREATE TABLE ${table} (id int PRIMARY KEY, n int NOT NULL);
    INSERT INTO ${table} SELECT g, 0 FROM generate_series(1, 30) AS g`);
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await addPostgres(d());

    // The write asks without naming a session, showing the statement it lets run, then says how
    // many rows it changed.
    await runQuery(d(), `UPDATE ${table} SET n = n + 1 WHERE id <= 25`);
    assert.equal(await textWhenShown(d(), '[data-testid="confirm-sql"]', 'the confirmed statement'), `UPDATE ${table} SET n = n + 1 WHERE id <= 25`);
    await screenshot(d(), 'write-confirmation-sql');
    const asked = await confirmation(d(), true);
    assert.ok(asked.startsWith('Confirm statement'), asked);
    assert.ok(!/session/i.test(asked), asked);
    const outcome = await textWhenShown(d(), '[data-testid="write-outcome"]', 'the write outcome');
    assert.equal(outcome, '25 rows updated.');
    await shows(d(), 'Changes committed.');
    assert.equal((await d().findElements(By.css('[data-testid="result-grid"], [data-testid="copy-insert"], [data-testid="save-result"]'))).length, 0);
    assert.equal(psql(`SELECT count(*) FROM ${table} WHERE n = 1`), '25');
    await screenshot(d(), 'write-25-rows-updated');

    // A read the gate cannot prove is one: asked about, never as a write in a session.
    await runQuery(d(), 'SELECT pg_sleep(1)');
    const sleepAsked = await confirmation(d(), true);
    assert.ok(sleepAsked.startsWith('Confirm statement') && !/session|write/i.test(sleepAsked), sleepAsked);
    await waitForRows(d(), 1, 'the sleep\'s row');

    // The cursor inside an E'…' literal runs the one read the literal belongs to: no question,
    // the literal's text in the grid, and the table the literal names still there.
    await newQuery(d());
    const literal = `SELECT E'it\\'s; DROP TABLE ${table}; --' AS x;\nSELECT 2 AS two;`;
    await pasteInto(d(), literal);
    await eventually(async () => (await d().executeScript('return document.querySelector("[data-testid=sql-editor] .cm-content").innerText')).includes('two'), 'the pasted draft');
    const content = await sqlEditor(d());
    await content.sendKeys(Key.chord(Key.CONTROL, Key.HOME));
    for (let k = 0; k < literal.indexOf('DROP') + 2; k++) await content.sendKeys(Key.ARROW_RIGHT);
    await runShortcut(d());
    await waitForRows(d(), 1, 'the literal\'s row');
    await gridShows(d(), `it's; DROP TABLE ${table}; --`, 'the literal\'s text');
    assert.equal((await d().findElements(By.css('[data-testid="confirm"]'))).length, 0);
    assert.equal(psql(`SELECT to_regclass('${table}') IS NOT NULL`), 't');
    await screenshot(d(), 'cursor-in-e-literal');

    // At a 120 px editor pane every line of a long draft can be scrolled into view.
    await newQuery(d());
    const lines = Array.from({ length: 30 }, (_, i) => `SELECT ${i + 1} AS line_${i + 1};`).join('\n');
    const file = join(home, 'lines.sql');
    writeFileSync(file, lines);
    queueDialogAnswer(home, file);
    await click(d(), '[data-testid="open-file"]');
    await eventually(async () => (await d().executeScript('return document.querySelector("[data-testid=sql-editor] .cm-content").innerText')).includes('line_30'), 'the long draft');
    const seen = await d().executeScript(`
      const box = document.querySelector('[data-testid="sql-editor"]');
      const scroller = box.querySelector('.cm-scroller');
      scroller.scrollTop = scroller.scrollHeight;
      return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const last = [...box.querySelectorAll('.cm-line')].find((l) => l.textContent.includes('line_30'));
        const b = box.getBoundingClientRect();
        const r = last ? last.getBoundingClientRect() : null;
        done({ box: Math.round(b.height), inside: !!r && r.top >= b.top && r.bottom <= b.bottom + 0.5 });
      })));`);
    assert.deepEqual(seen, { box: 120, inside: true });
    await screenshot(d(), 'editor-120-last-line');

    // The draft limit: 262,144 characters are held, one more is refused with the sentence, and
    // the workspace still records the other tabs' changes.
    const paste = (text) => pasteInto(d(), text);
    await newQuery(d());
    const other = await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getAttribute('data-doc');
    await editorType(d(), 'SELECT 1 AS other_tab');
    await newQuery(d());
    const limited = await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getAttribute('data-doc');
    await paste('x'.repeat(262145));
    await shows(d(), 'This draft reached the workspace storage limit. Shorten it before adding more text; existing content is preserved.');
    await paste('x'.repeat(262144));
    await eventually(async () => (await d().findElements(By.css('[data-testid="draft-limit"]'))).length === 0, 'the draft at the limit taken');
    await paste('y');
    await shows(d(), 'This draft reached the workspace storage limit.');
    await screenshot(d(), 'draft-limit');
    // Another tab's change after it: saved with the draft held at its limit.
    await d().executeScript('document.querySelector(arguments[0]).click()', `[data-testid="tabs"] [data-doc="${other}"]`);
    await editorType(d(), ' -- changed');
    const db = join(home, 'data', 'app.tessary.desktop', 'workspace.sqlite');
    const stored = await eventually(() => {
      const layout = JSON.parse(execFileSync('sqlite3', [db, 'SELECT payload FROM workspace_layout'], { maxBuffer: 8 << 20 }).toString());
      const byId = Object.fromEntries(layout.documents.map((doc) => [doc.id, doc.sql]));
      return byId[other]?.includes('-- changed') ? byId : null;
    }, 'the other tab\'s change in the workspace file');
    assert.equal(stored[limited], 'x'.repeat(262144));
  } finally {
    await app.quit();
    psql(`DROP TABLE IF EXISTS ${table}`);
  }
});

test('result view at 1400×900 and 1024×700: a refused or declined statement leaves no earlier grid or its actions; a reviewed SELECT pg_sleep says it ran and changed nothing counted', async () => {
  const app = await openApp(suite, join(suite.root, 'result-own'));
  const d = () => app.driver;
  const actions = '[data-testid="result-grid"], [data-testid="copy-result"], [data-testid="save-result"], [data-testid="copy-insert"]';
  const { editorReplace } = await import('./helpers.mjs');
  const runText = async (sql) => {
    await editorReplace(d(), sql);
    await runShortcut(d());
  };
  try {
    await addPostgres(d());
    await newQuery(d());
    for (const [width, height] of [[1400, 900], [1024, 700]]) {
      await d().manage().window().setRect({ width, height });
      // A read, then a statement the editor's check refuses: the error stands alone.
      await runText('SELECT 1 AS one');
      await waitForRows(d(), 1, 'the first read');
      await runText('SELEC 2');
      assert.equal(await textWhenShown(d(), '[data-testid="query-error"]', 'the refusal'), 'Unsupported SQL statement at line 1, column 1.');
      await eventually(async () => (await d().findElements(By.css(actions))).length === 0, 'no earlier grid or its actions beside the refusal');
      await screenshot(d(), `result-refused-${width}x${height}`);
      // A write the user declines: nothing ran, and nothing of the read before is offered.
      await runText('SELECT 3 AS three');
      await waitForRows(d(), 1, 'the second read');
      await runText(`DELETE FROM pg_catalog.pg_am WHERE false`);
      await confirmation(d(), false);
      await shows(d(), 'Statement not confirmed; nothing was run.');
      assert.equal((await d().findElements(By.css(actions))).length, 0);
      // A SELECT the gate sends to review: it runs in commit mode and returns its row, which
      // says that it ran and changed nothing the database could count.
      await runText('SELECT pg_sleep(0.1)');
      await confirmation(d(), true);
      await waitForRows(d(), 1, 'the sleep\'s row');
      assert.equal(await textWhenShown(d(), '[data-testid="query-notice"]', 'the outcome'), 'The statement ran; it changed no rows that the database could count.');
      assert.ok(!(await text(d())).includes('Changes committed.'));
      await screenshot(d(), `result-reviewed-read-${width}x${height}`);
    }
  } finally {
    await app.quit();
  }
});

test('DuckDB at 1400×900 and 1024×700: a failure names its line and column in the statement as typed, never the read\'s wrapper, and the editor marks it there', async () => {
  const home = join(suite.root, 'duckdb-place');
  const { mkdirSync } = await import('node:fs');
  mkdirSync(home, { recursive: true });
  const file = join(home, 'events.duckdb');
  makeDuckdbFile(file, 'CREATE TABLE events (id INTEGER, name VARCHAR)');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await addConnection(d(), 'duckdb', 'Window Duck', { database: file });
    for (const [width, height] of [[1400, 900], [1024, 700]]) {
      await d().manage().window().setRect({ width, height });
      await newQuery(d());
      await editorType(d(), 'SELECT id,');
      await (await sqlEditor(d())).sendKeys(Key.ENTER, 'nosuch FROM events');
      await runShortcut(d());
      const error = await textWhenShown(d(), '[data-testid="query-error"]', 'the DuckDB failure');
      assert.ok(error.startsWith('DuckDB rejected the query (Binder Error). Referenced column "nosuch" not found'), error);
      assert.ok(!error.includes('LINE') && !error.includes('SELECT * FROM ('), error);
      const place = / at line (\d+), column (\d+)\.$/.exec(error);
      assert.ok(place, error);
      const mark = await eventually(async () => (await d().findElements(By.css(`[data-error-line="${place[1]}"] .cm-error-mark`)))[0], 'the mark');
      assert.equal(place[1], '2');
      assert.equal(await mark.getAttribute('data-error-column'), place[2]);
      assert.equal(await mark.getText(), 'nosuch');
      await screenshot(d(), `duckdb-error-place-${width}x${height}`);
    }
  } finally {
    await app.quit();
  }
});
