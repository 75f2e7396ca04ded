// Ask: questions answered through the in-test model server.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { openApp, eventually, text, startModelServer, screenshot, By } from './harness.mjs';
import { test, suite, click, typeInto, shows, saveAiProfile, openSample, setValue, textWhenShown, addSearchConnection } from './helpers.mjs';

// The AI profile of the in-test model server (with a key when given), the sample database open,
// and the Ask page showing the profile.
async function askOnSample(driver, server, key) {
  await saveAiProfile(driver, server, key);
  await click(driver, '[data-nav="Home"]');
  await openSample(driver);
  await click(driver, '[data-nav="Ask"]');
  await shows(driver, 'OpenAI-compatible · tiny-model');
}

test('Ask on SQLite: Prepare shows the endpoint and the exact body holding the question, with no key on the page and nothing sent', async () => {
  const server = await startModelServer();
  const home = join(suite.root, 'ask');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await askOnSample(d(), server, 'sk-window-secret');
    const long = 'x'.repeat(8193);
    const area = await eventually(async () => (await d().findElements(By.css('[data-testid="ask-question"] textarea')))[0], 'the question box');
    await setValue(d(), area, long);
    await shows(d(), 'This question exceeds the 8 KiB request limit. Shorten it before asking; the draft remains available.');
    await typeInto(d(), '[data-testid="ask-question"]', 'How many invoices are overdue?');
    await click(d(), '[data-testid="ask-prepare"]');
    const endpoint = await textWhenShown(d(), '[data-testid="ask-endpoint"]', 'the request preview');
    assert.equal(endpoint, `${server.base}/chat/completions`);
    const body = await d().findElement(By.css('[data-testid="ask-body"]')).getText();
    assert.ok(body.includes('How many invoices are overdue?'), body.slice(0, 200));
    assert.ok(body.includes('tiny-model'));
    assert.ok(!(await text(d())).includes('sk-window-secret'));
    assert.equal((await server.requests()).length, 0);
  } finally {
    await app.quit();
    server.stop();
  }
});

test('Ask on SQLite from Send on: the table selection, then the planning request shown and sent byte for byte on its own Send, the plan\'s SQL, Run, the answer as a chart, saved as evidence', async () => {
  const server = await startModelServer();
  const home = join(suite.root, 'ask-answer');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  const plan = {
    sql: 'SELECT status, count(*) AS invoices FROM invoices GROUP BY status ORDER BY status',
    explanation: 'Counts the invoices of each status.',
    assumptions: ['Every invoice has one status.'],
    clarification: null,
    visualization: { kind: 'bar', title: 'Invoices by status', x: 'status', y: 'invoices' },
    analytics: null,
  };
  try {
    await askOnSample(d(), server, 'sk-window-answer');
    // Named by no table, the question needs the model to choose the tables first.
    await typeInto(d(), '[data-testid="ask-question"]', 'Which statuses do the bills fall into, and how many of each?');
    await click(d(), '[data-testid="ask-prepare"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-send"]'))).length > 0, 'the preview');
    // A table selection says which request follows it; its counts never sit above a list of every table.
    assert.equal((await d().findElements(By.css('[data-testid="ask-selection"]'))).length, 1);
    assert.ok((await d().findElement(By.css('[data-testid="ask-followup"]')).getText()).includes('planning request'));
    assert.equal((await d().findElements(By.css('[data-testid="ask-included"]'))).length, 0);
    const shownText = () => d().executeScript('return document.querySelector(\'[data-testid="ask-body-text"] pre\').textContent');
    const chats = async () => (await server.requests()).filter((r) => r.path.endsWith('/chat/completions'));
    const selectionText = await shownText();
    await server.script([
      { path: '/v1/chat/completions', times: 1, reply: { text: JSON.stringify({ tables: ['main.invoices'] }) } },
      { path: '/v1/chat/completions', reply: { text: JSON.stringify(plan) } },
    ]);
    assert.equal((await server.requests()).length, 0);
    await click(d(), '[data-testid="ask-send"]');
    // The planning request waits on the page for its own Send; the provider got the first body only.
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-planning"]'))).length > 0, 'the planning request');
    const planningText = await shownText();
    await screenshot(d(), 'ask-planning-request');
    assert.ok(planningText.includes('invoices') && planningText !== selectionText);
    assert.match(await d().findElement(By.css('[data-testid="ask-included"]')).getText(), /^Included 1 of \d+ tables$/);
    assert.deepEqual((await chats()).map((r) => r.body), [selectionText]);
    assert.ok(!(await text(d())).includes('sk-window-answer'));
    await click(d(), '[data-testid="ask-send"]');
    const sql = await textWhenShown(d(), '[data-testid="ask-sql"]', 'the plan\'s SQL');
    assert.equal(sql, plan.sql);
    // Nothing runs before Run.
    assert.equal((await d().findElements(By.css('[data-testid="ask-result"]'))).length, 0);
    await click(d(), '[data-testid="ask-run-query"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-phase"][data-phase="complete"]'))).length > 0, 'the answer');
    const drawn = await eventually(() => d().executeScript(`
      const c = document.querySelector('[data-testid="ask-chart"] canvas');
      return c && c.width > 0 ? c.width : null;`), 'the chart');
    assert.ok(drawn > 0);
    assert.ok((await d().findElement(By.css('[data-testid="ask-summary"]')).getText()).length > 0);
    // The answer begins with a line from its rows.
    assert.match(await d().findElement(By.css('[data-testid="ask-line"]')).getText(), /^\d+ rows? of invoices by status: /);
    await typeInto(d(), '[data-testid="evidence-title"]', 'Invoices by status');
    await click(d(), '[data-testid="evidence-save"]');
    await shows(d(), 'Saved as evidence.');
    // Byte for byte the two bodies the page showed, each with the key only in its header.
    const sent = await chats();
    assert.deepEqual(sent.map((r) => r.body), [selectionText, planningText]);
    assert.ok(sent.every((r) => !r.body.includes('sk-window-answer')));

    // A proposal refused twice fails the run; its SQL opens in a Query tab.
    const refused = 'SELECT nothing FROM no_such_table';
    await typeInto(d(), '[data-testid="ask-question"]', 'What is in the table that does not exist?');
    await click(d(), '[data-testid="ask-prepare"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-send"]'))).length > 0, 'the second preview');
    const again = (await d().findElements(By.css('[data-testid="ask-selection"]'))).length > 0;
    const bad = { ...plan, sql: refused, visualization: null };
    const badRules = [{ path: '/v1/chat/completions', reply: { text: JSON.stringify(bad) } }];
    if (again) badRules.unshift({ path: '/v1/chat/completions', times: 1, reply: { text: JSON.stringify({ tables: ['main.invoices'] }) } });
    await server.script(badRules);
    await click(d(), '[data-testid="ask-send"]');
    if (again) {
      await eventually(async () => (await d().findElements(By.css('[data-testid="ask-planning"]'))).length > 0, 'the second planning request');
      await click(d(), '[data-testid="ask-send"]');
    }
    // The one retry waits on the page for its own Send.
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-retry"]'))).length > 0, 'the planning retry');
    await click(d(), '[data-testid="ask-send"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-phase"][data-phase="failed"]'))).length > 0, 'the failed run');
    await click(d(), '[data-testid="ask-open-rejected"]');
    await eventually(async () => {
      const texts = await d().executeScript('return [...document.querySelectorAll("[data-testid=sql-editor] .cm-content")].map((e) => e.innerText.trim())');
      return texts.includes(refused);
    }, 'the refused SQL in a Query tab');
  } finally {
    await app.quit();
    server.stop();
  }
});

test('Ask on SQLite: a rejected plan\'s retry is shown before it leaves, the corrected plan runs, and the rejected attempt\'s SQL opens', async () => {
  const server = await startModelServer();
  const home = join(suite.root, 'ask-retry');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  const good = {
    sql: 'SELECT status, count(*) AS invoices FROM invoices GROUP BY status ORDER BY status', explanation: 'Counts the invoices of each status.',
    assumptions: [], clarification: null, visualization: { kind: 'bar', title: 'Invoices by status', x: 'status', y: 'invoices' }, analytics: null,
  };
  const rejected = 'SELECT status, count(*) AS invoices FROM no_such_invoices GROUP BY status';
  // Every request the provider received, and every request text the page showed before it.
  const chats = async () => (await server.requests()).filter((r) => r.path.endsWith('/chat/completions')).map((r) => r.body);
  const shown = [];
  const showNow = async () => shown.push(await d().executeScript('return document.querySelector(\'[data-testid="ask-body-text"] pre\').textContent'));
  const sendShown = async () => {
    await showNow();
    await click(d(), '[data-testid="ask-send"]');
  };
  try {
    await askOnSample(d(), server);
    await typeInto(d(), '[data-testid="ask-question"]', 'How many invoices are there of each status?');
    await click(d(), '[data-testid="ask-prepare"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-send"]'))).length > 0, 'the preview');
    const selecting = (await d().findElements(By.css('[data-testid="ask-selection"]'))).length > 0;
    // The first preview says that one more planning request may follow.
    assert.ok((await d().findElement(By.css('[data-testid="ask-retry-note"]')).getText()).includes('shown here before it is sent'));
    const rules = [
      { path: '/v1/chat/completions', times: 1, reply: { text: JSON.stringify({ ...good, sql: rejected, visualization: null }) } },
      { path: '/v1/chat/completions', reply: { text: JSON.stringify(good) } },
    ];
    if (selecting) rules.unshift({ path: '/v1/chat/completions', times: 1, reply: { text: JSON.stringify({ tables: ['main.invoices'] }) } });
    await server.script(rules);
    await sendShown();
    if (selecting) {
      await eventually(async () => (await d().findElements(By.css('[data-testid="ask-planning"]'))).length > 0, 'the planning request');
      await sendShown();
    }
    // The plan names a table the schema lacks: the retry waits on the page, and the provider has
    // received exactly the requests shown so far.
    const why = await textWhenShown(d(), '[data-testid="ask-retry"]', 'the planning retry');
    assert.match(why, /^The model's first plan was not accepted/);
    assert.deepEqual(await chats(), shown);
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-rejected"][data-attempt="1"]'))).length === 1, 'the rejected attempt offered');
    await screenshot(d(), 'ask-retry-held');
    await sendShown();
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-sql"]'))).length > 0, 'the corrected plan');
    assert.equal(await d().findElement(By.css('[data-testid="ask-sql"]')).getText(), good.sql);
    assert.deepEqual(await chats(), shown);
    await click(d(), '[data-testid="ask-run-query"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-phase"][data-phase="complete"]'))).length > 0, 'the answer');
    // The run ended well; the rejected attempt's SQL still opens in a Query tab.
    await screenshot(d(), 'ask-retry-answered');
    await click(d(), '[data-testid="ask-open-rejected"]');
    await eventually(async () => {
      const texts = await d().executeScript('return [...document.querySelectorAll("[data-testid=sql-editor] .cm-content")].map((e) => e.innerText.trim())');
      return texts.includes(rejected);
    }, 'the rejected SQL in a Query tab');
    assert.deepEqual(await chats(), shown);
  } finally {
    await app.quit();
    server.stop();
  }
});

test('Ask on a search connection: an aggregation of a field outside the captured mapping is refused, a corrected Ask runs and shows its buckets as a table and a chart', async () => {
  const models = await startModelServer();
  const { sharedSearchServer } = await import('./harness.mjs');
  const home = join(suite.root, 'ask-search');
  mkdirSync(home, { recursive: true });
  const docs = [0, 1, 2, 3, 4, 5].map((i) => ({ _id: `s${i}`, _source: { region: i % 2 ? 'north' : 'south', amount: 10 * i } }));
  const search = await sharedSearchServer({
    indices: { 'sales-1': { mappings: { properties: { region: { type: 'keyword' }, amount: { type: 'double' } } }, docs } },
  });
  const searches = async () => (await search.requests()).filter((r) => r.url.includes('_search'));
  const plan = (sql, visualization = null) => ({
    sql, explanation: 'Sums the sales.', assumptions: [], clarification: null, visualization, analytics: null,
  });
  const refused = plan('{"index":"sales-1","aggs":{"cost":{"sum":{"field":"cost"}}}}');
  const byRegion = plan('{"index":"sales-1","aggs":{"r":{"terms":{"field":"region"},"aggs":{"revenue":{"sum":{"field":"amount"}}}}}}',
    { kind: 'bar', title: 'Revenue by region', x: 'r', y: 'revenue' });
  const completions = async () => (await models.requests()).filter((r) => r.path.endsWith('/chat/completions')).length;
  const app = await openApp(suite, home);
  const d = () => app.driver;
  const ask = async (question, answer, times) => {
    await typeInto(d(), '[data-testid="ask-question"]', question);
    await click(d(), '[data-testid="ask-prepare"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-send"]'))).length > 0, 'the preview');
    assert.equal((await d().findElements(By.css('[data-testid="ask-selection"]'))).length, 0);
    await models.script([{ path: '/v1/chat/completions', ...(times ? { times } : {}), reply: { text: JSON.stringify(answer) } }]);
    await click(d(), '[data-testid="ask-send"]');
  };
  try {
    await saveAiProfile(d(), models);
    await click(d(), '[data-nav="Home"]');
    await addSearchConnection(d(), search, 'Window sales', 'sales-*');
    await click(d(), '[data-nav="Ask"]');
    await shows(d(), 'OpenAI-compatible · tiny-model');
    // The connection's own probe so far; no proposal may add to it before Run.
    const probed = (await searches()).length;

    // The model answers the unmapped field twice: the one retry is refused too and the run ends
    // with the check's sentence; nothing reached the index.
    await ask('What did the sales cost?', refused, 2);
    // The retry says why and waits for its own Send.
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-retry"]'))).length > 0, 'the planning retry');
    assert.equal(await completions(), 1);
    await click(d(), '[data-testid="ask-send"]');
    await shows(d(), 'AI proposed a field absent from this index\'s captured mapping. Refresh or clarify the field.');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-phase"][data-phase="failed"]'))).length > 0, 'the failed run');
    assert.equal(await completions(), 2);
    assert.equal((await d().findElements(By.css('[data-testid="ask-run-query"]'))).length, 0);
    assert.equal((await searches()).length, probed);

    await ask('What is the revenue by region?', byRegion);
    const sql = await textWhenShown(d(), '[data-testid="ask-sql"]', 'the plan\'s request');
    assert.equal(sql, byRegion.sql);
    assert.equal((await searches()).length, probed);
    await click(d(), '[data-testid="ask-run-query"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-phase"][data-phase="complete"]'))).length > 0, 'the answer');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-result"] .rg-row'))).length === 2, 'one row per region');
    // The grid draws its cells by column: the buckets, and beside the metric its count and
    // coverage columns.
    const grid = await d().executeScript(`
      const g = document.querySelector('[data-testid="ask-result"]');
      const heads = [...g.querySelectorAll('.rg-th')].map((h) => h.dataset.col);
      const at = g.querySelector('.rg-th[data-col="r"]')?.getAttribute('aria-colindex');
      const rows = [...g.querySelectorAll('.rg-row')].sort((a, b) => a.dataset.row - b.dataset.row)
        .map((r) => r.querySelector('.rg-td[aria-colindex="' + at + '"]')?.textContent.trim() ?? '');
      return { heads, rows };`);
    assert.deepEqual([...grid.rows].sort(), ['north', 'south']);
    for (const column of ['revenue', 'revenue__matched_documents', 'revenue__known_documents']) assert.ok(grid.heads.includes(column), grid.heads.join());
    const drawn = await eventually(() => d().executeScript(`
      const c = document.querySelector('[data-testid="ask-chart"] canvas');
      return c && c.width > 0 ? c.width : null;`), 'the chart');
    assert.ok(drawn > 0);
    assert.ok((await searches()).some((r) => r.body.includes('"terms"')));
    assert.equal(await completions(), 3);
  } finally {
    await app.quit();
    models.stop();
  }
});

test('Ask at 1400×900 and 1024×700: the plan under review, its Run and the refused attempt survive three tab switches and an Open SQL; Run then runs it and the provider gets no new request', async () => {
  const server = await startModelServer();
  const home = join(suite.root, 'ask-kept');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  const good = {
    sql: 'SELECT status, count(*) AS invoices FROM invoices GROUP BY status ORDER BY status', explanation: 'Counts the invoices of each status.',
    assumptions: [], clarification: null, visualization: null, analytics: null,
  };
  const rejected = 'SELECT status FROM no_such_invoices';
  const chats = async () => (await server.requests()).filter((r) => r.path.endsWith('/chat/completions')).length;
  const tab = (kind) => click(d(), `[data-testid="tabs"] .tab[data-kind="${kind}"]`);
  const underReview = async (what) => {
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-phase"][data-phase="planned"]'))).length === 1, `the plan under review ${what}`);
    assert.equal(await d().findElement(By.css('[data-testid="ask-sql"]')).getText(), good.sql, what);
    assert.equal((await d().findElements(By.css('[data-testid="ask-run-query"]'))).length, 1, what);
    assert.equal((await d().findElements(By.css('[data-testid="ask-rejected"][data-attempt="1"]'))).length, 1, what);
  };
  try {
    await askOnSample(d(), server);
    await typeInto(d(), '[data-testid="ask-question"]', 'How many invoices are there of each status?');
    await click(d(), '[data-testid="ask-prepare"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-send"]'))).length > 0, 'the preview');
    const selecting = (await d().findElements(By.css('[data-testid="ask-selection"]'))).length > 0;
    const rules = [
      { path: '/v1/chat/completions', times: 1, reply: { text: JSON.stringify({ ...good, sql: rejected }) } },
      { path: '/v1/chat/completions', reply: { text: JSON.stringify(good) } },
    ];
    if (selecting) rules.unshift({ path: '/v1/chat/completions', times: 1, reply: { text: JSON.stringify({ tables: ['main.invoices'] }) } });
    await server.script(rules);
    await click(d(), '[data-testid="ask-send"]');
    if (selecting) {
      await eventually(async () => (await d().findElements(By.css('[data-testid="ask-planning"]'))).length > 0, 'the planning request');
      await click(d(), '[data-testid="ask-send"]');
    }
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-retry"]'))).length > 0, 'the planning retry');
    await click(d(), '[data-testid="ask-send"]');
    await underReview('before leaving');
    const sent = await chats();
    for (const [width, height] of [[1400, 900], [1024, 700]]) {
      await d().manage().window().setRect({ width, height });
      for (let i = 0; i < 3; i++) {
        await tab('Explore');
        await shows(d(), 'main.invoices');
        await tab('Ask');
        await underReview(`after switch ${i + 1} at ${width}×${height}`);
      }
      // The refused attempt's SQL opens in a Query tab; coming back finds the same step.
      await click(d(), '[data-testid="ask-open-rejected"]');
      await eventually(async () => (await d().executeScript(
        'return [...document.querySelectorAll("[data-testid=sql-editor] .cm-content")].map((e) => e.innerText.trim())')).includes(rejected), 'the refused SQL');
      await tab('Ask');
      await underReview(`after Open SQL at ${width}×${height}`);
      await screenshot(d(), `ask-kept-${width}x${height}`);
    }
    assert.equal(await chats(), sent);
    await click(d(), '[data-testid="ask-run-query"]');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-phase"][data-phase="complete"]'))).length > 0, 'the answer');
    await eventually(async () => (await d().findElements(By.css('[data-testid="ask-result"] .rg-row'))).length > 0, 'the rows');
    assert.equal(await chats(), sent);
  } finally {
    await app.quit();
    server.stop();
  }
});
