// Connection forms whose fields the backend reads from the usual host, user, password and
// database settings: an account with a token, where the database setting carries the name and
// its key=value settings ("DB.SCHEMA?warehouse=WH&role=R"), and a cloud project with a pasted
// credential JSON, where the host is the service's API host and the user the credential's account.
// A workspace with a token sends its hostname as the host, no user, and its target record as the
// database JSON. Which kind uses which layout is the kind table's row (sourceKinds.ts).

// `awsTarget`: an AWS target record and AWS keys (awsSettings.ts).
export type ComposedForm = 'accountToken' | 'projectCredential' | 'awsTarget' | 'workspaceToken' | 'awsTables';

// One member of a connection target record kept as JSON in the `database` setting.
export interface TargetField {
  key: string;
  label: string;
  placeholder?: string;
  // The field has no default: the form says it is required instead of showing an example.
  required?: boolean;
}

// The sentence that names the first required member of a target record left empty ("Enter the
// Trino catalog."), or null when each has a value.
export function missingTarget(kindLabel: string, fields: TargetField[], values: Record<string, string>): string | null {
  const empty = fields.find((f) => f.required && !(values[f.key] ?? '').trim());
  return empty ? `Enter the ${kindLabel} ${empty.label.toLowerCase()}.` : null;
}

// The target record's JSON text, members in the kind's order, values trimmed.
export function targetText(fields: TargetField[], values: Record<string, string>): string {
  return JSON.stringify(Object.fromEntries(fields.map((f) => [f.key, (values[f.key] ?? '').trim()])));
}

// The values of a saved target record; empty for members it lacks or a text that is no record.
export function splitTarget(fields: TargetField[], database: string): Record<string, string> {
  let saved: Record<string, unknown> = {};
  try {
    const v = JSON.parse(database);
    if (v && typeof v === 'object' && !Array.isArray(v)) saved = v;
  } catch {
    // not a target record yet
  }
  return Object.fromEntries(fields.map((f) => [f.key, typeof saved[f.key] === 'string' ? (saved[f.key] as string) : '']));
}

export interface ComposedFields {
  account: string;
  user: string;
  secret: string;
  name: string;
  first: string; // warehouse, or location
  second: string; // role, or default dataset
}

export interface ComposedSettings {
  host: string;
  user: string;
  password: string;
  database: string;
}

const KEYS: Record<ComposedForm, [string, string]> = {
  accountToken: ['warehouse', 'role'],
  projectCredential: ['location', 'dataset'],
  awsTarget: ['', ''],
  workspaceToken: ['', ''],
  awsTables: ['', ''],
};

// "name?k1=v1&k2=v2" with the empty settings left out.
function settingsText(form: ComposedForm, f: ComposedFields): string {
  const [k1, k2] = KEYS[form];
  const pairs: string[] = [];
  if (f.first.trim()) pairs.push(`${k1}=${f.first.trim()}`);
  if (f.second.trim()) pairs.push(`${k2}=${f.second.trim()}`);
  return f.name.trim() + (pairs.length ? `?${pairs.join('&')}` : '');
}

// The account a credential JSON names: a service account's e-mail, else a user credential's
// client ID; empty when the text is not such a JSON object.
export function credentialAccount(text: string): string {
  try {
    const c = JSON.parse(text);
    if (c && typeof c === 'object') {
      if (typeof c.client_email === 'string') return c.client_email;
      if (typeof c.client_id === 'string') return c.client_id;
    }
  } catch {
    /* not JSON: the backend says so when it reads it */
  }
  return '';
}

export function composeSettings(form: ComposedForm, f: ComposedFields, apiHost = '', target = ''): ComposedSettings {
  if (form === 'workspaceToken') return { host: f.account.trim(), user: '', password: f.secret, database: target };
  if (form === 'accountToken') {
    return { host: f.account.trim(), user: f.user.trim(), password: f.secret, database: settingsText(form, f) };
  }
  // An edited connection whose credential is left empty keeps its saved account.
  return { host: apiHost, user: credentialAccount(f.secret) || f.user.trim(), password: f.secret, database: settingsText(form, f) };
}

// The fields of a saved connection (its secret is never sent back, so it stays empty).
export function splitSettings(form: ComposedForm, host: string, user: string, database: string): ComposedFields {
  const [k1, k2] = KEYS[form];
  const q = database.indexOf('?');
  const name = q < 0 ? database : database.slice(0, q);
  const params = new Map<string, string>();
  for (const piece of (q < 0 ? '' : database.slice(q + 1)).split('&')) {
    const eq = piece.indexOf('=');
    if (eq > 0) params.set(piece.slice(0, eq), piece.slice(eq + 1));
  }
  return {
    account: form === 'projectCredential' ? '' : host,
    user,
    secret: '',
    name,
    first: params.get(k1) ?? '',
    second: params.get(k2) ?? '',
  };
}
