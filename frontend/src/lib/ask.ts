// Ask: the request a question is prepared with, the tables of the schema snapshot that the
// question mentions, and the check of the preview the backend answers before it is shown.
import { ref, shallowRef, type Ref, type ShallowRef } from 'vue';
import { invoke } from './bridge';
import type { AiSettings, AskPlan, AskPreview, AskRecord, AskRequest, Channel, Presentation, QueryResult, SchemaSelection } from './commands';
import { tablesOf } from './explore';

export type { AskPlan, AskPreview, AskRecord, AskRequest, SchemaSelection } from './commands';

export const QUESTION_TOO_LONG =
  'This question exceeds the 8 KiB request limit. Shorten it before asking; the draft remains available.';
export const INVALID_PREVIEW = 'Ask returned an invalid request preview.';
export const MAX_QUESTION_BYTES = 8192;
const MAX_MENTIONS = 32;

// ---- The commands of a question, from its preparation to its answer -----------------------------

// The exact first model request of a question in the conversation `conversationId`, held for
// approval.
export function prepareQuestion(conversationId: string | null, request: AskRequest) {
  return invoke('ask_prepare_conversation', { conversationId, request });
}

// Sends the approved request; with holdPlanning, a table selection's planning request and a
// planning retry come back for their own approval instead of the plan. `progress` is the channel
// of the stage messages.
export function sendQuestion(id: string, progress: Channel) {
  return invoke('ask_send', { id, progress, holdPlanning: true });
}

// A preview that will not be sent (or a run stopped before its plan).
export function revokeQuestion(id: string) {
  return invoke('ask_revoke', { id });
}

// Runs the plan's SQL once.
export function runPlan(id: string) {
  return invoke('ask_execute', { id });
}

export function cancelPlanRun(id: string) {
  return invoke('ask_cancel_query', { id });
}

// The one correction of an eligible failure, as another preview (the saved key is used).
export function prepareCorrection(parentId: string) {
  return invoke('ask_prepare_correction', { parentId, apiKey: '' });
}

// Every run's records, newest first.
export function askRecords() {
  return invoke('ask_records');
}

export function conversationResults(conversationId: string) {
  return invoke('ask_conversation_results', { id: conversationId });
}

// The SQL of the run's plan, for a Query tab on `connectionId`.
export function resultSql(id: string, connectionId: string | null) {
  return invoke('ask_result_sql', { id, connectionId });
}

// The SQL of a planning attempt the checks refused (it never ran).
export function rejectedSql(id: string, attempt: number, connectionId: string | null) {
  return invoke('ask_recovery_sql', { id, attempt, connectionId });
}

export function deleteConversation(conversationId: string) {
  return invoke('ask_delete_conversation', { id: conversationId });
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
export function askRequest(i: AskInput): AskRequest {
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
  if (r.retryReason !== undefined && typeof r.retryReason !== 'string') return INVALID_PREVIEW;
  return r as AskPreview;
}

// A send answers a preview (the planning request held after a table selection, or the planning
// retry held after a first answer that was not accepted) or a plan.
export function isPreviewReply(reply: unknown): boolean {
  return !!reply && typeof reply === 'object' && 'schemaDiscovery' in reply;
}

export function includedText(s: SchemaSelection): string {
  return `Included ${s.includedTables} of ${s.availableTables} tables`;
}

// ---- From Send on: the plan, its one run, the answer --------------------------------------------

export const EMPTY_RESPONSE = 'The model returned an empty response. Try rephrasing your question.';
export const UNREADABLE_RESULT = 'The query finished without a readable result. Try the question again.';
export const MODEL_CANCELLED = 'Model request cancelled.';

export type AskPhase =
  | 'preparing' | 'selecting' | 'generating' | 'planned' | 'running' | 'presenting' | 'complete' | 'clarification'
  | 'failed' | 'cancelled';

export const PHASE_LABELS: Record<AskPhase, string> = {
  preparing: 'Preparing…',
  selecting: 'Choosing tables…',
  generating: 'Writing the query…',
  planned: 'Review the query, then run it.',
  running: 'Running…',
  presenting: 'Presenting…',
  complete: 'Complete',
  clarification: 'The model asks a question',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

function nonBlank(v: unknown): v is string {
  return typeof v === 'string' && v.trim() !== '';
}

// The plan ask_send answered, or the sentence for an answer that holds nothing to show.
export function checkPlan(reply: unknown): AskPlan | string {
  const r = (reply ?? {}) as Record<string, unknown>;
  const sql = nonBlank(r.sql) ? r.sql : null;
  const clarification = nonBlank(r.clarification) ? r.clarification : null;
  const explanation = typeof r.explanation === 'string' ? r.explanation : '';
  if (!sql && !clarification && !explanation.trim()) return EMPTY_RESPONSE;
  const assumptions = Array.isArray(r.assumptions) ? r.assumptions.filter((a): a is string => typeof a === 'string') : [];
  return { sql, explanation, assumptions, clarification };
}

// The send's progress message names the stage of this request.
export function progressPhase(message: unknown, id: string): AskPhase | null {
  const m = (message ?? {}) as Record<string, unknown>;
  if (m.id !== id) return null;
  return m.stage === 'selecting' || m.stage === 'generating' ? m.stage : null;
}

// The run's newest record of a kind (the records come newest first).
export function runRecord(records: AskRecord[], runId: string, kind: string): AskRecord | null {
  return records.find((r) => r.runId === runId && r.kind === kind) ?? null;
}

// Whether the run's execution failed with a failure another SQL text may fix, and the run is no
// correction itself.
export function correctionOffered(records: AskRecord[], runId: string): boolean {
  const failed = runRecord(records, runId, 'query_failed');
  const approved = runRecord(records, runId, 'approved');
  return failed?.data.correctionEligible === true && !!approved && (approved.data.parentRunId ?? null) === null;
}

// The conversation's runs, oldest first: question, the plan's SQL, and how it ended.
export interface ConversationTurn {
  runId: string;
  question: string;
  sql: string | null;
  state: 'answered' | 'failed' | 'planned' | 'working';
}

export function conversationTurns(records: AskRecord[], conversationId: string): ConversationTurn[] {
  const runs: string[] = [];
  for (const r of records) {
    if (r.kind !== 'approved' && r.kind !== 'schema_discovery_approved') continue;
    const c = typeof r.data.conversationId === 'string' ? r.data.conversationId : r.runId;
    if (c === conversationId && !runs.includes(r.runId)) runs.push(r.runId);
  }
  return runs.reverse().map((runId) => {
    const approved = runRecord(records, runId, 'approved');
    const plan = (runRecord(records, runId, 'generated')?.data.plan ?? null) as Record<string, unknown> | null;
    const state = runRecord(records, runId, 'query_completed')
      ? 'answered'
      : runRecord(records, runId, 'query_failed') || runRecord(records, runId, 'failed')
        ? 'failed'
        : plan ? 'planned' : 'working';
    return {
      runId,
      question: typeof approved?.data.question === 'string' ? approved.data.question : '',
      sql: plan && typeof plan.sql === 'string' ? plan.sql : null,
      state,
    };
  });
}

// ---- What failed, and the answer's first line -------------------------------------

// The planning attempts of a run whose proposal was not accepted and never ran, oldest first:
// each one's SQL can be opened again through ask_recovery_sql.
export function rejectedAttempts(records: AskRecord[], runId: string): { attempt: number; reason: string }[] {
  const seen = new Set<number>();
  const out: { attempt: number; reason: string }[] = [];
  for (const r of records) {
    if (r.runId !== runId || r.kind !== 'model_attempt') continue;
    const d = r.data;
    const plan = (d.plan ?? null) as Record<string, unknown> | null;
    if (d.stage !== 'planning' || !Number.isInteger(d.attempt) || d.executed !== false || d.status === 'accepted') continue;
    if (!plan || typeof plan.sql !== 'string' || !plan.sql.trim()) continue;
    const attempt = d.attempt as number;
    if (seen.has(attempt)) continue;
    seen.add(attempt);
    out.push({ attempt, reason: typeof d.reason === 'string' ? d.reason : '' });
  }
  return out.sort((a, b) => a.attempt - b.attempt);
}

interface AnswerInput {
  summary: string;
  chart: { spec: { kind: string; title: string; x: string | null; y: string | null }; kpiValue: string | null;
    points: { label: string; exact: string }[] };
}

// The answer's first line, from the rows themselves: the key figure or the single cell when the
// result is one value, else how many rows and the first points of the chart (at most three).
export function answerLine(p: AnswerInput, result: { columns: { name: string }[]; rows: (string | null)[][] } | null): string {
  const chart = p.chart;
  if (chart.spec.kind === 'kpi' && chart.kpiValue !== null) {
    return `${chart.spec.title || chart.spec.y || 'Result'}: ${chart.kpiValue}.`;
  }
  if (result && result.rows.length === 1 && result.columns.length === 1) {
    const cell = result.rows[0][0];
    return `${result.columns[0].name}: ${cell === null ? 'NULL' : cell}.`;
  }
  if (result && result.rows.length === 0) return 'No rows answer this question.';
  if (chart.points.length > 0 && chart.spec.y) {
    const first = chart.points.slice(0, 3).map((pt) => `${pt.label} ${pt.exact}`).join(', ');
    const more = chart.points.length > 3 ? ', …' : '';
    const rows = result ? result.rows.length : chart.points.length;
    return `${rows} ${rows === 1 ? 'row' : 'rows'} of ${chart.spec.y} by ${chart.spec.x}: ${first}${more}.`;
  }
  const first = p.summary.split('. ')[0];
  return first.endsWith('.') ? first : `${first}.`;
}

// ---- What an Ask tab holds while another tab is shown ------------------------------------------

// An Ask tab's whole state: the preview awaiting Send (which the backend keeps until it is sent or
// revoked), the run from Send on with its plan under review, its Run, its result and answer, the
// attempts the checks refused, and the conversation's turns. It stays with the tab while another
// tab or page is shown, so that coming back shows the same step and sends nothing; Run needs only
// the run's id, which the window keeps. It goes when the tab closes, and a preview or a send of a
// closed tab is revoked.
export interface AskTab {
  // The AI settings the tab last read (the profile a preview was prepared with is compared to them).
  settings: Ref<AiSettings | null>;
  connectionId: Ref<string | null>;
  busy: Ref<boolean>;
  error: Ref<string>;
  preview: Ref<AskPreview | null>;
  // The preview is the planning request that follows a table selection already sent.
  planningHeld: Ref<boolean>;
  // What the preview was prepared from: a change of any of these withdraws it.
  prepared: { question: string; connectionId: string; profile: string } | null;
  runId: Ref<string | null>;
  phase: Ref<AskPhase | null>;
  plan: Ref<AskPlan | null>;
  result: ShallowRef<QueryResult | null>;
  answer: Ref<Presentation | null>;
  correctable: Ref<boolean>;
  turns: Ref<ConversationTurn[]>;
  rejected: Ref<{ attempt: number; reason: string }[]>;
  // The tab's records were read once: showing it again reads nothing.
  loaded: boolean;
}

const askTabs = new Map<string, AskTab>();

export function tabAsk(docId: string, connectionId: string | null = null): AskTab {
  let t = askTabs.get(docId);
  if (!t) {
    t = {
      settings: ref(null), connectionId: ref(connectionId), busy: ref(false), error: ref(''), preview: ref(null), planningHeld: ref(false),
      prepared: null, runId: ref(null), phase: ref(null), plan: ref(null), result: shallowRef(null), answer: ref(null), correctable: ref(false),
      turns: ref([]), rejected: ref([]), loaded: false,
    };
    askTabs.set(docId, t);
  }
  return t;
}

// Drops what is kept for Ask tabs that are gone; a preview of theirs that waits in the backend, or
// a request of theirs on its way, is revoked.
export function pruneTabAsks(openIds: Iterable<string>, revoke: (id: string) => Promise<unknown> = revokeQuestion) {
  const keep = new Set(openIds);
  for (const [id, t] of [...askTabs]) {
    if (keep.has(id)) continue;
    askTabs.delete(id);
    const waiting = [t.preview.value?.id, t.phase.value === 'selecting' || t.phase.value === 'generating' ? t.runId.value : null];
    for (const w of new Set(waiting)) if (w) void revoke(w).catch(() => {});
  }
}
