// Connections: the connection form, restoring saved connections, file connections.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateRawSync } from 'node:zlib';
import { openApp, eventually, text, queueDialogAnswer, screenshot, By, Key } from './harness.mjs';
import { test, pg, suite, click, typeInto, shows, fillPostgres, typeFields, testConnection, openTable, waitForRows } from './helpers.mjs';

// The smallest OOXML workbook around the given sheets, each a list of rows of inline texts, as a
// ZIP archive of deflated entries.
function writeWorkbook(path, sheets) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc32 = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
  const col = (i) => String.fromCharCode(65 + i);
  const parts = [
    ['[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'],
    ['xl/workbook.xml', '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>' +
      sheets.map(([name], i) => `<sheet name="${esc(name)}" sheetId="${i + 1}" r:id="rId${i + 1}"/>`).join('') + '</sheets></workbook>'],
    ['xl/_rels/workbook.xml.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      sheets.map((_, i) => `<Relationship Id="rId${i + 1}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`).join('') +
      '</Relationships>'],
    ...sheets.map(([, rows], i) => [`xl/worksheets/sheet${i + 1}.xml`,
      '<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>' +
      rows.map((cells, r) => `<row r="${r + 1}">` + cells.map((v, c) =>
        `<c r="${col(c)}${r + 1}" t="inlineStr"><is><t>${esc(v)}</t></is></c>`).join('') + '</row>').join('') +
      '</sheetData></worksheet>']),
  ];
  const locals = [];
  const central = [];
  let offset = 0;
  for (const [name, text] of parts) {
    const data = Buffer.from(text, 'utf8');
    const packed = deflateRawSync(data);
    const nameBuf = Buffer.from(name, 'utf8');
    const head = Buffer.alloc(26);
    head.writeUInt16LE(20, 0); head.writeUInt16LE(0, 2); head.writeUInt16LE(8, 4); head.writeUInt16LE(0, 6);
    head.writeUInt16LE(0x21, 8); head.writeUInt32LE(crc32(data), 10); head.writeUInt32LE(packed.length, 14);
    head.writeUInt32LE(data.length, 18); head.writeUInt16LE(nameBuf.length, 22); head.writeUInt16LE(0, 24);
    const local = Buffer.concat([Buffer.from([0x50, 0x4b, 0x03, 0x04]), head, nameBuf, packed]);
    const tail = Buffer.alloc(14);
    tail.writeUInt32LE(offset, 10);
    central.push(Buffer.concat([Buffer.from([0x50, 0x4b, 0x01, 0x02, 20, 0]), head, tail, nameBuf]));
    locals.push(local);
    offset += local.length;
  }
  const dir = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(parts.length, 8); end.writeUInt16LE(parts.length, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(offset, 16);
  writeFileSync(path, Buffer.concat([...locals, dir, end]));
}

test('connections: add, test, save, and restore after a restart', async () => {
  const home = join(suite.root, 'connections');
  let app = await openApp(suite, home);
  try {
    await shows(app.driver, 'No saved connections yet.');
    await fillPostgres(app.driver, 'wrong-password');
    const refused = await testConnection(app.driver, 'the refused test');
    assert.notEqual(refused, 'Connection works.');
    console.log(`# wrong password: ${refused}`);
    await typeInto(app.driver, '[data-testid="field-password"]', pg.PG_PASSWORD);
    await click(app.driver, '[data-testid="test-connection"]');
    const works = await eventually(async () => {
      const t = await app.driver.findElement(By.css('[data-testid="test-result"]')).getText();
      return t && t !== 'Testing…' && t !== refused ? t : null;
    }, 'the second test');
    assert.equal(works, 'Connection works.');
    await click(app.driver, '[data-testid="save-connection"]');
    await eventually(async () => (await app.driver.findElements(By.css('[data-testid="home-connections"] [data-saved="Window PG"]'))).length === 1, 'the saved connection on Home');
    await click(app.driver, '[data-nav="Connections"]');
    await eventually(async () => (await app.driver.findElements(By.css('[data-testid="saved-connections"] [data-saved="Window PG"]'))).length === 1, 'the saved connection on Connections');
    assert.ok((await text(app.driver)).includes(`Window PG · ${pg.PG_USER}`));
  } finally {
    await app.quit();
  }
  app = await openApp(suite, home);
  try {
    await click(app.driver, '[data-nav="Connections"]');
    await eventually(async () => (await app.driver.findElements(By.css('[data-saved="Window PG"]'))).length > 0, 'the listed connection');
    // Restored in the background: connected again without a click.
    await shows(app.driver, `Window PG · ${pg.PG_USER}`);
  } finally {
    await app.quit();
  }
});

test('file connection: a 10-row CSV chosen in the form, previewed and imported, shows its rows in Explore', async () => {
  const home = join(suite.root, 'file-import');
  mkdirSync(home, { recursive: true });
  const csv = join(home, 'window_sales.csv');
  writeFileSync(csv, 'id,item,amount\n' + Array.from({ length: 10 }, (_, i) => `${i + 1},item ${i + 1},${(i + 1) * 10}`).join('\n') + '\n');
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await click(d(), '[data-testid="add-connection"]');
    await typeInto(d(), '[data-testid="source-search"]', 'csv');
    await click(d(), '[data-source="file-import"]');
    queueDialogAnswer(home, csv);
    await click(d(), '[data-testid="file-choose"]');
    await click(d(), '[data-testid="file-preview"]');
    await eventually(async () => {
      const e = await d().findElements(By.css('[data-testid="file-summary"]'));
      return e.length && (await e[0].getText()).includes('10 rows');
    }, 'the preview');
    assert.equal((await d().findElements(By.css('[data-testid="file-preview-grid"] tbody tr'))).length, 10);
    await click(d(), '[data-testid="file-import-start"]');
    await shows(d(), 'File imported and connected.');
    await shows(d(), 'window_sales.csv · CSV · v1');
    await click(d(), '[data-nav="Connections"]');
    await eventually(async () => (await d().findElements(By.css('[data-refresh="window_sales"]'))).length === 1, 'Refresh from file… on the file connection');
    await openTable(d(), 'main.window_sales', { load: true });
    await waitForRows(d(), 10, 'the ten rows');
  } finally {
    await app.quit();
  }
});

test('file connection: a workbook\'s Notes sheet picked from its sheet list previews with the formula note and imports', async () => {
  const home = join(suite.root, 'xlsx-import');
  mkdirSync(home, { recursive: true });
  const book = join(home, 'window_book.xlsx');
  writeWorkbook(book, [
    ['Data', [['id', 'amount'], ['1', '10']]],
    ['Notes', [['topic', 'note'], ['setup', 'read me'], ['review', 'later']]],
  ]);
  const app = await openApp(suite, home);
  const d = () => app.driver;
  try {
    await click(d(), '[data-testid="add-connection"]');
    await typeInto(d(), '[data-testid="source-search"]', 'xlsx');
    await click(d(), '[data-source="file-import"]');
    queueDialogAnswer(home, book);
    await click(d(), '[data-testid="file-choose"]');
    const picker = await eventually(async () => {
      const found = await d().findElements(By.css('[data-testid="file-sheet"] option'));
      return found.length === 2 ? d().findElement(By.css('[data-testid="file-sheet"]')) : null;
    }, 'the sheet list');
    await d().executeScript('arguments[0].value = "Notes"; arguments[0].dispatchEvent(new Event("change"));', picker);
    await click(d(), '[data-testid="file-preview"]');
    await eventually(async () => {
      const e = await d().findElements(By.css('[data-testid="file-summary"]'));
      return e.length && (await e[0].getText()).includes('2 rows');
    }, 'the preview of Notes');
    await shows(d(), 'Formula cells are not evaluated; cached values are imported when present.');
    const cells = await d().findElements(By.css('[data-testid="file-preview-grid"] tbody td'));
    assert.deepEqual(await Promise.all(cells.map((c) => c.getText())), ['setup', 'read me', 'review', 'later']);
    await click(d(), '[data-testid="file-import-start"]');
    await shows(d(), 'File imported and connected.');
    await shows(d(), 'window_book.xlsx · XLSX · v1');
  } finally {
    await app.quit();
  }
});

test('connection form: each kind shows its own URL example; Redis left on database 0 with a wrong password answers the login sentence', async () => {
  const app = await openApp(suite, join(suite.root, 'form-kinds'));
  const d = () => app.driver;
  const urlExample = async () => {
    const found = await d().findElements(By.css('[data-testid="field-url"] input'));
    return found.length ? found[0].getAttribute('placeholder') : null;
  };
  try {
    for (const [kind, example] of [['postgres', 'postgres://user@host:5432/database'], ['mariadb', 'mariadb://user@host:3306/database'],
      ['redis', 'redis://user@host:6379/0'], ['sqlite', null]]) {
      await click(d(), '[data-testid="add-connection"]');
      // The data file import stands in the list before anything is typed.
      await eventually(async () => (await d().findElements(By.css('[data-source="file-import"]'))).length === 1, 'the data file entry');
      await click(d(), `[data-source="${kind}"]`);
      await eventually(async () => (await d().findElements(By.css('[data-testid="field-name"]'))).length === 1, `the ${kind} form`);
      assert.equal(await urlExample(), example, kind);
      if (kind === 'redis') {
        assert.equal(await d().findElement(By.css('[data-testid="field-database"] input')).getAttribute('value'), '0');
        await typeFields(d(), { host: pg.REDIS_HOST, port: pg.REDIS_PORT, password: 'not-the-password' });
        await screenshot(d(), 'ui4-form-redis');
        const answer = await testConnection(d(), 'the Redis test');
        assert.equal(answer, 'Redis login denied. Check username/password and ACL permissions.');
      }
      await d().findElement(By.css('body')).sendKeys(Key.ESCAPE);
      await eventually(async () => (await d().findElements(By.css('[data-testid="connection-modal"]'))).length === 0, 'the form closed');
    }
  } finally {
    await app.quit();
  }
});

test('connection form at 1400×900 and 1024×700: an empty required Trino field is named before anything is sent; ClickHouse starts with its default database and user', async () => {
  const app = await openApp(suite, join(suite.root, 'form-required'));
  const d = () => app.driver;
  const value = (field) => d().findElement(By.css(`[data-testid="field-${field}"] input`)).getAttribute('value');
  const formError = () => eventually(async () => (await d().findElements(By.css('[data-testid="form-error"]')))[0]?.getText(), 'the form\'s sentence');
  const open = async (kind) => {
    await click(d(), '[data-testid="add-connection"]');
    await click(d(), `[data-source="${kind}"]`);
    await eventually(async () => (await d().findElements(By.css('[data-testid="field-name"]'))).length === 1, `the ${kind} form`);
  };
  const close = async () => {
    await d().findElement(By.css('body')).sendKeys(Key.ESCAPE);
    await eventually(async () => (await d().findElements(By.css('[data-testid="connection-modal"]'))).length === 0, 'the form closed');
  };
  try {
    for (const [width, height] of [[1400, 900], [1024, 700]]) {
      await d().manage().window().setRect({ width, height });
      await open('trino');
      await typeFields(d(), { host: 'trino.example.com', 'target-schema': 'web' });
      await click(d(), '[data-testid="test-connection"]');
      assert.equal(await formError(), 'Enter the Trino catalog.');
      await typeFields(d(), { 'target-catalog': 'hive', 'target-schema': '' });
      await click(d(), '[data-testid="save-connection"]');
      await eventually(async () => (await formError()) === 'Enter the Trino schema.', 'the schema named');
      // Nothing was sent: no test ran and the form is still open.
      assert.equal((await d().findElements(By.css('[data-testid="test-result"]'))).length, 0);
      await screenshot(d(), `form-trino-required-${width}x${height}`);
      await close();
      await open('clickhouse');
      assert.deepEqual([await value('database'), await value('user')], ['default', 'default']);
      await screenshot(d(), `form-clickhouse-defaults-${width}x${height}`);
      await close();
    }
  } finally {
    await app.quit();
  }
});
