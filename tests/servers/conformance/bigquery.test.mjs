// The BigQuery and OAuth server judged by @google-cloud/bigquery signing in with a service
// account through google-auth-library: typed rows over pages, a failed query's error, and the
// cancel of a held job. Every connection the clients open goes to the in-test server (the
// service's names resolve nowhere else), so nothing reaches the network.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import https from 'node:https';
import tls from 'node:tls';
import { BigQuery } from '@google-cloud/bigquery';
import { certificates, startServer, call, until } from './lib.mjs';

process.env.METADATA_SERVER_DETECTION = 'none';
let server, port, certs, bigquery;
const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
const email = 'reader@conformance.iam.gserviceaccount.com';

// Every HTTPS agent of this process (the auth library's, the API client's pool) connects to the
// in-test server, under the name the client asked for, trusting the run's CA alone.
https.Agent.prototype.createConnection = function loopback(options, cb) {
  return tls.connect({ ...options, host: '127.0.0.1', port, servername: options.servername || options.host, ca: certs.caPem }, cb);
};

before(async () => {
  certs = certificates(['oauth2.googleapis.com', 'bigquery.googleapis.com', 'www.googleapis.com']);
  server = await startServer('bigquery_server', ['--cert', certs.cert, '--key', certs.key]);
  port = +server.match[1];
  const r = await call(`https://localhost:${port}/__control`, { method: 'POST', ca: certs.caPem, body: {
    serviceAccounts: { [email]: publicKey.export({ type: 'spki', format: 'pem' }) }, pageRows: 2, hold: ['held_job'],
    setup: `CREATE TABLE t(id INTEGER, big INTEGER, x REAL, name TEXT);
            INSERT INTO t VALUES (1, 9223372036854775807, 0.5, 'one'), (2, -1, 2.25, NULL), (3, NULL, NULL, 'three');`,
  } });
  assert.equal(r.status, 200);
  bigquery = new BigQuery({
    projectId: 'conf-project',
    credentials: { client_email: email, private_key: privateKey.export({ type: 'pkcs8', format: 'pem' }) },
  });
});
after(() => server?.stop());

test('rows over pages with their schema; INT64 exact as the service writes it', async () => {
  const [job] = await bigquery.createQueryJob({ query: 'SELECT id, big AS `big:INTEGER`, x, name FROM t ORDER BY id', location: 'US' });
  const [rows] = await job.getQueryResults({ wrapIntegers: true });
  assert.deepEqual(rows.map((r) => [r.id.value, r.big?.value ?? null, r.x, r.name]),
    [['1', '9223372036854775807', 0.5, 'one'], ['2', '-1', 2.25, null], ['3', null, null, 'three']]);
  const [firstPage, next, response] = await job.getQueryResults({ autoPaginate: false, maxResults: 2 });
  assert.equal(firstPage.length, 2);
  assert.ok(next?.pageToken);
  assert.deepEqual(response.schema.fields.map((f) => [f.name, f.type]), [['id', 'INTEGER'], ['big', 'INTEGER'], ['x', 'FLOAT'], ['name', 'STRING']]);
  // jobs.query: the statement and its first page in one call.
  const [quick] = await bigquery.query({ query: 'SELECT name FROM t WHERE id = 3', location: 'US' });
  assert.deepEqual(quick, [{ name: 'three' }]);
  const log = (await call(`https://localhost:${port}/__requests`, { ca: certs.caPem })).body;
  assert.ok(log.some((r) => r.method === 'POST' && r.path === '/bigquery/v2/projects/conf-project/queries'), 'answered by jobs.query');
});

test('a failed query rejects with the service error', async () => {
  await assert.rejects(bigquery.query({ query: 'SELECT * FROM missing_table', location: 'US' }), (err) => {
    assert.equal(err.code, 400);
    assert.equal(err.errors[0].reason, 'invalidQuery');
    assert.match(err.message, /missing_table/);
    return true;
  });
});

test('a held job is cancelled and reports its stop', async () => {
  const [job] = await bigquery.createQueryJob({ query: 'SELECT 1 AS held_job', location: 'US' });
  const [metadata] = await job.getMetadata();
  assert.equal(metadata.status.state, 'RUNNING');
  await job.cancel();
  const [after] = await until(async () => {
    const m = await job.getMetadata();
    return m[0].status.state === 'DONE' ? m : null;
  }, 'the job is done');
  assert.equal(after.status.errorResult.reason, 'stopped');
});
