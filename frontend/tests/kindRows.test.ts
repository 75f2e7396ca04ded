// The window's kind rows against the backend's descriptors: tests/support/kind_cases.json holds
// each kind's traits as its descriptor has them (tests/connections/window_rows_test.cpp checks
// that), and every row of the catalogue must say the same.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { SOURCE_KINDS, type SourceKind } from '../src/lib/kindCatalogue';

interface KindTraits {
  label: string;
  readOnly: boolean;
  ssh: boolean;
  clientIdentity: boolean;
  savedSecretTest: boolean;
  localFile: boolean;
  jsonQueries: boolean;
  implicitCommitDdl: boolean;
}

const DESCRIPTORS: Record<string, KindTraits> = JSON.parse(
  readFileSync(join(__dirname, '../../tests/support/kind_cases.json'), 'utf8')).kinds;

// What a row says of each trait. An always read-only kind's test may use the saved secret too; a
// local database file is the form's file family.
function traitsOf(row: SourceKind): KindTraits {
  return {
    label: row.label,
    readOnly: !!row.readOnly,
    ssh: !!row.ssh,
    clientIdentity: !!row.clientIdentity,
    savedSecretTest: !!row.readOnly || !!row.testWithSavedSecret,
    localFile: row.form === 'databaseFile',
    jsonQueries: !!row.jsonQueries,
    implicitCommitDdl: !!row.script?.implicitCommitDdl,
  };
}

describe('the kind rows', () => {
  it('name every kind of the backend once', () => {
    expect(SOURCE_KINDS.map((k) => k.id).sort()).toEqual(Object.keys(DESCRIPTORS).sort());
  });

  it.each(SOURCE_KINDS.map((k) => [k.id, k] as const))('%s says what its descriptor says', (id, row) => {
    expect(traitsOf(row)).toEqual(DESCRIPTORS[id]);
  });

  // The mark beside a connection, a tab's kind and a history row tells the kinds apart.
  it('give every kind a two-letter mark of its own', () => {
    const badges = SOURCE_KINDS.map((k) => k.badge);
    expect(badges.every((b) => /^[A-Z]{2}$/.test(b))).toBe(true);
    expect(new Set(badges).size).toBe(SOURCE_KINDS.length);
  });

  // The backend's settings check refuses port 0 for every kind but a local database file.
  it('give a port to every kind but a local database file', () => {
    expect(SOURCE_KINDS.filter((k) => (k.port === 0) !== DESCRIPTORS[k.id]?.localFile).map((k) => k.id)).toEqual([]);
  });
});
