// The Signature Version 4 check the in-test AWS endpoints share: the signature is recomputed by an
// independent signer (npm aws4, passed in by the server that holds it) over the headers the
// request names as signed, whichever they are, as the service does. A request must sign host and
// x-amz-date, and its session token when it sends one; any further headers an SDK chooses to sign
// (x-amz-user-agent, amz-sdk-invocation-id, ...) are welcome.
//
//   checkSigV4(aws4, req, body, {service, credential: (keyId) => ({secret, token?}) | undefined})
//   -> {ok: true, keyId, region, signedHeaders, token} | {ok: false, type, signedHeaders}
// `type` is the service's error type: IncompleteSignatureException, UnrecognizedClientException
// or InvalidSignatureException.
const AUTH = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/;

export function checkSigV4(aws4, req, body, { service, credential }) {
  const auth = req.headers.authorization ?? '';
  const m = AUTH.exec(auth);
  if (!m) return { ok: false, type: 'IncompleteSignatureException', signedHeaders: '' };
  const [, keyId, date, region, scopeService, signedHeaders, signature] = m;
  const fail = (type) => ({ ok: false, type, signedHeaders });
  const known = credential(keyId);
  if (!known) return fail('UnrecognizedClientException');
  const token = req.headers['x-amz-security-token'];
  if ((known.token ?? undefined) !== token) return fail('UnrecognizedClientException');
  if (scopeService !== service) return fail('InvalidSignatureException');
  const names = signedHeaders.split(';');
  const required = ['host', 'x-amz-date', ...(token !== undefined ? ['x-amz-security-token'] : [])];
  if (required.some((n) => !names.includes(n))) return fail('InvalidSignatureException');
  if (names.some((n) => req.headers[n] === undefined)) return fail('InvalidSignatureException');
  const amzDate = String(req.headers['x-amz-date']);
  if (amzDate.slice(0, 8) !== date) return fail('InvalidSignatureException');
  const headers = {};
  for (const n of names) headers[n] = String(req.headers[n]);
  const url = new URL(req.url, 'https://localhost');
  const signer = new aws4.RequestSigner(
    { host: req.headers.host, method: req.method, path: url.pathname + url.search, service, region, headers, body,
      doNotModifyHeaders: true },
    { accessKeyId: keyId, secretAccessKey: known.secret, sessionToken: token },
  );
  signer.datetime = amzDate;
  // The canonical request names exactly the headers the client signed.
  signer.signedHeaders = () => names.join(';');
  signer.canonicalHeaders = () => names.map((n) => n + ':' + headers[n].trim().replace(/\s+/g, ' ')).join('\n');
  if (signer.signature() !== signature) return fail('InvalidSignatureException');
  return { ok: true, keyId, region, signedHeaders, token: token !== undefined };
}
