// Snowflake's dates, times and timestamps of every year the service takes, and instants before
// 1970 with a fraction of a second, in the jsonv2 encodings of the SQL API's "Handling responses"
// reference: DATE the days since the epoch, TIME, TIMESTAMP_NTZ and TIMESTAMP_LTZ the seconds since
// the epoch (or midnight) with nine decimals, TIMESTAMP_TZ that and, after a space, the offset in
// minutes plus 1440. The seconds are one signed decimal: the service's Python connector reads
// "-1.500000000" as 1.5 seconds before the epoch (its numeric path scales the whole text by 10^9;
// its date-time path takes the fraction off the whole seconds, 1969-12-31 23:59:58.5), so each
// text here must read back, that way, as the instant stored.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { certificates, startServer, call } from './lib.mjs';

const certs = certificates(['myorg-myaccount.snowflakecomputing.com']);

// The nanoseconds of a signed decimal number of seconds, as the connector reads the text.
function connectorNanos(text) {
  const m = /^(-?)(\d+)\.(\d{9})$/.exec(text);
  assert.ok(m, `${text} is not seconds with nine decimals`);
  const magnitude = BigInt(m[2]) * 1000000000n + BigInt(m[3]);
  return m[1] ? -magnitude : magnitude;
}

// The instant of "YYYY-MM-DD[ HH:MM:SS[.f]][+HH:MM]" in nanoseconds since the epoch, from the
// calendar of JavaScript's Date (its full-year setter takes every year; Date.UTC does not).
function storedNanos(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?: (\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?)?([+-]\d{2}:\d{2})?$/.exec(text);
  const day = new Date(0);
  day.setUTCFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  day.setUTCHours(Number(m[4] ?? 0), Number(m[5] ?? 0), Number(m[6] ?? 0), 0);
  let ns = BigInt(day.getTime()) * 1000000n + BigInt((m[7] ?? '').padEnd(9, '0') || '0');
  if (m[8]) ns -= BigInt((m[8][0] === '-' ? -1 : 1) * (Number(m[8].slice(1, 3)) * 60 + Number(m[8].slice(4, 6)))) * 60000000000n;
  return ns;
}

test('snowflake: every year and instants before 1970 with a fraction, as the service writes and its connector reads them', async () => {
  const server = await startServer('snowflake_server', ['--cert', certs.cert, '--key', certs.key]);
  after(() => server.stop());
  const base = `https://localhost:${server.match[1]}`;
  const cases = [  // [declared type, stored text, jsonv2 text]
    ['DATE', '0001-01-01', '-719162'],
    ['DATE', '0050-03-01', '-701206'],
    ['DATE', '0099-12-31', '-683004'],
    ['TIMESTAMP_NTZ', '0050-03-01 00:00:00', '-60584198400.000000000'],
    ['TIMESTAMP_NTZ', '1899-12-31 23:59:59.999999', '-2208988800.000001000'],
    ['TIMESTAMP_NTZ', '1960-06-15 12:00:00.25', '-301233599.750000000'],
    ['TIMESTAMP_NTZ', '1969-12-31 23:59:58.5', '-1.500000000'],
    ['TIMESTAMP_LTZ', '1960-06-15 12:00:00.25+00:00', '-301233599.750000000'],
    ['TIMESTAMP_TZ', '1960-06-15 12:00:00.25+02:00', '-301240799.750000000 1560'],
    ['TIMESTAMP_TZ', '0050-03-01 00:00:00+00:00', '-60584198400.000000000 1440'],
    ['TIME', '00:00:00.25', '0.250000000'],
  ];
  const columns = cases.map(([type], i) => `c${i} ${type}`).join(', ');
  const values = cases.map(([, text]) => `'${text}'`).join(', ');
  const setup = await call(`${base}/__control`, { method: 'POST', ca: certs.caPem,
    body: { setup: `CREATE TABLE instants(${columns}); INSERT INTO instants VALUES (${values});` } });
  assert.equal(setup.status, 200);
  const r = await call(`${base}/api/v2/statements`, { method: 'POST', ca: certs.caPem, body: { statement: 'SELECT * FROM instants' },
    headers: { authorization: 'Bearer t', 'x-snowflake-authorization-token-type': 'OAUTH' } });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.deepEqual(r.body.data[0], cases.map(([, , expected]) => expected));
  cases.forEach(([type, stored], i) => {
    const [seconds, offset] = r.body.data[0][i].split(' ');
    if (type === 'DATE') {
      assert.equal(BigInt(seconds) * 86400n * 1000000000n, storedNanos(stored), stored);
    } else if (type === 'TIME') {
      assert.equal(connectorNanos(seconds), storedNanos(`1970-01-01 ${stored}`), stored);
    } else {
      assert.equal(connectorNanos(seconds), storedNanos(stored), stored);
      if (offset !== undefined) assert.equal(`${Number(offset) - 1440 >= 0 ? '+' : '-'}${String(Math.abs(Number(offset) - 1440) / 60).padStart(2, '0')}:00`, stored.slice(-6), stored);
    }
  });
});
