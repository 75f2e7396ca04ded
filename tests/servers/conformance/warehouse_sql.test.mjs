// The SQL API servers whose official clients speak another protocol (Snowflake's SQL API v2,
// Databricks' Statement Execution API), judged by the services' documented answers: a request is
// read in the service's lexing (a backslash escapes a quote inside a string literal) and runs
// only the statements the service runs (Snowflake as many as MULTI_STATEMENT_COUNT says,
// Databricks one), a request of more refused with the service's error; information_schema.columns
// answers what a query asks of it, its select list, WHERE and ORDER BY.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { certificates, startServer, call } from './lib.mjs';

const setup = "CREATE TABLE items(id INTEGER, name TEXT); INSERT INTO items VALUES (1, 'pen'), (2, 'ink');";
// One string literal on these services; SQLite's lexing ends the literal at the backslash's quote.
const escaped = "SELECT 'a\\'; DELETE FROM items; -- ' AS v";
const escapedValue = "a'; DELETE FROM items; -- ";

let certs;
before(() => { certs = certificates(['myorg-myaccount.snowflakecomputing.com', 'dbc-a1b2c3d4-e5f6.cloud.databricks.com']); });

async function serve(folder) {
  const server = await startServer(folder, ['--cert', certs.cert, '--key', certs.key]);
  after(() => server.stop());
  const base = `https://localhost:${server.match[1]}`;
  assert.equal((await call(`${base}/__control`, { method: 'POST', ca: certs.caPem, body: { setup } })).status, 200);
  return base;
}

test('snowflake: one literal for a backslash-escaped quote; a second statement only when the request counts it', async () => {
  const base = await serve('snowflake_server');
  const submit = (statement, parameters) => call(`${base}/api/v2/statements`, { method: 'POST', ca: certs.caPem,
    headers: { authorization: 'Bearer t', 'x-snowflake-authorization-token-type': 'OAUTH' }, body: { statement, ...(parameters ? { parameters } : {}) } });
  const read = await submit(escaped, { MULTI_STATEMENT_COUNT: '1' });
  assert.equal(read.status, 200, JSON.stringify(read.body));
  assert.deepEqual(read.body.data, [[escapedValue]]);
  assert.deepEqual((await submit('SELECT COUNT(*) AS n FROM items')).body.data, [['2']]);
  // Snowflake's other escapes, its $$ strings and its // comments.
  const forms = await submit("SELECT 'tab\\there', 'it''s', $$a 'b' \\n$$, 'nul\\0' // a comment\n AS last");
  assert.deepEqual(forms.body.data, [['tab\there', "it's", "a 'b' \\n", 'nul\u0000']]);

  for (const [parameters, desired] of [[undefined, 1], [{ MULTI_STATEMENT_COUNT: '1' }, 1], [{ MULTI_STATEMENT_COUNT: 3 }, 3]]) {
    const refused = await submit('SELECT 1; DELETE FROM items', parameters);
    assert.equal(refused.status, 422, JSON.stringify(refused.body));
    assert.deepEqual([refused.body.code, refused.body.sqlState, refused.body.message],
      ['000008', '0A000', `Actual statement count 2 did not match the desired statement count ${desired}.`]);
  }
  assert.deepEqual((await submit('SELECT COUNT(*) AS n FROM items')).body.data, [['2']]);

  // Counted (or any number, with 0): each statement runs and has a handle of its own.
  for (const count of ['2', '0']) {
    const many = await submit("SELECT 'one;' AS a; SELECT COUNT(*) AS n FROM items;", { MULTI_STATEMENT_COUNT: count });
    assert.equal(many.status, 200, JSON.stringify(many.body));
    assert.deepEqual(many.body.data, [['Multiple statements executed successfully.']]);
    assert.equal(many.body.statementHandles.length, 2);
    const results = [];
    for (const handle of many.body.statementHandles) {
      results.push((await call(`${base}/api/v2/statements/${handle}`, { ca: certs.caPem, headers: { authorization: 'Bearer t' } })).body.data);
    }
    assert.deepEqual(results, [[['one;']], [['2']]]);
  }
  const open = await submit("SELECT 'never closed");
  assert.equal(open.status, 422);
  assert.equal(open.body.code, '001003');
  // A text holding NUL is stored and read back whole.
  assert.equal((await submit("INSERT INTO items VALUES (3, 'x\\0y\\0')")).status, 200);
  assert.deepEqual((await submit('SELECT name FROM items WHERE id = 3')).body.data, [['x\u0000y\u0000']]);
});

test('databricks: one literal for a backslash-escaped quote, "..." a string; a second statement a syntax error', async () => {
  const base = await serve('databricks_server');
  const submit = async (statement) => {
    const r = await call(`${base}/api/2.0/sql/statements`, { method: 'POST', ca: certs.caPem, headers: { authorization: 'Bearer t' },
      body: { warehouse_id: 'w', statement, wait_timeout: '10s' } });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    return r.body;
  };
  const read = await submit(escaped);
  assert.equal(read.status.state, 'SUCCEEDED', JSON.stringify(read.status));
  assert.deepEqual(read.result.data_array, [[escapedValue]]);
  // Double quotes hold a string, literals side by side are one, `` doubles a backtick in a name.
  const forms = await submit('SELECT "dq", \'it\'\'s\' AS `a``b`, \'nul\\0\', r\'\\n\' /* a /* nested */ comment */');
  assert.deepEqual(forms.result.data_array, [['dq', 'its', 'nul\u0000', '\\n']]);
  assert.equal(forms.manifest.schema.columns[1].name, 'a`b');

  const refused = await submit('SELECT 1;\n  DELETE FROM items');
  assert.equal(refused.status.state, 'FAILED');
  assert.equal(refused.status.sql_state, '42601');
  assert.equal(refused.status.error.message,
    "[PARSE_SYNTAX_ERROR] Syntax error at or near 'DELETE': extra input 'DELETE'. SQLSTATE: 42601 (line 2, pos 2)");
  // A statement with its closing semicolon is one statement.
  assert.deepEqual((await submit('SELECT COUNT(*) AS n FROM items;')).result.data_array, [['2']]);
  // A text holding NUL is stored and read back whole.
  assert.equal((await submit("INSERT INTO items VALUES (3, 'x\\0y\\0')")).status.state, 'SUCCEEDED');
  assert.deepEqual((await submit('SELECT name FROM items WHERE id = 3')).result.data_array, [['x\u0000y\u0000']]);
});

// Two tables; a listing of one table's columns but one, in reverse order.
const catalogSetup = 'CREATE TABLE a(x INTEGER, y TEXT); CREATE TABLE b(p REAL NOT NULL, q TEXT, r DECIMAL(10,2));';

test('snowflake: information_schema.columns answers its select list, WHERE and ORDER BY', async () => {
  const base = await serve('snowflake_server');
  await call(`${base}/__control`, { method: 'POST', ca: certs.caPem, body: { setup: catalogSetup } });
  const r = await call(`${base}/api/v2/statements`, { method: 'POST', ca: certs.caPem,
    headers: { authorization: 'Bearer t', 'x-snowflake-authorization-token-type': 'OAUTH' },
    body: { database: 'SALES', schema: 'PUBLIC', statement: `SELECT column_name, ordinal_position, is_nullable FROM sales.information_schema.columns
      WHERE table_schema = 'PUBLIC' AND table_name = 'B' AND column_name <> 'Q' ORDER BY ordinal_position DESC` } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.deepEqual(r.body.resultSetMetaData.rowType.map((c) => [c.name, c.type]),
    [['COLUMN_NAME', 'text'], ['ORDINAL_POSITION', 'fixed'], ['IS_NULLABLE', 'text']]);
  assert.deepEqual(r.body.data, [['R', '3', 'YES'], ['P', '1', 'NO']]);
});

test('databricks: information_schema.columns answers its select list, WHERE and ORDER BY', async () => {
  const base = await serve('databricks_server');
  await call(`${base}/__control`, { method: 'POST', ca: certs.caPem, body: { setup: catalogSetup } });
  const r = await call(`${base}/api/2.0/sql/statements`, { method: 'POST', ca: certs.caPem, headers: { authorization: 'Bearer t' },
    body: { warehouse_id: 'w', catalog: 'main', schema: 'sales', wait_timeout: '10s', statement: `SELECT column_name, full_data_type,
      ordinal_position FROM \`main\`.information_schema.columns WHERE lower(table_catalog) = 'main' AND table_schema = 'sales'
      AND table_name = 'b' AND column_name <> 'q' ORDER BY ordinal_position DESC` } });
  assert.equal(r.body.status.state, 'SUCCEEDED', JSON.stringify(r.body.status));
  assert.deepEqual(r.body.manifest.schema.columns.map((c) => c.name), ['column_name', 'full_data_type', 'ordinal_position']);
  assert.deepEqual(r.body.result.data_array, [['r', 'decimal(10,2)', '3'], ['p', 'real', '1']]);
});
