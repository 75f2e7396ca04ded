// The search server judged by @elastic/elasticsearch and @opensearch-project/opensearch: the
// node's info, a mapping and typed documents read in pages with from/size, a count, an error by
// its type, and a held search abandoned by the client; month buckets in a time zone across its
// daylight-saving change with the empty month between, fixed intervals in an offset zone after a
// range in that zone, terms in every order, nested _source filtering, and the product header on
// every kind of answer as each product sends it. Debian's elasticsearch-py judges the same server
// (search_elasticsearch_py.py).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Client as Elastic } from '@elastic/elasticsearch';
import { Client as OpenSearch } from '@opensearch-project/opensearch';
import { certificates, startServer, call } from './lib.mjs';

const docs = [
  { _id: '1', _source: { title: 'one', n: 1, price: 2.5, tags: ['a', 'b'], at: '2024-01-01T00:00:00Z', nested: { ok: true } } },
  { _id: '2', _source: { title: 'two', n: 2, price: null, tags: [], at: '2024-01-02T00:00:00Z', nested: { ok: false } } },
  { _id: '3', _source: { title: 'three', n: 3, tags: ['c'], at: '2024-01-03T00:00:00Z' } },
];
const mappings = { properties: { title: { type: 'keyword' }, n: { type: 'long' }, price: { type: 'double' },
  tags: { type: 'keyword' }, at: { type: 'date' }, nested: { properties: { ok: { type: 'boolean' } } } } };
// Instants near month ends: in Europe/Paris the second is in February and the third in April
// (its clocks go forward on 31 March); March holds none of them.
const events = [
  { _id: 'e1', _source: { at: '2024-01-15T10:00:00Z', kind: 'x', n: 5 } },
  { _id: 'e2', _source: { at: '2024-01-31T23:30:00Z', kind: 'y', n: 7 } },
  { _id: 'e3', _source: { at: '2024-03-31T22:30:00Z', kind: 'x', n: 1 } },
  { _id: 'e4', _source: { at: '2024-05-10T12:00:00Z', kind: 'z', n: 9 } },
  { _id: 'e5', _source: { at: '2024-05-20T00:00:00Z', kind: 'x', n: 2 } },
];
const eventMappings = { properties: { at: { type: 'date' }, kind: { type: 'keyword' }, n: { type: 'long' } } };
let certs;
const servers = {};

async function serve(product) {
  const fixture = path.join(certs.dir, `${product}.json`);
  fs.writeFileSync(fixture, JSON.stringify({ product, basic: 'reader:pw-2',
    indices: { books: { mappings, docs }, events: { mappings: eventMappings, docs: events } }, aliases: { all_books: ['books'] } }));
  const s = await startServer('search_server', [fixture, certs.cert, certs.key]);
  return { ...s, url: `https://localhost:${s.match[1]}` };
}

before(async () => {
  certs = certificates();
  servers.elasticsearch = await serve('elasticsearch');
  servers.opensearch = await serve('opensearch');
});
after(() => { for (const s of Object.values(servers)) s.stop(); });

const clients = {
  elasticsearch: (password = 'pw-2') => new Elastic({ node: servers.elasticsearch.url, auth: { username: 'reader', password },
    tls: { ca: certs.caPem }, maxRetries: 0, requestTimeout: 60000 }),
  opensearch: (password = 'pw-2') => new OpenSearch({ node: servers.opensearch.url, auth: { username: 'reader', password },
    ssl: { ca: certs.caPem }, maxRetries: 0, requestTimeout: 60000 }),
};
// The Elasticsearch client answers bodies, the OpenSearch client {body, statusCode, ...}.
const bodyOf = (product, r) => (product === 'opensearch' ? r.body : r);

for (const product of ['elasticsearch', 'opensearch']) {
  test(`${product}: info, mapping, pages of typed documents and a count`, async () => {
    const c = clients[product]();
    const info = bodyOf(product, await c.info());
    assert.equal(typeof info.version.number, 'string');
    assert.equal(info.version.distribution, product === 'opensearch' ? 'opensearch' : undefined);
    const mapping = bodyOf(product, await c.indices.getMapping({ index: 'all_books' }));
    assert.deepEqual(mapping.books.mappings, mappings);
    const page = async (from) => bodyOf(product, await c.search({ index: 'books', body: { query: { match_all: {} }, sort: [{ n: 'asc' }], from, size: 2 } }));
    const first = await page(0);
    const second = await page(2);
    assert.equal(first.hits.total.value, 3);
    assert.deepEqual([...first.hits.hits, ...second.hits.hits].map((h) => h._source), docs.map((d) => d._source));
    const counted = bodyOf(product, await c.count({ index: 'books', body: { query: { range: { n: { gte: 2 } } } } }));
    assert.equal(counted.count, 2);
  });

  test(`${product}: a missing index and a wrong password are errors by type and status`, async () => {
    await assert.rejects(clients[product]().search({ index: 'absent', body: { query: { match_all: {} } } }), (err) => {
      assert.equal(err.meta.statusCode, 404);
      assert.equal(err.meta.body.error.type, 'index_not_found_exception');
      return true;
    });
    await assert.rejects(clients[product]('wrong').info(), (err) => err.meta.statusCode === 401);
  });

  test(`${product}: a held search abandoned by the client`, async () => {
    const s = servers[product];
    assert.equal((await call(s.url + '/__control', { method: 'POST', ca: certs.caPem, body: { holdMs: 30000 } })).status, 200);
    try {
      // Each client's own way to abandon a request: an AbortSignal, or the request's abort().
      const controller = new AbortController();
      const pending = clients[product]().search({ index: 'books', body: { query: { match_all: {} } } }, { signal: controller.signal });
      setTimeout(() => (product === 'opensearch' ? pending.abort() : controller.abort()), 100);
      await assert.rejects(pending, (err) => err.name === 'RequestAbortedError');
    } finally {
      await call(s.url + '/__control', { method: 'POST', ca: certs.caPem, body: {} });
    }
  });
}

// The buckets of an answer as [key_as_string, key, doc_count] (terms: [key, doc_count]).
const rows = (agg) => agg.buckets.map((b) => (b.key_as_string === undefined ? [b.key, b.doc_count] : [b.key_as_string, b.key, b.doc_count]));

for (const product of ['elasticsearch', 'opensearch']) {
  test(`${product}: date histograms by calendar and fixed intervals in time zones`, async () => {
    const c = clients[product]();
    const aggs = async (body) => bodyOf(product, await c.search({ index: 'events', body: { size: 0, ...body } })).aggregations;
    const months = await aggs({ aggs: { m: { date_histogram: { field: 'at', calendar_interval: 'month', time_zone: 'Europe/Paris' } } } });
    assert.deepEqual(rows(months.m), [
      ['2024-01-01T00:00:00.000+01:00', Date.parse('2023-12-31T23:00:00Z'), 1],
      ['2024-02-01T00:00:00.000+01:00', Date.parse('2024-01-31T23:00:00Z'), 1],
      ['2024-03-01T00:00:00.000+01:00', Date.parse('2024-02-29T23:00:00Z'), 0],
      ['2024-04-01T00:00:00.000+02:00', Date.parse('2024-03-31T22:00:00Z'), 1],
      ['2024-05-01T00:00:00.000+02:00', Date.parse('2024-04-30T22:00:00Z'), 2],
    ]);
    const utc = await aggs({ aggs: { m: { date_histogram: { field: 'at', calendar_interval: '1M', format: 'yyyy-MM', min_doc_count: 1 } } } });
    assert.deepEqual(rows(utc.m), [['2024-01', Date.parse('2024-01-01T00:00:00Z'), 2], ['2024-03', Date.parse('2024-03-01T00:00:00Z'), 1],
      ['2024-05', Date.parse('2024-05-01T00:00:00Z'), 2]]);
    // Date-only bounds are days of the clause's zone: the second event is 1 February there.
    const halves = await aggs({
      query: { range: { at: { gte: '2024-01-15', lt: '2024-02-01', time_zone: '+05:30' } } },
      aggs: { h: { date_histogram: { field: 'at', fixed_interval: '12h', time_zone: '+05:30' } } },
    });
    assert.deepEqual(rows(halves.h), [['2024-01-15T12:00:00.000+05:30', Date.parse('2024-01-15T06:30:00Z'), 1]]);
    const weeks = await aggs({ aggs: { w: { date_histogram: { field: 'at', calendar_interval: 'week', min_doc_count: 1, format: 'yyyy-MM-dd' } } } });
    assert.deepEqual(rows(weeks.w).map((r) => r[0]), ['2024-01-15', '2024-01-29', '2024-03-25', '2024-05-06', '2024-05-20']);
    for (const refused of [{ field: 'at', calendar_interval: '2M' }, { field: 'at', fixed_interval: '1M' }, { field: 'kind', calendar_interval: 'day' }]) {
      await assert.rejects(aggs({ aggs: { m: { date_histogram: refused } } }), (err) => err.meta.statusCode === 400, JSON.stringify(refused));
    }
  });

  test(`${product}: terms in the order asked for, and nested _source filtering`, async () => {
    const c = clients[product]();
    const terms = async (options, sub) => bodyOf(product, await c.search({ index: 'events', body: { size: 0,
      aggs: { k: { terms: { field: 'kind', ...options }, ...(sub ? { aggs: sub } : {}) } } } })).aggregations.k;
    const cases = [  // [options, buckets, other documents]
      [{}, [['x', 3], ['y', 1], ['z', 1]], 0],
      [{ order: { _count: 'asc' } }, [['y', 1], ['z', 1], ['x', 3]], 0],
      [{ order: { _key: 'desc' } }, [['z', 1], ['y', 1], ['x', 3]], 0],
      [{ order: { _key: 'asc' }, size: 2 }, [['x', 3], ['y', 1]], 1],
      [{ order: [{ top: 'desc' }, { _key: 'asc' }] }, [['z', 1], ['y', 1], ['x', 3]], 0],
    ];
    for (const [options, buckets, other] of cases) {
      const k = await terms(options, options.order?.[0]?.top ? { top: { max: { field: 'n' } } } : undefined);
      assert.deepEqual(rows(k), buckets, JSON.stringify(options));
      assert.equal(k.sum_other_doc_count, other);
    }
    const sources = async (filter) => bodyOf(product, await c.search({ index: 'books', body: { sort: [{ n: 'asc' }], _source: filter } }))
      .hits.hits.map((h) => h._source);
    assert.deepEqual(await sources(['nested.ok', 'title']), [{ title: 'one', nested: { ok: true } }, { title: 'two', nested: { ok: false } },
      { title: 'three' }]);
    assert.deepEqual(await sources({ includes: ['n*'], excludes: ['nested'] }), [{ n: 1 }, { n: 2 }, { n: 3 }]);
    assert.deepEqual(await sources('nested'), [{ nested: { ok: true } }, { nested: { ok: false } }, {}]);
  });
}

// Every answer of the node, errors and scripted statuses included, names Elasticsearch, except
// the refusal of an unauthenticated request; OpenSearch names nothing.
test('the product header on every kind of answer', async () => {
  const basic = 'Basic ' + Buffer.from('reader:pw-2').toString('base64');
  const answers = [  // [what, request, status]
    ['the node', ['/', { headers: { authorization: basic } }], 200],
    ['a search', ['/books/_search', { method: 'POST', headers: { authorization: basic }, body: {} }], 200],
    ['a bad query', ['/books/_search', { method: 'POST', headers: { authorization: basic }, body: { query: { nope: {} } } }], 400],
    ['a missing index', ['/absent/_search', { method: 'POST', headers: { authorization: basic }, body: {} }], 404],
    ['a wrong method', ['/books/_search', { method: 'DELETE', headers: { authorization: basic } }], 405],
    ['no credentials', ['/books/_search', { method: 'POST', body: {} }], 401],
  ];
  for (const product of ['elasticsearch', 'opensearch']) {
    const s = servers[product];
    const expect = (status) => (product === 'elasticsearch' && status !== 401 ? 'Elasticsearch' : undefined);
    for (const [what, [path, options], status] of answers) {
      const r = await call(s.url + path, { ...options, ca: certs.caPem });
      assert.equal(r.status, status, `${product}: ${what}`);
      assert.equal(r.headers['x-elastic-product'], expect(status), `${product}: ${what}`);
    }
    for (const status of [403, 429, 503]) {
      await call(s.url + '/__control', { method: 'POST', ca: certs.caPem, body: { status } });
      const r = await call(s.url + '/books/_search', { method: 'POST', headers: { authorization: basic }, body: {}, ca: certs.caPem });
      assert.equal(r.status, status);
      assert.equal(r.headers['x-elastic-product'], expect(status), `${product}: scripted ${status}`);
    }
    await call(s.url + '/__control', { method: 'POST', ca: certs.caPem, body: {} });
  }
});

// Tests sharing one server, each in a scope of its own (its own fixture behind credentials of its
// own): each client sees its scope's indices and behaviour and answers as its scope's product,
// its requests are logged under its scope only, and the default scope's index stays as it was.
test('scopes keep their indices, behaviour, product and request logs apart', async () => {
  const s = servers.elasticsearch;
  const control = (body) => call(s.url + '/__control', { method: 'POST', ca: certs.caPem, body });
  const logged = async (scope) => (await call(`${s.url}/__requests${scope ? `?scope=${scope}` : ''}`, { ca: certs.caPem })).body;
  const own = (title) => ({ books: { mappings, docs: [{ _id: '9', _source: { title, n: 9 } }] } });
  await control({ scope: 'scope_a', fixture: { basic: 'scope_a:pw-a', indices: own('from a') } });
  await control({ scope: 'scope_b', fixture: { product: 'opensearch', basic: 'scope_b:pw-b', indices: own('from b') }, status: 503 });
  await control({});
  const a = new Elastic({ node: s.url, auth: { username: 'scope_a', password: 'pw-a' }, tls: { ca: certs.caPem }, maxRetries: 0 });
  const b = new OpenSearch({ node: s.url, auth: { username: 'scope_b', password: 'pw-b' }, ssl: { ca: certs.caPem }, maxRetries: 0 });
  const hits = await a.search({ index: 'books', body: { query: { match_all: {} } } });
  assert.deepEqual(hits.hits.hits.map((h) => h._source.title), ['from a']);
  await assert.rejects(b.search({ index: 'books', body: { query: { match_all: {} } } }), (err) => err.meta.statusCode === 503);
  await control({ scope: 'scope_b' });
  const info = (await b.info()).body;
  assert.equal(info.version.distribution, 'opensearch');
  const theirs = await clients.elasticsearch().search({ index: 'books', body: { query: { match_all: {} } } });
  assert.equal(theirs.hits.total.value, 3);
  assert.deepEqual((await logged('scope_a')).map((r) => r.url), ['/books/_search']);
  assert.deepEqual((await logged('scope_b')).map((r) => r.url), ['/']);
  assert.deepEqual((await logged('')).map((r) => r.url), ['/books/_search']);
});

// _source is the bytes indexed: a whole one as it was sent (0.0 and 1e3 as written, its spacing
// and key order kept), a filtered one as the service writes parsed values again.
test('_source comes back byte for byte as indexed, and filtered as the service writes it', async () => {
  const s = servers.elasticsearch;
  const raw = '{ "ratio" : 0.0, "w":1e3,"big": 9223372036854775807, "name":"caf\\u00e9", "tags":[1.50, -0.0] }';
  const fixture = `{"scope": "raw_source", "fixture": {"basic": "raw:pw-r", "indices": {"m": {"docs": [{"_id": "r1", "_source": ${raw}}]}}}}`;
  assert.equal((await call(s.url + '/__control', { method: 'POST', ca: certs.caPem, body: fixture })).status, 200);
  const client = new Elastic({ node: s.url, auth: { username: 'raw', password: 'pw-r' }, tls: { ca: certs.caPem }, maxRetries: 0 });
  const text = async (body) => {
    const stream = await client.search({ index: 'm', body }, { asStream: true });
    let out = '';
    for await (const chunk of stream) out += chunk;
    return out;
  };
  assert.ok((await text({ query: { match_all: {} } })).includes(`"_source":${raw}`));
  assert.ok((await text({ query: { match_all: {} }, _source: ['ratio', 'w', 'name', 'tags'] }))
    .includes('"_source":{"ratio":0.0,"w":1000.0,"name":"café","tags":[1.5,-0.0]}'));
  const parsed = await client.search({ index: 'm', body: { query: { match_all: {} }, _source: { excludes: ['big'] } } });
  assert.deepEqual(parsed.hits.hits[0]._source, { ratio: 0, w: 1000, name: 'café', tags: [1.5, -0] });
});
