import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { reactive } from 'vue';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import QueryDocument from '../src/components/QueryDocument.vue';
import ContextMenu from '../src/components/ContextMenu.vue';
import { APP } from '../src/lib/context';
import { newDocument } from '../src/lib/layout';
import { toCsv, toInsertStatements, toJson, sqlFileName } from '../src/lib/resultFormats';
import { quoteString } from '../src/lib/quoting';
import { createResultCache, estimateResultBytes, OVER_BUDGET, RELEASED, RELEASED_TRANSACTION, resultCache } from '../src/lib/resultCache';
import { isPacked } from '../src/lib/packedRows';
import { splitScript } from '../src/lib/script';
import { changedRowsText, CONFIRMED_SQL_CHARS, confirmedSql, errorPosition, positionOffset } from '../src/lib/statements';
import { INVALID_RESULT, manualWriteConfirmation, WRITE_CONFIRMATION, WRONG_BINDING, WRONG_SESSION } from '../src/lib/querySession';
import { forgetTabEdits, NO_DEFINITE_OUTCOME } from '../src/lib/tableEdits';
import { CLOSE_TAB, guardStep, hasPendingWork } from '../src/lib/pendingWork';
import { capabilitiesOf, installBridge, removeBridge, settle } from './stubBridge';
import { completionSchema, schemaCompletions } from '../src/lib/sqlCompletion';
import { formatQuery } from '../src/lib/sourceKinds';
import { RAN_WITHOUT_CHANGE_COUNT } from '../src/lib/queryRuns';

afterEach(() => {
  removeBridge();
  document.body.innerHTML = '';
  // Every test's tab has the same id: what one tab kept is not the next test's.
  forgetTabEdits('11111111-1111-4111-8111-111111111111');
});

const col = (name: string, dataType = 'text') => ({ name, key: name, dataType });
const result = (columns: ReturnType<typeof col>[], rows: (string | null)[][]) => ({
  columns, rows, durationMs: 1, truncated: false, returnedRows: rows.length,
});

describe('completion from the schema snapshot', () => {
  const snapshot = {
    rows: [
      ['public', 'customers', 'id', 'int4', 'NO'], ['public', 'customers', 'name', 'text', 'YES'], ['public', 'customers', 'country', 'text', 'YES'],
      ['public', 'Mixed Case', 'Odd Col', 'text', 'YES'],
      ['sales', 'orders', 'order_id', 'int8', 'NO'], ['sales', 'orders', 'customer_id', 'int4', 'NO'],
    ],
    truncated: false,
  };
  const schema = completionSchema(snapshot);
  // The draft with | as the cursor: the labels offered (with their kind), or null.
  const offered = (draft: string, explicit = false) => {
    const pos = draft.indexOf('|');
    const r = schemaCompletions(schema, draft.replace('|', ''), pos, '"', explicit);
    return r ? r.options.map((o) => `${o.type}:${o.label}${o.apply ? `=${o.apply}` : ''}`) : null;
  };

  it('offers tables after FROM and JOIN, the columns of the tables read elsewhere, and what a qualifier holds', () => {
    const cases: [string, string | null, string[] | null][] = [
      ['SELECT * FROM cu|', 'table:customers', null],
      ['SELECT * FROM orders o, cu|', 'table:customers', null],
      ['SELECT * FROM cu|', 'table:sales.orders', null],
      ['SELECT * FROM cu|', 'schema:sales', null],
      ['SELECT * FROM cu|', 'table:Mixed Case="Mixed Case"', null],
      ['SELECT na| FROM customers WHERE coun', 'column:name', ['column:order_id']],
      ['SELECT na FROM customers WHERE coun|', 'column:country', ['table:customers']],
      ['SELECT c.| FROM customers AS c', 'column:id', ['column:order_id']],
      ['SELECT * FROM public.customers c JOIN sales.orders o ON o.|', 'column:customer_id', ['column:country']],
      ['SELECT * FROM customers c JOIN sales.orders o ON c.id = o.customer_id WHERE na|', 'column:name', null],
      ['SELECT * FROM sales.|', 'table:orders', ['table:customers']],
      ['SELECT * FROM orders; SELECT na| FROM "Mixed Case"', 'column:Odd Col="Odd Col"', ['column:order_id']],
      ['UPDATE cu|', 'table:customers', null],
    ];
    for (const [draft, has, hasNot] of cases) {
      const got = offered(draft);
      expect(got, draft).toContain(has);
      for (const n of hasNot ?? []) expect(got, draft).not.toContain(n);
    }
  });

  it('quotes a completed name as the dialect quotes names, its closing mark doubled', () => {
    const odd = completionSchema({ rows: [['public', 'a`b]c"d', 'id', 'int4', 'NO']], truncated: false });
    const applied = (quote: string) => schemaCompletions(odd, 'SELECT * FROM a', 15, quote)!.options.find((o) => o.type === 'table')!.apply;
    expect(['"', '`', '['].map(applied)).toEqual(['"a`b]c""d"', '`a``b]c"d`', '[a`b]]c"d]']);
  });

  it('offers nothing inside strings and comments, for an unknown qualifier, or on an empty snapshot', () => {
    for (const draft of ["SELECT * FROM customers WHERE name = 'cou|", 'SELECT 1 -- FROM cu|', 'SELECT nope.| FROM customers', 'SELECT * FROM customers WHERE |']) {
      expect(offered(draft), draft).toBeNull();
    }
    expect(offered('SELECT * FROM customers WHERE |', true)).toContain('column:country');
    expect(schemaCompletions(completionSchema({ rows: [], truncated: false }), 'SELECT * FROM cu', 16)).toBeNull();
  });
});

describe('result formats', () => {
  it('writes CSV with NULL empty, quotes doubled, CRLF ends and formula guards', () => {
    const csv = toCsv(result([col('a'), col('b')], [
      [null, 'say "hi"'],
      ['=x', '  -1'],
      ['\tlead', 'plain'],
      ['+1', '@me'],
    ]));
    expect(csv).toBe('"a","b"\r\n,"say ""hi"""\r\n"\'=x","\'  -1"\r\n"\'\tlead","plain"\r\n"\'+1","\'@me"\r\n');
  });

  it('writes the JSON envelope pretty-printed', () => {
    const r = result([col('a')], [['1']]);
    expect(JSON.parse(toJson(r))).toEqual({ format: 'tessary-result', version: 1, result: r });
    expect(toJson(r)).toContain('\n  "format"');
  });

  it('quotes strings and identifiers per engine and writes plain numbers bare', () => {
    const r = result([col('id', 'int4'), col('note'), col('n', 'numeric')], [['7', "it's\\", '1e5'], ['8', null, '12abc']]);
    expect(toInsertStatements(r, '', 'postgres')).toBe(
      `INSERT INTO "table_name" ("id", "note", "n") VALUES (7, E'it''s\\\\', 1e5);\n` +
      `INSERT INTO "table_name" ("id", "note", "n") VALUES (8, NULL, E'12abc');\n`);
    const cases: [string, string][] = [
      ['mysql', "CONVERT(X'C3A927' USING utf8mb4)"],
      ['mariadb', "CONVERT(X'C3A927' USING utf8mb4)"],
      ['clickhouse', "'é\\''"],
      ['sqlserver', "N'é'''"],
      ['sqlite', "'é'''"],
    ];
    for (const [source, quoted] of cases) expect(quoteString("é'", source), source).toBe(quoted);
    expect(toInsertStatements(result([col('a b')], [['x']]), 'app.t', 'sqlserver')).toContain('INSERT INTO [app].[t] ([a b])');
    expect(toInsertStatements(result([col('a`b')], [['x']]), 't', 'mysql')).toContain('INSERT INTO `t` (`a``b`)');
  });

  it('refuses what would not round-trip', () => {
    const bad: [ReturnType<typeof result>, RegExp][] = [
      [result([], [[]]), /no columns/],
      [result([col('a')], []), /no rows/],
      [result([col('a'), col('a')], [['1', '2']]), /distinct column names/],
      [result([col('')], [['1']]), /non-empty column name/],
      [result([col('a')], [['x\u0000y']]), /NUL/],
      [result([col('a'), col('b')], [['1']]), /does not match/],
    ];
    for (const [r, message] of bad) expect(() => toInsertStatements(r, 't', 'postgres')).toThrow(message);
  });

  it('names SQL files from the tab title', () => {
    expect(sqlFileName('Monthly / paid: invoices')).toBe('Monthly-paid-invoices.sql');
    expect(sqlFileName('')).toBe('query.sql');
  });

  it('copies INSERT statements that PostgreSQL runs back to the same text', () => {
    const file = process.env.TESSARY_SERVICES_ENV;
    if (!file) throw new Error('TESSARY_SERVICES_ENV is not set: start scripts/test-services first');
    const env: Record<string, string> = {};
    for (const line of readFileSync(file, 'utf8').split('\n')) {
      const m = /^([A-Z0-9_]+)=(.*)$/.exec(line.trim());
      if (m) env[m[1]] = m[2];
    }
    const notes = ['ends with a backslash\\', "it's", '\\\\double', "\\'", 'tab\there', 'é'];
    const inserts = toInsertStatements(
      result([col('id', 'int4'), col('note')], notes.map((n, i) => [String(i), n])), 'copy_insert_check', 'postgres');
    const script = `CREATE TEMP TABLE copy_insert_check (id int4, note text);\n${inserts}SELECT json_agg(note ORDER BY id) FROM copy_insert_check;\n`;
    const out = execFileSync('psql', ['-X', '-At', '-v', 'ON_ERROR_STOP=1', '-f', '-',
      `host=${env.PG_HOST} port=${env.PG_PORT} user=${env.PG_USER} dbname=${env.PG_DATABASE} sslmode=require`], {
      input: script, env: { ...process.env, PGPASSWORD: env.PG_PASSWORD }, encoding: 'utf8',
    });
    const lines = out.trim().split('\n');
    expect(JSON.parse(lines[lines.length - 1])).toEqual(notes);
  });
});

describe('result cache', () => {
  it('estimates by the documented formula, never below resultBytes', () => {
    const r = result([col('ab', 'int4')], [['xyz', null]]);
    // 128 + (48 + 2*(2+2+4)) + (24 + 8*2) + (2*3 + 16)
    expect(estimateResultBytes(r)).toBe(128 + 64 + 40 + 22);
    expect(estimateResultBytes({ ...r, resultBytes: 5000 })).toBe(5000);
  });

  it('releases the oldest results first and refuses one over the budget', () => {
    const cache = createResultCache(1000);
    const sized = (bytes: number) => ({ ...result([], []), resultBytes: bytes });
    expect(cache.put('a', sized(400), 'commit')).toBeNull();
    expect(cache.put('b', sized(400))).toBeNull();
    expect(cache.put('c', sized(400))).toBeNull();
    expect(cache.get('a')).toBeNull();
    expect(cache.releasedReason('a')).toBe(RELEASED_TRANSACTION);
    expect(cache.get('b')).not.toBeNull();
    expect(cache.put('d', sized(700))).toBeNull();
    expect(cache.releasedReason('b')).toBe(RELEASED);
    expect(cache.releasedReason('c')).toBe(RELEASED);
    expect(cache.put('e', sized(1001))).toBe(OVER_BUDGET);
    expect(cache.get('d')).not.toBeNull();
    // Rerunning a tab replaces its own entry instead of releasing another.
    expect(cache.put('d', sized(900))).toBeNull();
    expect(cache.state.used).toBe(900);
  });
});

describe('kept result rows', () => {
  it('read back exactly as they arrived, however they are read, and refuse writes', () => {
    const long = 'x'.repeat(70000);  // past two bytes of offsets in its column
    const rows = [
      ['1', '', null, 'NULL'],
      ['22', 'é 😀 \u0000 tab\t', 'x', long],
      ['', null, '', '4'],
    ];
    const cache = createResultCache();
    expect(cache.put('t', result([col('a'), col('b'), col('c'), col('d')], rows.map((r) => [...r])))).toBeNull();
    const kept = cache.get('t')!;
    expect(isPacked(kept.rows)).toBe(true);
    expect(kept.rows.length).toBe(3);
    expect(Array.isArray(kept.rows)).toBe(true);
    expect(kept.rows[1][3]).toBe(long);
    expect(kept.rows[2][1]).toBeNull();
    expect(kept.rows[3]).toBeUndefined();
    expect(2 in kept.rows).toBe(true);
    expect(3 in kept.rows).toBe(false);
    expect([...kept.rows]).toEqual(rows);
    expect(kept.rows.slice(1, 2).map((r) => r.slice(0, 2))).toEqual([['22', 'é 😀 \u0000 tab\t']]);
    expect(JSON.parse(JSON.stringify(kept))).toMatchObject({ rows });
    expect(Object.keys(kept.rows)).toEqual(['0', '1', '2']);
    expect(kept.rows).toEqual(rows);
    expect(reactive({ r: kept }).r.rows[0]).toEqual(rows[0]);
    expect(toCsv(kept)).toBe(toCsv(result(kept.columns, rows)));
    expect(() => ((kept.rows as unknown[])[0] = [])).toThrow();
    expect(() => kept.rows.push([])).toThrow();
  });

  it('keep rows of any other shape as they are', () => {
    const ragged = [['1', '2'], ['3']];
    const numbers = [[true, '2']] as unknown as (string | null)[][];
    for (const rows of [ragged, numbers]) {
      const cache = createResultCache();
      cache.put('t', result([col('a'), col('b')], rows));
      expect(cache.get('t')!.rows).toBe(rows);
    }
  });
});

describe('script splitting', () => {
  it('splits on semicolons outside quotes, comments and dollar quotes', () => {
    const sql = "SELECT ';' AS a; -- c;\nSELECT $x$ ; $x$; /* ; /* nested ; */ */ SELECT \"a;b\" FROM t;";
    expect(splitScript(sql, { source: 'postgres', inTransaction: false })).toEqual({
      statements: ["SELECT ';' AS a", '-- c;\nSELECT $x$ ; $x$', '/* ; /* nested ; */ */ SELECT "a;b" FROM t'],
    });
    expect(splitScript("SELECT 'a\\';' ; SELECT `x;`", { source: 'mysql', inTransaction: false })).toEqual({
      statements: ["SELECT 'a\\';'", 'SELECT `x;`'],
    });
    // PostgreSQL's casts and jsonb operators are not parameters.
    expect(splitScript("SELECT a::int, b ? 'k' FROM t WHERE c = $1", { source: 'postgres', inTransaction: false })).toHaveProperty('statements');
    // DDL inside a PostgreSQL transaction is transactional and may run.
    expect(splitScript('CREATE TABLE x (a int)', { source: 'postgres', inTransaction: true })).toHaveProperty('statements');
    // A selected procedural block goes as one statement.
    expect(splitScript('BEGIN SELECT 1; END', { source: 'mysql', inTransaction: false, selection: true })).toEqual({ statements: ['BEGIN SELECT 1; END'] });
  });

  it('refuses each client-side case of the shared table', () => {
    for (const c of refusalCases()) expect(splitScript(c.sql, { source: c.source, inTransaction: c.inTransaction }), c.name).toEqual({ error: c.error });
  });
});

export interface RefusalCase { name: string; source: string; inTransaction: boolean; sql: string; error: string; repeat?: number; prefix?: string; suffix?: string }
function refusalCases(): RefusalCase[] {
  const raw = JSON.parse(readFileSync(join(__dirname, '../../tests/support/session_script_refusals.json'), 'utf8')) as RefusalCase[];
  return raw.map((c) => ({ ...c, sql: c.repeat ? `${c.prefix ?? ''}${c.sql.repeat(c.repeat)}${c.suffix ?? ''}` : c.sql }));
}

// QueryDocument mounted with a live connection of the given kind.
function mountQuery(opts: { source?: string; sessions?: boolean; saved?: { id: string; name: string }[]; confirm?: boolean; readOnly?: boolean; previewRows?: number; sql?: string; openDocs?: unknown[] } = {}) {
  const source = opts.source ?? 'postgres';
  const doc = reactive({ ...newDocument('11111111-1111-4111-8111-111111111111', 'Query'), savedConnectionId: opts.sessions === false ? 'saved1' : null, sessionConnectionId: 'conn1', source, sql: opts.sql ?? '' });
  const confirm = vi.fn(async () => opts.confirm ?? true);
  const app = {
    connections: {
      state: reactive({
        sessions: opts.sessions === false ? [] : [{ info: { id: 'conn1', source, database: 'd', user: 'u', tls: false, readOnly: opts.readOnly ?? false }, savedId: null, name: 'Main', settingsChanged: false, schema: null }],
        saved: opts.saved ?? [],
        busy: false,
      }),
    },
    preferences: { state: { preferences: { editorFontSize: 14, previewRows: opts.previewRows ?? 100 } } },
    confirm,
    notify: vi.fn(),
    ...(opts.openDocs ? { workspace: { state: { layout: { documents: opts.openDocs } } } } : {}),
  };
  const w = mount(QueryDocument, { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
  return { w, doc, app, confirm, vm: w.vm as unknown as { run(t?: string): Promise<void>; runScript(): Promise<void>; toggleSession(on: boolean): Promise<void>; transaction(a: string): Promise<void> } };
}

const info = (over: Record<string, unknown> = {}) => ({
  sessionId: 'sess1', ownerId: '11111111-1111-4111-8111-111111111111', connectionId: 'conn1', source: 'postgres', status: 'idle', ...over,
});
const errorOf = (w: ReturnType<typeof mount>) => w.find('[data-testid="query-error"]').exists() ? w.find('[data-testid="query-error"]').text() : '';

describe('scripts in the editor', () => {
  const outcomeLines = (w: ReturnType<typeof mount>) => w.findAll('[data-testid="script-outcome"]').map((li) => li.find('.what').text());

  it('runs the whole draft one statement after another with one outcome each, and stops at the first failure where it points', async () => {
    let failSecond = false;
    const bridge = installBridge({
      inspect_manual_query: ({ sql }) => (String(sql).startsWith('INSERT') ? 'write' : 'read'),
      execute_query_document: ({ sql }) => {
        if (String(sql).startsWith('INSERT')) {
          if (failSecond) throw { message: 'column "nosuch" does not exist', code: '42703', position: 20 };
          return { ...result([], []), returnedRows: 0, affectedRows: '1' };
        }
        return String(sql).includes('count') ? result([col('n', 'int8')], [['2']]) : result([col('id', 'int4')], [['1'], ['2']]);
      },
    });
    const { w, doc, vm, confirm } = mountQuery();
    doc.sql = 'SELECT id FROM t;\nINSERT INTO t VALUES (nosuch);\nSELECT count(*) AS n FROM t;';
    await vm.runScript();
    await flushPromises();
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(bridge.calls.filter((c) => c.name === 'execute_query_document').map((c) => c.args.mode)).toEqual(['read', 'commit', 'read']);
    expect(outcomeLines(w)).toEqual(['2 rows \u00b7 1 ms', '1 row inserted \u00b7 1 ms', '1 row \u00b7 1 ms']);
    expect(w.find('[data-testid="query-notice"]').text()).toBe('3 of 3 statements ran.');
    // The last result is shown; another outcome's rows are one click away.
    expect(w.find('[data-testid="result-grid"] .rg-th').attributes('data-col')).toBe('n');
    await w.findAll('[data-testid="script-outcome"] button')[0].trigger('click');
    expect(w.find('[data-testid="result-grid"] .rg-th').attributes('data-col')).toBe('id');

    failSecond = true;
    await vm.runScript();
    await flushPromises();
    expect(outcomeLines(w)).toEqual(['2 rows \u00b7 1 ms', 'column "nosuch" does not exist']);
    expect(bridge.calls.filter((c) => c.name === 'execute_query_document')).toHaveLength(5);
    expect(errorOf(w)).toBe('column "nosuch" does not exist');
    expect(w.find('[data-testid="query-notice"]').text()).toBe('1 of 3 statements ran.');
    w.unmount();
  });

  it('shows in the confirmation the statements that can change data, a long one by its start', async () => {
    const long = `UPDATE t SET note = '${'x'.repeat(2100)}' WHERE id = 1`;
    installBridge({
      inspect_manual_query: ({ sql }) => (/^(DELETE|UPDATE)/.test(String(sql)) ? 'review' : 'read'),
      execute_query_document: () => ({ ...result([], []), returnedRows: 0, affectedRows: '1' }),
    });
    const { doc, vm, confirm } = mountQuery({ confirm: false });
    doc.sql = `SELECT 1;\nDELETE FROM t WHERE id = 2;\n${long};`;
    await vm.runScript();
    await flushPromises();
    const shown = `DELETE FROM t WHERE id = 2;\n\n${long.slice(0, CONFIRMED_SQL_CHARS)} \u2026`;
    expect(confirm).toHaveBeenCalledWith('Confirm statements', manualWriteConfirmation('commit', 2), shown);
    expect(confirmedSql([long]).length).toBe(CONFIRMED_SQL_CHARS + 2);
  });

  it('runs at the cursor the one read that a literal, comment or body around it belongs to', async () => {
    const cases: [string, string, string, string][] = [
      ['postgres', "SELECT E'it\\'s; DROP TABLE t; --' AS x;\nSELECT 2;", 'DROP TABLE', "SELECT E'it\\'s; DROP TABLE t; --' AS x"],
      ['postgres', 'SELECT $proc$ SELECT 1;\n INSERT INTO new_table SELECT invert(0.0);\n$proc$ AS body;', 'INSERT', 'SELECT $proc$ SELECT 1;\n INSERT INTO new_table SELECT invert(0.0);\n$proc$ AS body'],
      ['clickhouse', "SELECT 'it\\'s; DROP TABLE t; --' AS x;", 'DROP', "SELECT 'it\\'s; DROP TABLE t; --' AS x"],
      ['mysql', 'SELECT 1 AS a # ; DELETE FROM t\n;', 'DELETE', 'SELECT 1 AS a # ; DELETE FROM t'],
    ];
    for (const [source, sql, cursorAt, runs] of cases) {
      const bridge = installBridge({ inspect_manual_query: () => 'read', execute_query_document: () => result([col('x')], [['1']]) });
      const { w, vm, confirm } = mountQuery({ source, sql });
      await vm.run(`\u0000${sql.indexOf(cursorAt) + 2}`);
      await flushPromises();
      expect(bridge.calls.filter((c) => c.name === 'execute_query_document').map((c) => c.args.sql), source).toEqual([runs]);
      expect(confirm).not.toHaveBeenCalled();
      w.unmount();
    }
  });

  it('names the statement a refusal stops, and asks which run is meant on a draft of several statements', async () => {
    installBridge({
      inspect_manual_query: ({ sql }) => {
        if (String(sql).startsWith('SELEC ')) throw 'Unsupported SQL statement at line 1, column 1.';
        return 'read';
      },
      execute_query_document: () => result([col('a')], [['1']]),
    });
    const menu = mount(ContextMenu, { attachTo: document.body });
    const { w, doc, vm } = mountQuery();
    doc.sql = 'SELECT 1;\nSELEC id FROM t;';
    await vm.runScript();
    await flushPromises();
    expect(errorOf(w)).toBe('Unsupported SQL statement at line 1, column 1.');
    expect(w.find('[data-testid="script-outcomes"]').exists()).toBe(false);
    await w.find('[data-testid="run"]').trigger('click');
    await flushPromises();
    expect(menu.findAll('[role="menuitem"]').map((b) => b.text())).toEqual(['Run statement', 'Run script']);
    menu.unmount();
    w.unmount();
  });
});

describe('what a statement without rows says', () => {
  it('words the rows the engine counted by the statement, or that it ran', () => {
    const cases: [string, string | null, boolean, string][] = [
      ['UPDATE t SET a = 1', '25', false, '25 rows updated'],
      ['  -- note\n/* x */ insert into t values (1)', '1', false, '1 row inserted'],
      ['DELETE FROM t', '0', false, '0 rows deleted'],
      ['WITH x AS (SELECT 1) UPDATE t SET a = 1', '3', false, '3 rows affected'],
      ['UPDATE t SET a = 1', '2', true, '2 rows updated, then rolled back'],
      ['CREATE TABLE t (a int)', null, false, 'Statement ran'],
    ];
    for (const [sql, affected, rolledBack, text] of cases) expect(changedRowsText(sql, affected, rolledBack), sql).toBe(text);
  });

  it('shows an UPDATE of 25 rows as 25 rows updated, with no empty grid to copy or save, and asks without naming a session', async () => {
    installBridge({
      inspect_manual_query: () => 'review',
      execute_query_document: () => ({ ...result([], []), returnedRows: 0, affectedRows: '25' }),
    });
    const { w, doc, vm, confirm } = mountQuery();
    doc.sql = 'UPDATE orders SET status = status WHERE id <= 25';
    await vm.run(doc.sql);
    await flushPromises();
    expect(confirm).toHaveBeenCalledWith('Confirm statement', manualWriteConfirmation('commit'), 'UPDATE orders SET status = status WHERE id <= 25');
    expect(manualWriteConfirmation('commit')).not.toMatch(/session/);
    expect(w.find('[data-testid="write-outcome"]').text()).toBe('25 rows updated.');
    expect(w.find('[data-testid="query-notice"]').text()).toBe('Changes committed.');
    expect(w.find('[data-testid="result-grid"]').exists()).toBe(false);
    expect(w.text()).not.toContain('Copy INSERT');
    w.unmount();
  });

  it('says what one statement in a kept session changed', async () => {
    installBridge({
      query_session_open: () => info(),
      inspect_manual_query: () => 'review',
      query_session_execute: () => ({ status: 'idle', session: info(), statements: [{ index: 0, affectedRows: '4', commandTag: 'DELETE 4', durationMs: 2 }] }),
      query_session_close: () => null,
    });
    const { w, doc, vm, confirm } = mountQuery();
    await vm.toggleSession(true);
    doc.sql = 'DELETE FROM orders WHERE id < 5';
    await vm.run();
    await flushPromises();
    expect(confirm).toHaveBeenCalledWith('Confirm statement', WRITE_CONFIRMATION, 'DELETE FROM orders WHERE id < 5');
    expect(w.find('[data-testid="write-outcome"]').text()).toBe('4 rows deleted.');
    w.unmount();
  });
});

describe('what the result view shows after its last statement', () => {
  it('drops the earlier grid and its actions when the next statement is refused or declined before it ran', async () => {
    let answer: 'read' | 'review' = 'read';
    installBridge({
      inspect_manual_query: ({ sql }) => {
        if (String(sql).startsWith('SELEC ')) throw 'Unsupported SQL statement at line 1, column 1.';
        return answer;
      },
      execute_query_document: () => result([col('id', 'int4')], [['1']]),
    });
    const cases: [string, string, () => void, string][] = [
      ['refused', 'SELEC id FROM t', () => {}, 'Unsupported SQL statement at line 1, column 1.'],
      ['declined', 'DELETE FROM t', () => (answer = 'review'), 'Statement not confirmed; nothing was run.'],
    ];
    for (const [label, sql, before, sentence] of cases) {
      answer = 'read';
      const { w, doc, vm } = mountQuery({ confirm: false });
      doc.sql = 'SELECT id FROM t';
      await vm.run(doc.sql);
      await flushPromises();
      expect(w.find('[data-testid="result-grid"]').exists(), label).toBe(true);
      before();
      doc.sql = sql;
      await vm.run(doc.sql);
      await flushPromises();
      expect(errorOf(w), label).toBe(sentence);
      expect(w.find('[data-testid="result-grid"]').exists(), label).toBe(false);
      expect(w.text(), label).not.toContain('Copy INSERT');
      w.unmount();
    }
  });

  it('says that a reviewed statement which returned rows and no count ran, never that it committed changes', async () => {
    const replies: [string, unknown, string][] = [
      ['a function call', { ...result([col('pg_sleep', 'void')], [['']]), affectedRows: null }, RAN_WITHOUT_CHANGE_COUNT],
      ['an UPDATE with RETURNING', { ...result([col('id', 'int4')], [['1'], ['2']]), affectedRows: '2' }, 'Changes committed.'],
    ];
    for (const [label, reply, notice] of replies) {
      installBridge({ inspect_manual_query: () => 'review', execute_query_document: () => reply });
      const { w, doc, vm } = mountQuery();
      doc.sql = 'SELECT pg_sleep(1)';
      await vm.run(doc.sql);
      await flushPromises();
      expect(w.find('[data-testid="query-notice"]').text(), label).toBe(notice);
      expect(w.find('[data-testid="result-grid"]').exists(), label).toBe(true);
      w.unmount();
      removeBridge();
    }
  });
});

describe('query sessions in the editor', () => {
  it('confirms a write, then executes the split script with fresh query ids and the fixed limits', async () => {
    const bridge = installBridge({
      query_session_open: () => info(),
      inspect_manual_query: ({ sql }) => (String(sql).startsWith('INSERT') ? 'write' : 'read'),
      query_session_execute: (a) => ({
        status: 'idle', session: info(),
        statements: (a.statements as unknown[]).map((_, index) => ({ index, result: result([col('n')], [['1']]) })),
      }),
      query_session_close: () => null,
    });
    const { w, doc, confirm, vm } = mountQuery();
    await vm.toggleSession(true);
    expect(bridge.calls.find((c) => c.name === 'query_session_open')?.args).toEqual({ connectionId: 'conn1', ownerId: doc.id });
    doc.sql = 'SELECT 1; INSERT INTO t VALUES (1);';
    await vm.run();
    await vm.run();
    // The question shows the statement it lets change data, not the read beside it.
    expect(confirm).toHaveBeenCalledWith('Confirm statement', WRITE_CONFIRMATION, 'INSERT INTO t VALUES (1)');
    const runs = bridge.calls.filter((c) => c.name === 'query_session_execute');
    expect(runs).toHaveLength(2);
    expect(runs[0].args).toMatchObject({
      sessionId: 'sess1', ownerId: doc.id, connectionId: 'conn1', allowWrite: true, limits: { rows: 1000, seconds: 15 },
      statements: [{ sql: 'SELECT 1', parameters: [] }, { sql: 'INSERT INTO t VALUES (1)', parameters: [] }],
    });
    expect(runs[0].args.queryId).toMatch(/^[0-9a-f-]{36}$/);
    expect(runs[0].args.queryId).not.toBe(runs[1].args.queryId);
    expect(bridge.violations).toEqual([]);
    w.unmount();
    await settle();
    expect(bridge.names().at(-1)).toBe('query_session_close');
  });

  it('runs in the kept session when Run is pressed while the session is still opening', async () => {
    let opened: (v: unknown) => void = () => {};
    const bridge = installBridge({
      query_session_open: () => new Promise((resolve) => (opened = resolve)),
      inspect_manual_query: () => 'read',
      query_session_execute: (a) => ({
        status: 'idle', session: info(),
        statements: (a.statements as unknown[]).map((_, index) => ({ index, result: result([col('n')], [['1']]) })),
      }),
      query_session_close: () => null,
    });
    const { w, doc, vm } = mountQuery();
    const toggled = vm.toggleSession(true);
    doc.sql = 'SELECT 1';
    const ran = vm.run();
    await flushPromises();
    opened(info());
    await toggled;
    await ran;
    await flushPromises();
    const sent = bridge.names().filter((n) => n !== 'inspect_manual_query');
    expect(sent.filter((n) => n === 'query_session_execute')).toHaveLength(1);
    expect(sent.indexOf('query_session_open')).toBeLessThan(sent.indexOf('query_session_execute'));
    expect(sent.some((n) => /^run_|^query_run/.test(n))).toBe(false);
    w.unmount();
  });

  it('refuses a declined write, a reply for another session, and a session for another binding', async () => {
    const bridge = installBridge({
      query_session_open: () => info(),
      inspect_manual_query: () => 'write',
      query_session_execute: () => ({ status: 'idle', session: info({ sessionId: 'other' }), statements: [] }),
      query_session_close: () => null,
    });
    const declined = mountQuery({ confirm: false });
    await declined.vm.toggleSession(true);
    declined.doc.sql = 'DELETE FROM t';
    await declined.vm.run();
    expect(bridge.names()).not.toContain('query_session_execute');
    declined.w.unmount();

    const q = mountQuery();
    await q.vm.toggleSession(true);
    q.doc.sql = 'DELETE FROM t';
    await q.vm.run();
    await flushPromises();
    expect(errorOf(q.w)).toBe(WRONG_SESSION);
    // The session is lost and released; the next run goes outside a session.
    expect(bridge.calls.filter((c) => c.name === 'query_session_close').at(-1)?.args).toMatchObject({ sessionId: 'sess1' });
    q.w.unmount();

    // A reply that is no execution result: refused before use, and the session is released.
    const malformed: unknown[] = [null, 'done', { status: 'idle', session: info() }, { status: 'maybe', session: info(), statements: [] },
      { status: 'idle', session: info(), statements: [{ affectedRows: '1' }] }];
    for (const reply of malformed) {
      removeBridge();
      const b = installBridge({ query_session_open: () => info(), inspect_manual_query: () => 'read', query_session_execute: () => reply, query_session_close: () => null });
      const m = mountQuery();
      await m.vm.toggleSession(true);
      m.doc.sql = 'SELECT 1';
      await m.vm.run();
      await flushPromises();
      expect(errorOf(m.w), JSON.stringify(reply)).toBe(INVALID_RESULT);
      expect(b.names().at(-1)).toBe('query_session_close');
      m.w.unmount();
    }

    removeBridge();
    const b2 = installBridge({ query_session_open: () => info({ ownerId: 'someone-else' }), query_session_close: () => null });
    const m = mountQuery();
    await m.vm.toggleSession(true);
    await flushPromises();
    expect(errorOf(m.w)).toBe(WRONG_BINDING);
    expect(b2.calls.at(-1)).toEqual({ name: 'query_session_close', args: { sessionId: 'sess1', ownerId: 'someone-else', connectionId: 'conn1' } });
    m.w.unmount();
  });

  it('refuses scripts before any command, and tracks the open transaction for the close prompt', async () => {
    const bridge = installBridge({
      query_session_open: () => info({ source: 'mysql' }),
      query_session_transaction: (a) => info({ source: 'mysql', status: a.action === 'begin' ? 'transaction' : 'idle' }),
      query_session_close: () => null,
    });
    const { w, doc, vm } = mountQuery({ source: 'mysql' });
    await vm.toggleSession(true);
    await vm.transaction('begin');
    expect(hasPendingWork()).toBe(true);
    const scripts: [string, string][] = [
      ['x'.repeat(64 * 1024 + 1), 'SQL script exceeds the 64 KiB limit.'],
      ['SELECT 1\u0000', 'SQL scripts cannot contain NUL characters.'],
      ['INSERT INTO t VALUES (1); DROP TABLE t', 'DDL commits implicitly. Scripts containing DDL are rejected while a transaction is active.'],
    ];
    for (const [sql, sentence] of scripts) {
      doc.sql = sql;
      await vm.run();
      await flushPromises();
      expect(errorOf(w)).toBe(sentence);
    }
    expect(bridge.names().filter((n) => n === 'inspect_manual_query' || n === 'query_session_execute')).toEqual([]);
    await vm.transaction('rollback');
    expect(hasPendingWork()).toBe(false);
    w.unmount();
  });

  it('keeps an open transaction while another tab is shown, and gives it up only when the tab is closed after its confirmation', async () => {
    const bridge = installBridge({
      query_session_open: () => info(),
      query_session_transaction: (a) => info({ status: a.action === 'begin' ? 'transaction' : 'idle' }),
      query_session_close: () => null,
    });
    const openDocs: { id: string }[] = [];
    const first = mountQuery({ openDocs });
    openDocs.push(first.doc);
    await first.vm.toggleSession(true);
    await first.vm.transaction('begin');
    // Switched away: the component goes, the session and its transaction stay, still marked.
    first.w.unmount();
    await flushPromises();
    expect(bridge.names()).not.toContain('query_session_close');
    expect(hasPendingWork()).toBe(true);
    // Shown again: the same session, in its transaction, with Rollback at hand.
    const again = mount(QueryDocument, { props: { doc: first.doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: first.app } } });
    await flushPromises();
    expect(again.find('[data-testid="tx-rollback"]').attributes('disabled')).toBeUndefined();
    expect(bridge.names().filter((n) => n === 'query_session_open')).toHaveLength(1);
    again.unmount();
    await flushPromises();
    // Closing the tab asks; declined, nothing is closed; agreed, the session is closed once.
    const asked: string[][] = [];
    const answer = (ok: boolean) => ({ confirm: async (title: string, text: string) => (asked.push([title, text]), ok) });
    expect(await guardStep({ docId: first.doc.id }, CLOSE_TAB, answer(false))).toBe('');
    expect(asked).toEqual([['Close tab?', 'Closing this tab rolls back its open transaction and ends its database session.']]);
    expect(bridge.names()).not.toContain('query_session_close');
    expect(await guardStep({ docId: first.doc.id }, CLOSE_TAB, answer(true))).toBeNull();
    expect(bridge.calls.filter((c) => c.name === 'query_session_close').map((c) => c.args.sessionId)).toEqual(['sess1']);
    expect(hasPendingWork()).toBe(false);
  });

  it('after a failed statement in a transaction: only Rollback is offered, and the window says so until it ends', async () => {
    let status: 'idle' | 'transaction' | 'failed' = 'idle';
    const bridge = installBridge({
      query_session_open: () => info({ status }),
      inspect_manual_query: () => 'write',
      query_session_execute: () => {
        status = 'failed';
        return { status, session: info({ status }), statements: [{ index: 0, error: { message: 'duplicate key value violates unique constraint "t_pkey"', code: '23505' } }], stoppedAt: 0, error: { message: 'duplicate key value violates unique constraint "t_pkey"', code: '23505' } };
      },
      query_session_transaction: (a) => {
        status = a.action === 'begin' ? 'transaction' : 'idle';
        return info({ status });
      },
      query_session_close: () => null,
    });
    const { w, doc, vm } = mountQuery({ confirm: true });
    await vm.toggleSession(true);
    await vm.transaction('begin');
    doc.sql = 'INSERT INTO t VALUES (1)';
    await vm.run();
    await flushPromises();
    const button = (id: string) => w.find(`[data-testid="${id}"]`).element as HTMLButtonElement;
    expect(w.find('[data-testid="session-status"]').text()).toBe('Session failed transaction \u2014 roll back');
    // The aborted transaction can only be rolled back: a commit would commit nothing.
    expect(button('tx-rollback').disabled).toBe(false);
    expect(button('tx-commit').disabled).toBe(true);
    expect(button('tx-begin').disabled).toBe(true);
    expect(hasPendingWork()).toBe(true);

    await w.find('[data-testid="tx-rollback"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.filter((c) => c.name === 'query_session_transaction').map((c) => c.args.action)).toEqual(['begin', 'rollback']);
    expect(w.find('[data-testid="query-notice"]').text()).toBe('Transaction rolled back.');
    expect(w.find('[data-testid="session-status"]').text()).toBe('Session idle');
    expect(button('tx-begin').disabled).toBe(false);
    expect(bridge.names().filter((n) => n === 'query_session_close')).toEqual([]);
    w.unmount();
  });

  it('names the missing connection instead of running', async () => {
    const bridge = installBridge({});
    const gone = mountQuery({ sessions: false, saved: [{ id: 'saved1', name: 'Billing' }] });
    await gone.vm.run();
    await flushPromises();
    expect(errorOf(gone.w)).toBe('Billing is disconnected. Reconnect to run this query.');
    gone.w.unmount();
    const none = mountQuery({ sessions: false });
    await none.vm.run();
    await flushPromises();
    expect(errorOf(none.w)).toBe('Choose a database connection to enable Run.');
    expect(bridge.calls).toEqual([]);
    none.w.unmount();
  });

  it('marks the position a failed statement\'s error record carries, counted in characters from its start', async () => {
    // The reviewed write fails with the server's position of "nosuch" (1-based, code points: the
    // emoji before it is one character but two editor units).
    const failed = { message: 'column "nosuch" does not exist', code: '42703', position: 27 };
    installBridge({ inspect_manual_query: () => 'review', execute_query_document: () => Promise.reject(failed) });
    const { w, doc, vm } = mountQuery();
    const statement = "UPDATE t SET a = '\u{1F600}', b = nosuch";
    doc.sql = `SELECT 1;\n${statement}`;
    await vm.run(statement);
    await flushPromises();
    expect(errorOf(w)).toBe(failed.message);
    expect(w.find('[role="alert"]').exists()).toBe(true);
    const mark = w.find('[data-error-line="2"] .cm-error-mark');
    expect(mark.text()).toBe('nosuch');
    expect(mark.attributes('data-error-column')).toBe('28');
    // Without a position nothing is marked; a changed draft drops the mark.
    doc.sql += ' ';
    await flushPromises();
    expect(w.find('.cm-error-mark').exists()).toBe(false);
    expect([
      positionOffset('a;\nbc', 'bc', 2), positionOffset('bc', 'bc', 4), positionOffset('bc', 'xy', 1),
      errorPosition({ message: 'm' }), errorPosition('m'), errorPosition({ message: 'm', position: 0 }),
    ]).toEqual([4, null, null, null, null, null]);
    w.unmount();
  });

  it('starts an empty tab on a document connection from its find template, with the preview row count', async () => {
    installBridge({});
    const { w, doc } = mountQuery({ source: 'mongodb', previewRows: 25 });
    await flushPromises();
    expect(JSON.parse(doc.sql)).toEqual({ collection: '', filter: {}, projection: {}, limit: 25 });
    w.unmount();
    removeBridge();
    installBridge({});
    const kept = mountQuery({ source: 'mongodb', sql: '{"collection":"orders"}' });
    await flushPromises();
    expect(kept.doc.sql).toBe('{"collection":"orders"}');
    kept.w.unmount();
    removeBridge();
    installBridge({});
    const sqlTab = mountQuery({ source: 'postgres' });
    await flushPromises();
    expect(sqlTab.doc.sql).toBe('');
    sqlTab.w.unmount();
  });

  it('keeps a run result in the shared cache and refuses one over the budget', async () => {
    const big = { ...result([col('a')], [['1']]), resultBytes: 33 * 1024 * 1024 };
    let reply: unknown = result([col('a')], [['1']]);
    installBridge({ inspect_manual_query: () => 'read', execute_query_document: () => reply });
    const { w, doc, vm } = mountQuery();
    doc.sql = 'SELECT 1';
    await vm.run('SELECT 1');
    await flushPromises();
    expect(resultCache.get(doc.id)).not.toBeNull();
    reply = big;
    await vm.run('SELECT 1');
    await flushPromises();
    expect(errorOf(w)).toBe(OVER_BUDGET);
    expect(resultCache.get(doc.id)).toBeNull();
    w.unmount();
  });
});

describe('editing a query result in the editor', () => {
  const editTarget = { relationOid: 16412, schema: 'public', table: 'orders', keyColumns: ['id'], editableColumns: [{ name: 'status', nullable: false }] };
  const rows = (status: string) => ({ ...result([col('id', 'int4'), col('status'), col('label')], [['1', status, 'x'], ['2', 'open', 'y']]), editTarget });
  // A cell of the one result grid, found as a user finds it: by its column's header.
  const cell = (w: ReturnType<typeof mount>, row: number, column: string) => {
    const at = w.find(`[data-testid="result-grid"] .rg-th[data-col="${column}"]`).attributes('aria-colindex');
    return w.find(`[data-testid="result-grid"] .rg-row[data-row="${row}"] .rg-td[aria-colindex="${at}"]`);
  };
  const click = async (w: ReturnType<typeof mount>, id: string) => {
    await w.find(`[data-testid="${id}"]`).trigger('click');
    await flushPromises();
  };
  async function type(w: ReturnType<typeof mount>, row: number, column: string, value: string) {
    await cell(w, row, column).trigger('mousedown', { button: 0 });
    await w.find('[data-testid="grid-viewport"]').trigger('keydown', { key: 'F2' });
    await flushPromises();
    const input = w.find('[data-testid="cell-input"]');
    if (!input.exists()) return false;
    await input.setValue(value);
    await input.trigger('keydown', { key: 'Enter' });
    await flushPromises();
    return true;
  }

  it('edits only a result that names its table, on a writable connection, and only its editable cells', async () => {
    const cases: [string, boolean, unknown, boolean][] = [
      ['with a target', false, rows('paid'), true],
      ['read-only connection', true, rows('paid'), false],
      ['no target', false, result([col('id'), col('status')], [['1', 'paid']]), false],
    ];
    for (const [label, readOnly, reply, editable] of cases) {
      installBridge({ inspect_manual_query: () => 'read', execute_query_document: () => reply });
      const { w, vm } = mountQuery({ readOnly });
      await vm.run('SELECT * FROM orders');
      await flushPromises();
      // The same grid either way; the staged-changes box waits for a staged change.
      expect(w.findAll('[data-testid="result-grid"]').length, label).toBe(1);
      expect(w.find('[data-testid="result-grid"]').attributes('data-editable'), label).toBe(editable ? 'true' : undefined);
      expect(w.find('[data-testid="edit-panel"]').exists(), label).toBe(false);
      expect(w.find('[data-testid="result-summary"]').text(), label).toMatch(/^\d+ rows? ·/);
      if (editable) {
        // Cells only: no row deletes, no new rows; the key and the shown-only column stay as read.
        expect(w.find('[data-testid="row-delete"]').exists()).toBe(false);
        expect(w.find('[data-testid="edit-add-row"]').exists()).toBe(false);
        expect(await type(w, 0, 'id', '9')).toBe(false);
        expect(await type(w, 0, 'label', 'z')).toBe(false);
        expect(await type(w, 0, 'status', 'void')).toBe(true);
        expect(cell(w, 0, 'status').text()).toBe('void');
        expect(cell(w, 0, 'status').classes()).toContain('staged');
        expect(w.find('[data-testid="edit-count"]').text()).toBe('1 staged change');
        expect(hasPendingWork()).toBe(true);
      }
      w.unmount();
      expect(hasPendingWork()).toBe(false);
      removeBridge();
    }
  });

  it('keeps staged edits while another tab is shown, and discards them only when the tab is closed after its confirmation', async () => {
    installBridge({ inspect_manual_query: () => 'read', execute_query_document: () => rows('paid') });
    const openDocs: { id: string }[] = [];
    const first = mountQuery({ openDocs });
    openDocs.push(first.doc);
    await first.vm.run('SELECT * FROM orders');
    await flushPromises();
    expect(await type(first.w, 0, 'status', 'void')).toBe(true);
    // Switched away: the edit stays staged and marked.
    first.w.unmount();
    await flushPromises();
    expect(hasPendingWork()).toBe(true);
    // Shown again: the same staged edit on the same row, still editable.
    const again = mount(QueryDocument, { props: { doc: first.doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: first.app } } });
    await flushPromises();
    expect(cell(again, 0, 'status').text()).toBe('void');
    expect(cell(again, 0, 'status').classes()).toContain('staged');
    expect(again.find('[data-testid="edit-count"]').text()).toBe('1 staged change');
    again.unmount();
    await flushPromises();
    // Closing the tab asks; declined, the edit stays; agreed, it is gone.
    const asked: string[] = [];
    expect(await guardStep({ docId: first.doc.id }, CLOSE_TAB, { confirm: async (_t, text) => (asked.push(text), false) })).toBe('');
    expect(asked).toEqual(['Closing this tab discards its staged edits.']);
    expect(hasPendingWork()).toBe(true);
    expect(await guardStep({ docId: first.doc.id }, CLOSE_TAB, { confirm: async () => true })).toBeNull();
    expect(hasPendingWork()).toBe(false);
  });

  it('applies the previewed batch, then reads the rows again with the one statement that produced them', async () => {
    let status = 'paid';
    const applies: unknown[] = [];
    const bridge = installBridge({
      query_session_open: () => info(),
      inspect_manual_query: ({ sql }) => (String(sql).startsWith('SELECT') ? 'read' : 'write'),
      query_session_execute: (a) => ({
        status: 'idle', session: info(),
        statements: (a.statements as { sql: string }[]).map((st, index) => (st.sql.startsWith('SELECT') ? { index, result: rows(status) } : { index, affectedRows: '1' })),
      }),
      table_edit_preview: () => ({ statements: [{ sql: 'UPDATE "public"."orders" SET "status" = CAST($1::text AS text) WHERE "id" = CAST($2::text AS integer)', parameters: ['void', '1'] }], warning: 'Apply revalidates the table and rolls back the entire batch on any conflict or error.' }),
      table_edit_apply: (a) => {
        applies.push(a.request);
        status = 'void';
        return { status: 'applied', affectedRows: '1' };
      },
      query_session_close: () => null,
    });
    const { w, doc, vm } = mountQuery();
    await vm.toggleSession(true);
    doc.sql = 'INSERT INTO audit VALUES (1); SELECT * FROM orders';
    await vm.run();
    await flushPromises();
    await type(w, 0, 'status', 'void');
    await click(w, 'edit-preview-button');
    expect(w.find('[data-testid="edit-preview"]').text()).toContain('UPDATE "public"."orders" SET "status"');
    const request = { connectionId: 'conn1', schema: 'public', table: 'orders', partialOriginal: true, relationOid: 16412, changes: [{ kind: 'update', original: { id: '1', status: 'paid' }, values: { status: 'void' } }] };
    expect(bridge.calls.find((c) => c.name === 'table_edit_preview')?.args).toEqual({ request });
    await click(w, 'edit-apply');
    await settle();
    expect(applies).toEqual([{ ...request, confirmed: true }]);
    // Read again: the SELECT alone, as a read; the INSERT before it is never repeated.
    const runs = bridge.calls.filter((c) => c.name === 'query_session_execute');
    expect(runs).toHaveLength(2);
    expect(runs[1].args).toMatchObject({ statements: [{ sql: 'SELECT * FROM orders', parameters: [] }], allowWrite: false });
    expect(cell(w, 0, 'status').text()).toBe('void');
    expect(w.find('[data-testid="edit-count"]').text()).toBe('0 staged changes');
    expect(w.find('[data-testid="edit-message"]').text()).toBe('Changes applied (1 row).');
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('keeps the edit after an apply without a definite outcome and refuses another until the rows are read again', async () => {
    let applies = 0;
    let reply: unknown = rows('paid');
    const bridge = installBridge({
      inspect_manual_query: () => 'read',
      execute_query_document: () => reply,
      table_edit_preview: () => ({ statements: [{ sql: 'UPDATE …', parameters: [] }], warning: 'w' }),
      table_edit_apply: () => {
        applies++;
        if (applies === 1) throw 'PostgreSQL edit apply timed out.';
        return { status: 'conflict', affectedRows: '0', changeIndex: 0, message: 'The row changed after it was read.' };
      },
    });
    const { w, doc, vm } = mountQuery();
    const apply = () => w.find('[data-testid="edit-apply"]').element as HTMLButtonElement;
    doc.sql = 'SELECT 1;\nSELECT * FROM orders';
    await vm.run('SELECT * FROM orders');
    await flushPromises();
    await type(w, 0, 'status', 'void');
    await click(w, 'edit-preview-button');
    await click(w, 'edit-apply');
    expect(w.find('[data-testid="edit-message"]').text()).toBe(NO_DEFINITE_OUTCOME);
    expect(w.find('[data-testid="edit-count"]').text()).toBe('1 staged change');
    expect(apply().disabled).toBe(true);
    // Nothing is read again by itself, and a preview does not lift the block.
    expect(bridge.names().filter((n) => n === 'execute_query_document')).toHaveLength(1);
    await click(w, 'edit-preview-button');
    expect(apply().disabled).toBe(true);

    // Reading the rows again reruns the statement that produced them, and lifts the block.
    await click(w, 'edit-read-again');
    const reads = bridge.calls.filter((c) => c.name === 'execute_query_document');
    expect(reads.map((c) => [c.args.sql, c.args.mode])).toEqual([['SELECT * FROM orders', 'read'], ['SELECT * FROM orders', 'read']]);
    expect(w.find('[data-testid="edit-read-again"]').exists()).toBe(false);
    expect(w.find('[data-testid="edit-count"]').text()).toBe('1 staged change');
    await click(w, 'edit-preview-button');
    await click(w, 'edit-apply');
    expect(applies).toBe(2);
    expect(w.find('[data-testid="edit-message"]').text()).toBe('Change 1: The row changed after it was read.');

    // A result from another table drops what was staged on this one.
    reply = { ...rows('paid'), editTarget: { ...editTarget, relationOid: 16500, table: 'archive' } };
    await vm.run('SELECT * FROM archive');
    await flushPromises();
    expect(w.find('[data-testid="edit-panel"]').exists()).toBe(false);
    expect(hasPendingWork()).toBe(false);
    w.unmount();
  });
});

describe('a measured plan offered after a plan', () => {
  it('asks inspect_analyze_query for the planned text and offers Analyze on the plan only when it may run', async () => {
    for (const allowed of [true, false]) {
      const planned = { columns: [col('QUERY PLAN', 'json')], rows: [[JSON.stringify([{ Plan: { 'Node Type': 'Result', 'Total Cost': 0.01 } }])]], durationMs: 1, truncated: false, returnedRows: 1 };
      const bridge = installBridge({ connection_capabilities: () => capabilitiesOf('postgres'), explain_postgres: () => planned, inspect_analyze_query: () => allowed });
      const { w, doc, vm } = mountQuery();
      await flushPromises();
      doc.sql = 'SELECT 1';
      await (vm as unknown as { run(t: string, how: string): Promise<void> }).run('SELECT 1', 'explain');
      await flushPromises();
      expect(bridge.calls.find((c) => c.name === 'inspect_analyze_query')?.args).toEqual({ sql: 'SELECT 1' });
      expect(w.find('[data-testid="plan-tree"]').exists()).toBe(true);
      expect(w.find('[data-testid="plan-analyze"]').exists(), String(allowed)).toBe(allowed);
      expect(bridge.violations).toEqual([]);
      w.unmount();
      removeBridge();
    }
  });
});

describe('what the editor offers', () => {
  it('titles, formats and copies a JSON request kind as JSON, and offers its results no INSERT copy', async () => {
    const result = { columns: [{ name: 'item', key: 'item', dataType: 'string' }], rows: [['pen']], durationMs: 1, truncated: false, returnedRows: 1 };
    installBridge({ connection_capabilities: () => capabilitiesOf('mongodb'), inspect_manual_query: () => 'read', execute_query_document: () => result });
    const mongo = mountQuery({ source: 'mongodb', sql: '{"collection":"orders","filter":{}}' });
    await flushPromises();
    // The kind's capabilities arrive on their own time: wait for what they decide.
    await vi.waitFor(() => expect(mongo.w.find('[data-testid="editor-title"]').text()).toBe('Request editor (JSON)'));
    await mongo.w.find('[data-testid="query-more"]').trigger('click');
    await vi.waitFor(() => expect(mongo.w.find('[data-testid="copy-sql"]').text()).toBe('Copy request'));
    await mongo.w.find('[data-testid="query-more"]').trigger('click');
    expect(formatQuery('{"collection":"orders","filter":{}}', 'mongodb')).toBe('{\n  "collection": "orders",\n  "filter": {}\n}');
    expect(formatQuery('select 1', 'postgres')).toBe('select\n  1');
    await mongo.vm.run(mongo.doc.sql);
    await flushPromises();
    await settle();
    expect(mongo.w.find('[data-testid="result-export"]').exists()).toBe(true);
    expect(mongo.w.find('[data-testid="copy-insert"]').exists()).toBe(false);
    mongo.w.unmount();
    removeBridge();

    installBridge({ connection_capabilities: () => capabilitiesOf('postgres') });
    const pg = mountQuery({ source: 'postgres', sql: 'select 1' });
    await flushPromises();
    await settle(10);
    expect(pg.w.find('[data-testid="editor-title"]').text()).toBe('SQL editor');
    await pg.w.find('[data-testid="query-more"]').trigger('click');
    await settle(10);
    expect(pg.w.find('[data-testid="copy-sql"]').text()).toBe('Copy SQL');
    pg.w.unmount();
  });

  const A = 'Actual execution plans currently support PostgreSQL only.';
  it('offers plans, actual plans and activity as the backend answers them for the connection', async () => {
    const cases: [string, (() => unknown) | null, boolean, boolean, boolean][] = [
      // kind, connection_capabilities answer, explain, analyze, activity
      ['postgres', () => capabilitiesOf('postgres'), true, true, true],
      ['sqlite', () => capabilitiesOf('sqlite'), true, false, false],
      ['redis', () => capabilitiesOf('redis'), false, false, false],
      // Without an answer nothing beyond a plain run is offered.
      ['postgres', () => {
        throw 'Connect a database before saving it.';
      }, false, false, false],
    ];
    expect(capabilitiesOf('sqlite').analyzeReason).toBe(A);
    expect(capabilitiesOf('redis').planReason).toBe('Query plans are not yet supported for Redis.');
    for (const [source, answer, explain, analyze, activity] of cases) {
      const bridge = installBridge(answer ? { connection_capabilities: answer } : {});
      const { w } = mountQuery({ source });
      await flushPromises();
      expect(bridge.calls.find((c) => c.name === 'connection_capabilities')?.args, source).toEqual({ connectionId: 'conn1' });
      expect(w.find('[data-testid="explain"]').exists(), source).toBe(explain);
      expect(w.find('[data-testid="analyze"]').exists(), source).toBe(analyze);
      // The activity view is one of the toolbar's further commands.
      await w.find('[data-testid="query-more"]').trigger('click');
      expect(w.find('[data-testid="open-activity"]').exists(), source).toBe(activity);
      expect(bridge.violations).toEqual([]);
      w.unmount();
      removeBridge();
    }
  });

  it('formats in the dialect of the connection', async () => {
    const cases: [string, string, string][] = [
      ['mysql', 'select `id`, `name` from `people` where `id` = 1', 'select\n  `id`,\n  `name`\nfrom\n  `people`\nwhere\n  `id` = 1'],
      ['sqlserver', 'select top 5 [id] from [dbo].[people]', 'select\n  top 5 [id]\nfrom\n  [dbo].[people]'],
      ['postgres', "select id::text from people where tags @> '{a}'", "select\n  id::text\nfrom\n  people\nwhere\n  tags @> '{a}'"],
    ];
    for (const [source, sql, formatted] of cases) {
      installBridge();
      const { w, doc } = mountQuery({ source });
      doc.sql = sql;
      await w.find('[data-testid="format"]').trigger('click');
      expect(errorOf(w), source).toBe('');
      expect(doc.sql, source).toBe(formatted);
      w.unmount();
      removeBridge();
    }
    // The same backticks are no PostgreSQL: its formatter refuses them and the text stays.
    installBridge();
    const { w, doc } = mountQuery({ source: 'postgres' });
    doc.sql = cases[0][1];
    await w.find('[data-testid="format"]').trigger('click');
    expect(errorOf(w)).toContain('Parse error');
    expect(doc.sql).toBe(cases[0][1]);
    w.unmount();
  });
});

describe('saving a result as evidence', () => {
  it('offers a finished read under the query id it ran with, and only a read', async () => {
    const bridge = installBridge({
      inspect_manual_query: ({ sql }) => (String(sql).startsWith('SELECT') ? 'read' : 'write'),
      execute_query_document: () => result([col('n')], [['1']]),
      evidence_save: ({ title }) => (String(title).trim() ? { id: 'run1' } : Promise.reject('Give the saved evidence a title of 1–200 bytes.')),
    });
    const { w, doc, vm } = mountQuery();
    doc.sql = 'SELECT 1';
    await vm.run();
    await flushPromises();
    const ran = bridge.calls.find((c) => c.name === 'execute_query_document')!.args;
    await w.find('[data-testid="evidence-title"] input').setValue('Monthly check');
    await w.find('[data-testid="evidence-save"]').trigger('click');
    await flushPromises();
    expect(bridge.calls.find((c) => c.name === 'evidence_save')?.args).toEqual({ queryId: ran.queryId, title: 'Monthly check' });
    expect(w.find('[data-testid="evidence-message"]').text()).toBe('Saved as evidence.');

    // A committed write is no read the backend keeps: nothing to save.
    doc.sql = 'UPDATE t SET a = 1';
    await vm.run();
    await flushPromises();
    expect(w.find('[data-testid="save-evidence"]').exists()).toBe(false);
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });
});
