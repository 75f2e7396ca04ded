// The search server judged by @elastic/elasticsearch and @opensearch-project/opensearch: the
// node's info, a mapping and typed documents read in pages with from/size, a count, an error by
// its type, and a held search abandoned by the client.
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
let certs;
const servers = {};

async function serve(product) {
  const fixture = path.join(certs.dir, `${product}.json`);
  fs.writeFileSync(fixture, JSON.stringify({ product, basic: 'reader:pw-2', indices: { books: { mappings, docs } }, aliases: { all_books: ['books'] } }));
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
