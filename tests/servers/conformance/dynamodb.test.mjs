// The signing front of DynamoDB judged by @aws-sdk/client-dynamodb with its own default signer:
// a table written and read back in pages, a service error by its type, a refused signature.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import path from 'node:path';
import { spawn } from 'node:child_process';
import {
  DynamoDBClient, CreateTableCommand, PutItemCommand, ScanCommand, GetItemCommand,
} from '@aws-sdk/client-dynamodb';
import { certificates, startServer, call, testsDir, freePort } from './lib.mjs';

process.env.AWS_EC2_METADATA_DISABLED = 'true';
let front, dynalite, base, certs;
const key = { accessKeyId: 'AKIDCONFORMANCE', secretAccessKey: 'conformance-secret' };

before(async () => {
  certs = certificates();
  const cli = path.join(testsDir, 'servers/node_modules/dynalite/cli.js');
  const port = await freePort();
  dynalite = spawn(process.execPath, [cli, '--host', '127.0.0.1', '--port', String(port), '--createTableMs', '0'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  process.on('exit', () => dynalite.kill());
  await new Promise((resolve, reject) => {
    let text = '';
    dynalite.stdout.on('data', (d) => { text += d; if (/listening/i.test(text)) resolve(); });
    dynalite.on('exit', (c) => reject(new Error('dynalite ended with ' + c + ': ' + text)));
  });
  front = await startServer('aws_front', ['--cert', certs.cert, '--key', certs.key], /PORT (\d+)/, { DYNAMODB_PORT: String(port) });
  base = `https://localhost:${front.match[1]}`;
  const r = await call(base + '/__control', { method: 'POST', ca: certs.caPem, body: {
    reset: true, pageItems: 2, credentials: { [key.accessKeyId]: { secret: key.secretAccessKey } } } });
  assert.equal(r.status, 200);
});
after(() => { front?.stop(); dynalite?.kill(); });

const client = (credentials = key) => new DynamoDBClient({
  region: 'eu-west-1', endpoint: base, credentials, maxAttempts: 1,
  requestHandler: { httpsAgent: new https.Agent({ ca: certs.caPem }) },
});

test('a table written and scanned in pages through the front', async () => {
  const db = client();
  await db.send(new CreateTableCommand({ TableName: 'conf', BillingMode: 'PAY_PER_REQUEST',
    AttributeDefinitions: [{ AttributeName: 'id', AttributeType: 'S' }], KeySchema: [{ AttributeName: 'id', KeyType: 'HASH' }] }));
  for (const id of ['a', 'b', 'c']) {
    await db.send(new PutItemCommand({ TableName: 'conf', Item: { id: { S: id }, n: { N: '12345678901234567890.5' }, l: { L: [{ BOOL: true }] } } }));
  }
  const seen = [];
  let start;
  let pages = 0;
  do {
    const page = await db.send(new ScanCommand({ TableName: 'conf', ExclusiveStartKey: start }));
    seen.push(...page.Items);
    start = page.LastEvaluatedKey;
    pages += 1;
  } while (start);
  assert.ok(pages >= 2);
  assert.deepEqual(seen.map((i) => i.id.S).sort(), ['a', 'b', 'c']);
  assert.deepEqual(seen[0].n, { N: '12345678901234567890.5' });
  assert.deepEqual(seen[0].l, { L: [{ BOOL: true }] });
});

test('a service error arrives by its type; a wrong secret is refused', async () => {
  await assert.rejects(client().send(new GetItemCommand({ TableName: 'absent', Key: { id: { S: 'x' } } })),
    (err) => err.name === 'ResourceNotFoundException');
  await assert.rejects(client({ ...key, secretAccessKey: 'wrong' }).send(new GetItemCommand({ TableName: 'conf', Key: { id: { S: 'x' } } })),
    (err) => err.name === 'InvalidSignatureException' && err.$metadata.httpStatusCode === 400);
});

// Tests sharing one front, each in a scope of its own named by its access key id: a scope's script
// and page size apply to its own calls only, and its calls are logged under it alone.
test('scopes keep their credentials, scripts, page sizes and request logs apart', async () => {
  const control = (body) => call(base + '/__control', { method: 'POST', ca: certs.caPem, body });
  const logged = async (scope) => (await call(`${base}/__requests${scope ? `?scope=${scope}` : ''}`, { ca: certs.caPem })).body;
  const keyA = { accessKeyId: 'AKIDSCOPEA', secretAccessKey: 'secret-a' };
  const keyB = { accessKeyId: 'AKIDSCOPEB', secretAccessKey: 'secret-b' };
  await control({ scope: 'scope_a', reset: true, pageItems: 1, credentials: { [keyA.accessKeyId]: { secret: keyA.secretAccessKey } } });
  await control({ scope: 'scope_b', reset: true, credentials: { [keyB.accessKeyId]: { secret: keyB.secretAccessKey } },
    script: [{ target: 'Scan', status: 400, type: 'com.amazonaws.dynamodb.v20120810#ThrottlingException' }] });
  await control({ reset: true, pageItems: 2 });
  const a = await client(keyA).send(new ScanCommand({ TableName: 'conf' }));
  assert.equal(a.Items.length, 1, 'scope_a pages by one');
  await assert.rejects(client(keyB).send(new ScanCommand({ TableName: 'conf' })), (err) => err.name === 'ThrottlingException');
  const b = await client(keyB).send(new ScanCommand({ TableName: 'conf' }));
  assert.equal(b.Items.length, 3, 'scope_b pages as dynalite does');
  const mine = await client().send(new ScanCommand({ TableName: 'conf' }));
  assert.equal(mine.Items.length, 2, 'the default scope pages by two');
  assert.deepEqual((await logged('scope_a')).map((r) => [r.target, r.signed]), [['DynamoDB_20120810.Scan', true]]);
  assert.deepEqual((await logged('scope_b')).map((r) => r.target), ['DynamoDB_20120810.Scan', 'DynamoDB_20120810.Scan']);
  assert.deepEqual((await logged('')).map((r) => r.target), ['DynamoDB_20120810.Scan']);
});
