// Signs a table of Redshift Data API requests with an independent signer (npm aws4), for the
// comparison with the application's own header sets.
// Usage: node sign_cases.mjs <cases.json>   cases: [{accessKeyId, secretAccessKey, sessionToken?,
// region, host, operation, body, stamp}]; prints one line: [{<header>: <value>, ...}] in order,
// header names lower case.
import fs from 'node:fs';
import { load } from '../servers/packages.mjs';

const aws4 = (await load('aws4')).default;

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map((c) => {
  const headers = {
    'content-type': 'application/x-amz-json-1.1',
    host: c.host,
    'x-amz-date': c.stamp,
    'x-amz-target': `RedshiftData.${c.operation}`,
  };
  if (c.sessionToken) headers['x-amz-security-token'] = c.sessionToken;
  const signer = new aws4.RequestSigner(
    { host: c.host, path: '/', method: 'POST', service: 'redshift-data', region: c.region, headers, body: c.body, doNotModifyHeaders: true },
    { accessKeyId: c.accessKeyId, secretAccessKey: c.secretAccessKey, sessionToken: c.sessionToken },
  );
  signer.datetime = c.stamp;
  const signed = signer.sign().headers;
  const result = {};
  for (const [k, v] of Object.entries(signed)) result[k.toLowerCase()] = String(v);
  return result;
});
process.stdout.write(`${JSON.stringify(out)}\n`);
