import { describe, expect, it } from 'vitest';
import {
  assistRequest, checkPreview, checkResult, FIX_QUESTION, INVALID_REQUEST, INVALID_RESPONSE, NO_PROPOSAL, PURPOSE_MISMATCH,
} from '../src/lib/queryAssist';

const profile = { provider: 'openai', model: 'm', baseUrl: 'http://ignored' };
const answer = (over: Record<string, unknown>) => ({
  purpose: 'build', sql: 'SELECT 1', explanation: 'e', assumptions: [], clarification: null, change: null, ...over,
});

describe('editor assistance', () => {
  it('builds the request the backend reads', () => {
    const r = assistRequest({ connectionId: 'c', profile, purpose: 'fix', question: 'ignored', sql: 'SELECT', selection: true, error: 'boom', allowChanges: true });
    expect(r).toMatchObject({ question: FIX_QUESTION, scope: 'selection', error: 'boom', baseUrl: null, useSavedKey: true, apiKey: '', allowChanges: true });
    const explain = assistRequest({ connectionId: 'c', profile, purpose: 'explain', question: 'q', sql: 'SELECT 1', selection: false, error: 'x', allowChanges: true });
    expect(explain).toMatchObject({ question: '', error: null, allowChanges: false, scope: 'draft', knowledgeRefs: [] });
  });

  it('refuses what the editor must not take', () => {
    expect(checkPreview({ id: '', endpoint: 'e', body: {} })).toBe(INVALID_REQUEST);
    const cases: [Record<string, unknown>, string, boolean, string | null][] = [
      [answer({}), 'build', false, null],
      [answer({ purpose: 'fix' }), 'build', false, PURPOSE_MISMATCH],
      [answer({ sql: null }), 'build', false, NO_PROPOSAL],
      [answer({ sql: null, clarification: 'Which year?' }), 'build', false, null],
      [answer({ purpose: 'explain' }), 'explain', false, INVALID_RESPONSE],
      [answer({ change: 'destructive' }), 'build', false, INVALID_RESPONSE],
      [answer({ change: 'destructive' }), 'build', true, null],
      [answer({ assumptions: [1] }), 'build', false, INVALID_RESPONSE],
    ];
    for (const [reply, purpose, allow, refusal] of cases) {
      const r = checkResult(reply, purpose as never, allow);
      expect(typeof r === 'string' ? r : null).toBe(refusal);
    }
  });
});
