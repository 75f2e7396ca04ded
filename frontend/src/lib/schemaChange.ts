// Schema change requests as the dialog builds them: per-kind column types, typed defaults, and
// the additive migration draft of a schema compare.
import { invoke } from './bridge';
import type { SchemaChangeOutcome, SchemaChangeRequest, SchemaDataType, SchemaLiteral } from './commands';
import type { ConnectionCapabilities } from './capabilities';
import { quoteIdentifier } from './quoting';

export type { SchemaChangeOperation, SchemaChangeOutcome, SchemaChangeRequest, SchemaColumnSpec } from './commands';

// The database's exact statement for the change, nothing applied.
export function previewSchemaChange(request: SchemaChangeRequest) {
  return invoke('schema_change_preview', { request });
}

// The same request with `confirmed` set; an unknown outcome is never sent again from here.
export function applySchemaChange(request: SchemaChangeRequest) {
  return invoke('schema_change_apply', { request });
}

export type DataType = SchemaDataType;
export const OPERATIONS = ['Create table', 'Add column', 'Rename column', 'Create index'] as const;
export type OperationLabel = (typeof OPERATIONS)[number];

const ORDER: DataType[] = ['text', 'integer', 'real', 'boolean', 'date', 'timestamp', 'blob', 'json'];

// The column types the dialog offers, in this order, under the names the backend gave for the
// connection (its capabilities' schemaTypes).
export function typeOptions(labels: readonly (string | null)[] | null | undefined): { label: string; value: DataType }[] {
  const names = labels ?? [];
  return ORDER.map((value, i) => ({ label: names[i], value })).filter((o): o is { label: string; value: DataType } => !!o.label);
}

type Offers = Pick<ConnectionCapabilities, 'schemaChanges' | 'schemaCompare'> | null | undefined;

export function offersSchemaChanges(capabilities: Offers, readOnly: boolean, importedFile: boolean): boolean {
  return !!capabilities?.schemaChanges && !readOnly && !importedFile;
}

// Only where the connection's dialect takes the draft's `ALTER TABLE … ADD COLUMN <name> <type>`
// as written, as the backend says.
export function offersSchemaCompare(capabilities: Offers, readOnly: boolean): boolean {
  return !!capabilities?.schemaCompare && !readOnly;
}

export type DefaultKind = 'No default' | 'Text' | 'Integer' | 'Real number' | 'Boolean' | 'NULL';
export const DEFAULT_KINDS: DefaultKind[] = ['No default', 'Text', 'Integer', 'Real number', 'Boolean', 'NULL'];

export type Literal = SchemaLiteral;

export function defaultLiteral(kind: DefaultKind, text: string): Literal | null | string {
  switch (kind) {
    case 'No default':
      return null;
    case 'NULL':
      return { kind: 'null' };
    case 'Text':
      return { kind: 'text', value: text };
    case 'Integer': {
      const t = text.trim();
      if (!/^-?\d+$/.test(t) || !Number.isSafeInteger(Number(t))) return 'Integer defaults are whole numbers within the safe integer range.';
      return { kind: 'integer', value: Number(t) };
    }
    case 'Real number': {
      const t = text.trim();
      if (!/^-?\d+(\.\d+)?$/.test(t)) return 'Real number defaults are simple decimals such as 12.5.';
      return { kind: 'real', value: t };
    }
    case 'Boolean': {
      const t = text.trim().toLowerCase();
      if (t !== 'true' && t !== 'false') return 'Boolean defaults are true or false.';
      return { kind: 'boolean', value: t === 'true' };
    }
  }
}

export interface MetadataColumn {
  name: string;
  dataType: string;
  nullable: boolean;
  defaultExpression?: string | null;
}

export const DRAFT_LIMIT = 32;
export const DRAFT_TOO_LARGE = 'Manual SQL required: the conservative draft is limited to 32 additive columns.';

// Columns of the reference table missing from the target, as ADD COLUMN statements; changes to
// existing columns are listed, never drafted.
export function migrationDraft(
  reference: MetadataColumn[], target: MetadataColumn[], targetSchema: string, targetTable: string, source: string,
): { sql: string; differences: string[] } | string {
  const have = new Map(target.map((c) => [c.name, c]));
  const missing = reference.filter((c) => !have.has(c.name));
  const differences: string[] = [];
  for (const c of reference) {
    const t = have.get(c.name);
    if (!t) differences.push(`Missing column ${c.name} (${c.dataType})`);
    else if (t.dataType !== c.dataType) differences.push(`Column ${c.name}: ${t.dataType} in the target, ${c.dataType} in the reference`);
    else if (t.nullable !== c.nullable) differences.push(`Column ${c.name}: nullability differs`);
  }
  for (const t of target) if (!reference.some((c) => c.name === t.name)) differences.push(`Extra column ${t.name} in the target`);
  if (missing.length > DRAFT_LIMIT) return DRAFT_TOO_LARGE;
  const table = `${quoteIdentifier(targetSchema, source)}.${quoteIdentifier(targetTable, source)}`;
  // Added columns are nullable so the draft never fails on existing rows.
  // A SQLite column may have no declared type; the draft then declares none either.
  const sql = missing
    .map((c) => `ALTER TABLE ${table} ADD COLUMN ${quoteIdentifier(c.name, source)}${c.dataType.trim() ? ` ${c.dataType.trim()}` : ''};`)
    .join('\n');
  return { sql, differences };
}

export const INVALID_SCHEMA_CHANGE_OUTCOME = 'The database returned an invalid schema change outcome.';

// schema_change_apply's reply, or null when it is not one.
export function readSchemaChangeOutcome(v: unknown): SchemaChangeOutcome | null {
  const o = v as SchemaChangeOutcome | null;
  if (!o || typeof o !== 'object' || !['applied', 'failed', 'unknown'].includes(o.status)) return null;
  if (o.message !== undefined && o.message !== null && typeof o.message !== 'string') return null;
  return o;
}
