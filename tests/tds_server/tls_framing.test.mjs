// The TDS test server's framing of its TLS output, fed the way the TLS layer feeds it: in pieces
// cut anywhere, also just before a byte inside a record that looks like a record type.
import assert from 'node:assert/strict';
import test from 'node:test';

import { tlsRecordFramer } from './tls_framing.mjs';

const record = (type, body) => {
  const header = Buffer.from([type, 0x03, 0x03, 0, 0]);
  header.writeUInt16BE(body.length, 3);
  return Buffer.concat([header, Buffer.from(body)]);
};

// A handshake flight, the change of cipher and its finished message, then application data whose
// ciphertext holds the handshake and change-of-cipher type bytes, one right at a record's start.
const handshake = Buffer.concat([
  record(0x16, [2, 0, 0, 4, 1, 2, 3, 4]),
  record(0x14, [1]),
  record(0x16, [0x16, 0x14, 9, 9, 9, 9]),
]);
const application = Buffer.concat([
  record(0x17, [0x16, 0x03, 0x03, 0x00, 0x02, 0x14, 0x16, 7, 7, 7]),
  record(0x17, [0x14, 0x14, 1, 0x16]),
  record(0x15, [1, 0]),
]);
const stream = Buffer.concat([handshake, application]);

function frame(pieces) {
  const out = [];
  const framed = tlsRecordFramer((bytes) => ({ wrapped: Buffer.from(bytes) }), (bytes) => out.push(bytes));
  for (const p of pieces) framed(p);
  return out;
}

function check(pieces, label) {
  const out = frame(pieces);
  const wrapped = out.filter((o) => o.wrapped).map((o) => o.wrapped);
  const bare = out.filter((o) => !o.wrapped).map((o) => Buffer.from(o));
  assert.deepEqual(Buffer.concat(wrapped), handshake, `handshake records of ${label}`);
  assert.deepEqual(Buffer.concat(bare), application, `bare records of ${label}`);
  const lastWrapped = out.findLastIndex((o) => o.wrapped);
  const firstBare = out.findIndex((o) => !o.wrapped);
  assert.ok(lastWrapped < firstBare, `order of ${label}`);
}

test('whole records are wrapped by their type, however the output is cut', () => {
  check([stream], 'one piece');
  for (let i = 1; i < stream.length; i++) {
    check([stream.subarray(0, i), stream.subarray(i)], `a cut at ${i}`);
    for (let j = i + 1; j < stream.length; j++) {
      check([stream.subarray(0, i), stream.subarray(i, j), stream.subarray(j)], `cuts at ${i} and ${j}`);
    }
  }
  check([...stream].map((b) => Buffer.from([b])), 'single bytes');
});

test('an incomplete record is held back until its end arrives', () => {
  const out = frame([stream.subarray(0, handshake.length + 3)]);
  assert.deepEqual(Buffer.concat(out.map((o) => o.wrapped)), handshake);
  assert.equal(out.filter((o) => !o.wrapped).length, 0);
});
