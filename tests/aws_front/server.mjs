// The HTTPS front of the in-memory DynamoDB (dynalite, started by scripts/test-services on
// DYNAMODB_PORT): it stands where the regional AWS endpoint stands, checks the Signature Version 4
// of every call with an independent signer (aws4) over the headers the caller signed, logs the
// calls and answers from dynalite, unless a scripted failure changes the next answer.
//
// Usage: node server.mjs --cert <pem> --key <pem>   prints "PORT <n>" (HTTPS on 127.0.0.1).
// DYNAMODB_PORT comes from the environment or from $TESSARY_SERVICES_ENV; without it the front
// exits with a message.
// Test controls (each may name a scope: ?scope=S on /__requests, "scope": S in a control body):
//   GET  /__requests  [{target, body, signed, token, signedHeaders}] in order; no secret is kept
//   POST /__control   {reset, credentials: {<key id>: {secret, token?}}, script: [step, ...],
//                     setup: [{operation, body}, ...], pageItems: n}
//     each key present replaces its setting; reset clears the log and the script; setup sends its
//     calls unsigned to dynalite in order (a failed DeleteTable is ignored) and answers
//     {answers: [dynalite's answer to each call, null when it failed]}; pageItems lowers the
//     Limit of every Query and Scan forwarded to dynalite to at most n (pages of n items). A step applies
//     to the next call (in order), matched by `target` when it has one:
//       {status, type, typeHeader, body}   answer this instead of forwarding (body: text or JSON)
//       {holdMs}                           wait this long before answering
//       {dropCapacity: true}               forward, then remove ConsumedCapacity
//       {capacityUnits: n}                 forward, then report n units
//       {lastEvaluatedKey: {...}}          forward, then set LastEvaluatedKey
//       {bodyBytes: n}                     answer 200 with n bytes of a JSON array of zeros
// Scopes, for tests sharing one front: a scope holds its own credentials, request log, script and
// pageItems. A call belongs to the scope whose credentials hold the access key id it is signed
// with (a key id belongs to the scope that named it last); any other call, and a control that
// names no scope, to the default scope. dynalite's tables are shared by all.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { load } from '../servers/packages.mjs';
import { checkSigV4 } from '../servers/sigv4.mjs';

const aws4 = (await load('aws4')).default;

const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};

function dynamoPort() {
  if (process.env.DYNAMODB_PORT) return Number(process.env.DYNAMODB_PORT);
  const file = process.env.TESSARY_SERVICES_ENV ?? '/tmp/tessary-services/services.env';
  try {
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      const m = /^DYNAMODB_PORT=(\d+)$/.exec(line.trim());
      if (m) return Number(m[1]);
    }
  } catch {}
  return undefined;
}

const upstreamPort = dynamoPort();
if (!upstreamPort) {
  console.log('NO DYNAMODB_PORT: start scripts/test-services and set TESSARY_SERVICES_ENV');
  process.exit(1);
}

class Scope {
  constructor(credentials = {}) {
    this.requests = [];
    this.script = [];
    this.pageItems = 0;
    this.credentials = credentials;
  }
}
const defaultScope = new Scope({ AKIDEXAMPLE: { secret: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' } });
const scopes = new Map();
const keyOwner = new Map(); // access key id -> the scope whose credentials hold it
const namedScope = (name) => {
  if (name === undefined || name === null || name === '') return defaultScope;
  if (!scopes.has(name)) scopes.set(name, new Scope());
  return scopes.get(name);
};
function setCredentials(scope, credentials) {
  if (scope !== defaultScope) {
    for (const keyId of Object.keys(scope.credentials)) if (keyOwner.get(keyId) === scope) keyOwner.delete(keyId);
    for (const keyId of Object.keys(credentials)) keyOwner.set(keyId, scope);
  }
  scope.credentials = credentials;
}
// The scope of a call: by the access key id of its Authorization header.
function callScope(req) {
  const keyId = /Credential=([^/,\s]+)\//.exec(req.headers.authorization ?? '')?.[1];
  return (keyId !== undefined && keyOwner.get(keyId)) || defaultScope;
}

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/x-amz-json-1.0', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function awsError(res, status, type, message) {
  send(res, status, { __type: `com.amazonaws.dynamodb.v20120810#${type}`, message });
}

// Recomputes the signature with aws4 over the headers the request signed, as it arrived.
function checkSignature(req, body, credentials) {
  return checkSigV4(aws4, req, body, { service: 'dynamodb', credential: (keyId) => credentials[keyId] });
}

function forward(target, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port: upstreamPort,
        method: 'POST',
        path: '/',
        headers: {
          'content-type': 'application/x-amz-json-1.0',
          'x-amz-target': target,
          'x-amz-date': '20260101T000000Z',
          authorization:
            'AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260101/us-east-1/dynamodb/aws4_request, SignedHeaders=host;x-amz-date, Signature=0000000000000000000000000000000000000000000000000000000000000000',
        },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function handleCall(req, res, body) {
  const target = req.headers['x-amz-target'] ?? '';
  const scope = callScope(req);
  const { requests, script, pageItems } = scope;
  const check = checkSignature(req, body, scope.credentials);
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch {
    parsed = body;
  }
  requests.push({ target, body: parsed, signed: check.ok, token: Boolean(check.token), signedHeaders: check.signedHeaders ?? '' });
  if (!check.ok) return awsError(res, 400, check.type, 'The request signature we calculated does not match the signature you provided.');
  const at = script.findIndex((s) => !s.target || s.target === target.replace(/^DynamoDB_20120810\./, ''));
  const step = at >= 0 ? script.splice(at, 1)[0] : {};
  if (step.holdMs) await sleep(step.holdMs);
  if (step.bodyBytes) {
    const n = Math.max(2, step.bodyBytes);
    res.writeHead(200, { 'Content-Type': 'application/x-amz-json-1.0', 'Content-Length': n });
    const chunk = Buffer.from('0,'.repeat(32768));
    res.write('[');
    let left = n - 2;
    while (left > 0) {
      const piece = chunk.subarray(0, Math.min(chunk.length, left));
      left -= piece.length;
      if (!res.write(piece)) await new Promise((r) => res.once('drain', r));
    }
    return res.end(']');
  }
  if (step.status !== undefined) {
    const headers = step.typeHeader ? { 'x-amzn-ErrorType': step.typeHeader } : {};
    const text = step.body === undefined ? (step.type ? JSON.stringify({ __type: step.type, message: 'scripted' }) : '') : typeof step.body === 'string' ? step.body : JSON.stringify(step.body);
    return send(res, step.status, text, headers);
  }
  let upstreamBody = body;
  if (pageItems && /\.(Query|Scan)$/.test(target) && parsed && typeof parsed === 'object') {
    upstreamBody = JSON.stringify({ ...parsed, Limit: Math.min(parsed.Limit ?? pageItems, pageItems) });
  }
  const answer = await forward(target, upstreamBody);
  if (answer.status === 200 && (step.dropCapacity || step.capacityUnits !== undefined || step.lastEvaluatedKey)) {
    const doc = JSON.parse(answer.body);
    if (step.dropCapacity) delete doc.ConsumedCapacity;
    if (step.capacityUnits !== undefined && doc.ConsumedCapacity) doc.ConsumedCapacity.CapacityUnits = step.capacityUnits;
    if (step.lastEvaluatedKey) doc.LastEvaluatedKey = step.lastEvaluatedKey;
    return send(res, 200, doc);
  }
  send(res, answer.status, answer.body);
}

const server = https.createServer({ cert: fs.readFileSync(option('--cert')), key: fs.readFileSync(option('--key')) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks).toString('utf8');
    try {
      const url = new URL(req.url, 'https://localhost');
      if (req.method === 'GET' && url.pathname === '/__requests') return send(res, 200, namedScope(url.searchParams.get('scope')).requests);
      if (req.method === 'POST' && url.pathname === '/__control') {
        const c = JSON.parse(body || '{}');
        const scope = namedScope(c.scope);
        if (c.reset) {
          scope.requests = [];
          scope.script = [];
          scope.pageItems = 0;
        }
        if (c.credentials) setCredentials(scope, c.credentials);
        if (c.script) scope.script = c.script;
        if (c.pageItems !== undefined) scope.pageItems = c.pageItems;
        const answers = [];
        for (const call of c.setup ?? []) {
          const answer = await forward(`DynamoDB_20120810.${call.operation}`, JSON.stringify(call.body));
          answers.push(answer.status === 200 ? JSON.parse(answer.body) : null);
          if (answer.status !== 200 && call.operation !== 'DeleteTable') return send(res, 500, answer.body);
          // dynalite removes a deleted table, and activates a created one, a moment later: wait.
          for (let wait = 0; wait < 500 && (call.operation === 'DeleteTable' || call.operation === 'CreateTable') && answer.status === 200; ++wait) {
            const seen = await forward('DynamoDB_20120810.DescribeTable', JSON.stringify({ TableName: call.body.TableName }));
            if (call.operation === 'DeleteTable' ? seen.status !== 200 : JSON.parse(seen.body).Table?.TableStatus === 'ACTIVE') break;
            await sleep(10);
          }
        }
        return send(res, 200, { answers });
      }
      if (req.method === 'POST' && req.url === '/') return await handleCall(req, res, body);
      send(res, 404, { message: 'not found' });
    } catch (e) {
      send(res, 500, { __type: 'InternalServerError', message: String(e) });
    }
  });
});
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
