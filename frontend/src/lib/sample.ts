// The sample database from Home: the file the backend builds, its saved SQLite connection (or a
// new one named "Sample SaaS data"), and three knowledge definitions that the sample's questions
// rely on, saved once per session for each saved sample connection.
import type { ConnectionsStore, LiveSession } from '../stores/connections';
import { errorText, invoke } from './bridge';
import { type Definition, definitionsFor, saveDefinition } from './knowledge';

export const SAMPLE_NAME = 'Sample SaaS data';
export const OPEN_FAILED = 'Could not open the sample connection. Try again.';
export const TABLE_FAILED = 'Could not open sample invoices. Review the sample connection in Explore.';
export const MONTHLY_PAID_INVOICES = `SELECT strftime('%Y-%m', issued_at) AS month, count(*) AS invoices, sum(amount) AS paid
FROM invoices
WHERE status = 'paid'
GROUP BY month
ORDER BY month;`;

export function isSamplePath(path: string): boolean {
  return /(^|[\\/])sample[\\/]tessary-sample\.sqlite$/.test(path);
}

export async function openSampleConnection(connections: ConnectionsStore): Promise<LiveSession> {
  let path: string;
  try {
    path = await invoke('sample_database');
  } catch (e) {
    throw errorText(e) || OPEN_FAILED;
  }
  try {
    const saved = connections.state.saved.find((s) => s.source === 'sqlite' && s.database === path);
    if (saved) return await connections.openSaved(saved);
    return await connections.connectNew(
      { source: 'sqlite', host: '', port: 0, database: path, user: '', password: '', tls: false, caCertificate: null, readOnly: false },
      SAMPLE_NAME,
    );
  } catch {
    throw OPEN_FAILED;
  }
}

// Home's "Open sample database": the connection, then its invoices in Explore, then the sample's
// definitions (once). Answers the sentence to show, or null.
export async function openSampleInvoices(
  connections: ConnectionsStore, openTable: (live: LiveSession, schema: string, table: string) => void,
): Promise<string | null> {
  let failure: string | null = null;
  try {
    const live = await openSampleConnection(connections);
    try {
      openTable(live, 'main', 'invoices');
    } catch {
      failure = TABLE_FAILED;
    }
    await seedSampleKnowledge(connections).catch(() => {});
  } catch (e) {
    failure = errorText(e);
  }
  return failure;
}

const refs = (table: string, columns: string[]) => columns.map((column) => ({ schema: 'main', table, column }));

export const SAMPLE_DEFINITIONS: Pick<Definition, 'kind' | 'name' | 'definition' | 'references'>[] = [
  {
    kind: 'description',
    name: 'Sample timestamps',
    definition: 'Timestamps in the sample data are UTC text in ISO 8601 form; group months with strftime(\'%Y-%m\', …).',
    references: refs('invoices', ['issued_at']),
  },
  {
    kind: 'description',
    name: 'Sample amounts',
    definition: 'Amounts in the sample data are in US dollars with two decimals; refunds are positive amounts to subtract.',
    references: [...refs('invoices', ['amount']), ...refs('refunds', ['amount'])],
  },
  {
    kind: 'metric',
    name: 'Net revenue',
    definition: 'Paid invoice amounts minus refunded amounts over the same period.',
    references: [...refs('invoices', ['amount', 'status']), ...refs('refunds', ['amount'])],
  },
];

const seeded = new Set<string>();

// Saves the missing built-in definitions for every live saved sample connection, once per
// session for each; a failure leaves it to the next session.
export async function seedSampleKnowledge(connections: ConnectionsStore): Promise<void> {
  for (const live of connections.state.sessions) {
    if (live.info.source !== 'sqlite' || !live.savedId || !isSamplePath(live.info.database) || seeded.has(live.savedId)) continue;
    seeded.add(live.savedId);
    const existing = await definitionsFor(live.info.id);
    const names = new Set((existing ?? []).map((r) => r.document.name.toLowerCase()));
    for (const d of SAMPLE_DEFINITIONS) {
      if (names.has(d.name.toLowerCase())) continue;
      await saveDefinition(null, 0, {
        ...d, scope: 'Database definition', binding: null, status: 'trusted', source: 'Tessary sample data', owner: null, values: [], sql: null,
      }, { kind: 'connection', connectionId: live.savedId });
    }
  }
}
