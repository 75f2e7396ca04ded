// The MongoDB import benchmark's peer: for every line "go" on stdin, the official driver
// connects, reads the import file as canonical Extended JSON, awaits one insertOne per document
// in file order and answers the number inserted on one line.
// Usage: node insert_peer.mjs <port> <database> <collection> <file>
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { BSON, MongoClient } from 'mongodb';

const { EJSON } = BSON;

const [port, database, collection, file] = process.argv.slice(2);
let round = 0;

for await (const line of createInterface({ input: process.stdin })) {
  if (line !== 'go') break;
  const client = new MongoClient(`mongodb://127.0.0.1:${port}/?directConnection=true`, { retryWrites: false });
  let n = 0;
  try {
    const docs = EJSON.parse(readFileSync(file, 'utf8'), { relaxed: false });
    // A fresh collection each round, as the bridge's, so no round pays for the ones before.
    const coll = client.db(database).collection(`${collection}${round++}`);
    for (const d of docs) {
      await coll.insertOne(d);
      n++;
    }
  } finally {
    await client.close();
  }
  process.stdout.write(`${n}\n`);
}
