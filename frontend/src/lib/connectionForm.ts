// What the connection form shares with the fields of each kind's form family
// (components/connectionForms): the fields every family may use, which the form keeps across a
// change of kind (a URL may name another kind), and what a family's component hands back.
import { errorText, openFileDialog } from './bridge';
import { composeSettings, splitSettings, type ComposedFields, type ComposedForm } from './composedSettings';
import type { SourceKind } from './kindCatalogue';
import type { ConnectionInput, SavedConnection } from '../stores/connections';

export interface ConnectionFields {
  name: string;
  url: string;
  host: string;
  port: number;
  database: string;
  user: string;
  password: string;
  tls: boolean;
  caCertificate: string;
  readOnly: boolean;
  sshOn: boolean;
  sshHost: string;
  sshPort: number;
  sshUser: string;
  sshKey: string;
  sshKnownHosts: string;
  identityPath: string;
  identityPassword: string;
}

// The props of every family's component: the chosen kind's row, the saved connection being
// edited (null for a new one), and the form's shared fields, which the component edits in place.
export interface FamilyProps {
  kind: SourceKind;
  saved: SavedConnection | null;
  form: ConnectionFields;
}

// A family's component emits `error` with a sentence to show in the form.
export type FamilyEmits = { error: [text: string] };

// What a family's component exposes: the connection it describes (the form adds the kind), and
// the name a connection saved without one gets when the usual "user@host:port/database" would
// not say what it is.
export interface FamilyForm {
  input(): Omit<ConnectionInput, 'source'>;
  summary?(input: ConnectionInput): string;
  // The sentence that names a required field left empty, checked before a test or a save sends
  // anything; null when the fields are complete.
  missing?(): string | null;
}

// The form's fields of a new connection, or of the saved one being edited (its secrets are
// never sent back, so they start empty).
export function connectionFields(s: SavedConnection | null): ConnectionFields {
  return {
    name: s?.name ?? '',
    url: '',
    host: s?.host ?? 'localhost',
    port: s?.port ?? 5432,
    database: s?.database ?? '',
    user: s?.user ?? '',
    password: '',
    tls: s?.tls ?? false,
    caCertificate: s?.caCertificate ?? '',
    readOnly: s?.readOnly ?? false,
    sshOn: !!s?.ssh,
    sshHost: s?.ssh?.host ?? '',
    sshPort: s?.ssh?.port ?? 22,
    sshUser: s?.ssh?.user ?? '',
    sshKey: s?.ssh?.privateKeyPath ?? '',
    sshKnownHosts: s?.ssh?.knownHostsPath ?? '',
    identityPath: s?.clientIdentity?.path ?? '',
    identityPassword: '',
  };
}

// The CA certificate sent: only with TLS, only where the kind takes one, never an empty one.
export function caCertificateOf(kind: SourceKind, form: ConnectionFields): string | null {
  return form.tls && !kind.noCaCertificate && form.caCertificate.trim() ? form.caCertificate : null;
}

// A path chosen in the native open dialog, put into one of the form's path fields.
export async function choosePath(
  form: ConnectionFields,
  field: 'sshKey' | 'sshKnownHosts' | 'identityPath' | 'database',
  title: string,
  onError: (text: string) => void,
  filters: { name: string; extensions: string[] }[] = [],
): Promise<void> {
  try {
    const path = await openFileDialog(title, filters);
    if (path) form[field] = path;
  } catch (e) {
    onError(errorText(e));
  }
}

// A cloud service's connection: the settings its family composed, over TLS to the kind's port,
// without a CA certificate, tunnel or client identity.
export function serviceInput(
  kind: SourceKind,
  settings: Pick<ConnectionInput, 'host' | 'user' | 'password' | 'database'>,
  readOnly: boolean,
): Omit<ConnectionInput, 'source'> {
  return { ...settings, port: kind.port, tls: true, caCertificate: null, ssh: null, clientIdentity: null, readOnly };
}

// The fields of a family that composes its settings (composedSettings.ts), from the saved
// connection being edited or empty.
export function composedFields(family: ComposedForm, s: SavedConnection | null): ComposedFields {
  return s ? splitSettings(family, s.host, s.user, s.database) : { account: '', user: '', secret: '', name: '', first: '', second: '' };
}

// The connection of such a family; `target` is its target record's text where it has one.
export function composedInput(family: ComposedForm, kind: SourceKind, fields: ComposedFields, form: ConnectionFields, target = '') {
  return serviceInput(kind, composeSettings(family, fields, kind.apiHost, target), form.readOnly);
}
