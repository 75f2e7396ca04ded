// The workbench: the window, its theme and keys, and closing with the layout saved.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openApp, eventually, text, queueDialogAnswer, screenshot, By, Key } from './harness.mjs';
import { test, suite, pg, click, settingsTab, shows, newQuery, editorType, contrasts, openSample, runQuery, waitForRows, addPostgres, fillConnection,
  pasteCa, saveConnection, runShortcut, pickOption } from './helpers.mjs';

// The native menu bar's contrast, from the colours the shell writes for window tests.
function menuContrast(home) {
  const { text: fg, background: bg } = JSON.parse(readFileSync(join(home, 'menu-colours.json'), 'utf8'));
  const lum = (c) => c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
    .reduce((sum, v, i) => sum + [0.2126, 0.7152, 0.0722][i] * v, 0);
  const [a, b] = [lum(fg), lum(bg)];
  return Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 100) / 100;
}

// No element shows the browser's own link colours.
async function userAgentLinks(driver) {
  return driver.executeScript(`
    return [...document.querySelectorAll('body *')].filter((e) => {
      const c = getComputedStyle(e).color;
      return c === 'rgb(0, 0, 238)' || c === 'rgb(85, 26, 139)';
    }).map((e) => e.tagName + '.' + e.className).slice(0, 5);`);
}

test('close: a draft typed just before closing is back after a restart; an unreadable layout is preserved', async () => {
  const home = join(suite.root, 'close');
  let app = await openApp(suite, home);
  try {
    await shows(app.driver, 'No saved connections yet.');
    await newQuery(app.driver);
    await editorType(app.driver, 'select 1 -- replaced');
    // Ctrl+A selects the editor's text (the Edit menu only shows the key), so typing replaces it.
    const content = app.driver.findElement(By.css('[data-testid="sql-editor"] .cm-content'));
    await content.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await content.sendKeys('select 42 -- kept');
    const editorText = () => app.driver.executeScript('return document.querySelector("[data-testid=sql-editor] .cm-content").textContent');
    await eventually(async () => (await editorText()) === 'select 42 -- kept', 'the typed draft alone in the editor');
  } finally {
    await app.quit();  // at once: the close protocol saves first
  }
  app = await openApp(suite, home);
  try {
    // Behind Home, the window offers the draft back; taking it opens the draft.
    const offer = await eventually(async () => (await app.driver.findElements(By.css('[data-testid="recovery-offer"]')))[0]?.getText(), 'the recovery offer');
    assert.ok(offer.includes('“New query”'), offer);
    await screenshot(app.driver, 'recovery-offer');
    await click(app.driver, '[data-testid="recovery-open"]');
    await eventually(async () => (await app.driver.executeScript('return document.querySelector("[data-testid=sql-editor] .cm-content")?.textContent')) === 'select 42 -- kept', 'the restored draft in its tab');
    assert.equal((await app.driver.findElements(By.css('[data-testid="recovery-offer"]'))).length, 0);
  } finally {
    await app.quit();
  }
  const db = join(home, 'data', 'app.tessary.desktop', 'workspace.sqlite');
  execFileSync('sqlite3', [db, "UPDATE workspace_layout SET payload='{broken'"]);
  app = await openApp(suite, home);
  try {
    await shows(app.driver, 'Workspace layout could not be read. Its data has been preserved.');
  } finally {
    // Without a loaded layout the close watch is never armed: the window closes, nothing is saved.
    await app.quit();
  }
  assert.equal(execFileSync('sqlite3', [db, 'SELECT payload FROM workspace_layout']).toString().trim(), '{broken');
});

test('workbench: one theme with readable contrast; a virtual grid of 1,000 × 50; a long cell; the application menu; keys and visible focus', async () => {
  const home = join(suite.root, 'workbench');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await openSample(d());
    // The file connection is named by its file, never as user@host:port/path.
    await click(d(), '[data-nav="Connections"]');
    await shows(d(), 'tessary-sample.sqlite');
    assert.ok(!(await text(d())).includes('@:0/'));
    await click(d(), '[data-nav="Explore"]');
    await click(d(), '[data-testid="load-rows"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="result-grid"] .rg-row'))).length > 0, 'invoice rows');
    assert.deepEqual(await userAgentLinks(d()), []);

    // Right-click in the grid: the application's menu; the page's default (the web view's own
    // menu with Reload) is refused everywhere.
    const cell = await d().findElement(By.css('[data-testid="result-grid"] .rg-td'));
    await d().actions().contextClick(cell).perform();
    const items = await eventually(async () => {
      const found = await d().findElements(By.css('[data-testid="app-menu"] [role="menuitem"]'));
      return found.length ? Promise.all(found.map((f) => f.getText())) : null;
    }, 'the application menu');
    assert.deepEqual(items, ['Copy cell', 'Copy row', 'View value']);
    await d().actions().sendKeys(Key.ESCAPE).perform();
    await eventually(async () => (await d().findElements(By.css('[data-testid="app-menu"]'))).length === 0, 'the menu closed');
    assert.equal(await d().executeScript(
      'const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true }); document.body.dispatchEvent(e); return e.defaultPrevented;'), true);

    // 1,000 rows of 50 columns: only what is in view is in the document; the last row is reached.
    // The statements come from files (Open…): typed keys lose their shift in this driver.
    const openSql = async (name, sql) => {
      const file = join(home, name);
      writeFileSync(file, sql);
      await newQuery(d());
      queueDialogAnswer(home, file);
      await click(d(), '[data-testid="open-file"]');
      await eventually(async () => (await d().findElement(By.css('[data-testid="sql-editor"] .cm-content')).getText()).startsWith('SELECT'), name);
      await click(d(), '[data-testid="run"]');
    };
    const columns = Array.from({ length: 50 }, (_, j) => `g + ${j} AS c${j}`).join(', ');
    await openSql('wide.sql', `SELECT ${columns} FROM (WITH RECURSIVE t(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM t WHERE g < 1000) SELECT g FROM t)`);
    await shows(d(), '1000 rows');
    const drawn = await d().executeScript('return document.querySelectorAll("[data-testid=result-grid] .rg-row").length');
    assert.ok(drawn > 0 && drawn < 200, `${drawn} row elements`);
    await d().executeScript('const v = document.querySelector("[data-testid=grid-viewport]"); v.scrollTop = v.scrollHeight; v.scrollLeft = v.scrollWidth;');
    await eventually(async () => (await d().findElements(By.css('[data-row="999"] .rg-td[aria-colindex="50"]'))).length === 1, 'the last row and column');
    await d().executeScript('const v = document.querySelector("[data-testid=grid-viewport]"); v.scrollTop = 0; v.scrollLeft = 0;');
    await eventually(async () => (await d().findElements(By.css('[data-row="0"]'))).length === 1, 'the first row again');

    // Measured in both themes: the editor's text, keywords, active line and completion popup, and
    // the grid's cells and header.
    const measure = async () => {
      await newQuery(d());
      await editorType(d(), 'select 1 as one from invoices;');
      await d().actions().sendKeys(Key.ENTER, 'sel').perform();
      await eventually(async () => (await d().findElements(By.css('.cm-tooltip-autocomplete li'))).length > 0, 'the completion popup');
      const editor = await contrasts(d(), {
        text: '[data-testid="sql-editor"] .cm-line',
        activeLine: '[data-testid="sql-editor"] .cm-activeLine',
        keyword: '[data-testid="sql-editor"] .cm-line span',
        popup: '.cm-tooltip-autocomplete li:not([aria-selected])',
        popupSelected: '.cm-tooltip-autocomplete li[aria-selected]',
      });
      await d().actions().sendKeys(Key.ESCAPE).perform();
      await runQuery(d(), 'select id, null as empty from invoices limit 3');
      await waitForRows(d(), 3, 'three rows');
      const grid = await contrasts(d(), {
        cell: '[data-testid="result-grid"] .rg-td:not(.null)',
        nullCell: '[data-testid="result-grid"] .rg-td.null',
        header: '[data-testid="result-grid"] .rg-name',
        headerType: '[data-testid="result-grid"] .rg-type',
        muted: '[data-testid="result-summary"]',
        nav: '[data-nav="Home"]',
      });
      return { ...editor, ...grid };
    };
    for (const theme of ['dark', 'light']) {
      await settingsTab(d(), 'Appearance');
      await click(d(), `[data-testid="theme-${theme}"]`);
      await eventually(async () => (await d().executeScript('return document.documentElement.classList.contains("light")')) === (theme === 'light'), theme);
      const found = await measure();
      // The native menu bar follows the system's theme: its text against its background, as GTK
      // resolved them for the window.
      found.menuBar = menuContrast(home);
      for (const [name, ratio] of Object.entries(found)) assert.ok(ratio !== null && ratio >= 4.5, `${theme} ${name}: ${ratio}`);
      assert.deepEqual(await userAgentLinks(d()), []);
    }

    // A 100 KiB value shows at the display width and opens whole in the viewer.
    await openSql('big.sql', `SELECT s AS big FROM (WITH RECURSIVE t(s) AS (SELECT '${'x'.repeat(100)}' UNION ALL SELECT s || s FROM t WHERE length(s) < 102400) SELECT s FROM t) WHERE length(s) = 102400`);
    const big = await eventually(async () => (await d().findElements(By.css('[data-testid="result-grid"] .rg-td')))[0], 'the long cell');
    assert.equal(await d().executeScript('return arguments[0].textContent.length', big), 201);
    assert.ok((await big.getRect()).width <= 360, 'the cell keeps the display width');
    await d().actions().doubleClick(big).perform();
    const whole = await eventually(async () => (await d().findElements(By.css('[data-testid="viewer-text"]')))[0], 'the viewer');
    assert.equal(await d().executeScript('return arguments[0].textContent.length', whole), 102400);
    await d().actions().sendKeys(Key.ESCAPE).perform();
    await eventually(async () => (await d().findElements(By.css('[data-testid="cell-viewer"]'))).length === 0, 'the viewer closed');

    // Keys: Ctrl+T opens a tab, Ctrl+1 and Ctrl+Tab move between tabs, Ctrl+B folds the sidebar.
    // Chords go to an element: the driver's key actions drop the modifier.
    const chord = async (...k) => (await d().findElement(By.css('.tab.active'))).sendKeys(Key.chord(Key.CONTROL, ...k));
    const activeTab = () => d().executeScript('return document.querySelector(".tab.active")?.dataset.doc');
    const tabs = () => d().executeScript('return [...document.querySelectorAll(".tab")].map((t) => t.dataset.doc)');
    await chord('t');
    const all = await eventually(async () => { const t = await tabs(); return t.length >= 3 ? t : null; }, 'tabs');
    await chord('1');
    await eventually(async () => (await activeTab()) === all[0], 'the first tab');
    await chord(Key.TAB);
    await eventually(async () => (await activeTab()) === all[1], 'the next tab');
    await chord('9');
    await eventually(async () => (await activeTab()) === all[all.length - 1], 'the last tab');
    await chord('b');
    await eventually(() => d().executeScript('return document.querySelector("[data-testid=sidebar]").classList.contains("collapsed")'), 'the sidebar folded');
    await chord('b');
    // Ctrl+K searches the workspace: a table of the live connection opens in Explore.
    await chord('k');
    const search = await eventually(async () => (await d().findElements(By.css('[data-testid="search-input"]')))[0], 'the workspace search');
    await search.sendKeys('main.invoices', Key.ENTER);
    await eventually(async () => (await d().findElements(By.css('[data-testid="workspace-search"]'))).length === 0, 'the search closed');
    await eventually(async () => (await d().executeScript('return document.querySelector(".tab.active")?.dataset.kind')) === 'Explore', 'the table in Explore');

    // Walking each view by keyboard alone: whatever holds the focus shows it.
    const focusShown = () => d().executeScript(`
      const e = document.activeElement;
      if (!e || e === document.body) return 'body';
      const visible = (x) => { const s = getComputedStyle(x); return (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none'; };
      const cm = e.closest('.cm-editor');
      return visible(e) || (cm && visible(cm)) ? '' : e.tagName + '.' + e.className + ' ' + (e.getAttribute('data-testid') || e.textContent.slice(0, 30));`);
    for (const view of ['Home', 'Explore', 'Query', 'Settings', 'Connections']) {
      await click(d(), `[data-nav="${view}"]`);
      await d().executeScript('document.activeElement?.blur()');
      let focused = 0;
      for (let i = 0; i < 14; i++) {
        await d().actions().sendKeys(Key.TAB).perform();
        const missing = await focusShown();
        assert.ok(missing === '' || missing === 'body', `${view}, step ${i}: no visible focus on ${missing}`);
        if (missing === '') focused++;
      }
      assert.ok(focused >= 10, `${view}: ${focused} of 14 steps reached a control`);
    }
  } finally {
    await app.quit();
  }
});

test('pages and tabs: Settings and History open outside the tab strip; the active tab is always in view', async () => {
  const home = join(suite.root, 'pages-tabs');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  // The active tab's box within the strip's, and how many tabs there are.
  const activeInView = () => d().executeScript(`
    const strip = document.querySelector('[data-testid="tabs"]');
    const tab = strip?.querySelector('.tab.active');
    if (!tab) return null;
    const s = strip.getBoundingClientRect(), t = tab.getBoundingClientRect();
    return { inside: t.left >= s.left - 0.5 && t.right <= s.right + 0.5, tabs: strip.querySelectorAll('.tab').length, overflow: strip.scrollWidth > strip.clientWidth };`);
  try {
    await shows(d(), 'No saved connections yet.');
    await d().manage().window().setRect({ width: 1024, height: 700 });
    for (let i = 0; i < 11; i++) {
      await d().executeScript('window.dispatchEvent(new KeyboardEvent("keydown", { key: "t", ctrlKey: true, bubbles: true }))');
      await eventually(async () => (await activeInView())?.tabs === i + 1, `tab ${i + 1}`);
    }
    // The 11th tab, past the strip's width, is in view when it is the active one.
    await eventually(async () => {
      const v = await activeInView();
      return v?.tabs === 11 && v.overflow && v.inside;
    }, 'the 11th tab in view');
    await screenshot(d(), 'tabs-eleventh-in-view');
    // The first by its key, then the last: each in view.
    await d().executeScript('window.dispatchEvent(new KeyboardEvent("keydown", { key: "1", ctrlKey: true, bubbles: true }))');
    await eventually(async () => (await activeInView())?.inside && (await d().executeScript('return document.querySelector("[data-testid=tabs] .tab") === document.querySelector("[data-testid=tabs] .tab.active")')), 'the first tab in view');
    await d().executeScript('window.dispatchEvent(new KeyboardEvent("keydown", { key: "9", ctrlKey: true, bubbles: true }))');
    await eventually(async () => (await activeInView())?.inside && (await d().executeScript('return [...document.querySelectorAll("[data-testid=tabs] .tab")].at(-1).classList.contains("active")')), 'the last tab in view');

    // Settings and History are pages of their own: no tab opens for them, and the strip gives way.
    for (const [nav, page] of [['Settings', '.n-tabs-tab[data-name="General"]'], ['History', '[data-testid="history-search"]']]) {
      await click(d(), `[data-nav="${nav}"]`);
      await eventually(async () => (await d().findElements(By.css(page))).length > 0, `the ${nav} page`);
      assert.equal((await d().findElements(By.css('[data-testid="tabs"]'))).length, 0, nav);
      assert.equal(await d().findElement(By.css(`[data-nav="${nav}"]`)).getAttribute('aria-current'), 'page');
      await screenshot(d(), `page-${nav.toLowerCase()}`);
    }
    await click(d(), '[data-nav="Query"]');
    await eventually(async () => (await activeInView())?.tabs === 11, 'the tabs back, still eleven');
    assert.equal(await d().executeScript('return document.querySelectorAll("[data-testid=tabs] .tab[data-kind=Settings], [data-testid=tabs] .tab[data-kind=History]").length'), 0);
  } finally {
    await app.quit();
  }
});

test('History and Home at 1400×900 and 1024×700 tell a PostgreSQL and a SQL Server database of one name on one host apart, and the filter keeps each; new query tabs are named after their connection; the recovery offer names the tab and connection', async () => {
  const home = join(suite.root, 'history-kinds');
  let app = await openApp(suite, home);
  const d = () => app.driver;
  const tabTitles = () => d().executeScript('return [...document.querySelectorAll("[data-testid=tabs] .tab")].map((t) => t.textContent.trim())');
  const historyRows = () => d().executeScript(`return [...document.querySelectorAll('[data-testid="history-row"]')].map((r) =>
    [r.querySelector('[data-source-icon]')?.textContent ?? '', r.querySelector('[data-testid="history-connection-name"]').textContent.trim(), r.querySelector('.history-sql').textContent])`);
  try {
    // Two connections whose history label is the same: the database "tessary" on localhost.
    assert.equal(`${pg.PG_DATABASE}@${pg.PG_HOST}`, `${pg.SQLSERVER_DATABASE}@${pg.SQLSERVER_HOST}`);
    await addPostgres(d());
    await fillConnection(d(), 'sqlserver', 'Window MS', {
      host: pg.SQLSERVER_HOST, port: pg.SQLSERVER_PORT, database: pg.SQLSERVER_DATABASE, user: pg.SQLSERVER_USER, password: pg.SQLSERVER_PASSWORD,
    });
    await pasteCa(d(), readFileSync(pg.TEST_CA_CERT, 'utf8'));
    await saveConnection(d(), 'Window MS');
    // A new query on each connection is named after it, numbered where a tab has the name.
    for (const [name, sql] of [['Window PG', 'SELECT 1 AS from_postgres'], ['Window MS', 'SELECT 2 AS from_sqlserver']]) {
      await click(d(), '[data-nav="Home"]');
      await click(d(), `[data-testid="home-connections"] [data-saved="${name}"] [data-testid="connection-query"]`);
      await editorType(d(), sql);
      await runShortcut(d());
      await waitForRows(d(), 1, `the row of ${name}`);
    }
    await click(d(), '[data-nav="Home"]');
    await click(d(), '[data-testid="home-connections"] [data-saved="Window MS"] [data-testid="connection-query"]');
    await editorType(d(), 'SELECT 3 AS kept_draft');
    assert.deepEqual(await tabTitles(), ['Window PG', 'Window MS', 'Window MS 2']);
    for (const [width, height] of [[1400, 900], [1024, 700]]) {
      await d().manage().window().setRect({ width, height });
      await click(d(), '[data-nav="History"]');
      const rows = await eventually(async () => {
        const r = await historyRows();
        return r.some((x) => x[2].includes('from_postgres')) && r.some((x) => x[2].includes('from_sqlserver')) ? r : null;
      }, 'both runs in the history');
      assert.deepEqual(rows.find((x) => x[2].includes('from_postgres')).slice(0, 2), ['PG', 'Window PG']);
      assert.deepEqual(rows.find((x) => x[2].includes('from_sqlserver')).slice(0, 2), ['MS', 'Window MS']);
      // The filter offers each connection by its name and kind and keeps its rows alone.
      await pickOption(d(), '[data-testid="history-connection"]', 'Window MS · SQL Server');
      await eventually(async () => {
        const r = await historyRows();
        return r.length > 0 && r.every((x) => x[1] === 'Window MS');
      }, 'the SQL Server runs alone');
      await screenshot(d(), `history-kinds-${width}x${height}`);
      await click(d(), '[data-testid="history-connection"] .n-base-clear');
      await click(d(), '[data-nav="Home"]');
      const recent = await eventually(async () => {
        const r = await d().executeScript(`return [...document.querySelectorAll('[data-testid="home-history-row"]')].map((r) =>
          [r.querySelector('[data-source-icon]')?.textContent ?? '', r.querySelector('[data-testid="home-history-connection"]').textContent.trim()])`);
        return r.length >= 2 ? r : null;
      }, 'the recent history');
      assert.ok(recent.some((x) => x.join() === 'PG,Window PG') && recent.some((x) => x.join() === 'MS,Window MS'), JSON.stringify(recent));
      await screenshot(d(), `home-history-kinds-${width}x${height}`);
    }
    // The draft of the last tab is the active tab's when the window closes.
    await click(d(), '[data-nav="Query"]');
    await eventually(async () => (await d().findElement(By.css('[data-testid="tabs"] .tab.active')).getText()).trim() === 'Window MS 2', 'the last tab active');
  } finally {
    await app.quit();
  }
  app = await openApp(suite, home);
  try {
    const offer = await eventually(async () => (await app.driver.findElements(By.css('[data-testid="recovery-text"]')))[0]?.getText(), 'the recovery offer');
    assert.equal(offer, 'Your last draft, the tab “Window MS 2” on Window MS, was kept when Tessary closed.');
    await screenshot(app.driver, 'recovery-offer-named');
  } finally {
    await app.quit();
  }
});
