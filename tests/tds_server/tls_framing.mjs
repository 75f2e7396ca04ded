// How the TDS test server's TLS records reach the wire: handshake records (and the change of
// cipher) inside pre-login packets, as the protocol carries the handshake, every other record
// bare. The TLS layer hands its output over in pieces that need not end where a record ends, so
// the pieces are cut into whole records first: a piece that begins inside a record is never taken
// for a record of its own, whatever its first byte happens to be.

const HEADER = 5;
const HANDSHAKE = 0x16;
const CHANGE_CIPHER_SPEC = 0x14;

// A writer of TLS output: `wrap(bytes)` turns handshake records into pre-login packets,
// `write(bytes)` puts bytes on the wire. Bytes of a record not yet complete are held until the
// rest of it arrives.
export function tlsRecordFramer(wrap, write) {
  let held = Buffer.alloc(0);
  return (piece) => {
    const data = held.length ? Buffer.concat([held, piece]) : piece;
    let at = 0;
    let runStart = 0;
    let runWrapped = null;
    const flush = (end) => {
      if (end > runStart) write(runWrapped ? wrap(data.subarray(runStart, end)) : data.subarray(runStart, end));
    };
    while (data.length - at >= HEADER) {
      const end = at + HEADER + data.readUInt16BE(at + 3);
      if (end > data.length) break;
      const wrapped = data[at] === HANDSHAKE || data[at] === CHANGE_CIPHER_SPEC;
      if (wrapped !== runWrapped) {
        flush(at);
        runStart = at;
        runWrapped = wrapped;
      }
      at = end;
    }
    flush(at);
    held = Buffer.from(data.subarray(at));
  };
}
