import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { quoteIdentifier, quoteString } from '../src/lib/quoting';
import { toInsertStatements } from '../src/lib/resultFormats';

// The backend's table of quoting cases (sql/quote), read by its own test too.
type QuoteCase = { dialect: string; kind: 'identifier' | 'literal'; input: string; expected: string };
const table: { cases: QuoteCase[] } = JSON.parse(
  readFileSync(join(__dirname, '../../tests/support/quote_cases.json'), 'utf8'));

// The connection kinds whose Copy INSERT quotes with each dialect of the table; null is a result
// without a connection.
const KINDS_OF_DIALECT: Record<string, (string | null)[]> = {
  generic: [null],
  postgresql: ['postgres'],
  mysql: ['mysql', 'mariadb'],
  sqlite: ['sqlite', 'libsql'],
  oracle: ['oracle'],
  sqlserver: ['sqlserver'],
  duckdb: ['duckdb'],
  clickhouse: ['clickhouse'],
  snowflake: ['snowflake'],
  bigquery: ['bigquery'],
  redshift: ['redshift'],
  databricks: ['databricks'],
  trino: ['trino'],
};

const hex = (text: string) =>
  [...new TextEncoder().encode(text)].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join('');

// What Copy INSERT writes for a string where its form is its own: PostgreSQL strings are always
// escape strings (the same text as sql/quote's '…' when no backslash is in it), MySQL and MariaDB
// strings are UTF-8 bytes, whatever the connection's character set.
function copyInsertString(c: QuoteCase, kind: string | null): string {
  if (kind === 'postgres') return c.expected.startsWith("E'") ? c.expected : `E${c.expected}`;
  if (kind === 'mysql' || kind === 'mariadb') return `CONVERT(X'${hex(c.input)}' USING utf8mb4)`;
  return c.expected;
}

describe('Copy INSERT quoting', () => {
  it('quotes names and strings as the backend does for every case of the shared table', () => {
    expect(Object.keys(KINDS_OF_DIALECT).sort()).toEqual([...new Set(table.cases.map((c) => c.dialect))].sort());
    for (const c of table.cases) {
      const kinds = KINDS_OF_DIALECT[c.dialect];
      for (const kind of kinds) {
        const label = `${c.kind} ${JSON.stringify(c.input)} for ${kind ?? 'no connection'}`;
        if (c.kind === 'identifier') expect.soft(quoteIdentifier(c.input, kind), label).toBe(c.expected);
        else expect.soft(quoteString(c.input, kind), label).toBe(copyInsertString(c, kind));
      }
    }
  });

  it('writes a BigQuery name and a Databricks string ending in a backslash that the engine reads back', () => {
    const rows = { columns: [{ name: 'a`b', key: 'a', dataType: 'STRING' }], rows: [['ends\\']], durationMs: 1, truncated: false, returnedRows: 1 };
    expect(toInsertStatements(rows, 'd.t', 'bigquery')).toBe("INSERT INTO `d`.`t` (`a\\`b`) VALUES ('ends\\\\');\n");
    expect(toInsertStatements(rows, 't', 'databricks')).toBe("INSERT INTO `t` (`a``b`) VALUES ('ends\\\\');\n");
  });
});
