// Editor assistance: the request the SQL editor's assistant prepares, and the checks of what the
// backend answers before anything reaches the draft.
import { invoke } from './bridge';
import type { ArgsOf, AssistPreview, AssistPurpose, AssistResult, KindName, QueryAssistRequest } from './commands';
import { withinDraftLimit } from './layout';

export type { AssistPreview, AssistPurpose, AssistResult, QueryAssistRequest } from './commands';

export const ASSIST_PURPOSES: { value: AssistPurpose; label: string }[] = [
  { value: 'explain', label: 'Explain' },
  { value: 'build', label: 'Build' },
  { value: 'modify', label: 'Modify' },
  { value: 'fix', label: 'Fix' },
  { value: 'performance', label: 'Performance' },
];

export const FIX_QUESTION = 'Fix the captured failed query using the supplied error.';
export const PERFORMANCE_QUESTION =
  "Review this query's performance using the captured schema and estimated plan. Separate evidence from hypotheses; do not execute or change the query.";
export const ALLOW_CHANGES =
  'Let AI draft UPDATE, INSERT, DELETE or schema changes into the editor for your review. AI never runs them.';
export const INVALID_REQUEST = 'Assistant returned an invalid request.';
export const INVALID_RESPONSE = 'Assistant returned an invalid response.';
export const PURPOSE_MISMATCH = 'Assistant response purpose did not match the request.';
export const NO_PROPOSAL = 'Assistant returned no SQL proposal.';
export const DRAFT_CHANGED = 'The captured query changed before AI finished. Generate again.';
export const UPDATED = 'AI updated the query. Review it before running. ';

export interface AssistProfile {
  provider: string;
  model: string;
  baseUrl: string | null;
}

export interface AssistInput {
  connectionId: string;
  profile: AssistProfile;
  purpose: AssistPurpose;
  question: string;
  sql: string;
  selection: boolean;
  error: string;
  allowChanges: boolean;
}

export function assistRequest(i: AssistInput): QueryAssistRequest {
  const question =
    i.purpose === 'fix' ? FIX_QUESTION : i.purpose === 'performance' ? PERFORMANCE_QUESTION : i.purpose === 'explain' ? '' : i.question;
  return {
    connectionId: i.connectionId,
    provider: i.profile.provider,
    model: i.profile.model,
    apiKey: '',
    useSavedKey: true,
    baseUrl: i.profile.provider === 'compatible' ? i.profile.baseUrl : null,
    question,
    purpose: i.purpose,
    sql: i.sql,
    scope: i.selection ? 'selection' : 'draft',
    error: i.purpose === 'fix' && i.error.trim() ? i.error : null,
    tables: [],
    schemaName: null,
    knowledgeRefs: [],
    allowChanges: i.allowChanges && (i.purpose === 'build' || i.purpose === 'modify' || i.purpose === 'fix'),
  };
}

// Refuses a selection that the purpose cannot replace on its own (the backend's rule).
export function validateSelection(purpose: AssistPurpose, draft: string, sql: string, source: KindName | null, from: number, to: number) {
  return invoke('query_assist_validate_selection', { purpose, draft, sql, source, from, to });
}

// The exact request the assistant would send, held for approval; `planQueryId` (performance
// only) names the read of the estimated plan it captures, which cancel_read_query ends.
export function prepareAssist(request: QueryAssistRequest, planQueryId: string | null) {
  const args: ArgsOf<'query_assist_prepare'> = { request };
  if (planQueryId) args.planQueryId = planQueryId;
  return invoke('query_assist_prepare', args);
}

// Sends the approved request; the answer is checked before the draft takes it.
export function sendAssist(id: string) {
  return invoke('query_assist_send', { id });
}

export function revokeAssist(id: string) {
  return invoke('query_assist_revoke', { id });
}

export function checkPreview(reply: unknown): AssistPreview | string {
  const r = reply as Partial<AssistPreview> | null;
  if (!r || typeof r.id !== 'string' || !r.id || typeof r.endpoint !== 'string' || !r.endpoint || r.body == null) return INVALID_REQUEST;
  return { id: r.id, endpoint: r.endpoint, body: r.body };
}

// The answer as the editor may use it, or the sentence that refuses it.
export function checkResult(reply: unknown, purpose: AssistPurpose, allowChanges: boolean): AssistResult | string {
  const r = reply as Partial<AssistResult> | null;
  const optText = (v: unknown) => v === null || typeof v === 'string';
  if (!r || typeof r.explanation !== 'string' || !Array.isArray(r.assumptions) || !r.assumptions.every((a) => typeof a === 'string') ||
      !optText(r.sql) || !optText(r.clarification) || !(r.change === null || r.change === 'change' || r.change === 'destructive')) {
    return INVALID_RESPONSE;
  }
  if (r.purpose !== purpose) return PURPOSE_MISMATCH;
  if ((purpose === 'explain' || purpose === 'performance') && r.sql !== null) return INVALID_RESPONSE;
  if (purpose !== 'explain' && purpose !== 'performance' && r.sql === null && !r.clarification?.trim()) return NO_PROPOSAL;
  if (r.sql !== null && !withinDraftLimit(r.sql!)) return INVALID_RESPONSE;
  if (r.change && !allowChanges) return INVALID_RESPONSE;
  return r as AssistResult;
}
