// Ask: the request a question is prepared with, the tables of the schema snapshot that the
// question mentions, and the check of the preview the backend answers before it is shown.
import { tablesOf } from './explore';

export const QUESTION_TOO_LONG =
  'This question exceeds the 8 KiB request limit. Shorten it before asking; the draft remains available.';
export const INVALID_PREVIEW = 'Ask returned an invalid request preview.';
export const MAX_QUESTION_BYTES = 8192;
const MAX_MENTIONS = 32;

export interface SchemaSelection {
  includedTables: number;
  availableTables: number;
}

export interface AskPreview {
  schemaDiscovery: boolean;
  id: string;
  endpoint: string;
  body: unknown;
  schemaSelection?: SchemaSelection;
}

export function questionBytes(question: string): number {
  return new TextEncoder().encode(question).length;
}

export function questionTooLong(question: string): boolean {
  return questionBytes(question) > MAX_QUESTION_BYTES;
}

// "schema.table" of each snapshot table whose name the question holds as a whole word (any
// letter case), in snapshot order; at most 32.
export function mentionedTables(question: string, snapshot: unknown): string[] {
  const text = question.toLowerCase();
  const out: string[] = [];
  for (const t of tablesOf(snapshot).tables) {
    if (out.length >= MAX_MENTIONS) break;
    const name = t.table.toLowerCase();
    if (!name) continue;
    for (let at = text.indexOf(name); at >= 0; at = text.indexOf(name, at + 1)) {
      const before = at === 0 ? '' : text[at - 1];
      const after = text[at + name.length] ?? '';
      if (!/[\p{L}\p{N}_]/u.test(before) && !/[\p{L}\p{N}_]/u.test(after)) {
        out.push(`${t.schema}.${t.table}`);
        break;
      }
    }
  }
  return out;
}

export function localDate(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export interface AskInput {
  connectionId: string;
  provider: string;
  model: string;
  baseUrl: string | null;
  question: string;
  mentions: string[];
  timeZone: string;
  referenceDate: string;
}

// The key stays in the backend: the saved key is used, none is typed here.
export function askRequest(i: AskInput): Record<string, unknown> {
  return {
    connectionId: i.connectionId,
    provider: i.provider,
    model: i.model,
    apiKey: '',
    useSavedKey: true,
    baseUrl: i.provider === 'compatible' ? i.baseUrl : null,
    question: i.question,
    tables: [],
    mentions: i.mentions,
    schemaName: null,
    knowledgeRefs: [],
    referenceDate: i.referenceDate,
    timeZone: i.timeZone,
  };
}

export function checkAskPreview(reply: unknown): AskPreview | string {
  const r = reply as Partial<AskPreview> | null;
  if (!r || typeof r !== 'object' || typeof r.schemaDiscovery !== 'boolean' || typeof r.id !== 'string' || !r.id ||
      typeof r.endpoint !== 'string' || !r.endpoint || r.body === null || typeof r.body !== 'object') {
    return INVALID_PREVIEW;
  }
  const s = r.schemaSelection;
  if (s !== undefined && (typeof s !== 'object' || s === null || !Number.isInteger(s.includedTables) || !Number.isInteger(s.availableTables))) {
    return INVALID_PREVIEW;
  }
  return r as AskPreview;
}

export function includedText(s: SchemaSelection): string {
  return `Included ${s.includedTables} of ${s.availableTables} tables`;
}
