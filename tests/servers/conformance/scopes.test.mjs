// Scopes of the shared warehouse servers (tests/servers/scopes.mjs): a request goes to the scope
// whose name begins the identity it carries, the longest such name, else to the default scope;
// each scope has its own tables, scripted failures and request log, and a reset starts it afresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import { RedshiftDataClient, ExecuteStatementCommand, DescribeStatementCommand, GetStatementResultCommand } from '@aws-sdk/client-redshift-data';
import { certificates, startServer, call, until } from './lib.mjs';

process.env.AWS_EC2_METADATA_DISABLED = 'true';
const secret = 'scope-secret';
let certs;
before(() => { certs = certificates(); });

// Each server: how a read carries `identity`, what a scope needs to accept it, and a failure script
// for statements that contain "boom". A read answers its rows as texts, or {status} when refused.
const servers = [
  {
    name: 'snowflake', folder: 'snowflake_server', failure: { match: 'boom', status: 503, body: '' },
    async read(base, identity, sql) {
      const r = await call(`${base}/api/v2/statements`, { method: 'POST', ca: certs.caPem, body: { statement: sql },
        headers: { authorization: `Bearer ${identity}`, 'x-snowflake-authorization-token-type': 'OAUTH' } });
      return r.status === 200 ? r.body.data.map((row) => row[0]) : { status: r.status };
    },
  },
  {
    name: 'databricks', folder: 'databricks_server', failure: { match: 'boom', status: 503, body: '' },
    async read(base, identity, sql) {
      const r = await call(`${base}/api/2.0/sql/statements`, { method: 'POST', ca: certs.caPem, headers: { authorization: `Bearer ${identity}` },
        body: { warehouse_id: 'w', statement: sql, wait_timeout: '10s' } });
      if (r.status !== 200) return { status: r.status };
      return r.body.status.state === 'SUCCEEDED' ? (r.body.result?.data_array ?? []).map((row) => row[0]) : { status: r.body.status.state };
    },
  },
  {
    name: 'trino', folder: 'trino_server', failure: { match: 'boom', status: 503, body: '' },
    async read(base, identity, sql) {
      const headers = { authorization: `Basic ${Buffer.from(`${identity}:pw`).toString('base64')}`, 'content-type': 'text/plain' };
      let r = await call(`${base}/v1/statement`, { method: 'POST', ca: certs.caPem, headers, body: sql });
      const rows = [];
      for (;;) {
        if (r.status !== 200) return { status: r.status };
        if (r.body.error) return { status: r.body.error.errorName };
        rows.push(...(r.body.data ?? []).map((row) => String(row[0])));
        if (!r.body.nextUri) return rows;
        r = await call(r.body.nextUri, { ca: certs.caPem, headers });
      }
    },
  },
  {
    name: 'bigquery', folder: 'bigquery_server', failure: { match: 'boom', status: 503, body: '' },
    async read(base, identity, sql) {
      const r = await call(`${base}/bigquery/v2/projects/${identity}/queries`, { method: 'POST', ca: certs.caPem,
        headers: { authorization: 'Bearer ya29.scope' }, body: { query: sql, useLegacySql: false } });
      return r.status === 200 ? (r.body.rows ?? []).map((row) => row.f[0].v) : { status: r.status };
    },
  },
  {
    name: 'redshift', folder: 'redshift_server', failure: { op: 'ExecuteStatement', match: 'boom', status: 503, type: 'InternalServerException' },
    accepts: (identity) => ({ credentials: [{ accessKeyId: identity, secretAccessKey: secret }] }),
    async read(base, identity, sql) {
      const rs = new RedshiftDataClient({ region: 'us-east-1', endpoint: base, credentials: { accessKeyId: identity, secretAccessKey: secret },
        maxAttempts: 1, requestHandler: { httpsAgent: new https.Agent({ ca: certs.caPem }) } });
      try {
        const { Id } = await rs.send(new ExecuteStatementCommand({ ClusterIdentifier: 'c1', Database: 'dev', Sql: sql,
          SecretArn: 'arn:aws:secretsmanager:us-east-1:123456789012:secret:s' }));
        const done = await until(async () => {
          const d = await rs.send(new DescribeStatementCommand({ Id }));
          return d.Status === 'STARTED' || d.Status === 'SUBMITTED' ? null : d;
        }, 'the statement ends');
        if (done.Status !== 'FINISHED') return { status: done.Status };
        const page = await rs.send(new GetStatementResultCommand({ Id }));
        return page.Records.map((record) => record[0].stringValue);
      } catch (e) {
        return { status: e.$metadata?.httpStatusCode };
      }
    },
  },
];

for (const server of servers) {
  let running;
  after(() => running?.stop());
  test(`${server.name}: scopes keep their tables, scripts and request logs apart`, async () => {
    running = await startServer(server.folder, ['--cert', certs.cert, '--key', certs.key]);
    const base = `https://localhost:${running.match[1]}`;
    const control = async (body) => assert.equal((await call(`${base}/__control`, { method: 'POST', ca: certs.caPem, body })).status, 200);
    const log = async (scope) => (await call(`${base}/__requests${scope === undefined ? '' : `?scope=${scope}`}`, { ca: certs.caPem })).body;
    const accepts = server.accepts ?? (() => ({}));
    // Two scopes, one name beginning the other's, and the default scope: one table name, three contents.
    for (const [scope, identity, value] of [['sa', 'saX1', 'a'], ['sab', 'sabX1', 'b'], [undefined, 'other1', 'default']]) {
      await control({ scope, ...accepts(identity), setup: `CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('${value}');` });
    }
    await control({ scope: 'sa', failures: [server.failure] });
    const read = (identity, sql = 'SELECT v FROM t') => server.read(base, identity, sql);

    assert.deepEqual(await read('saX1'), ['a']);
    assert.deepEqual(await read('sabX1'), ['b']);  // the longest scope name that begins the identity
    assert.deepEqual(await read('other1'), ['default']);
    assert.deepEqual(await read('saX1', "SELECT 'boom'"), { status: 503 });
    assert.deepEqual(await read('sabX1', "SELECT 'boom'"), ["boom"]);

    const texts = async (scope) => JSON.stringify(await log(scope));
    assert.ok((await texts('sa')).includes('boom'));
    assert.ok((await texts('sab')).includes('boom'));
    assert.ok(!(await texts()).includes('boom'), 'the default scope saw no scoped request');
    assert.equal((await log('sa')).length > 0 && (await log('unknown')).length, 0);

    // A reset scope starts afresh: no table, no script, an empty log.
    await control({ scope: 'sa', reset: true, ...accepts('saX1') });
    assert.deepEqual(await log('sa'), []);
    assert.notDeepEqual(await read('saX1'), ['a']);
    assert.deepEqual(await read('saX1', "SELECT 'boom'"), ['boom']);
    assert.deepEqual(await read('sabX1'), ['b']);

    // A dropped scope ends: its identities fall to the next scope whose name begins them ("sa").
    await control({ scope: 'sab', drop: true });
    const before = (await log('sa')).length;
    assert.notDeepEqual(await read('sabX1'), ['b']);
    assert.equal((await log('sab')).length, 0);
    assert.ok((await log('sa')).length > before, 'the read went to the scope "sa"');
  });
}
