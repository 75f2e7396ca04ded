// The Redshift Data API server judged by @aws-sdk/client-redshift-data with its own default
// signer: typed results read in pages (declared numerics with every digit), parameters, a failed
// statement and a refused credential, and the cancel of a held statement.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import {
  RedshiftDataClient, ExecuteStatementCommand, DescribeStatementCommand, GetStatementResultCommand, CancelStatementCommand,
} from '@aws-sdk/client-redshift-data';
import { certificates, startServer, call, until } from './lib.mjs';

process.env.AWS_EC2_METADATA_DISABLED = 'true';
let server, base, certs;
const key = { accessKeyId: 'AKIDCONFORMANCE', secretAccessKey: 'conformance-secret' };
const target = { ClusterIdentifier: 'c1', Database: 'dev', SecretArn: 'arn:aws:secretsmanager:eu-west-1:123456789012:secret:s' };

before(async () => {
  certs = certificates();
  server = await startServer('redshift_server', ['--cert', certs.cert, '--key', certs.key]);
  base = `https://localhost:${server.match[1]}`;
  const r = await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: {
    credentials: [key], pageRows: 2, hold: ['pg_sleep'],
    setup: `CREATE TABLE public.typed(id INTEGER, n TEXT, f REAL, big INTEGER, flag INTEGER, name TEXT);
            INSERT INTO public.typed VALUES (1, '1234567890123456789012345678.0123456789', 4.0, 9007199254740991, 1, 'one'),
              (2, '-0.0000000001', 0.5, -42, 0, NULL), (3, NULL, NULL, NULL, NULL, 'three');`,
  } });
  assert.equal(r.status, 200);
});
after(() => server?.stop());

const client = (credentials = key) => new RedshiftDataClient({
  region: 'eu-west-1', endpoint: base, credentials, maxAttempts: 1,
  requestHandler: { httpsAgent: new https.Agent({ ca: certs.caPem }) },
});

async function finished(rs, id) {
  return until(async () => {
    const d = await rs.send(new DescribeStatementCommand({ Id: id }));
    return d.Status === 'FINISHED' || d.Status === 'FAILED' || d.Status === 'ABORTED' ? d : null;
  }, 'the statement ends');
}

test('a typed result in pages: precision and scale by declared type, the cell member by the type', async () => {
  const rs = client();
  const { Id } = await rs.send(new ExecuteStatementCommand({ ...target,
    Sql: 'SELECT id AS "id:int4", n AS "n:numeric(38,10)", f AS "f:float8", big AS "big:int8", flag AS "flag:bool", name AS "name:varchar(20)" FROM typed ORDER BY id' }));
  const d = await finished(rs, Id);
  assert.equal(d.Status, 'FINISHED');
  assert.equal(d.HasResultSet, true);
  const first = await rs.send(new GetStatementResultCommand({ Id }));
  assert.deepEqual(first.ColumnMetadata.map((c) => [c.name, c.typeName, c.precision, c.scale]),
    [['id', 'int4', 10, 0], ['n', 'numeric', 38, 10], ['f', 'float8', 17, 17], ['big', 'int8', 19, 0],
      ['flag', 'bool', 1, 0], ['name', 'varchar', 20, 0]]);
  assert.equal(first.TotalNumRows, 3);
  assert.ok(first.NextToken);
  const second = await rs.send(new GetStatementResultCommand({ Id, NextToken: first.NextToken }));
  assert.equal(second.NextToken, undefined);
  const rows = [...first.Records, ...second.Records];
  assert.deepEqual(rows[0], [{ longValue: 1 }, { stringValue: '1234567890123456789012345678.0123456789' }, { doubleValue: 4 },
    { longValue: 9007199254740991 }, { booleanValue: true }, { stringValue: 'one' }]);
  assert.deepEqual(rows[1].slice(0, 2), [{ longValue: 2 }, { stringValue: '-0.0000000001' }]);
  assert.deepEqual(rows[2].slice(1, 5), [{ isNull: true }, { isNull: true }, { isNull: true }, { isNull: true }]);
});

test('columns typed from their declared types, expressions by their values\' kind, never by the first value', async () => {
  await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: { setup: `CREATE TABLE public.declared(i INTEGER, b BIGINT,
      r REAL, d DOUBLE PRECISION, n NUMERIC(10,2), v VARCHAR(20), f BOOLEAN);
    INSERT INTO public.declared VALUES (1, 2, 1, 2, 1.5, 'a', 1), (2, NULL, 1.5, 0.25, 3, NULL, 0);` } });
  const rs = client();
  const { Id } = await rs.send(new ExecuteStatementCommand({ ...target, Sql: "SELECT *, 1 AS lit, 'x' AS word FROM declared ORDER BY i" }));
  assert.equal((await finished(rs, Id)).Status, 'FINISHED');
  const page = await rs.send(new GetStatementResultCommand({ Id }));
  assert.deepEqual(page.ColumnMetadata.map((c) => [c.name, c.typeName, c.precision, c.scale]),
    [['i', 'int4', 10, 0], ['b', 'int8', 19, 0], ['r', 'float4', 8, 8], ['d', 'float8', 17, 17], ['n', 'numeric', 10, 2],
      ['v', 'varchar', 20, 0], ['f', 'bool', 1, 0], ['lit', 'int8', 19, 0], ['word', 'varchar', 256, 0]]);
  const records = [...page.Records];
  if (page.NextToken) records.push(...(await rs.send(new GetStatementResultCommand({ Id, NextToken: page.NextToken }))).Records);
  assert.deepEqual(records, [
    [{ longValue: 1 }, { longValue: 2 }, { doubleValue: 1 }, { doubleValue: 2 }, { stringValue: '1.50' }, { stringValue: 'a' },
      { booleanValue: true }, { longValue: 1 }, { stringValue: 'x' }],
    [{ longValue: 2 }, { isNull: true }, { doubleValue: 1.5 }, { doubleValue: 0.25 }, { stringValue: '3.00' }, { isNull: true },
      { booleanValue: false }, { longValue: 1 }, { stringValue: 'x' }],
  ]);
});

test('declared numeric(38,0) and numeric(38,10) columns: every digit of their literals as stringValue at the scale', async () => {
  await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: { setup: `CREATE TABLE public.amounts(id INTEGER, big NUMERIC(38,0),
      fraction NUMERIC(38,10), wide BIGINT);
    INSERT INTO public.amounts VALUES (1, 12345678901234567890123456789012345678, 1234567890123456789012345678.0123456789, 9223372036854775807),
      (2, -99999999999999999999999999999999999999, -0.0000000001, -9223372036854775808), (3, 7, 1234567890.0123456789, NULL);` } });
  const rs = client();
  const { Id } = await rs.send(new ExecuteStatementCommand({ ...target, Sql: 'SELECT big, fraction, wide FROM amounts ORDER BY id' }));
  assert.equal((await finished(rs, Id)).Status, 'FINISHED');
  const first = await rs.send(new GetStatementResultCommand({ Id }));
  assert.deepEqual(first.ColumnMetadata.map((c) => [c.name, c.typeName, c.precision, c.scale]),
    [['big', 'numeric', 38, 0], ['fraction', 'numeric', 38, 10], ['wide', 'int8', 19, 0]]);
  const records = [...first.Records, ...(await rs.send(new GetStatementResultCommand({ Id, NextToken: first.NextToken }))).Records];
  // The client reads longValue as a JavaScript number: the int8 extremes are checked exactly by boto3.
  assert.deepEqual(records.map((r) => r.slice(0, 2)), [
    [{ stringValue: '12345678901234567890123456789012345678' }, { stringValue: '1234567890123456789012345678.0123456789' }],
    [{ stringValue: '-99999999999999999999999999999999999999' }, { stringValue: '-0.0000000001' }],
    [{ stringValue: '7' }, { stringValue: '1234567890.0123456789' }],
  ]);
});

test('Parameters: each :name takes its value; the statement describes them; a bad name is refused', async () => {
  const rs = client();
  const Parameters = [{ name: 'id', value: '2' }, { name: 'label', value: 'x' }];
  const { Id } = await rs.send(new ExecuteStatementCommand({ ...target, Parameters,
    Sql: "SELECT id, name, :label AS label FROM typed WHERE id = :id OR name = ':id'" }));
  const d = await finished(rs, Id);
  assert.equal(d.Status, 'FINISHED');
  assert.deepEqual(d.QueryParameters, Parameters);
  assert.deepEqual((await rs.send(new GetStatementResultCommand({ Id }))).Records,
    [[{ longValue: 2 }, { isNull: true }, { stringValue: 'x' }]]);
  const missing = await rs.send(new ExecuteStatementCommand({ ...target, Sql: 'SELECT :nothing', Parameters: [{ name: 'other', value: '1' }] }));
  const failed = await finished(rs, missing.Id);
  assert.equal(failed.Status, 'FAILED');
  assert.match(failed.Error, /:nothing/);
  await assert.rejects(rs.send(new ExecuteStatementCommand({ ...target, Sql: 'SELECT :a-b', Parameters: [{ name: 'a-b', value: '1' }] })),
    (err) => err.name === 'ValidationException' && err.$metadata.httpStatusCode === 400);
});

test('a failed statement reports FAILED with its error; an unknown key is refused by type', async () => {
  const rs = client();
  const { Id } = await rs.send(new ExecuteStatementCommand({ ...target, Sql: 'SELECT * FROM missing_table' }));
  const d = await finished(rs, Id);
  assert.equal(d.Status, 'FAILED');
  assert.match(d.Error, /missing_table/);
  await assert.rejects(client({ accessKeyId: 'AKIDUNKNOWN', secretAccessKey: 'x' }).send(new ExecuteStatementCommand({ ...target, Sql: 'SELECT 1' })),
    (err) => err.name === 'UnrecognizedClientException' && err.$metadata.httpStatusCode === 403);
  await assert.rejects(client({ ...key, secretAccessKey: 'wrong' }).send(new ExecuteStatementCommand({ ...target, Sql: 'SELECT 1' })),
    (err) => err.name === 'InvalidSignatureException');
});

test('a held statement is cancelled and ends ABORTED', async () => {
  const rs = client();
  const { Id } = await rs.send(new ExecuteStatementCommand({ ...target, Sql: 'SELECT pg_sleep(60)' }));
  assert.equal((await rs.send(new DescribeStatementCommand({ Id }))).Status, 'STARTED');
  assert.equal((await rs.send(new CancelStatementCommand({ Id }))).Status, true);
  assert.equal((await finished(rs, Id)).Status, 'ABORTED');
});

// Redshift's lexing: a backslash escapes a quote inside a literal (one SELECT, nothing deleted),
// E'' and $$ strings, expression::type casts; the Data API runs one statement a call, and a call
// of two fails as Redshift fails a prepared statement of two.
test('a statement is read as Redshift reads it, and a call of two statements fails', async () => {
  await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: {
    setup: "CREATE TABLE public.items(id INTEGER, name TEXT); INSERT INTO public.items VALUES (1, 'pen'), (2, 'ink');" } });
  const rs = client();
  const read = async (Sql) => {
    const { Id } = await rs.send(new ExecuteStatementCommand({ ...target, Sql }));
    const d = await finished(rs, Id);
    return d.Status === 'FINISHED' ? (await rs.send(new GetStatementResultCommand({ Id }))).Records : d;
  };
  assert.deepEqual(await read("SELECT 'a\\'; DELETE FROM items; -- ' AS v"), [[{ stringValue: "a'; DELETE FROM items; -- " }]]);
  assert.deepEqual(await read("SELECT E'tab\\there', 'it''s', $$a 'b'$$, $x$c$x$, '7'::int + 1 AS n, (2 * 3)::varchar AS s"),
    [[{ stringValue: 'tab\there' }, { stringValue: "it's" }, { stringValue: "a 'b'" }, { stringValue: 'c' }, { longValue: 8 }, { stringValue: '6' }]]);
  const two = await read('SELECT 1; DELETE FROM items');
  assert.equal(two.Status, 'FAILED');
  assert.equal(two.Error, 'ERROR: cannot insert multiple commands into a prepared statement');
  assert.deepEqual(await read('SELECT COUNT(*) AS n FROM items;'), [[{ longValue: 2 }]]);
  const open = await read("SELECT 'open");
  assert.equal(open.Error, `ERROR: unterminated quoted string at or near "'open"`);
  // A text holding NUL, bound or written, is stored and read back whole.
  for (const [Sql, Parameters] of [['INSERT INTO items VALUES (3, :name)', [{ name: 'name', value: 'x\u0000y' }]], ["INSERT INTO items VALUES (4, E'x\\000y')"]]) {
    const { Id } = await rs.send(new ExecuteStatementCommand({ ...target, Sql, Parameters }));
    assert.equal((await finished(rs, Id)).Status, 'FINISHED');
  }
  assert.deepEqual(await read('SELECT name FROM items WHERE id > 2 ORDER BY id'), [[{ stringValue: 'x\u0000y' }], [{ stringValue: 'x\u0000y' }]]);
});

// svv_columns answers what a query asks of it; current_database() is the call's database.
test('svv_columns answers its select list, WHERE and ORDER BY', async () => {
  await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: {
    setup: 'CREATE TABLE public.a(x INTEGER, y TEXT); CREATE TABLE public.b(p REAL NOT NULL, q VARCHAR(20), r NUMERIC(10,2));' } });
  const rs = client();
  const { Id } = await rs.send(new ExecuteStatementCommand({ ...target, Sql: `SELECT column_name, CASE WHEN data_type = 'numeric' THEN
      'numeric(' || numeric_precision::varchar || ',' || numeric_scale::varchar || ')' ELSE data_type END AS data_type, ordinal_position
      FROM svv_columns WHERE table_catalog = current_database() AND table_name = 'b' AND column_name <> 'q' ORDER BY ordinal_position DESC` }));
  assert.equal((await finished(rs, Id)).Status, 'FINISHED');
  assert.deepEqual((await rs.send(new GetStatementResultCommand({ Id }))).Records, [
    [{ stringValue: 'r' }, { stringValue: 'numeric(10,2)' }, { longValue: 3 }], [{ stringValue: 'p' }, { stringValue: 'real' }, { longValue: 1 }]]);
});
