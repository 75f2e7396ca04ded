// The independent signer for the signing tests: reads a JSON array of cases from the file named
// by the first argument, prints one JSON array of aws4's header sets (names lower case).
//   case: {service, region, host, contentType, target, body, date, key, secret, token?}
import fs from 'node:fs';
import { load } from '../servers/packages.mjs';

const aws4 = (await load('aws4')).default;
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map((c) => {
  const headers = { 'Content-Type': c.contentType, 'X-Amz-Date': c.date, 'X-Amz-Target': c.target };
  const signed = aws4.sign(
    { host: c.host, method: 'POST', path: '/', service: c.service, region: c.region, headers, body: c.body,
      extraHeadersToIgnore: { 'content-length': true } },
    { accessKeyId: c.key, secretAccessKey: c.secret, sessionToken: c.token ?? undefined },
  );
  const set = {};
  for (const [k, v] of Object.entries(signed.headers)) {
    if (k.toLowerCase() !== 'content-length') set[k.toLowerCase()] = String(v);
  }
  return set;
});
process.stdout.write(JSON.stringify(out));
