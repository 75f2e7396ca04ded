// Reads a pasted connection URL into the form's fields.
import type { KindName } from './commands';
import { SOURCE_KINDS } from './kindCatalogue';

export interface UrlFields {
  source: KindName;
  host: string;
  port: number | null;
  database: string;
  user: string;
  password: string;
  tls: boolean;
}

// Scheme → kind, from the kinds' own URL schemes.
const SCHEMES = new Map(SOURCE_KINDS.flatMap((k) => (k.urlSchemes ?? []).map((scheme) => [scheme, k.id] as const)));

export function parseConnectionUrl(text: string): UrlFields | string {
  let raw = text.trim();
  if (!raw) return 'Paste a URL such as postgres://user@host:5432/database.';
  if (raw.toLowerCase().startsWith('jdbc:')) raw = raw.slice(5);
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):\/\//.exec(raw);
  if (!m) return 'Paste a URL such as postgres://user@host:5432/database.';
  const scheme = m[1].toLowerCase();
  if (scheme === 'mongodb+srv') return 'DNS seed-list (mongodb+srv) URLs are not supported. Use the mongodb:// form with a host and port.';
  const source = SCHEMES.get(scheme);
  if (!source) return `Unsupported connection URL scheme: ${scheme}.`;
  const authority = raw.slice(m[0].length).split(/[/?#]/)[0];
  const hostPart = authority.slice(authority.lastIndexOf('@') + 1);
  if (hostPart.includes(',')) return 'Use a URL with one host; Tessary connects to a single server.';
  let url: URL;
  try {
    url = new URL(`http://${raw.slice(m[0].length)}`);
  } catch {
    return 'This connection URL could not be read.';
  }
  if (!url.hostname) return 'This connection URL has no host.';
  const params = url.searchParams;
  const mode = (params.get('sslmode') ?? '').toLowerCase();
  const flag = (params.get('ssl') ?? params.get('tls') ?? params.get('encrypt') ?? '').toLowerCase();
  const tls = scheme === 'rediss' || ['require', 'verify-ca', 'verify-full'].includes(mode) || ['true', '1', 'yes', 'required'].includes(flag);
  const decode = (s: string) => {
    try {
      return decodeURIComponent(s);
    } catch {
      return s;
    }
  };
  return {
    source,
    host: url.hostname.replace(/^\[|\]$/g, ''),
    port: url.port ? Number(url.port) : null,
    database: decode(url.pathname.replace(/^\//, '')),
    user: decode(url.username),
    password: decode(url.password),
    tls,
  };
}
