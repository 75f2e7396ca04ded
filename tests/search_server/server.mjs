// An in-test search server written from the public search REST API documentation: it answers
// GET / (the node's name and version), GET /{target}/_mapping, POST|GET /{indices}/_search (with
// from and size) and POST|GET /{indices}/_count from a small in-memory index (documents,
// mappings, aliases), checks Basic and ApiKey credentials, and logs every request (never a
// secret). Errors answer {error: {root_cause, type, reason}, status}. As Elasticsearch, every
// answer carries X-Elastic-Product: Elasticsearch; with "product": "opensearch" in the fixture it
// answers as OpenSearch (no such header, its own version block). Tests script statuses, partial
// answers, oversized bodies and holds through POST /__control and read the log from
// GET /__requests.
//
// Usage: node server.mjs <fixture.json> [cert.pem key.pem [--also-plain]]
// The fixture: {"indices": {name: {"mappings": {...}, "docs": [{_id, _source}]}},
//               "aliases": {alias: [index, ...]}, "basic": "user:password", "apiKey": "key",
//               "product": "elasticsearch" | "opensearch"}
// Prints "PORT <n>" once listening on 127.0.0.1 (with --also-plain, "PLAIN <n>" too: the same
// server over plain HTTP).
//
// Scopes, for tests sharing one server: a control request with "scope": S (and "fixture": the
// scope's own fixture, as above, with credentials no other scope uses) makes or scripts scope S;
// GET /__requests?scope=S reads its log. A request carrying the Basic or ApiKey credentials of a
// scope's fixture is served from that scope's indices, behaviour and log only; any other request,
// and a control request naming no scope, belong to the default scope (the file's fixture).
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const [fixturePath, certPath, keyPath] = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const alsoPlain = process.argv.includes('--also-plain');

class Scope {
  constructor(fixture) {
    this.fixture = fixture;
    this.control = {};
    this.log = [];
  }
}
const defaultScope = new Scope(JSON.parse(fs.readFileSync(fixturePath, 'utf8')));
const scopes = new Map();
const namedScope = (name) => {
  if (name === undefined || name === null || name === '') return defaultScope;
  if (!scopes.has(name)) scopes.set(name, new Scope({ indices: {} }));
  return scopes.get(name);
};
// The scope whose credentials a request carries.
function requestScope(header) {
  if (header) {
    for (const scope of scopes.values()) if (credentialsOf(scope.fixture, header)) return scope;
  }
  return defaultScope;
}

// Elasticsearch names itself on every answer (its clients refuse answers without the header);
// OpenSearch does not.
const isOpensearch = (fixture) => fixture.product === 'opensearch';

function sendAs(res, status, body, headers = {}, fixture = defaultScope.fixture) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  const productHeader = isOpensearch(fixture) ? {} : { 'X-Elastic-Product': 'Elasticsearch' };
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...productHeader, ...headers });
  res.end(text);
}

function errorAs(res, status, type, reason, headers = {}, fixture = defaultScope.fixture) {
  sendAs(res, status, { error: { root_cause: [{ type, reason }], type, reason }, status }, headers, fixture);
}

// GET /: the node's name and version, as a client's first call or a probe reads them.
function rootInfo(fixture) {
  const opensearch = isOpensearch(fixture);
  const version = opensearch
    ? { distribution: 'opensearch', number: '2.17.0', build_type: 'deb', lucene_version: '9.11.1',
      minimum_wire_compatibility_version: '7.10.0', minimum_index_compatibility_version: '7.0.0' }
    : { number: '8.15.0', build_flavor: 'default', build_type: 'deb', lucene_version: '9.11.1',
      minimum_wire_compatibility_version: '7.17.0', minimum_index_compatibility_version: '7.0.0' };
  return { name: 'test-node', cluster_name: 'test-cluster', cluster_uuid: 'Zk9uZHVzLXRlc3QtY2x1c3Rlcg', version,
    tagline: opensearch ? 'The OpenSearch Project: https://opensearch.org/' : 'You Know, for Search' };
}

function credentialsOf(fixture, header) {
  if (fixture.basic && header === 'Basic ' + Buffer.from(fixture.basic).toString('base64')) return true;
  if (fixture.apiKey && header === 'ApiKey ' + fixture.apiKey) return true;
  return false;
}

function authorized(fixture, header) {
  if (!fixture.basic && !fixture.apiKey) return true;
  return !!header && credentialsOf(fixture, header);
}

function globToRegExp(pattern) {
  const escaped = pattern.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + escaped + '$');
}

// Concrete index names of a comma-separated target (wildcards over indices, aliases resolved).
function resolve(fixture, target) {
  const out = new Set();
  for (const entry of target.split(',')) {
    if (entry.includes('*') || entry.includes('?')) {
      const re = globToRegExp(entry);
      for (const name of Object.keys(fixture.indices)) if (re.test(name)) out.add(name);
    } else if (fixture.indices[entry]) {
      out.add(entry);
    } else if (fixture.aliases && fixture.aliases[entry]) {
      for (const name of fixture.aliases[entry]) out.add(name);
    } else {
      return null;
    }
  }
  return [...out];
}

function fieldValues(source, path) {
  let values = [source];
  for (const part of path.split('.')) {
    const next = [];
    for (const v of values) {
      if (v === null || typeof v !== 'object') continue;
      const x = v[part];
      if (x === undefined || x === null) continue;
      if (Array.isArray(x)) next.push(...x.filter((e) => e !== null));
      else next.push(x);
    }
    values = next;
  }
  return values;
}

function compare(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0;
}

function matches(clause, source) {
  const [op, arg] = Object.entries(clause)[0];
  switch (op) {
    case 'match_all':
      return true;
    case 'match_none':
      return false;
    case 'bool': {
      const list = (x) => (x === undefined ? [] : Array.isArray(x) ? x : [x]);
      if (!list(arg.must).every((c) => matches(c, source))) return false;
      if (!list(arg.filter).every((c) => matches(c, source))) return false;
      if (list(arg.must_not).some((c) => matches(c, source))) return false;
      const should = list(arg.should);
      const min = arg.minimum_should_match ?? (should.length && !arg.must && !arg.filter ? 1 : 0);
      return should.filter((c) => matches(c, source)).length >= min;
    }
    case 'exists':
      return fieldValues(source, arg.field).length > 0;
    case 'term':
    case 'match':
    case 'match_phrase': {
      const [field, value] = Object.entries(arg)[0];
      return fieldValues(source, field).some((v) => v === value || String(v) === String(value));
    }
    case 'prefix': {
      const [field, value] = Object.entries(arg)[0];
      return fieldValues(source, field).some((v) => String(v).startsWith(String(value)));
    }
    case 'terms': {
      const [field, values] = Object.entries(arg)[0];
      return fieldValues(source, field).some((v) => values.some((w) => v === w || String(v) === String(w)));
    }
    case 'range': {
      const [field, r] = Object.entries(arg)[0];
      return fieldValues(source, field).some(
        (v) =>
          (r.gt === undefined || compare(v, r.gt) > 0) &&
          (r.gte === undefined || compare(v, r.gte) >= 0) &&
          (r.lt === undefined || compare(v, r.lt) < 0) &&
          (r.lte === undefined || compare(v, r.lte) <= 0),
      );
    }
    default:
      throw Object.assign(new Error(`unknown query [${op}]`), { status: 400 });
  }
}

function dayKey(v) {
  const d = new Date(v);
  d.setUTCHours(0, 0, 0, 0);
  return d.getTime();
}

function aggregate(aggs, docs) {
  const out = {};
  for (const [name, def] of Object.entries(aggs)) {
    const op = Object.keys(def).find((k) => k !== 'aggs');
    const opts = def[op];
    const sub = def.aggs;
    const inner = (set) => (sub ? aggregate(sub, set) : {});
    if (op === 'filter') {
      const set = docs.filter((d) => matches(opts, d._source));
      out[name] = { doc_count: set.length, ...inner(set) };
    } else if (op === 'value_count') {
      out[name] = { value: docs.reduce((n, d) => n + fieldValues(d._source, opts.field).length, 0) };
    } else if (['sum', 'avg', 'min', 'max'].includes(op)) {
      const values = docs.flatMap((d) => fieldValues(d._source, opts.field)).map(Number);
      let value = null;
      if (op === 'sum') value = values.reduce((a, b) => a + b, 0);
      else if (values.length) {
        if (op === 'avg') value = values.reduce((a, b) => a + b, 0) / values.length;
        if (op === 'min') value = Math.min(...values);
        if (op === 'max') value = Math.max(...values);
      }
      out[name] = { value };
    } else if (op === 'terms' || op === 'date_histogram') {
      const groups = new Map();
      for (const d of docs) {
        const keys = new Set(fieldValues(d._source, opts.field).map((v) => (op === 'terms' ? v : dayKey(v))));
        for (const k of keys) {
          if (!groups.has(k)) groups.set(k, []);
          groups.get(k).push(d);
        }
      }
      let entries = [...groups.entries()];
      if (op === 'terms') {
        entries.sort((a, b) => b[1].length - a[1].length || compare(a[0], b[0]));
        const size = opts.size ?? 10;
        const kept = entries.slice(0, size);
        const other = entries.slice(size).reduce((n, e) => n + e[1].length, 0);
        out[name] = {
          doc_count_error_upper_bound: 0,
          sum_other_doc_count: other,
          buckets: kept.map(([key, set]) => ({
            key,
            doc_count: set.length,
            ...(opts.show_term_doc_count_error ? { doc_count_error_upper_bound: 0 } : {}),
            ...inner(set),
          })),
        };
      } else {
        entries.sort((a, b) => a[0] - b[0]);
        out[name] = {
          buckets: entries.map(([key, set]) => ({
            key_as_string: new Date(key).toISOString(),
            key,
            doc_count: set.length,
            ...inner(set),
          })),
        };
      }
    } else {
      throw Object.assign(new Error(`unknown aggregation [${op}]`), { status: 400 });
    }
  }
  return out;
}

function pickSource(source, filter) {
  if (filter === undefined || filter === true) return source;
  if (filter === false) return undefined;
  const out = {};
  for (const path of filter) {
    const values = fieldValues(source, path);
    if (values.length) out[path] = values.length === 1 ? values[0] : values;
  }
  return out;
}

function search(fixture, indices, body, params = new URLSearchParams()) {
  let docs = [];
  for (const name of indices) {
    for (const d of fixture.indices[name].docs || []) docs.push({ _index: name, ...d });
  }
  const query = body.query ?? { match_all: {} };
  docs = docs.filter((d) => matches(query, d._source));
  if (body.sort) {
    docs.sort((a, b) => {
      for (const s of body.sort) {
        const [field, dir] = Object.entries(s)[0];
        const c = compare(fieldValues(a._source, field)[0] ?? '', fieldValues(b._source, field)[0] ?? '');
        if (c) return dir === 'desc' ? -c : c;
      }
      return 0;
    });
  }
  const size = Number(params.get('size') ?? body.size ?? 10);
  const from = Number(params.get('from') ?? body.from ?? 0);
  const answer = {
    took: 1,
    timed_out: false,
    _shards: { total: indices.length, successful: indices.length, skipped: 0, failed: 0 },
    hits: {
      total: { value: docs.length, relation: 'eq' },
      max_score: docs.length ? 1.0 : null,
      hits: docs.slice(from, from + size).map((d) => {
        const hit = { _index: d._index, _id: d._id, _score: body.sort ? null : 1.0 };
        const source = pickSource(d._source, body._source);
        if (source !== undefined) hit._source = source;
        return hit;
      }),
    },
  };
  if (body.aggs) answer.aggregations = aggregate(body.aggs, docs);
  return answer;
}

// The hits of an answer written with their documents' own bytes where the fixture keeps them
// (rawSource), so that tests can tell a copied _source from a re-encoded one.
function answerText(fixture, answer) {
  let text = JSON.stringify(answer);
  for (const name of Object.keys(fixture.indices)) {
    for (const d of fixture.indices[name].docs || []) {
      if (d.rawSource) text = text.replace(JSON.stringify(d._source), d.rawSource);
    }
  }
  return text;
}

async function handle(req, res, raw) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/__control') {
    const { scope: name, fixture: own, ...behaviour } = JSON.parse(raw || '{}') ?? {};
    const scope = namedScope(name);
    if (own && scope !== defaultScope) scope.fixture = own;
    scope.control = behaviour;
    if (!behaviour.keepLog) scope.log.length = 0;
    return sendAs(res, 200, { ok: true });
  }
  if (url.pathname === '/__requests') return sendAs(res, 200, namedScope(url.searchParams.get('scope')).log);
  const scope = requestScope(req.headers.authorization);
  const { fixture, control, log } = scope;
  const send = (res, status, body, headers = {}) => sendAs(res, status, body, headers, fixture);
  const error = (res, status, type, reason, headers = {}) => errorAs(res, status, type, reason, headers, fixture);
  log.push({
    method: req.method,
    url: req.url,
    body: raw,
    contentType: req.headers['content-type'] ?? null,
    auth: req.headers.authorization ? req.headers.authorization.split(' ')[0] : null,
  });
  const hold = control.holdMs ?? 0;
  if (hold) await new Promise((r) => setTimeout(r, hold));
  if (control.status) return send(res, control.status, { error: 'scripted' }, control.status === 302 ? { Location: '/' } : {});
  if (!authorized(fixture, req.headers.authorization)) {
    return error(res, 401, 'security_exception', 'missing authentication credentials for REST request [' + url.pathname + ']',
      { 'WWW-Authenticate': 'Basic realm="security" charset="UTF-8"' });
  }
  const parts = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
  if (parts.length === 0 && (req.method === 'GET' || req.method === 'HEAD')) return send(res, 200, rootInfo(fixture));
  if (parts.length !== 2) return error(res, 400, 'illegal_argument_exception', 'unsupported path');
  const [target, endpoint] = parts;
  const indices = resolve(fixture, target);
  if (!indices || indices.length === 0) return error(res, 404, 'index_not_found_exception', 'no such index');
  if (endpoint === '_mapping' && req.method === 'GET') {
    if (control.mappingBody) return send(res, 200, control.mappingBody);
    const out = {};
    for (const name of indices) out[name] = { mappings: fixture.indices[name].mappings ?? {} };
    return send(res, 200, out);
  }
  if (endpoint === '_count' && (req.method === 'POST' || req.method === 'GET')) {
    let matched;
    try {
      const body = raw ? JSON.parse(raw) : {};
      matched = search(fixture, indices, { query: body.query, size: 0 }).hits.total.value;
    } catch (e) {
      return error(res, e.status ?? 400, 'parsing_exception', e.message);
    }
    return send(res, 200, { count: matched, _shards: { total: indices.length, successful: indices.length, skipped: 0, failed: 0 } });
  }
  if (endpoint === '_search' && (req.method === 'POST' || req.method === 'GET')) {
    let answer;
    try {
      answer = search(fixture, indices, raw ? JSON.parse(raw) : {}, url.searchParams);
    } catch (e) {
      return error(res, e.status ?? 400, 'parsing_exception', e.message);
    }
    if (control.timedOut) answer.timed_out = true;
    if (control.failedShards) answer._shards.failed = control.failedShards;
    if (control.shards) answer._shards = { ...answer._shards, ...control.shards };
    if (control.relation) answer.hits.total.relation = control.relation;
    if (control.otherDocs && answer.aggregations) {
      for (const a of Object.values(answer.aggregations)) if (a.buckets) a.sum_other_doc_count = control.otherDocs;
    }
    let text = answerText(fixture, answer);
    if (control.padTo) text = text.slice(0, -1) + ',"pad":"' + ' '.repeat(control.padTo - text.length - 9) + '"}';
    if (control.announce) {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': control.announce });
      // The body falls short of its announced length; the connection closes a little later.
      res.write(text);
      return setTimeout(() => res.destroy(), 1000);
    }
    return send(res, 200, text);
  }
  return error(res, 405, 'method_not_allowed', 'unsupported method');
}

const listener = (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    handle(req, res, Buffer.concat(chunks).toString('utf8')).catch((e) => errorAs(res, 500, 'exception', String(e)));
  });
};
const server = certPath
  ? https.createServer({ cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath) }, listener)
  : http.createServer(listener);
const plain = certPath && alsoPlain ? http.createServer(listener) : null;
server.listen(0, '127.0.0.1', () => {
  if (!plain) return process.stdout.write(`PORT ${server.address().port}\n`);
  plain.listen(0, '127.0.0.1', () => process.stdout.write(`PORT ${server.address().port}\nPLAIN ${plain.address().port}\n`));
});
