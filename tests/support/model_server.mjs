// An in-test model server: the interfaces of the model services as their public API
// documentation describes them, told apart by the Host a request names (a test's connect-to
// override keeps the service's name):
//   api.openai.com                     chat completions  POST /v1/chat/completions, GET /v1/models
//   api.anthropic.com                  messages          POST /v1/messages, GET /v1/models?limit=
//   generativelanguage.googleapis.com  generative lang.  POST /v1beta/models/<m>:generateContent,
//                                                        GET /v1beta/models?pageSize=
//   127.0.0.1:11434                    local server      POST /v1/chat/completions, GET /api/tags
//   any other host                     compatible        POST <base>/chat/completions, GET <base>/models
// Keys are checked the way each service checks them (a bearer Authorization; "x-api-key" with
// "anthropic-version"; "x-goog-api-key"); the local and compatible servers need none. Nothing
// streams: a body asking for a stream is answered 400.
//
// Usage: node model_server.mjs [--cert <pem> --key <pem>]
// Prints "PORTS <http> <https>" once it listens on 127.0.0.1 (https 0 without a certificate).
// Test controls, on either port and any host:
//   GET  /__requests  every request so far: {service, method, path, query, headers: [[name,
//                     value], ...] in the order sent, body, outcome}; the outcome of an answer
//                     is "sending" until it is "complete" (all of it handed to the system),
//                     "aborted" (the client hung up first), "cut" or "hung" ("waiting" while a `wait` rule holds it)
//   POST /__reset     forgets requests, rules and keys, and ends every held answer
//   POST /__control   {rules: [...], keys: {service: key}} replaces the rules and the accepted
//                     keys (a service with a key set refuses any other; without, any non-empty)
// A rule applies to the requests it matches (`service`, `method`, `path` exact or ending in "*"
// for a prefix), the first matching rule winning; `times` uses it up after that many. What it
// changes, all optional:
//   reply    the model's answer: text (a string, or null for none), finish, refusal, model,
//            thought (a thinking block or thought part before the text), usage (raw, replaces the
//            counted one), merge (members laid over the whole answer)
//   models   catalogue entries as the service lists them; entries: n generated ones instead;
//            merge (members laid over the catalogue's envelope)
//   status, headers         the status and extra headers of the answer
//   body / text             a JSON value / a raw text answered instead of the generated one
//   nest: n                 an answer of n nested arrays instead
//   bodyBytes: n            the answer padded with trailing spaces to exactly n bytes
//   chunked                 chunked transfer encoding instead of a Content-Length
//   cut: n                  the full length announced, n bytes sent, then the connection dropped
//   hang                    nothing answered at all; hangAfter: n  the head and n bytes, then nothing
//   wait                    the answer is held until POST /__release (or /__reset) lets it go
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const argv = process.argv.slice(2);
const option = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
};

let requests = [];
let rules = [];
let keys = {};
const held = new Set();
const waiting = [];
let counter = 0;

function serviceOf(req) {
  const host = String(req.headers.host ?? '').toLowerCase();
  if (host === 'api.openai.com' || host === 'api.openai.com:443') return 'openai';
  if (host === 'api.anthropic.com' || host === 'api.anthropic.com:443') return 'claude';
  if (host === 'generativelanguage.googleapis.com' || host === 'generativelanguage.googleapis.com:443') return 'gemini';
  if (host === '127.0.0.1:11434') return 'ollama';
  return 'compatible';
}

function headerPairs(req) {
  const out = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) out.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return out;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function matches(rule, service, method, path) {
  if (rule.service && rule.service !== service) return false;
  if (rule.method && rule.method !== method) return false;
  if (rule.path) {
    if (rule.path.endsWith('*') ? !path.startsWith(rule.path.slice(0, -1)) : rule.path !== path) return false;
  }
  return true;
}

function takeRule(service, method, path) {
  const i = rules.findIndex((r) => matches(r, service, method, path));
  if (i < 0) return {};
  const rule = rules[i];
  if (rule.times !== undefined && --rule.times <= 0) rules.splice(i, 1);
  return rule;
}

const tokens = (text) => Math.ceil(Buffer.byteLength(String(text ?? ''), 'utf8') / 4);

// ---- The services' errors, in their own shapes ----------------------------------------------------

function serviceError(service, status, message) {
  if (service === 'claude') {
    const type = status === 401 ? 'authentication_error' : status === 404 ? 'not_found_error' : 'invalid_request_error';
    return { status, body: { type: 'error', error: { type, message } } };
  }
  if (service === 'gemini') {
    const statusName = status === 403 ? 'PERMISSION_DENIED' : status === 404 ? 'NOT_FOUND' : 'INVALID_ARGUMENT';
    return { status, body: { error: { code: status, message, status: statusName } } };
  }
  if (service === 'ollama') return { status, body: { error: message } };
  return { status, body: { error: { message, type: 'invalid_request_error', param: null, code: status === 401 ? 'invalid_api_key' : null } } };
}

function bearer(req) {
  const value = req.headers.authorization;
  return value && value.startsWith('Bearer ') ? value.slice(7) : undefined;
}

// Undefined when the request may pass; else the service's refusal.
function checkKey(service, req) {
  if (service === 'claude') {
    if (!req.headers['anthropic-version']) return serviceError(service, 400, 'anthropic-version: header is required');
    const key = req.headers['x-api-key'];
    if (!key || (keys.claude !== undefined && key !== keys.claude)) return serviceError(service, 401, 'invalid x-api-key');
    return undefined;
  }
  if (service === 'gemini') {
    const key = req.headers['x-goog-api-key'];
    if (!key) return serviceError(service, 403, 'Method doesn\'t allow unregistered callers. Please use an API Key.');
    if (keys.gemini !== undefined && key !== keys.gemini) return serviceError(service, 400, 'API key not valid. Please pass a valid API key.');
    return undefined;
  }
  const key = bearer(req);
  if (service === 'openai' && !key) return serviceError(service, 401, 'You didn\'t provide an API key.');
  if (keys[service] !== undefined && key !== keys[service]) return serviceError(service, 401, 'Incorrect API key provided.');
  return undefined;
}

// ---- Answers -----------------------------------------------------------------------------------

function chatAnswer(body, reply, requestText) {
  const text = 'text' in reply ? reply.text : '{}';
  return {
    id: `chatcmpl-${++counter}`,
    object: 'chat.completion',
    created: 1767225600,
    model: reply.model ?? body.model,
    choices: [{ index: 0, message: { role: 'assistant', content: text, refusal: reply.refusal ?? null }, logprobs: null, finish_reason: reply.finish ?? 'stop' }],
    usage: reply.usage ?? { prompt_tokens: tokens(requestText), completion_tokens: tokens(text), total_tokens: tokens(requestText) + tokens(text) },
  };
}

function messagesAnswer(body, reply, requestText) {
  const text = 'text' in reply ? reply.text : '{}';
  const content = [];
  if (reply.thought !== undefined) content.push({ type: 'thinking', thinking: reply.thought, signature: 'c2lnbmF0dXJl' });
  if (text !== null) content.push({ type: 'text', text });
  return {
    id: `msg_${++counter}`,
    type: 'message',
    role: 'assistant',
    model: reply.model ?? body.model,
    content,
    stop_reason: reply.finish ?? 'end_turn',
    stop_sequence: null,
    usage: reply.usage ?? { input_tokens: tokens(requestText), output_tokens: tokens(text) },
  };
}

function generateAnswer(model, reply, requestText) {
  const text = 'text' in reply ? reply.text : '{}';
  const parts = [];
  if (reply.thought !== undefined) parts.push({ text: reply.thought, thought: true });
  if (text !== null) parts.push({ text });
  return {
    candidates: [{ content: { parts, role: 'model' }, finishReason: reply.finish ?? 'STOP', index: 0 }],
    usageMetadata: reply.usage ?? { promptTokenCount: tokens(requestText), candidatesTokenCount: tokens(text), totalTokenCount: tokens(requestText) + tokens(text) },
    modelVersion: reply.model ?? model,
    responseId: `resp-${++counter}`,
  };
}

function generatedEntry(service, i) {
  const id = `model-${String(i).padStart(5, '0')}`;
  if (service === 'claude') return { type: 'model', id, display_name: `Model ${i}`, created_at: '2026-01-01T00:00:00Z' };
  if (service === 'gemini') return { name: `models/${id}`, displayName: `Model ${i}`, supportedGenerationMethods: ['generateContent'] };
  if (service === 'ollama') return { name: id, model: id, modified_at: '2026-01-01T00:00:00Z', size: 1, digest: 'd' };
  return { id, object: 'model', created: 1767225600, owned_by: 'system' };
}

const defaultModels = {
  openai: [
    { id: 'gpt-4o', object: 'model', created: 1715367049, owned_by: 'system' },
    { id: 'gpt-4o-mini', object: 'model', created: 1721172741, owned_by: 'system' },
  ],
  compatible: [{ id: 'local-model', object: 'model', created: 1767225600, owned_by: 'owner' }],
  claude: [{ type: 'model', id: 'claude-sonnet-4-5', display_name: 'Claude Sonnet 4.5', created_at: '2025-09-29T00:00:00Z' }],
  gemini: [
    { name: 'models/gemini-2.5-flash', version: '001', displayName: 'Gemini 2.5 Flash', inputTokenLimit: 1048576, outputTokenLimit: 65536, supportedGenerationMethods: ['generateContent', 'countTokens'] },
    { name: 'models/text-embedding-004', version: '004', displayName: 'Text Embedding 004', supportedGenerationMethods: ['embedContent'] },
  ],
  ollama: [{ name: 'llama3.2:latest', model: 'llama3.2:latest', modified_at: '2026-01-01T00:00:00Z', size: 2019393189, digest: 'a80c4f17acd5', details: { format: 'gguf', family: 'llama' } }],
};

function catalogue(service, rule, query) {
  let entries = rule.entries !== undefined
    ? Array.from({ length: rule.entries }, (_, i) => generatedEntry(service, i))
    : rule.models ?? defaultModels[service];
  let envelope;
  if (service === 'claude') {
    const limit = Math.min(Math.max(Number(query.get('limit') ?? 20), 1), 1000);
    const page = entries.slice(0, limit);
    envelope = { data: page, has_more: entries.length > limit, first_id: page[0]?.id ?? null, last_id: page.at(-1)?.id ?? null };
  } else if (service === 'gemini') {
    const size = Math.min(Math.max(Number(query.get('pageSize') ?? 50), 1), 1000);
    envelope = { models: entries.slice(0, size) };
    if (entries.length > size) envelope.nextPageToken = `page-${size}`;
  } else if (service === 'ollama') {
    envelope = { models: entries };
  } else {
    envelope = { object: 'list', data: entries };
  }
  return Object.assign(envelope, rule.merge ?? {});
}

// The route of a request: a generation, a listing, or nothing.
function routeOf(service, method, path) {
  if (service === 'claude') {
    if (method === 'POST' && path === '/v1/messages') return { kind: 'generate' };
    if (method === 'GET' && path === '/v1/models') return { kind: 'list' };
  } else if (service === 'gemini') {
    const m = /^\/v1beta\/models\/([^/:]+):(generateContent|streamGenerateContent)$/.exec(path);
    if (method === 'POST' && m) return { kind: 'generate', model: m[1], stream: m[2] === 'streamGenerateContent' };
    if (method === 'GET' && path === '/v1beta/models') return { kind: 'list' };
  } else if (service === 'ollama') {
    if (method === 'POST' && path === '/v1/chat/completions') return { kind: 'generate' };
    if (method === 'GET' && path === '/api/tags') return { kind: 'list' };
  } else {
    const prefix = service === 'openai' ? '/v1' : '';
    if (method === 'POST' && path.endsWith('/chat/completions') && path.startsWith(prefix)) return { kind: 'generate' };
    if (method === 'GET' && path.endsWith('/models') && path.startsWith(prefix)) return { kind: 'list' };
  }
  return undefined;
}

function answerOf(service, req, route, rule, requestText, query) {
  if (rule.body !== undefined || rule.text !== undefined || rule.nest !== undefined) return { status: rule.status ?? 200 };
  if (!route) return serviceError(service, 404, `No route for ${req.method} ${req.url}`);
  const refused = checkKey(service, req);
  if (refused) return refused;
  if (route.kind === 'list') return { status: 200, body: catalogue(service, rule, query) };
  let body;
  try {
    body = JSON.parse(requestText);
  } catch {
    return serviceError(service, 400, 'The request body is not valid JSON.');
  }
  if (route.stream || body?.stream === true) return serviceError(service, 400, 'Streaming is not served here.');
  const reply = rule.reply ?? {};
  let answer;
  if (service === 'claude') {
    if (typeof body.model !== 'string' || !Array.isArray(body.messages) || !Number.isInteger(body.max_tokens)) {
      return serviceError(service, 400, 'model, max_tokens and messages are required');
    }
    answer = messagesAnswer(body, reply, requestText);
  } else if (service === 'gemini') {
    if (!Array.isArray(body.contents)) return serviceError(service, 400, '* GenerateContentRequest.contents: contents is not specified');
    answer = generateAnswer(route.model, reply, requestText);
  } else {
    if (typeof body.model !== 'string' || !Array.isArray(body.messages)) return serviceError(service, 400, 'model and messages are required');
    answer = chatAnswer(body, reply, requestText);
  }
  return { status: 200, body: Object.assign(answer, reply.merge ?? {}) };
}

function bodyText(rule, answer) {
  let text;
  if (rule.text !== undefined) text = rule.text;
  else if (rule.nest !== undefined) text = '['.repeat(rule.nest) + ']'.repeat(rule.nest);
  else text = JSON.stringify(rule.body !== undefined ? rule.body : answer.body ?? {});
  let bytes = Buffer.from(text, 'utf8');
  if (rule.bodyBytes !== undefined) {
    if (bytes.length > rule.bodyBytes) throw new Error(`the answer has ${bytes.length} bytes, more than ${rule.bodyBytes}`);
    bytes = Buffer.concat([bytes, Buffer.alloc(rule.bodyBytes - bytes.length, ' ')]);
  }
  return bytes;
}

// Writes `bytes` in slices, waiting for the socket to drain; false once the client has gone.
async function writeSlices(res, bytes) {
  const slice = 64 * 1024;
  for (let at = 0; at < bytes.length; at += slice) {
    if (res.destroyed) return false;
    const end = Math.min(at + slice, bytes.length);
    // The last slice handed over is the whole answer handed over: no need to wait for it to drain.
    if (!res.write(bytes.subarray(at, end)) && end < bytes.length) {
      const drained = await new Promise((resolve) => {
        const done = (ok) => {
          res.off('drain', onDrain);
          res.off('close', onClose);
          resolve(ok);
        };
        const onDrain = () => done(true);
        const onClose = () => done(false);
        res.on('drain', onDrain);
        res.on('close', onClose);
      });
      if (!drained) return false;
    }
  }
  return !res.destroyed;
}

function hold(res, record) {
  record.outcome = 'hung';
  held.add(res);
  res.on('close', () => held.delete(res));
}

async function serve(req, res) {
  const url = new URL(req.url, 'http://control');
  const text = await readBody(req);
  if (url.pathname === '/__requests') return json(res, 200, requests);
  if (url.pathname === '/__release') {
    for (const go of waiting.splice(0)) go();
    return json(res, 200, {});
  }
  if (url.pathname === '/__reset') {
    for (const go of waiting.splice(0)) go();
    requests = [];
    rules = [];
    keys = {};
    for (const r of held) r.destroy();
    held.clear();
    return json(res, 200, {});
  }
  if (url.pathname === '/__control') {
    const control = JSON.parse(text || '{}');
    if (control.rules) rules = control.rules.map((r) => ({ ...r }));
    if (control.keys) keys = control.keys;
    return json(res, 200, {});
  }

  const service = serviceOf(req);
  const record = { service, method: req.method, path: url.pathname, query: url.search, headers: headerPairs(req), body: text, outcome: 'sending' };
  requests.push(record);
  res.on('close', () => {
    if (record.outcome === 'sending') record.outcome = 'aborted';
  });
  const rule = takeRule(service, req.method, url.pathname);
  if (rule.hang) return hold(res, record);
  if (rule.wait) {
    record.outcome = 'waiting';
    await new Promise((go) => waiting.push(go));
    if (record.outcome === 'waiting') record.outcome = 'sending';
  }

  let answer;
  let bytes;
  try {
    answer = answerOf(service, req, routeOf(service, req.method, url.pathname), rule, text, url.searchParams);
    bytes = bodyText(rule, answer);
  } catch (e) {
    record.outcome = 'failed';
    return json(res, 500, { error: String(e.message ?? e) });
  }
  const headers = { 'Content-Type': 'application/json', ...(rule.headers ?? {}) };
  if (!rule.chunked) headers['Content-Length'] = String(bytes.length);
  res.writeHead(rule.status ?? answer.status, headers);
  if (rule.hangAfter !== undefined) {
    await writeSlices(res, bytes.subarray(0, rule.hangAfter));
    return hold(res, record);
  }
  if (rule.cut !== undefined) {
    await writeSlices(res, bytes.subarray(0, rule.cut));
    // Let the bytes leave before the connection drops mid-body.
    setTimeout(() => res.destroy(), 50);
    record.outcome = 'cut';
    return undefined;
  }
  if (await writeSlices(res, bytes)) {
    record.outcome = 'complete';
    res.end();
  }
  return undefined;
}

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function handler(req, res) {
  serve(req, res).catch((e) => {
    if (!res.headersSent) json(res, 500, { error: String(e) });
    else res.destroy();
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

const plain = http.createServer(handler);
const httpPort = await listen(plain);
let httpsPort = 0;
const cert = option('--cert');
const key = option('--key');
if (cert && key) {
  const secure = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handler);
  httpsPort = await listen(secure);
}
process.stdout.write(`PORTS ${httpPort} ${httpsPort}\n`);
