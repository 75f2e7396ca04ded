// Copy and save formats of a result, built in the page: CSV and TSV that a spreadsheet opens
// without running a formula, the JSON envelope, and "Copy INSERT" statements per engine.
import type { QueryResult } from '../components/ResultGrid.vue';

export type Cell = string | null;

// A spreadsheet runs a cell that begins with one of these (after leading blanks or control
// characters) as a formula; a leading apostrophe keeps it text.
function guardFormula(text: string): string {
  if (/^[\t\r\n]/.test(text)) return `'${text}`;
  const body = text.replace(/^[\s\x00-\x1f]+/, '');
  return /^[=+\-@]/.test(body) ? `'${text}` : text;
}

function delimitedField(cell: Cell): string {
  if (cell === null) return '';
  return `"${guardFormula(cell).replace(/"/g, '""')}"`;
}

export function toDelimited(result: Pick<QueryResult, 'columns' | 'rows'>, separator: ',' | '\t'): string {
  const lines = [result.columns.map((c) => delimitedField(c.name)).join(separator)];
  for (const row of result.rows) lines.push(row.map(delimitedField).join(separator));
  return lines.map((l) => `${l}\r\n`).join('');
}

export const toCsv = (r: Pick<QueryResult, 'columns' | 'rows'>) => toDelimited(r, ',');
export const toTsv = (r: Pick<QueryResult, 'columns' | 'rows'>) => toDelimited(r, '\t');

export function toJson(result: QueryResult): string {
  return JSON.stringify({ format: 'tessary-result', version: 1, result }, null, 2);
}

// Names and strings are quoted as the backend's sql/quote writes them for the kind's dialect
// (tests/support/quote_cases.json is the shared table of cases); only strings of PostgreSQL,
// MySQL and MariaDB take a form of their own below.
export function quoteIdentifier(name: string, source: string | null | undefined): string {
  switch (source) {
    case 'clickhouse':
      return `"${name.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
    case 'sqlserver':
      return `[${name.replace(/]/g, ']]')}]`;
    case 'bigquery':
      // BigQuery reads escapes inside backtick names as in its strings.
      return `\`${backslashEscaped(name, '`', true)}\``;
    case 'mysql':
    case 'mariadb':
    case 'databricks':
      return `\`${name.replace(/`/g, '``')}\``;
    default:
      return `"${name.replace(/"/g, '""')}"`;
  }
}

// A backslash before a backslash and before the closing character; with `lineBreaks`, LF and
// CR as \n and \r.
function backslashEscaped(text: string, close: string, lineBreaks = false): string {
  let out = '';
  for (const c of text) {
    if (c === '\\' || c === close) out += `\\${c}`;
    else if (lineBreaks && c === '\n') out += '\\n';
    else if (lineBreaks && c === '\r') out += '\\r';
    else out += c;
  }
  return out;
}

const NUMERIC_TYPE = /^(int|integer|smallint|bigint|tinyint|mediumint|int2|int4|int8|serial|bigserial|smallserial|numeric|decimal|real|float|float4|float8|double|double precision|number|money|u?int(8|16|32|64|128|256)|float(32|64)|decimal(32|64|128|256)?|hugeint|ubigint|uinteger|usmallint|utinyint)\b/i;
const PLAIN_NUMBER = /^-?(\d+(\.\d+)?|\.\d+)([eE][+-]?\d+)?$/;

function utf8Hex(text: string): string {
  return [...new TextEncoder().encode(text)].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join('');
}

export function quoteString(text: string, source: string | null | undefined): string {
  switch (source) {
    case 'postgres':
      // In E'…' a backslash escapes the next character, so backslashes are doubled as well as
      // quotes; a value ending in a backslash would otherwise swallow the closing quote.
      return `E'${text.replace(/\\/g, '\\\\').replace(/'/g, "''")}'`;
    case 'mysql':
    case 'mariadb':
      return `CONVERT(X'${utf8Hex(text)}' USING utf8mb4)`;
    case 'snowflake':
    case 'redshift':
      // Backslash escapes are read in these strings: the backslash doubled, the quote too.
      return `'${text.replace(/\\/g, '\\\\').replace(/'/g, "''")}'`;
    case 'clickhouse':
    case 'databricks':
      return `'${backslashEscaped(text, "'")}'`;
    case 'bigquery':
      // One-line literals: a line break is written as an escape too.
      return `'${backslashEscaped(text, "'", true)}'`;
    case 'sqlserver':
      return `N'${text.replace(/'/g, "''")}'`;
    default:
      return `'${text.replace(/'/g, "''")}'`;
  }
}

function quoteTable(name: string, source: string | null | undefined): string {
  return name.split('.').map((part) => quoteIdentifier(part, source)).join('.');
}

// One INSERT per row; refuses what would not round-trip.
export function toInsertStatements(result: QueryResult, table: string, source: string | null | undefined): string {
  const columns = result.columns;
  if (!columns.length) throw 'This result has no columns to copy as INSERT statements.';
  if (!result.rows.length) throw 'This result has no rows to copy as INSERT statements.';
  const seen = new Set<string>();
  for (const c of columns) {
    if (!c.name || c.name.includes('\u0000')) throw 'Copy INSERT needs a non-empty column name without NUL characters for every column.';
    if (seen.has(c.name)) throw `Copy INSERT needs distinct column names; "${c.name}" appears twice.`;
    seen.add(c.name);
  }
  const target = quoteTable(table.trim() || 'table_name', source);
  const names = columns.map((c) => quoteIdentifier(c.name, source)).join(', ');
  const numeric = columns.map((c) => NUMERIC_TYPE.test((c.dataType ?? '').trim()));
  const lines = result.rows.map((row) => {
    if (row.length !== columns.length) throw 'A result row does not match the result columns; copy INSERT refused.';
    const values = row.map((cell, i) => {
      if (cell === null) return 'NULL';
      if (cell.includes('\u0000')) throw 'Values with NUL characters cannot be copied as INSERT statements.';
      return numeric[i] && PLAIN_NUMBER.test(cell) ? cell : quoteString(cell, source);
    });
    return `INSERT INTO ${target} (${names}) VALUES (${values.join(', ')});`;
  });
  return lines.join('\n') + '\n';
}

// The file name offered when a draft is saved as SQL.
export function sqlFileName(title: string): string {
  const base = title.replace(/[^\p{L}\p{N}._-]+/gu, '-');
  return `${base || 'query'}.sql`;
}
