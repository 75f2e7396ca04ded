// An in-test search server written from the public search REST API documentation: it answers
// GET / (the node's name and version), GET /{target}/_mapping, POST|GET /{indices}/_search (with
// from and size) and POST|GET /{indices}/_count from a small in-memory index (documents,
// mappings, aliases), checks Basic and ApiKey credentials, and logs every request (never a
// secret). Errors answer {error: {root_cause, type, reason}, status}. As Elasticsearch, every
// answer but the refusal of an unauthenticated request (401) carries X-elastic-product:
// Elasticsearch, scripted answers included; with "product": "opensearch" in the fixture it answers
// as OpenSearch (no such header, its own version block). Searches follow the engine's semantics
// where the fixtures reach them: date fields (range bounds in their time_zone, date_histogram by
// calendar or fixed interval in a time zone, empty buckets between the first and the last, and
// key_as_string in the field's format), terms ordered by count, key or a metric, and _source
// as indexed (its bytes, tests/search_server/sources.mjs), filtered by field paths and
// wildcards that keep nested objects; an option it does not
// implement is refused rather than ignored. Tests script statuses, partial answers, oversized
// bodies and holds through POST /__control and read the log from GET /__requests.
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
import { formatDate, histogramRounding, parseDate, parseZone } from './dates.mjs';
import { readFixture, sourceText, filteredText } from './sources.mjs';

const [fixturePath, certPath, keyPath] = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const alsoPlain = process.argv.includes('--also-plain');

class Scope {
  constructor(fixture) {
    this.fixture = fixture;
    this.control = {};
    this.log = [];
  }
}
const defaultScope = new Scope(readFixture(fs.readFileSync(fixturePath, 'utf8')));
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

// Elasticsearch names itself on every answer but the refusal of an unauthenticated request (its
// clients refuse a 2xx answer without the header); OpenSearch does not.
const isOpensearch = (fixture) => fixture.product === 'opensearch';
const productHeader = (fixture, status) => (isOpensearch(fixture) || status === 401 ? {} : { 'X-elastic-product': 'Elasticsearch' });

function sendAs(res, status, body, headers = {}, fixture = defaultScope.fixture) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...productHeader(fixture, status), ...headers });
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

// The mapping of a field path in an index (sub-fields and multi-fields followed), or undefined.
function fieldMapping(fixture, index, path) {
  let mapping = { properties: fixture.indices[index]?.mappings?.properties };
  for (const part of path.split('.')) {
    mapping = mapping?.properties?.[part] ?? mapping?.fields?.[part];
    if (mapping === undefined) return undefined;
  }
  return mapping;
}
const isDateField = (mapping) => mapping?.type === 'date' || mapping?.type === 'date_nanos';

const badRequest = (type, reason) => Object.assign(new Error(reason), { status: 400, type });

// A date of a bound or a document, as epoch milliseconds; a text that is no date is the engine's
// parse failure.
function dateOf(value, field, zone, roundUp = false) {
  const ms = parseDate(value, zone, roundUp);
  if (ms === null) {
    throw badRequest('parse_exception', `failed to parse date field [${value}] with format [strict_date_optional_time||epoch_millis]`);
  }
  return ms;
}

function compare(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0;
}

// Bucket keys as the engine orders terms: numbers by value, texts by their UTF-8 bytes.
function compareKeys(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return Buffer.compare(Buffer.from(String(a)), Buffer.from(String(b)));
}

// Whether a document ({_index, _source}) matches a query clause; date fields of the index's
// mapping compare as instants.
function matches(clause, doc, fixture) {
  const source = doc._source;
  const [op, arg] = Object.entries(clause)[0];
  const dateField = (field) => isDateField(fieldMapping(fixture, doc._index, field));
  const same = (field, v, w) => {
    if (dateField(field)) return parseDate(v) !== null && parseDate(v) === dateOf(w, field);
    return v === w || String(v) === String(w);
  };
  switch (op) {
    case 'match_all':
      return true;
    case 'match_none':
      return false;
    case 'bool': {
      const list = (x) => (x === undefined ? [] : Array.isArray(x) ? x : [x]);
      if (!list(arg.must).every((c) => matches(c, doc, fixture))) return false;
      if (!list(arg.filter).every((c) => matches(c, doc, fixture))) return false;
      if (list(arg.must_not).some((c) => matches(c, doc, fixture))) return false;
      const should = list(arg.should);
      const min = arg.minimum_should_match ?? (should.length && !arg.must && !arg.filter ? 1 : 0);
      return should.filter((c) => matches(c, doc, fixture)).length >= min;
    }
    case 'exists':
      return fieldValues(source, arg.field).length > 0;
    case 'term':
    case 'match':
    case 'match_phrase': {
      const [field, value] = Object.entries(arg)[0];
      const wanted = value !== null && typeof value === 'object' ? (value.value ?? value.query) : value;
      return fieldValues(source, field).some((v) => same(field, v, wanted));
    }
    case 'prefix': {
      const [field, value] = Object.entries(arg)[0];
      return fieldValues(source, field).some((v) => String(v).startsWith(String(value)));
    }
    case 'terms': {
      const [field, values] = Object.entries(arg)[0];
      return fieldValues(source, field).some((v) => values.some((w) => same(field, v, w)));
    }
    case 'range': {
      const [field, r] = Object.entries(arg)[0];
      if (dateField(field)) {
        // A bound without an offset is a wall time of the clause's time_zone; gt and lte fill a
        // missing time of day upwards.
        const zone = parseZone(r.time_zone);
        const bound = (k) => (r[k] === undefined ? undefined : dateOf(r[k], field, zone, k === 'gt' || k === 'lte'));
        const [gt, gte, lt, lte] = ['gt', 'gte', 'lt', 'lte'].map(bound);
        return fieldValues(source, field).some((value) => {
          const v = parseDate(value);
          return v !== null && (gt === undefined || v > gt) && (gte === undefined || v >= gte) &&
            (lt === undefined || v < lt) && (lte === undefined || v <= lte);
        });
      }
      return fieldValues(source, field).some(
        (v) =>
          (r.gt === undefined || compare(v, r.gt) > 0) &&
          (r.gte === undefined || compare(v, r.gte) >= 0) &&
          (r.lt === undefined || compare(v, r.lt) < 0) &&
          (r.lte === undefined || compare(v, r.lte) <= 0),
      );
    }
    default:
      throw badRequest('parsing_exception', `unknown query [${op}]`);
  }
}

// The options of each aggregation this server implements; an option the engine knows but this
// server does not implement is refused, never ignored.
const AGGREGATION_OPTIONS = {
  terms: ['field', 'size', 'order', 'min_doc_count', 'show_term_doc_count_error', 'shard_size'],
  date_histogram: ['field', 'calendar_interval', 'fixed_interval', 'interval', 'time_zone', 'format', 'min_doc_count',
    'extended_bounds', 'order'],
  value_count: ['field'], sum: ['field'], avg: ['field'], min: ['field'], max: ['field'],
};
const ENGINE_OPTIONS = {
  terms: ['include', 'exclude', 'missing', 'execution_hint', 'collect_mode', 'script', 'value_type', 'format',
    'shard_min_doc_count', 'missing_bucket'],
  date_histogram: ['offset', 'keyed', 'hard_bounds', 'missing', 'script'],
};
function checkOptions(op, opts) {
  for (const k of Object.keys(opts ?? {})) {
    if (AGGREGATION_OPTIONS[op].includes(k)) continue;
    if ((ENGINE_OPTIONS[op] ?? []).includes(k) || ['missing', 'script', 'format'].includes(k)) {
      throw badRequest('illegal_argument_exception', `the test server does not implement option [${k}] of [${op}]`);
    }
    throw badRequest('x_content_parse_exception', `[${op}] unknown field [${k}]`);
  }
}

// The criteria of a bucket `order` (one object, or a list of them): {_count|_key|<metric>: dir}.
function bucketOrder(name, order, defaults) {
  const list = order === undefined ? defaults : Array.isArray(order) ? order : [order];
  return list.map((o) => {
    const entries = Object.entries(o ?? {});
    if (entries.length !== 1) throw badRequest('parsing_exception', `[${name}] order must name one key and one direction`);
    const [key, dir] = entries[0];
    if (dir !== 'asc' && dir !== 'desc') throw badRequest('parsing_exception', `Unknown order direction [${dir}]`);
    return { key: key === '_term' ? '_key' : key, desc: dir === 'desc' };
  });
}

// Sorts buckets ({key, set, sub}) by the criteria; a criterion naming a sub-aggregation reads its
// single value (a metric's value, a filter's doc_count), a missing value last.
function sortBuckets(name, buckets, criteria) {
  const metric = (b, path) => {
    const [agg, prop = undefined] = path.split('.');
    const r = b.sub[agg];
    if (r === undefined || (r.value === undefined && r.doc_count === undefined)) {
      throw badRequest('aggregation_execution_exception', `Invalid aggregator order path [${path}]. The provided aggregation [${agg}] either does not exist, or is a pipeline aggregation and cannot be used to sort the buckets.`);
    }
    return prop === 'doc_count' || (prop === undefined && r.value === undefined) ? r.doc_count : r.value;
  };
  buckets.sort((a, b) => {
    for (const { key, desc } of criteria) {
      let c;
      if (key === '_count') c = a.set.length - b.set.length;
      else if (key === '_key') c = compareKeys(a.key, b.key);
      else {
        const [x, y] = [metric(a, key), metric(b, key)];
        if (x === null || y === null) {
          c = x === y ? 0 : x === null ? 1 : -1;
          if (c) return c;
          continue;
        }
        c = x - y;
      }
      if (c) return desc ? -c : c;
    }
    return 0;
  });
}

// The most buckets one answer may hold (the engine's search.max_buckets default).
const MAX_BUCKETS = 65536;
const tooManyBuckets = (n) => badRequest('too_many_buckets_exception',
  `Trying to create too many buckets. Must be less than or equal to: [${MAX_BUCKETS}] but this number of buckets was [${n}], this limit can be set by changing the [search.max_buckets] cluster level setting.`);

function aggregate(aggs, docs, fixture) {
  const out = {};
  for (const [name, def] of Object.entries(aggs)) {
    const op = Object.keys(def).find((k) => k !== 'aggs' && k !== 'aggregations');
    const opts = def[op];
    const sub = def.aggs ?? def.aggregations;
    const inner = (set) => (sub ? aggregate(sub, set, fixture) : {});
    if (AGGREGATION_OPTIONS[op]) checkOptions(op, opts);
    if (op === 'filter') {
      const set = docs.filter((d) => matches(opts, d, fixture));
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
    } else if (op === 'terms') {
      const groups = new Map();
      for (const d of docs) {
        for (const k of new Set(fieldValues(d._source, opts.field))) {
          if (!groups.has(k)) groups.set(k, []);
          groups.get(k).push(d);
        }
      }
      const size = opts.size ?? 10;
      if (!Number.isInteger(size) || size < 1) throw badRequest('illegal_argument_exception', `[size] must be greater than 0. Found [${size}] in [${name}]`);
      const minCount = opts.min_doc_count ?? 1;
      if (minCount < 1) throw badRequest('illegal_argument_exception', `the test server does not implement option [min_doc_count] below 1 of [terms]`);
      const buckets = [...groups.entries()].filter(([, set]) => set.length >= minCount).map(([key, set]) => ({ key, set, sub: inner(set) }));
      // The engine breaks ties by the key, ascending, unless the order is already by key.
      const criteria = bucketOrder(name, opts.order, [{ _count: 'desc' }]);
      if (!criteria.some((c) => c.key === '_key')) criteria.push({ key: '_key', desc: false });
      sortBuckets(name, buckets, criteria);
      const kept = buckets.slice(0, size);
      out[name] = {
        doc_count_error_upper_bound: 0,
        sum_other_doc_count: buckets.slice(size).reduce((n, b) => n + b.set.length, 0),
        buckets: kept.map((b) => ({
          key: b.key,
          doc_count: b.set.length,
          ...(opts.show_term_doc_count_error ? { doc_count_error_upper_bound: 0 } : {}),
          ...b.sub,
        })),
      };
    } else if (op === 'date_histogram') {
      const rounding = histogramRounding(opts);
      const mapped = docs.map((d) => fieldMapping(fixture, d._index, opts.field)).filter((m) => m?.type !== undefined);
      const other = mapped.find((m) => !isDateField(m));
      if (other) throw badRequest('illegal_argument_exception', `Field [${opts.field}] of type [${other.type}] is not supported for aggregation [date_histogram]`);
      const mapping = mapped[0];
      const format = opts.format ?? mapping?.format;
      const groups = new Map();
      for (const d of docs) {
        const keys = new Set(fieldValues(d._source, opts.field).map((v) => dateOf(v, opts.field, parseZone(undefined))).map(rounding.round));
        for (const k of keys) {
          if (!groups.has(k)) groups.set(k, []);
          groups.get(k).push(d);
        }
      }
      const minCount = opts.min_doc_count ?? 0;
      let keys = [...groups.keys()];
      if (minCount === 0) {
        // Every interval from the first to the last, widened to the extended bounds.
        const bounds = opts.extended_bounds ?? {};
        const ends = [...keys];
        for (const b of [bounds.min, bounds.max]) if (b !== undefined) ends.push(rounding.round(dateOf(b, opts.field, rounding.zone)));
        keys = [];
        if (ends.length) {
          const last = Math.max(...ends);
          for (let k = Math.min(...ends); k <= last; k = rounding.next(k)) {
            if (keys.push(k) > MAX_BUCKETS) throw tooManyBuckets(keys.length);
          }
        }
      } else {
        keys = keys.filter((k) => groups.get(k).length >= minCount);
      }
      const buckets = keys.map((key) => ({ key, set: groups.get(key) ?? [], sub: inner(groups.get(key) ?? []) }));
      sortBuckets(name, buckets, bucketOrder(name, opts.order, [{ _key: 'asc' }]));
      out[name] = {
        buckets: buckets.map((b) => ({ key_as_string: formatDate(b.key, format, rounding.zone), key: b.key, doc_count: b.set.length, ...b.sub })),
      };
    } else {
      throw badRequest('parsing_exception', `unknown aggregation [${op}]`);
    }
  }
  return out;
}

// _source filtering: `true` or nothing keeps the whole source, `false` none of it; a field path,
// a list of them (empty: all) or {includes, excludes} select values by their dotted paths, `*`
// matching any characters. A selected object keeps everything below it; the objects and arrays
// around selected values keep their shape, and an object or array left with nothing selected is
// dropped.
function sourceFilter(filter) {
  if (filter === undefined || filter === true) return null;
  if (filter === false) return false;
  const list = (x) => (x === undefined ? [] : Array.isArray(x) ? x : [x]);
  const spec = typeof filter === 'string' || Array.isArray(filter) ? { includes: filter } : filter;
  if (spec === null || typeof spec !== 'object') throw badRequest('parsing_exception', '[_source] must be a boolean, a field path, a list of them or an object');
  const patterns = (x) => list(x).map((p) => globToRegExp(String(p)));
  return { includes: patterns(spec.includes ?? spec.include), excludes: patterns(spec.excludes ?? spec.exclude) };
}

function filterSource(value, path, included, filter) {
  if (Array.isArray(value)) {
    const out = [];
    for (const e of value) {
      if (e !== null && typeof e === 'object') {
        const r = filterSource(e, path, included, filter);
        if (r !== undefined) out.push(r);
      } else if (included) {
        out.push(e);
      }
    }
    return out.length || included ? out : undefined;
  }
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      const p = path === '' ? k : `${path}.${k}`;
      if (filter.excludes.some((re) => re.test(p))) continue;
      const inside = included || filter.includes.length === 0 || filter.includes.some((re) => re.test(p));
      if (v !== null && typeof v === 'object') {
        const r = filterSource(v, p, inside, filter);
        if (r !== undefined) out[k] = r;
      } else if (inside) {
        out[k] = v;
      }
    }
    return Object.keys(out).length || included ? out : undefined;
  }
  return included ? value : undefined;
}

// A hit's _source: its indexed bytes (a fixture's rawSource, else the text it was indexed with)
// whole, or the filtered part rebuilt as the service writes it; the value itself for a document
// without its text.
const RAW = Symbol('raw source');
function pickSource(doc, filter) {
  if (filter === false) return undefined;
  const text = filter === null ? doc.rawSource ?? sourceText(doc._source) : filteredText(doc._source, filter);
  if (text !== undefined) return { [RAW]: text };
  return filter === null ? doc._source : filterSource(doc._source, '', false, filter) ?? {};
}

function search(fixture, indices, body, params = new URLSearchParams()) {
  let docs = [];
  for (const name of indices) {
    for (const d of fixture.indices[name].docs || []) docs.push({ _index: name, ...d });
  }
  const query = body.query ?? { match_all: {} };
  docs = docs.filter((d) => matches(query, d, fixture));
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
  const filter = sourceFilter(body._source);
  const answer = {
    took: 1,
    timed_out: false,
    _shards: { total: indices.length, successful: indices.length, skipped: 0, failed: 0 },
    hits: {
      total: { value: docs.length, relation: 'eq' },
      max_score: docs.length ? 1.0 : null,
      hits: docs.slice(from, from + size).map((d) => {
        const hit = { _index: d._index, _id: d._id, _score: body.sort ? null : 1.0 };
        const source = pickSource(d, filter);
        if (source !== undefined) hit._source = source;
        return hit;
      }),
    },
  };
  if (body.aggs ?? body.aggregations) answer.aggregations = aggregate(body.aggs ?? body.aggregations, docs, fixture);
  return answer;
}

// An answer's text, each hit's _source in the text pickSource chose.
function answerText(answer) {
  const texts = [];
  const text = JSON.stringify(answer, (_k, v) => {
    if (v === null || typeof v !== 'object' || v[RAW] === undefined) return v;
    texts.push(v[RAW]);
    return `\u0000source:${texts.length - 1}`;
  });
  return text.replace(/"\\u0000source:(\d+)"/g, (_all, i) => texts[Number(i)]);
}

async function handle(req, res, raw) {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/__control') {
    const { scope: name, fixture: own, ...behaviour } = readFixture(raw || '{}', 'fixture') ?? {};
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
      return error(res, e.status ?? 400, e.type ?? 'parsing_exception', e.message);
    }
    return send(res, 200, { count: matched, _shards: { total: indices.length, successful: indices.length, skipped: 0, failed: 0 } });
  }
  if (endpoint === '_search' && (req.method === 'POST' || req.method === 'GET')) {
    let answer;
    try {
      answer = search(fixture, indices, raw ? JSON.parse(raw) : {}, url.searchParams);
    } catch (e) {
      return error(res, e.status ?? 400, e.type ?? 'parsing_exception', e.message);
    }
    if (control.timedOut) answer.timed_out = true;
    if (control.failedShards) answer._shards.failed = control.failedShards;
    if (control.shards) answer._shards = { ...answer._shards, ...control.shards };
    if (control.relation) answer.hits.total.relation = control.relation;
    if (control.otherDocs && answer.aggregations) {
      for (const a of Object.values(answer.aggregations)) if (a.buckets) a.sum_other_doc_count = control.otherDocs;
    }
    let text = answerText(answer);
    if (control.padTo) text = text.slice(0, -1) + ',"pad":"' + ' '.repeat(control.padTo - text.length - 9) + '"}';
    if (control.announce) {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': control.announce, ...productHeader(fixture, 200) });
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
    handle(req, res, Buffer.concat(chunks).toString('utf8'))
      .catch((e) => errorAs(res, 500, 'exception', String(e), {}, requestScope(req.headers.authorization).fixture));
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
