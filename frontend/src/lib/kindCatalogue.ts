// What the window knows of each kind of connection before any connection is open, one row per
// kind: the connection form's catalogue and fields, and how the editor reads and formats the
// kind's SQL. What an open connection offers (writes, plans, actual plans, an import target, row
// edits, schema changes and their column types, schema compare, connection activity) the backend
// answers for it (connection_capabilities, lib/capabilities.ts); the window never decides that by
// kind. A new kind is one row.
import type { SqlLanguage } from 'sql-formatter';
import type { KindName } from './commands';
import type { TargetField } from './composedSettings';
import type { IdentifierRule, StringRule } from './quotingRules';

export type { KindName } from './commands';

export interface SourceKind {
  id: string;
  label: string;
  description: string;
  port: number;
  // The two letters of the kind's mark (SourceIcon), unlike every other kind's.
  badge: string;
  // The schemes of the connection URLs the form reads into this kind; the first names the form's
  // URL example. Without them the form has no URL field.
  urlSchemes?: string[];
  // What a new form's database and user fields start with.
  defaultDatabase?: string;
  defaultUser?: string;
  // The connection form's family: its fields, one component in components/connectionForms
  // (`databaseFile`: a database file on this machine instead of host, port and user; `search`:
  // an index pattern and an authentication mode; the cloud families compose their settings, see
  // composedSettings.ts and awsSettings.ts). Absent, `server`: host, port, database, user and
  // password.
  form?: string;
  // Always read-only: the form says so and sends every connection read-only.
  readOnly?: boolean;
  // Offers an SSH tunnel in the form.
  ssh?: boolean;
  // Offers a PKCS#12 client identity with TLS.
  clientIdentity?: boolean;
  // A test of an edited saved connection may use its stored secret (so may every always
  // read-only kind).
  testWithSavedSecret?: boolean;
  // The host a cloud family's form sends ("{region}" in it: the region an AWS form names).
  apiHost?: string;
  // The connection target the form asks for in place of a database, sent as the `database` JSON
  // with these members (composedSettings.ts).
  targetFields?: TargetField[];
  // The sql-formatter language of the kind's SQL; absent, standard SQL.
  formatter?: SqlLanguage;
  // The editor's SQL dialect (highlighting, keywords, identifier quotes); absent, standard SQL.
  dialect?: EditorDialect;
  // How the page quotes the kind's names and strings (quoting.ts); absent, standard SQL's.
  quoting?: { identifier?: IdentifierRule; string?: StringRule };
  // How the editor reads the kind's SQL into statements (sqlLexer.ts, script.ts); absent, standard SQL.
  script?: ScriptRules;
  // The `search` form's authentication modes (`apiKey`: the API key mode is offered too).
  searchSettings?: { apiKey: boolean };
  // The text a new query tab on this kind starts with, from the connection's `database` setting
  // and the preview row count (previewRows, already within 1..1000).
  queryTemplate?: (database: string, rows: number) => string;
  // A marker the query template leaves for the user to replace, and the sentence that refuses to
  // run a request still holding it.
  templatePlaceholder?: { marker: string; refusal: string };
  // Queries are JSON requests, not SQL: the editor is titled, formatted and copied as JSON, and
  // results offer no INSERT statements.
  jsonQueries?: boolean;
  // Explore opens a table, collection, key pattern or index of this kind as this request in a
  // Query tab instead of browsing it in place (the preview row count as above).
  browseTemplate?: (target: { schema: string; table: string }, rows: number, database: string) => string;
  // The form's own words for the database field and the TLS switch.
  databaseLabel?: string;
  tlsLabel?: string;
  // TLS trusts the client's own configuration: the form offers no CA field.
  noCaCertificate?: boolean;
  // A line the form shows under the fields (what the kind needs on this machine).
  formNote?: string;
}

export type EditorDialect = 'PostgreSQL' | 'MySQL' | 'MariaSQL' | 'SQLite' | 'MSSQL' | 'PLSQL';

// How the editor reads the kind's SQL as its server does (lib/sqlLexer.ts): which quotes,
// comments, bodies and blocks hold semicolons that end no statement, which client lines end one,
// and what the script splitter refuses (lib/script.ts). Absent, standard SQL.
export interface ScriptRules {
  backslashEscapes?: boolean;       // \' and \\ inside '…' strings (and "…" ones where those are strings)
  escapeStrings?: boolean;          // E'…' takes backslash escapes
  // '…' takes backslash escapes while standard_conforming_strings is off; a SET of it in a
  // script changes how the statements after it read.
  standardConformingStrings?: boolean;
  unicodeStrings?: boolean;         // U&'…' never takes backslash escapes
  doubleQuotedStrings?: boolean;    // "…" is a string, not a name
  backtickNames?: boolean;          // `names`
  backslashInNames?: boolean;       // \" and \` inside quoted names
  bracketNames?: boolean;           // [names], ]] inside one
  qQuotes?: boolean;                // q'[…]' and nq'[…]' strings
  rawStrings?: boolean;             // r'…' keeps its backslashes; b'…' bytes
  tripleQuotes?: boolean;           // '''…''' and """…"""; other strings end at their line's end
  // $tag$…$tag$ bodies: `tagged`, tags of letters, digits and _ that start with no digit; `word`,
  // any such tags; `plain`, only $$.
  dollarQuotes?: 'tagged' | 'word' | 'plain';
  hashComments?: 'any' | 'space';   // # to the end of the line; `space`: only "# " and "#!"
  dashCommentNeedsSpace?: boolean;  // -- starts a comment only before white space or a control character
  lineCommentEndsAtCr?: boolean;    // a lone CR ends a line comment too
  doubleSlashComments?: boolean;    // // to the end of the line
  nestedComments?: boolean;         // /* /* */ */
  blocks?: BlockRules;
  // A line (trimmed) with which the kind's client ends the statement before it: / or GO.
  terminatorLine?: RegExp;
  delimiterDirective?: boolean;     // DELIMITER <text> lines change what ends a statement
  copyFromStdin?: boolean;          // COPY … FROM STDIN takes the lines after it, up to \., as data
  dollarParameters?: boolean;       // $1 parameters
  questionIsOperator?: boolean;     // ? is an operator, never a parameter
  dotCommands?: boolean;            // .commands of the command-line shell
  implicitCommitDdl?: boolean;      // DDL ends the open transaction on its own
}

// Procedural blocks whose semicolons end no statement. The patterns read a statement's first
// words, upper-cased and joined by single spaces, names written N and strings S.
export interface BlockRules {
  // Statements in which BEGIN opens a block that runs to its END (CASE … END inside it
  // counted); a BEGIN inside a block always opens one.
  begin?: RegExp;
  // Words after BEGIN that make it the start of a transaction instead.
  beginNot?: string[];
  // Statements that run to the next terminator line, or the end of the text, whatever their
  // semicolons (a PL/SQL unit, a routine's batch).
  batch?: RegExp;
}

// A search request over the connection's saved index pattern.
function searchTemplate(database: string, rows: number): string {
  let index = '*';
  try {
    const settings = JSON.parse(database);
    if (typeof settings?.indexPattern === 'string') index = settings.indexPattern;
  } catch {
    // no settings yet: every index
  }
  return JSON.stringify({ index, query: { match_all: {} }, size: rows }, null, 2);
}

// A find over a collection the user names.
function documentTemplate(_database: string, rows: number): string {
  return documentBrowse('', rows);
}

function documentBrowse(collection: string, rows: number): string {
  return JSON.stringify({ collection, filter: {}, projection: {}, limit: rows }, null, 2);
}

// The keys of one pattern of the key tree (every key for the tree's "keys" entry).
function keyBrowse(target: { table: string }): string {
  const pattern = target.table.includes('*') ? target.table : '*';
  return JSON.stringify({ command: 'SCAN', args: ['0', 'MATCH', pattern] }, null, 2);
}

function searchBrowse(target: { table: string }, rows: number): string {
  return JSON.stringify({ index: target.table, query: { match_all: {} }, size: rows }, null, 2);
}

// A Query on the first table of the connection's scope, its key left for the user to fill in.
function keyReadTemplate(database: string): string {
  let table = 'TESSARY_ENTER_TABLE';
  try {
    const settings = JSON.parse(database);
    if (Array.isArray(settings?.tables) && typeof settings.tables[0] === 'string') table = settings.tables[0];
  } catch {
    // no settings to read the table from
  }
  return keyQuery(table);
}

function keyQuery(table: string): string {
  return JSON.stringify(
    {
      operation: 'query',
      table,
      keyConditionExpression: '#pk = :pk',
      expressionAttributeNames: { '#pk': 'TESSARY_ENTER_PARTITION_KEY_NAME' },
      expressionAttributeValues: { ':pk': { S: 'TESSARY_ENTER_PARTITION_KEY_VALUE' } },
      limit: 100,
    },
    null,
    2,
  );
}

const MYSQL_SCRIPT: ScriptRules = {
  backslashEscapes: true, doubleQuotedStrings: true, backtickNames: true, hashComments: 'any', dashCommentNeedsSpace: true,
  delimiterDirective: true, implicitCommitDdl: true,
  blocks: { begin: /^(CREATE( OR REPLACE)?( DEFINER = \S+( @ \S+)?)?( AGGREGATE)? (PROCEDURE|FUNCTION|TRIGGER|EVENT)|BEGIN NOT ATOMIC|\S+ : BEGIN)\b/ },
};
const SQLITE_SCRIPT: ScriptRules = { backtickNames: true, bracketNames: true, blocks: { begin: /^CREATE( TEMP| TEMPORARY)? TRIGGER\b/ } };
const MYSQL_QUOTING: SourceKind['quoting'] = { identifier: 'backtick', string: 'utf8Hex' };

// The connection form's catalogue, in its order.
// A row of the catalogue: a kind the backend knows, by its name.
export type CatalogueKind = SourceKind & { id: KindName };

export const SOURCE_KINDS: CatalogueKind[] = [
  {
    id: 'postgres', label: 'PostgreSQL', badge: 'PG', description: 'Server database', port: 5432, urlSchemes: ['postgres', 'postgresql'], ssh: true, clientIdentity: true, formatter: 'postgresql', dialect: 'PostgreSQL',
    quoting: { string: 'escapeString' },
    script: {
      escapeStrings: true, standardConformingStrings: true, unicodeStrings: true, dollarQuotes: 'tagged', nestedComments: true,
      lineCommentEndsAtCr: true, copyFromStdin: true, dollarParameters: true, questionIsOperator: true,
      blocks: { begin: /^CREATE( OR REPLACE)? (FUNCTION|PROCEDURE)\b/ },
    },
  },
  {
    id: 'clickhouse', label: 'ClickHouse', badge: 'CH', description: 'Analytical server database', port: 8123, urlSchemes: ['clickhouse'], ssh: true, testWithSavedSecret: true,
    defaultDatabase: 'default', defaultUser: 'default',
    formatter: 'clickhouse', quoting: { identifier: 'doubleBackslash', string: 'backslash' },
    script: { backslashEscapes: true, backtickNames: true, backslashInNames: true, hashComments: 'space', doubleSlashComments: true, nestedComments: true, dollarQuotes: 'word' },
  },
  {
    id: 'mysql', label: 'MySQL', badge: 'MY', description: 'Server database', port: 3306, urlSchemes: ['mysql'], ssh: true,
    formatter: 'mysql', dialect: 'MySQL', script: MYSQL_SCRIPT, quoting: MYSQL_QUOTING,
  },
  {
    id: 'mariadb', label: 'MariaDB', badge: 'MA', description: 'Server database', port: 3306, urlSchemes: ['mariadb'], ssh: true,
    formatter: 'mariadb', dialect: 'MariaSQL', script: MYSQL_SCRIPT, quoting: MYSQL_QUOTING,
  },
  {
    id: 'sqlite', label: 'SQLite', badge: 'SL', description: 'Local database file', port: 0, form: 'databaseFile', formatter: 'sqlite', dialect: 'SQLite',
    script: { ...SQLITE_SCRIPT, dotCommands: true },
  },
  { id: 'libsql', label: 'libSQL / Turso', badge: 'LS', description: 'Remote SQLite · read-only preview', port: 443, readOnly: true, formatter: 'sqlite', dialect: 'SQLite', script: SQLITE_SCRIPT },
  {
    id: 'redis', label: 'Redis', badge: 'RD', description: 'Key-value server', port: 6379, urlSchemes: ['redis', 'rediss'], ssh: true, defaultDatabase: '0',
    jsonQueries: true, browseTemplate: keyBrowse,
  },
  { id: 'mongodb', label: 'MongoDB', badge: 'MG', description: 'Document server', port: 27017, urlSchemes: ['mongodb'], ssh: true, testWithSavedSecret: true,
    queryTemplate: documentTemplate, jsonQueries: true, browseTemplate: (t, rows) => documentBrowse(t.table, rows) },
  {
    id: 'elasticsearch', label: 'Elasticsearch', badge: 'ES', description: 'Search and analytics · read-only preview', port: 9200, readOnly: true,
    form: 'search', searchSettings: { apiKey: true }, queryTemplate: searchTemplate, jsonQueries: true, browseTemplate: searchBrowse,
  },
  {
    id: 'opensearch', label: 'OpenSearch', badge: 'OS', description: 'Search and analytics · read-only preview', port: 9200, readOnly: true,
    form: 'search', searchSettings: { apiKey: false }, queryTemplate: searchTemplate, jsonQueries: true, browseTemplate: searchBrowse,
  },
  {
    id: 'oracle', label: 'Oracle', badge: 'OR', description: 'Server database · requires Instant Client', port: 1521, urlSchemes: ['oracle'],
    formatter: 'plsql', dialect: 'PLSQL',
    script: {
      qQuotes: true, terminatorLine: /^\/$/, implicitCommitDdl: true,
      blocks: { batch: /^(DECLARE|BEGIN|CREATE( OR REPLACE)?( EDITIONABLE| NONEDITIONABLE)? (FUNCTION|PROCEDURE|PACKAGE|TRIGGER|TYPE|LIBRARY))\b/ },
    },
    databaseLabel: 'Service name', tlsLabel: 'Use TCPS', noCaCertificate: true,
    formNote: 'Needs Oracle Instant Client in ~/.tessary/instantclient, or in the folder TESSARY_ORACLE_CLIENT_DIR names. TCPS uses the wallet configured in the client.',
  },
  {
    id: 'sqlserver', label: 'SQL Server', badge: 'MS', description: 'Server database', port: 1433, urlSchemes: ['sqlserver', 'mssql'], ssh: true, formatter: 'transactsql', dialect: 'MSSQL',
    script: {
      bracketNames: true, nestedComments: true, terminatorLine: /^GO(\s+\d+)?\s*;?$/i,
      blocks: {
        begin: /^/, beginNot: ['TRAN', 'TRANSACTION', 'DISTRIBUTED', 'DIALOG', 'CONVERSATION'],
        batch: /^((CREATE( OR ALTER)?|ALTER) (PROC|PROCEDURE|FUNCTION|TRIGGER))\b/,
      },
    },
    quoting: { identifier: 'bracket', string: 'national' },
  },
  { id: 'duckdb', label: 'DuckDB', badge: 'DU', description: 'Local database file', port: 0, form: 'databaseFile', formatter: 'duckdb', dialect: 'PostgreSQL',
    script: { escapeStrings: true, dollarQuotes: 'tagged', nestedComments: true, lineCommentEndsAtCr: true, dollarParameters: true } },
  { id: 'snowflake', label: 'Snowflake', badge: 'SF', description: 'Cloud warehouse', port: 443, formatter: 'snowflake', form: 'accountToken',
    quoting: { string: 'backslashDoubled' }, script: { backslashEscapes: true, doubleSlashComments: true, dollarQuotes: 'plain' } },
  {
    id: 'redshift', label: 'Amazon Redshift', badge: 'RS', description: 'Cloud warehouse · read-only preview', port: 443, readOnly: true, formatter: 'redshift', dialect: 'PostgreSQL',
    script: { backslashEscapes: true, dollarQuotes: 'tagged', dollarParameters: true, questionIsOperator: true },
    quoting: { string: 'backslashDoubled' }, form: 'awsTarget', apiHost: 'redshift-data.{region}.amazonaws.com',
  },
  {
    id: 'bigquery', label: 'BigQuery', badge: 'BQ', description: 'Cloud warehouse', port: 443, formatter: 'bigquery', form: 'projectCredential',
    quoting: { identifier: 'backtickBackslash', string: 'backslashOneLine' },
    script: { backslashEscapes: true, doubleQuotedStrings: true, backtickNames: true, backslashInNames: true, rawStrings: true, tripleQuotes: true, hashComments: 'any' },
    apiHost: 'bigquery.googleapis.com',
  },
  {
    id: 'databricks', label: 'Databricks', badge: 'DB', description: 'SQL warehouse · read-only preview', port: 443, readOnly: true, formatter: 'spark',
    form: 'workspaceToken', quoting: { identifier: 'backtick', string: 'backslash' },
    script: { backslashEscapes: true, doubleQuotedStrings: true, backtickNames: true, rawStrings: true, nestedComments: true },
    targetFields: [
      { key: 'warehouseId', label: 'Warehouse ID', placeholder: '1234567890abcdef' },
      { key: 'catalog', label: 'Catalog', placeholder: 'main' },
      { key: 'schema', label: 'Schema', placeholder: 'default' },
    ],
  },
  {
    id: 'dynamodb', label: 'Amazon DynamoDB', badge: 'DY', description: 'Key-value and document database · read-only', port: 443, readOnly: true,
    form: 'awsTables', apiHost: 'dynamodb.{region}.amazonaws.com', queryTemplate: keyReadTemplate,
    jsonQueries: true, browseTemplate: (t) => keyQuery(t.table),
    templatePlaceholder: {
      marker: 'TESSARY_ENTER_',
      refusal: 'Replace the partition key placeholders with your key name and a typed value before running this query.',
    },
  },
  {
    id: 'trino', label: 'Trino', badge: 'TR', description: 'Distributed SQL · read-only preview', port: 443, readOnly: true, formatter: 'trino',
    targetFields: [
      { key: 'catalog', label: 'Catalog', required: true },
      { key: 'schema', label: 'Schema', required: true },
    ],
  },
];

// The URL example of the form of `k`: its own scheme and port, or none for a kind without URLs.
export function urlExample(k: SourceKind): string | null {
  const scheme = k.urlSchemes?.[0];
  return scheme ? `${scheme}://user@host:${k.port}/${k.defaultDatabase ?? 'database'}` : null;
}

// The kind a new form or a tab without a connection starts from: the catalogue's first.
export const DEFAULT_KIND = SOURCE_KINDS[0].id;

const BY_ID = new Map<string, SourceKind>(SOURCE_KINDS.map((k) => [k.id, k]));

// The row of `id`; an unknown kind has no traits.
export function sourceKind(id: string | null | undefined): SourceKind {
  return (id ? BY_ID.get(id) : undefined) ?? { id: id ?? '', label: id ?? '', description: '', port: 0, badge: (id ?? '').slice(0, 2).toUpperCase() };
}
