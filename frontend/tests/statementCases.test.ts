// The editor's reading of SQL texts against the table of texts per kind in
// tests/support/statement_cases.json: the script splitter and the statement at the cursor give
// the table's statements, the cursor at every offset (inside every literal, comment and body)
// gives the statement around it, and the table itself is judged by the servers that run here:
// PostgreSQL's texts by psql, which sends one statement at a time as a query session does, and
// ClickHouse's by a current ClickHouse engine, which must take each statement whole. The other
// kinds' judges are the engines' own (tests/query_sessions/statement_cases_test.cpp).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { scriptStatements, splitScript } from '../src/lib/script';
import { statementAt } from '../src/lib/statements';

interface StatementCase {
  name: string;
  source: string;
  sql: string;
  statements: string[];
  splitError?: string;
  backend?: string;
  unjudged?: string;
}

const CASES: StatementCase[] = JSON.parse(readFileSync(join(__dirname, '../../tests/support/statement_cases.json'), 'utf8'));
const named = (source: string) => CASES.filter((c) => c.source === source && !c.unjudged).map((c) => [c.name, c] as const);

function services(): Record<string, string> {
  const file = process.env.TESSARY_SERVICES_ENV;
  if (!file) throw new Error('TESSARY_SERVICES_ENV is not set: start scripts/test-services first');
  const env: Record<string, string> = {};
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const m = /^([A-Z0-9_]+)=(.*)$/.exec(line.trim());
    if (m) env[m[1]] = m[2];
  }
  return env;
}

// Where each statement of the table stands in its text, in order.
function spans(c: StatementCase): [number, number][] {
  let from = 0;
  return c.statements.map((s) => {
    const at = c.sql.indexOf(s, from);
    if (at < 0) throw new Error(`${c.name}: "${s}" is not in the text after offset ${from}`);
    from = at + s.length;
    return [at, from];
  });
}

describe('the statements of a text', () => {
  it.each(CASES.map((c) => [`${c.source}: ${c.name}`, c] as const))('%s', (_name, c) => {
    expect(scriptStatements(c.sql, c.source)).toEqual(c.statements);
    expect(splitScript(c.sql, { source: c.source, inTransaction: false })).toEqual(c.splitError ? { error: c.splitError } : { statements: c.statements });
    // A cursor inside a statement gives that statement; one between two gives one of those two.
    const at = spans(c);
    for (let pos = 0; pos <= c.sql.length; pos++) {
      const got = statementAt(c.sql, pos, c.source);
      const inside = at.findIndex(([a, b]) => pos >= a && pos <= b);
      if (inside >= 0) {
        expect(got, `${c.name} at ${pos}`).toBe(c.statements[inside]);
        continue;
      }
      const after = at.findIndex(([a]) => a > pos);
      const near = [c.statements[after < 0 ? at.length - 1 : after], c.statements[after - 1]].filter((s) => s !== undefined);
      expect(near, `${c.name} at ${pos}: ${got}`).toContain(got);
    }
  });

  it('are none in white space and comments, and the cursor there runs nothing', () => {
    for (const [source, sql] of [['postgres', ' -- only ; a comment\n/* and ; another */ '], ['mysql', '# c;\n-- d;\n'], ['sqlserver', '\nGO\n']]) {
      expect(scriptStatements(sql, source)).toEqual([]);
      for (let pos = 0; pos <= sql.length; pos++) expect(statementAt(sql, pos, source)).toBe('');
    }
  });
});

// What psql sends, statement by statement, with its leading comments and terminator left out.
function sentByPsql(env: Record<string, string>, sql: string): string[] {
  const dir = mkdtempSync(join(tmpdir(), 'tessary-psql-'));
  try {
    const file = join(dir, 'case.sql');
    const log = join(dir, 'log.txt');
    // A session of its own that writes nothing: a temporary table for COPY, then read-only.
    writeFileSync(file, `CREATE TEMP TABLE t (a text);\nSET default_transaction_read_only = on;\n${sql}\n`);
    execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=0', '-L', log, '-f', file, '-o', '/dev/null',
      `host=${env.PG_HOST} port=${env.PG_PORT} user=${env.PG_USER} dbname=${env.PG_DATABASE} sslmode=require`], {
      env: { ...process.env, PGPASSWORD: env.PG_PASSWORD }, stdio: ['ignore', 'ignore', 'ignore'],
    });
    const blocks = readFileSync(log, 'utf8').split('********* QUERY **********\n').slice(1);
    return blocks.map((b) => b.slice(0, b.indexOf('\n**************************\n'))).slice(2).map(bare).filter(Boolean);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A statement without leading white space and comments and without its terminator.
function bare(statement: string): string {
  return statement.replace(/^(\s+|--[^\n\r]*|\/\*[\s\S]*?\*\/)*/, '').replace(/;$/, '').trim();
}

describe('the table against the servers', () => {
  it.each(named('postgres'))('psql sends the statements of "%s"', (_name, c) => {
    expect(sentByPsql(services(), c.sql)).toEqual(c.statements.map(bare));
  });

  it.each(named('clickhouse'))('ClickHouse takes each statement of "%s" whole', (_name, c) => {
    const env = services();
    for (const statement of c.statements) {
      const out = execFileSync('curl', ['-s', '--cacert', env.TEST_CA_CERT, '-u', `${env.CLICKHOUSE_CURRENT_USER}:${env.CLICKHOUSE_CURRENT_PASSWORD}`,
        '-w', '\n%{http_code}', '--data-binary', '@-', `https://${env.CLICKHOUSE_CURRENT_HOST}:${env.CLICKHOUSE_CURRENT_PORT}/`], { input: statement, encoding: 'utf8' });
      expect(out.slice(out.lastIndexOf('\n') + 1), `${statement}\n${out}`).toBe('200');
    }
  });
});
