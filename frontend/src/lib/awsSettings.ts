// Connection forms of the kinds that sign their requests with AWS keys. The keys (access key ID,
// secret access key, and the session token of temporary credentials) travel as one JSON record in
// the password, and a target form (region, cluster or serverless workgroup, database, Secrets
// Manager ARN, or a region with the tables a connection may read and its read budget) as a JSON
// record in the database setting; the host is the service's regional
// endpoint, the kind row's `apiHost` with "{region}" replaced, on port 443.

export interface AwsKeys {
  accessKeyId: string;
  secretAccessKey: string;
  sessionToken: string;
}

export interface AwsTargetFields extends AwsKeys {
  region: string;
  targetKind: 'cluster' | 'workgroup';
  target: string;
  database: string;
  secretArn: string;
}

// The credential record; empty when no key is entered (an edited connection keeps its saved one).
export function awsCredentialText(k: AwsKeys): string {
  const id = k.accessKeyId.trim();
  const secret = k.secretAccessKey.trim();
  const token = k.sessionToken.trim();
  if (!id && !secret && !token) return '';
  return JSON.stringify(token ? { accessKeyId: id, secretAccessKey: secret, sessionToken: token } : { accessKeyId: id, secretAccessKey: secret });
}

export function awsRegionalHost(apiHost: string, region: string): string {
  return apiHost.replace('{region}', region.trim());
}

export function composeAwsTarget(f: AwsTargetFields, apiHost: string) {
  return {
    host: awsRegionalHost(apiHost, f.region),
    user: '',
    password: awsCredentialText(f),
    database: JSON.stringify({
      region: f.region.trim(),
      targetKind: f.targetKind,
      target: f.target.trim(),
      database: f.database.trim(),
      secretArn: f.secretArn.trim(),
    }),
  };
}

// The fields of a saved connection (its keys are never sent back, so they stay empty).
export function splitAwsTarget(database: string): AwsTargetFields {
  const out: AwsTargetFields = {
    region: '', targetKind: 'workgroup', target: '', database: '', secretArn: '', accessKeyId: '', secretAccessKey: '', sessionToken: '',
  };
  try {
    const v = JSON.parse(database);
    if (v && typeof v === 'object') {
      for (const key of ['region', 'target', 'database', 'secretArn'] as const) {
        if (typeof v[key] === 'string') out[key] = v[key];
      }
      if (v.targetKind === 'cluster' || v.targetKind === 'workgroup') out.targetKind = v.targetKind;
    }
  } catch {
    /* not a target record: the form starts empty and the backend says what is missing */
  }
  return out;
}

export const DEFAULT_READ_BUDGET = 10;

export interface AwsTablesFields extends AwsKeys {
  region: string;
  tables: string; // comma-separated
  budget: number | null;
}

export function composeAwsTables(f: AwsTablesFields, apiHost: string) {
  const settings: Record<string, unknown> = {
    region: f.region.trim(),
    tables: f.tables.split(',').map((t) => t.trim()).filter(Boolean),
  };
  if (f.budget !== null && Number.isFinite(f.budget)) settings.maxReadCapacity = f.budget;
  return { host: awsRegionalHost(apiHost, f.region), user: '', password: awsCredentialText(f), database: JSON.stringify(settings) };
}

// The fields of a saved connection (its keys are never sent back, so they stay empty).
export function splitAwsTables(database: string): AwsTablesFields {
  const out: AwsTablesFields = {
    region: '', tables: '', budget: DEFAULT_READ_BUDGET, accessKeyId: '', secretAccessKey: '', sessionToken: '',
  };
  try {
    const v = JSON.parse(database);
    if (v && typeof v === 'object') {
      if (typeof v.region === 'string') out.region = v.region;
      if (Array.isArray(v.tables)) out.tables = v.tables.filter((t: unknown) => typeof t === 'string').join(', ');
      if (typeof v.maxReadCapacity === 'number') out.budget = v.maxReadCapacity;
    }
  } catch {
    /* not a settings record: the form starts empty and the backend says what is missing */
  }
  return out;
}
