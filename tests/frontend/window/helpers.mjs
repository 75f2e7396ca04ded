// What the window tests share: the one suite (a private X server) of a run, the sharded test(),
// the services' addresses, and the steps that several views' tests take.
import { test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { shardOf, startSuite, eventually, text, servicesEnv, By, Key } from './harness.mjs';

// ctest runs the suite in shards side by side (harness.mjs): each shard defines its own tests,
// counted over every view's file in the order the entry file imports them.
export const test = shardOf(nodeTest);
export const pg = servicesEnv();

// One suite for all the tests of a run, whichever view's file defines them.
let started = null;
before(async () => {
  started = await startSuite();
});
after(async () => {
  await started?.stop();
});
export const suite = {
  get root() {
    return started.root;
  },
  get display() {
    return started.display;
  },
};

// A statement run by psql on the test server (as the tests' user, or as its admin), its output
// trimmed. `maxBuffer` for a statement whose output is large.
export function psql(sql, { admin = false, maxBuffer } = {}) {
  const [user, password] = admin ? [pg.PG_ADMIN_USER, pg.PG_ADMIN_PASSWORD] : [pg.PG_USER, pg.PG_PASSWORD];
  return execFileSync('psql', ['-X', '-At', '-v', 'ON_ERROR_STOP=1', '-c', sql,
    `host=${pg.PG_HOST} port=${pg.PG_PORT} user=${user} dbname=${pg.PG_DATABASE} sslmode=require`],
  { env: { ...process.env, PGPASSWORD: password, PGOPTIONS: '-c client_min_messages=warning' }, ...(maxBuffer ? { maxBuffer } : {}) }).toString().trim();
}

// Opens the folded part of a view that holds `el`, if it is folded; `el` back.
async function unfold(driver, el) {
  await driver.executeScript(`const body = arguments[0].closest('[data-fold-body]');
    if (body && body.offsetParent === null) document.querySelector('[data-fold="' + body.dataset.foldBody + '"][aria-expanded="false"]')?.click();`, el);
  return el;
}

// The Query tab keeps its further commands in the toolbar's menu: a command that is not on the
// page is looked for there. A control in a folded part of a view (Explore's filters, its menu) is
// reached by unfolding that part, as a user would.
export async function click(driver, css) {
  const find = () => eventually(async () => {
    const found = await driver.findElements(By.css(css));
    if (found.length) return unfold(driver, found[0]);
    await driver.executeScript(`const b = [...document.querySelectorAll('[data-testid="query-more"][aria-expanded="false"]')]
      .find((e) => e.offsetParent !== null); if (b) b.click();`);
    return null;
  }, css);
  let el = await find();
  // A menu or notice that is still fading out can sit over the control for a moment: the click
  // is tried again until nothing covers it, so a real overlay still fails the test. A control the
  // view drew again meanwhile (a busy machine sees more of those) is looked up again. WebKit's
  // driver scrolls a control into view only when none of it shows: one whose edge shows at the
  // bottom of a scrolled view (a long Ask preview's Send) has its centre outside the view and is
  // refused as not interactable, so it is scrolled to the middle of its view and tried again.
  await eventually(async () => {
    try {
      await el.click();
      return true;
    } catch (e) {
      if (e.name === 'ElementClickInterceptedError') return false;
      if (e.name === 'ElementNotInteractableError') {
        await driver.executeScript('arguments[0].scrollIntoView({ block: "center", inline: "nearest" })', el);
        return false;
      }
      if (e.name === 'StaleElementReferenceError') {
        el = await find();
        return false;
      }
      throw e;
    }
  }, `${css} to be clickable`);
  return el;
}

// Settings' page loads its code when first shown; a click on its navigation entry made while the
// window was still busy starting is made again until the page's tab is there.
export async function settingsTab(driver, name) {
  const tab = `.n-tabs-tab[data-name="${name}"]`;
  await eventually(async () => {
    if ((await driver.findElements(By.css(tab))).length) return true;
    const nav = await driver.findElements(By.css('[data-nav="Settings"]'));
    if (nav.length) await nav[0].click().catch(() => {});
    return false;
  }, `the Settings page's ${name} tab`, 60000);
  await click(driver, tab);
}

export async function typeInto(driver, css, value) {
  const el = await eventually(async () => {
    const found = await driver.findElements(By.css(`${css} input, ${css} textarea`));
    return found.length ? unfold(driver, found[0]) : null;
  }, css);
  // Select-all and delete: WebDriver's clear() bypasses the input events the form listens to.
  await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  if (value) await el.sendKeys(value);
}

export async function shows(driver, sentence, ms) {
  return eventually(async () => (await text(driver)).includes(sentence), `"${sentence}"`, ms);
}

// The text of the first element at `css`, once there is one with a text.
export async function textWhenShown(driver, css, what) {
  return eventually(async () => {
    const found = await driver.findElements(By.css(css));
    return found.length ? found[0].getText() : null;
  }, what);
}

// Settings → AI: the OpenAI-compatible profile on the in-test model server (with a key when given).
export async function saveAiProfile(driver, server, key) {
  await settingsTab(driver, 'AI');
  await pickOption(driver, '[data-testid="ai-provider"]', 'OpenAI-compatible');
  await typeInto(driver, '[data-testid="ai-base-url"]', server.base);
  await typeInto(driver, '[data-testid="ai-model"]', 'tiny-model');
  if (key) await typeInto(driver, '[data-testid="ai-key"]', key);
  await click(driver, '[data-testid="ai-save"]');
  await shows(driver, 'AI profile saved. Ask will use this provider and model.');
}

// Home's sample database opened in Explore.
export async function openSample(driver) {
  await click(driver, '[data-testid="open-sample"]');
  await shows(driver, 'main.invoices');
}

// The new-connection form of `source` opened from Home and named `name`, then each of `fields`
// typed into its field (the key `host` into `field-host`), in their order.
export async function fillConnection(driver, source, name, fields = {}) {
  await click(driver, '[data-testid="add-connection"]');
  await click(driver, `[data-source="${source}"]`);
  await typeFields(driver, { name, ...fields });
}

export async function typeFields(driver, fields) {
  for (const [field, value] of Object.entries(fields)) await typeInto(driver, `[data-testid="field-${field}"]`, value);
}

// Saves the connection form and waits for `name` among the saved connections. With `formErrors`
// an error the form shows instead fails the test at once, with its sentence.
export async function saveConnection(driver, name, { formErrors = false } = {}) {
  await click(driver, '[data-testid="save-connection"]');
  await eventually(async () => {
    if (formErrors) {
      const errors = await driver.findElements(By.css('[data-testid="form-error"]'));
      if (errors.length) assert.fail(await errors[0].getText());
    }
    return (await driver.findElements(By.css(`[data-saved="${name}"]`))).length === 1;
  }, 'saved');
}

export async function addConnection(driver, source, name, fields = {}, options = {}) {
  await fillConnection(driver, source, name, fields);
  await saveConnection(driver, name, options);
}

// The form's Test: its answer once it has one.
export async function testConnection(driver, what = 'the connection test') {
  await click(driver, '[data-testid="test-connection"]');
  return eventually(async () => {
    const t = await driver.findElement(By.css('[data-testid="test-result"]')).getText();
    return t && t !== 'Testing…' ? t : null;
  }, what);
}

// A search connection to the shared search server over `pattern`, saved: the form closes once the
// mapping is captured.
export async function addSearchConnection(driver, server, name, pattern) {
  await fillConnection(driver, 'elasticsearch', name);
  await fillSearchServer(driver, server);
  await typeInto(driver, '[data-testid="field-index-pattern"]', pattern);
  await click(driver, '[data-testid="save-connection"]');
  await eventually(async () => (await driver.findElements(By.css('[data-testid="connection-modal"]'))).length === 0, 'the form closed');
}

// The test server's PostgreSQL saved from the form as Window PG.
export async function addPostgres(driver) {
  await fillPostgres(driver, pg.PG_PASSWORD);
  await saveConnection(driver, 'Window PG');
}

export async function fillPostgres(driver, password) {
  await fillConnection(driver, 'postgres', 'Window PG');
  // Host, port, database and user from a pasted URL.
  await typeInto(driver, '[data-testid="field-url"]', `postgres://${pg.PG_USER}@${pg.PG_HOST}:${pg.PG_PORT}/${pg.PG_DATABASE}`);
  await click(driver, '[data-testid="use-url"]');
  await typeInto(driver, '[data-testid="field-password"]', password);
  await pasteCa(driver, readFileSync(pg.TEST_CA_CERT, 'utf8'));
}

// TLS switched on in the connection form and `pem` put into its CA field, pasted as a user would:
// the whole PEM text arrives in one input event.
export async function pasteCa(driver, pem) {
  await click(driver, '[data-testid="field-tls"]');
  const ca = await eventually(async () => (await driver.findElements(By.css('[data-testid="field-ca"] textarea')))[0], 'the CA field');
  await setValue(driver, ca, pem);
}

// `value` put into the field `el` in one input event, as a paste would.
export async function setValue(driver, el, value) {
  await driver.executeScript(
    'arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event("input", { bubbles: true }));', el, value);
}

export async function sqlEditor(driver) {
  return eventually(async () => (await driver.findElements(By.css('[data-testid="sql-editor"] .cm-content')))[0], 'the SQL editor');
}

export async function runShortcut(driver) {
  const content = await sqlEditor(driver);
  await content.sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
}

export async function newQuery(driver) {
  await click(driver, '[data-nav="Home"]');
  await click(driver, '[data-testid="new-query"]');
}

// `sql` typed into a new Query tab and run by its shortcut.
export async function runQuery(driver, sql) {
  await newQuery(driver);
  await editorType(driver, sql);
  await runShortcut(driver);
}

// Waits for `count` rows in the result grid.
export async function waitForRows(driver, count, what = `${count} rows`, ms) {
  await eventually(async () => (await driver.findElements(By.css('[data-testid="result-grid"] .rg-row'))).length === count, what, ms);
}

// Waits for `sentence` in the result grid's text.
export async function gridShows(driver, sentence, what) {
  await eventually(async () => (await driver.executeScript(
    'return document.querySelector(\'[data-testid="result-grid"]\').textContent')).includes(sentence), what);
}

// `sql` run in a new Query tab, and its result: `rows` rows, `sentence` among them.
export async function runQueryExpectRows(driver, sql, rows, sentence, what) {
  await runQuery(driver, sql);
  await waitForRows(driver, rows);
  await gridShows(driver, sentence, what);
}

// Explore's tree, once it lists `table`.
export async function waitForTable(driver, table) {
  await click(driver, '[data-nav="Explore"]');
  await eventually(async () => (await driver.findElements(By.css(`[data-table="${table}"]`))).length === 1, 'the table in the tree');
}

// `table` opened from Explore's tree; `load` reads its first page too.
export async function openTable(driver, table, { load = false } = {}) {
  await click(driver, '[data-nav="Explore"]');
  await click(driver, `[data-table="${table}"]`);
  if (load) await click(driver, '[data-testid="load-rows"]');
}

// The JSON cell of the result opened as a tree, once that tree holds `sentence`.
export async function openJsonTree(driver, sentence, what) {
  await click(driver, '[data-testid="json-cell-toggle"]');
  await eventually(async () => {
    const trees = await driver.findElements(By.css('[data-testid="json-tree"]'));
    return trees.length === 1 && (await trees[0].getText()).includes(sentence);
  }, what);
}

// The editor's text replaced by `sql`: select all and delete first (a chord sent to the element;
// the driver's key actions drop the modifier).
export async function editorReplace(driver, sql) {
  const content = await sqlEditor(driver);
  await content.click();
  await content.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await eventually(async () => (await driver.executeScript('return document.querySelector("[data-testid=sql-editor] .cm-content").textContent')) === '', 'an empty editor');
  await content.sendKeys(sql);
}

export async function editorType(driver, sql) {
  const content = await sqlEditor(driver);
  // Each statement goes into a fresh tab's empty editor (see newQuery).
  await content.click();
  await content.sendKeys(sql);
}

// Calls a backend command from the page itself, as the frontend would.
export async function bridgeCall(driver, name, args = {}) {
  const reply = await driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1];' +
    'window.__TESSARY__.invoke(arguments[0], arguments[1]).then((r) => done(JSON.stringify(r)), (e) => done("ERR " + e));',
    name, args);
  if (reply.startsWith('ERR ')) throw new Error(reply);
  return JSON.parse(reply);
}

// Picks `label` in a Naive UI select. The menu fades in, so its options are found by their
// text in the page rather than by what WebDriver reports as visible.
export async function pickOption(driver, css, label) {
  await click(driver, css);
  await eventually(() => driver.executeScript(`
    const o = [...document.querySelectorAll('.n-base-select-option')].find((e) => e.textContent.trim() === arguments[0]);
    if (o) o.click();
    return !!o;`, label), `the option ${label}`);
  // A choice closes the menu; the next control is reached only once it has gone.
  await eventually(() => driver.executeScript(`
    return ![...document.querySelectorAll('.n-base-select-menu')].some((m) => m.offsetParent !== null
      && getComputedStyle(m).opacity !== '0');`), `the menu of ${css} to close`);
}

// The cells of one column of the grid that Explore shows (the editing grid while editing).
export async function gridColumn(driver, name) {
  return driver.executeScript(`
    const t = document.querySelector('[data-testid="edit-grid"] table');
    if (t) {
      const heads = [...t.querySelectorAll('thead th')].map((th) => th.textContent.trim());
      const i = heads.indexOf(arguments[0]);
      if (i < 0) return null;
      return [...t.querySelectorAll('tbody tr')].map((tr) => tr.children[i].textContent.trim());
    }
    // The result grid draws the rows in view, each cell named by its column's index.
    const g = document.querySelector('[data-testid="result-grid"]');
    const head = g && [...g.querySelectorAll('.rg-th')].find((h) => h.dataset.col === arguments[0]);
    if (!head) return null;
    const at = head.getAttribute('aria-colindex');
    return [...g.querySelectorAll('.rg-row')].sort((a, b) => a.dataset.row - b.dataset.row)
      .map((r) => r.querySelector('.rg-td[aria-colindex="' + at + '"]')?.textContent.trim() ?? '');`, name);
}

// Edits one cell of an Explore page, previews the change and applies it; returns the preview.
export async function editCell(driver, keyColumn, keyValue, column, value) {
  await click(driver, '[data-testid="edit-rows"]');
  return stageAndApply(driver, keyColumn, keyValue, column, value);
}

// Edits one cell of the editing grid on show, previews the change and applies it; returns the
// preview.
export async function stageAndApply(driver, keyColumn, keyValue, column, value) {
  await stageCell(driver, keyColumn, keyValue, column, value);
  await eventually(async () => (await driver.findElement(By.css('[data-testid="edit-count"]')).getText()) === '1 staged change', 'the staged edit');
  await click(driver, '[data-testid="edit-preview-button"]');
  const preview = await textWhenShown(driver, '[data-testid="edit-preview"]', 'the edit preview');
  await click(driver, '[data-testid="edit-apply"]');
  await eventually(async () => (await driver.findElement(By.css('[data-testid="edit-count"]')).getText()) === '0 staged changes', 'the applied edit');
  return preview;
}

// Stages one cell edit in the editing grid on show: the row found by its key's value.
export async function stageCell(driver, keyColumn, keyValue, column, value) {
  const row = await eventually(async () => {
    const keys = await gridColumn(driver, keyColumn);
    const editing = (await driver.findElements(By.css('[data-testid="edit-grid"], [data-testid="result-grid"][data-editable="true"]'))).length;
    const i = editing && keys ? keys.indexOf(keyValue) : -1;
    return i >= 0 ? String(i) : null;
  }, 'the editing grid');
  // Explore's editing table names its cells by column; the result grid by the column's index.
  const cell = await driver.executeScript(`
    const t = document.querySelector('[data-testid="edit-grid"] [data-row="' + arguments[0] + '"] [data-col="' + arguments[1] + '"]');
    if (t) return t;
    const g = document.querySelector('[data-testid="result-grid"]');
    const head = [...g.querySelectorAll('.rg-th')].find((h) => h.dataset.col === arguments[1]);
    return g.querySelector('.rg-row[data-row="' + arguments[0] + '"] .rg-td[aria-colindex="' + head.getAttribute('aria-colindex') + '"]');`, row, column);
  await driver.actions().doubleClick(cell).perform();
  const input = await eventually(async () => (await driver.findElements(By.css('[data-testid="cell-input"]')))[0], 'the cell editor');
  // The editor opens with the cell's text selected: typing replaces it.
  await input.sendKeys(value, Key.ENTER);
}

// Picks `label` in the Naive UI select at `css`, once the menu of the select picked before has
// faded out: two menus with the same column names are never on screen together.
export const SHOWN_MENUS = `[...document.querySelectorAll('.n-base-select-menu')].filter((m) => {
  const r = m.getBoundingClientRect();
  return r.height > 0 && getComputedStyle(m).display !== 'none';
})`;

// The text of the shown editors, each trimmed.
export async function editorTexts(driver) {
  return driver.executeScript('return [...document.querySelectorAll("[data-testid=sql-editor] .cm-content")].map((e) => e.innerText.trim())');
}

// Explore opens `table` of the tree as its kind's browse request in a Query tab: the request
// parsed from the editor.
export async function exploreRequest(driver, table) {
  await click(driver, '[data-nav="Explore"]');
  await click(driver, `[data-table="${table}"]`);
  const text = await eventually(async () => (await editorTexts(driver)).find((t) => t.startsWith('{')) ?? null, `the browse request of ${table}`);
  assert.equal(await driver.findElement(By.css('[data-testid="editor-title"]')).getText(), 'Request editor (JSON)');
  return JSON.parse(text);
}

// Contrast of each named element's text against the first opaque background behind it, in the
// window's own computed colours.
export async function contrasts(driver, targets) {
  return driver.executeScript(`
    const rgb = (c) => (c.match(/[\\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const background = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length >= 3 && (c.length < 4 || c[3] > 0.5)) return c;
      }
      return [255, 255, 255];
    };
    const out = {};
    for (const [name, css] of Object.entries(arguments[0])) {
      const el = document.querySelector(css);
      if (!el) { out[name] = null; continue; }
      const a = lum(rgb(getComputedStyle(el).color));
      const b = lum(background(el));
      out[name] = Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 100) / 100;
    }
    return out;`, targets);
}

// The search form's address and Basic login for the shared search server's scope.
export async function fillSearchServer(driver, server) {
  await typeInto(driver, '[data-testid="field-host"]', server.host);
  await typeInto(driver, '[data-testid="field-port"]', String(server.port));
  await pickOption(driver, '[data-testid="field-search-auth"]', 'Basic');
  await typeInto(driver, '[data-testid="field-user"]', server.user);
  await typeInto(driver, '[data-testid="field-password"]', server.password);
}

// A DuckDB file made through the prebuilt library's C interface (no DuckDB command line here).
export function makeDuckdbFile(file, sql) {
  const lib = join(import.meta.dirname, '../../../third_party/duckdb/libduckdb.so');
  const script = `
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
db, con = ctypes.c_void_p(), ctypes.c_void_p()
result = ctypes.create_string_buffer(256)
if lib.duckdb_open(sys.argv[2].encode(), ctypes.byref(db)) != 0: sys.exit(2)
if lib.duckdb_connect(db, ctypes.byref(con)) != 0: sys.exit(3)
failed = lib.duckdb_query(con, sys.argv[3].encode(), result) != 0
lib.duckdb_destroy_result(result)
lib.duckdb_disconnect(ctypes.byref(con))
lib.duckdb_close(ctypes.byref(db))
sys.exit(4 if failed else 0)
`;
  execFileSync('python3', ['-c', script, lib, file, sql]);
}
