import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import BatchImportDialog from '../src/components/BatchImportDialog.vue';
import { commandsOf } from '../src/lib/batchImport';
import { capabilitiesOf, installBridge, removeBridge, settle } from './stubBridge';

afterEach(() => {
  removeBridge();
  document.body.innerHTML = '';
});

const byId = (id: string) => document.body.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const click = (id: string) => (byId(id) as HTMLButtonElement).click();
const text = (id: string) => byId(id)?.textContent?.trim() ?? null;

describe('Batch import dialog', () => {
  it('names the three commands from the offered family, and none for an offer without a command word', () => {
    expect(commandsOf({ family: 'redis', items: 'keys', collection: false })).toEqual({
      open: 'redis_import_open', apply: 'redis_import_apply', discard: 'redis_import_discard' });
    for (const family of ['', 'Redis', 'x; y', '../a', '1a']) {
      expect(commandsOf({ family, items: 'keys', collection: false })).toBeNull();
    }
    expect(commandsOf(null)).toBeNull();
  });
  it('documents: a collection, the sample as JSON trees, Apply with a cancellable query id and a partial outcome as a warning', async () => {
    const offer = capabilitiesOf('mongodb').batchImport!;
    let release: (v: unknown) => void = () => {};
    const bridge = installBridge({
      mongo_import_open: () => ({ token: 't1', fileName: 'docs.json', collection: 'items', documents: 10, bytes: 120,
        sample: ['{"_id":{"$oid":"0123456789abcdef01234567"},"n":{"$numberInt":"1"}}'] }),
      mongo_import_apply: () => new Promise((r) => (release = r)),
      cancel_read_query: () => null,
    });
    const w = mount(BatchImportDialog, { props: { connectionId: 'c1', offer, commands: commandsOf(offer)! }, attachTo: document.body });
    await flushPromises();
    const input = byId('batch-import-collection')!.querySelector('input') as HTMLInputElement;
    input.value = 'items';
    input.dispatchEvent(new Event('input'));
    click('batch-import-choose');
    await settle(5);
    expect(bridge.calls[0]).toEqual({ name: 'mongo_import_open', args: { connectionId: 'c1', collection: 'items' } });
    expect(text('batch-import-summary')).toBe('docs.json → items · 10 documents · 120 bytes');
    expect(byId('batch-import-sample')!.querySelectorAll('.json-key')[0].textContent).toBe('_id');
    expect(text('batch-import-warning')).toContain('Inserts apply one document at a time.');
    click('batch-import-apply');
    await settle(5);
    const queryId = bridge.calls.find((c) => c.name === 'mongo_import_apply')!.args.queryId;
    click('batch-import-cancel');
    await settle(5);
    expect(bridge.calls.find((c) => c.name === 'cancel_read_query')!.args).toEqual({ queryId });
    release({ inserted: 3, total: 10, complete: false, message: 'Import cancelled. 3 of 10 inserts were acknowledged.' });
    await settle(5);
    expect(byId('batch-import-outcome')!.className).toBe('error');
    expect(text('batch-import-outcome')).toBe('Import cancelled. 3 of 10 inserts were acknowledged.');
    expect(byId('batch-import-apply')).toBeNull();
    w.unmount();
    await settle(5);
    expect(bridge.names()).not.toContain('mongo_import_discard');  // applied: nothing to discard
    expect(bridge.violations).toEqual([]);
  });

  it('keys: lines as written, and closing the review discards it', async () => {
    const offer = capabilitiesOf('redis').batchImport!;
    const bridge = installBridge({
      redis_import_open: () => ({ token: 't2', fileName: 'keys.json', documents: 1, bytes: 90, sample: ['Key hex: 6b31 · expiry: -1'] }),
      redis_import_discard: () => null,
    });
    const w = mount(BatchImportDialog, { props: { connectionId: 'c2', offer, commands: commandsOf(offer)! }, attachTo: document.body });
    await flushPromises();
    expect(byId('batch-import-collection')).toBeNull();
    click('batch-import-choose');
    await settle(5);
    expect(bridge.calls[0]).toEqual({ name: 'redis_import_open', args: { connectionId: 'c2' } });
    expect(text('batch-import-line')).toBe('Key hex: 6b31 · expiry: -1');
    expect(text('batch-import-warning')).toContain('Inserts apply one key at a time.');
    click('batch-import-discard');
    await settle(5);
    expect(bridge.calls.find((c) => c.name === 'redis_import_discard')!.args).toEqual({ token: 't2' });
    expect(w.emitted('close')).toHaveLength(1);
    expect(bridge.violations).toEqual([]);
  });
});
