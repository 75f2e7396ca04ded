// The MongoDB read benchmark's peer: for every line "go" on stdin, the official driver connects,
// runs the same find as the bridge, renders every cell of every document as text and answers the
// number of documents on one line. Usage: node peer.mjs <port> <database> <collection> <limit>
import { createInterface } from 'node:readline';
import { MongoClient } from 'mongodb';

const [port, database, collection, limit] = process.argv.slice(2);
const text = (v) => (v === null || v === undefined ? null : typeof v === 'object' ? JSON.stringify(v) : String(v));

for await (const line of createInterface({ input: process.stdin })) {
  if (line !== 'go') break;
  const client = new MongoClient(`mongodb://127.0.0.1:${port}/?directConnection=true`, { retryReads: false });
  let n = 0;
  try {
    const docs = await client.db(database).collection(collection).find({}, { limit: Number(limit) + 1 }).toArray();
    for (const d of docs.slice(0, Number(limit))) {
      for (const v of Object.values(d)) text(v);
      n++;
    }
  } finally {
    await client.close();
  }
  process.stdout.write(`${n}\n`);
}
