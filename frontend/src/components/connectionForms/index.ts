// The connection form's fields, one component per form family: `<Family>Form.vue` in this folder
// is the family `<family>` that a kind's row names (`form` in sourceKinds.ts; absent, `server`).
// A new family is a new file here: neither the form nor this map changes.
import type { Component } from 'vue';
import type { SourceKind } from '../../lib/kindCatalogue';

const files = import.meta.glob<Component>('./*Form.vue', { eager: true, import: 'default' });

export const FORM_FAMILIES: ReadonlyMap<string, Component> = new Map(
  Object.entries(files).map(([path, component]) => {
    const base = path.slice('./'.length, -'Form.vue'.length);
    return [base[0].toLowerCase() + base.slice(1), component];
  }),
);

export const DEFAULT_FAMILY = 'server';

export function familyOf(kind: SourceKind): string {
  return kind.form ?? DEFAULT_FAMILY;
}

// The component of the kind's family; a kind never names a family without one (a test holds
// every row to it).
export function familyForm(kind: SourceKind): Component | undefined {
  return FORM_FAMILIES.get(familyOf(kind));
}
