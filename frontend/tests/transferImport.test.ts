import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { reactive } from 'vue';
import TableDocument from '../src/components/TableDocument.vue';
import TransferImportDialog from '../src/components/TransferImportDialog.vue';
import { APP } from '../src/lib/context';
import { tableRef } from '../src/lib/explore';
import { newDocument } from '../src/lib/layout';
import { initialChoices, ImportColumn, mappingsOf, OMIT, readPreview, readStatus, required } from '../src/lib/transferImport';
import { capabilitiesOf, installBridge, removeBridge } from './stubBridge';

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
  document.body.innerHTML = '';
});

const col = (name: string, more: Partial<ImportColumn> = {}): ImportColumn => ({ name, dataType: 'text', nullable: true, generated: false, identity: false, ...more });
const columns = [
  col('id', { dataType: 'integer', identity: true, nullable: false }),
  col('Name', { nullable: false }),
  col('qty', { dataType: 'integer', nullable: false, defaultExpression: '0' }),
  col('total', { generated: true }),
  col('note'),
];
const preview = {
  token: '11111111-1111-4111-8111-111111111111',
  headers: ['name', 'QTY', 'extra'],
  sample: [['Ada', '2', 'x']],
  sampleTruncated: false,
  rowCount: '1',
  columns,
  eligible: true,
};

describe('transfer import rules', () => {
  it('reads replies strictly and maps by name ignoring case', () => {
    expect(readPreview(null)).toBeNull();
    expect(readPreview({ ...preview, rowCount: 1 })).toBe('Import preview was malformed.');
    expect(readPreview({ ...preview, columns: [{ name: 'x' }] })).toBe('Import preview was malformed.');
    expect(readPreview({ ...preview, token: '' })).toBe('Import preview was malformed.');
    expect(readPreview(preview)).toEqual(preview);
    expect(readStatus({ jobId: 'j', status: 'running', rows: '3' }, 'j')).toEqual({ jobId: 'j', status: 'running', rows: '3' });
    expect(readStatus({ jobId: 'k', status: 'running', rows: '3' }, 'j')).toBe('Import status was malformed.');
    expect(readStatus({ jobId: 'j', status: 'done', rows: '3' }, 'j')).toBe('Import status was malformed.');
    expect(readStatus({ jobId: 'j', status: 'failed', rows: 3 }, 'j')).toBe('Import status was malformed.');

    const choices = initialChoices(columns, preview.headers);
    expect(choices).toEqual([OMIT, '0', '1', OMIT, OMIT]);
    expect(columns.map(required)).toEqual([false, true, false, false, false]);
    expect(mappingsOf(columns, choices)).toEqual([{ sourceIndex: 0, targetColumn: 'Name' }, { sourceIndex: 1, targetColumn: 'qty' }]);
    // Generated and identity columns are never sent, whatever the picker holds.
    expect(mappingsOf(columns, ['2', OMIT, OMIT, '0', '2'])).toEqual([{ sourceIndex: 2, targetColumn: 'note' }]);
  });
});

function mountDialog(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
  const bridge = installBridge(handlers);
  const w = mount(TransferImportDialog, { props: { connectionId: 'c1', schema: 'public', table: 'items' }, attachTo: document.body });
  return { bridge, w, body: () => document.body.textContent ?? '' };
}

const click = async (testid: string) => {
  (document.querySelector(`[data-testid="${testid}"]`) as HTMLElement).click();
  await flushPromises();
};

describe('the transfer import dialog', () => {
  it('previews, maps, starts, follows the job every 250 ms and cancels it', async () => {
    vi.useFakeTimers();
    const statuses = [
      { jobId: 'j1', status: 'running', rows: '5' },
      { jobId: 'j1', status: 'running', rows: '12' },
      { jobId: 'j1', status: 'cancelled', rows: '0', message: 'Import cancelled after processing 12 rows; all changes were rolled back.' },
    ];
    const { bridge, w, body } = mountDialog({
      transfer_import_open: () => preview,
      transfer_import_start: () => ({ jobId: 'j1' }),
      transfer_import_status: () => statuses.shift(),
    });
    await click('import-choose');
    expect(bridge.calls[0].args).toEqual({ request: { connectionId: 'c1', schema: 'public', table: 'items', format: 'csv' } });
    expect(body()).toContain('An error rolls back the whole import.');
    expect(document.querySelector('[data-testid="import-row-count"]')?.textContent).toContain('1 rows');
    expect(document.querySelector('[data-testid="import-sample"]')?.textContent).toContain('Ada');
    expect([...document.querySelectorAll('[data-testid="import-required"]')].map((e) => e.closest('tr')?.getAttribute('data-column'))).toEqual(['Name']);
    expect((document.querySelector('[data-testid="import-start"]') as HTMLButtonElement).disabled).toBe(true);
    await click('import-confirm');
    await flushPromises();
    await click('import-start');
    expect(bridge.calls.find((c) => c.name === 'transfer_import_start')?.args).toEqual({
      request: { token: preview.token, mappings: [{ sourceIndex: 0, targetColumn: 'Name' }, { sourceIndex: 1, targetColumn: 'qty' }], nullToken: null, confirmed: true },
    });
    await vi.advanceTimersByTimeAsync(250);
    expect(document.querySelector('[data-testid="import-rows"]')?.textContent).toBe('5 rows written');
    await vi.advanceTimersByTimeAsync(250);
    expect(document.querySelector('[data-testid="import-rows"]')?.textContent).toBe('12 rows written');
    await click('import-cancel');
    expect(bridge.calls.find((c) => c.name === 'transfer_import_cancel')?.args).toEqual({ jobId: 'j1' });
    await vi.advanceTimersByTimeAsync(250);
    expect(document.querySelector('[data-testid="import-status"]')?.textContent).toBe('cancelled');
    expect(body()).toContain('Import cancelled after processing 12 rows; all changes were rolled back.');
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.names().filter((n) => n === 'transfer_import_status')).toHaveLength(3);
    // A started preview is not discarded.
    await click('import-close');
    expect(bridge.names()).not.toContain('transfer_import_discard');
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('shows a failure with its row, a reason instead of a preview, and discards what was never started', async () => {
    vi.useFakeTimers();
    let open: unknown = { ...preview, token: '', headers: [], sample: [], rowCount: '0', eligible: false, reason: 'view objects are read-only for native mapped import.' };
    const { bridge, w, body } = mountDialog({
      transfer_import_open: () => open,
      transfer_import_start: () => ({ jobId: 'j2' }),
      transfer_import_status: () => ({ jobId: 'j2', status: 'failed', rows: '0', message: 'Import failed after processing 2 rows; all changes were rolled back. Row 4 has 1 fields; expected 3.', errorRow: 4 }),
    });
    await click('import-choose');
    expect(document.querySelector('[data-testid="import-reason"]')?.textContent).toBe('view objects are read-only for native mapped import.');
    expect(document.querySelector('[data-testid="import-start"]')).toBeNull();
    open = preview;
    await click('import-choose');
    (document.querySelector('[data-testid="import-null-token"] input') as HTMLInputElement).value = 'NULL';
    document.querySelector('[data-testid="import-null-token"] input')?.dispatchEvent(new Event('input'));
    await click('import-confirm');
    await flushPromises();
    await click('import-start');
    expect((bridge.calls.find((c) => c.name === 'transfer_import_start')?.args.request as { nullToken: unknown }).nullToken).toBe('NULL');
    await vi.advanceTimersByTimeAsync(250);
    expect(body()).toContain('Row 4 has 1 fields; expected 3.');
    expect(document.querySelector('[data-testid="import-error-row"]')?.textContent).toBe('Row 4');
    w.unmount();

    // Choosing a file again, or closing, gives up the preview's token.
    const second = mountDialog({ transfer_import_open: () => preview, transfer_import_discard: () => null });
    await click('import-choose');
    await click('import-choose');
    await click('import-close');
    expect(second.bridge.calls.filter((c) => c.name === 'transfer_import_discard').map((c) => c.args)).toEqual([
      { token: preview.token }, { token: preview.token },
    ]);
    second.w.unmount();
  });

  it('says before the start that a target without transactions keeps acknowledged rows, and shows an unknown end whole', async () => {
    vi.useFakeTimers();
    const unknown = 'Import cancelled or connection changed. 3 row inserts were acknowledged and remain applied. The next insert may also have applied. ClickHouse imports are not transactional; verify the table before retrying. No rows were automatically retried.';
    const { w, body } = mountDialog({
      transfer_import_open: () => ({ ...preview, acknowledgedRowsRemain: true }),
      transfer_import_start: () => ({ jobId: 'j4' }),
      transfer_import_status: () => ({ jobId: 'j4', status: 'unknown', rows: '3', message: unknown }),
    });
    await click('import-choose');
    expect(body()).not.toContain('An error rolls back the whole import.');
    expect(document.querySelector('[data-testid="import-rows-remain"]')?.textContent).toBe(
      'This table is not transactional: rows acknowledged before a stop or an error remain in the table, and nothing is retried.');
    await click('import-confirm');
    await flushPromises();
    await click('import-start');
    await vi.advanceTimersByTimeAsync(250);
    expect(document.querySelector('[data-testid="import-status"]')?.textContent).toBe('unknown');
    expect(document.querySelector('[data-testid="import-rows"]')?.textContent).toBe('3 rows written');
    expect(document.querySelector('[data-testid="import-message"]')?.textContent).toBe(unknown);
    expect(readPreview({ ...preview, acknowledgedRowsRemain: 'yes' })).toBe('Import preview was malformed.');
    w.unmount();
  });

  it('stops polling after an hour and offers to retry', async () => {
    vi.useFakeTimers();
    const { w, body } = mountDialog({
      transfer_import_open: () => preview,
      transfer_import_start: () => ({ jobId: 'j3' }),
      transfer_import_status: () => ({ jobId: 'j3', status: 'running', rows: '1' }),
    });
    await click('import-choose');
    await click('import-confirm');
    await flushPromises();
    await click('import-start');
    await vi.advanceTimersByTimeAsync(250);
    vi.setSystemTime(Date.now() + 60 * 60 * 1000);
    await vi.advanceTimersByTimeAsync(250);
    expect(body()).toContain('Import status polling timed out. Retry status or cancel the job.');
    expect(document.querySelector('[data-testid="import-retry"]')).not.toBeNull();
    expect(document.querySelector('[data-testid="import-cancel"]')).not.toBeNull();
    w.unmount();
  });
});

describe('Explore offers the import as the backend says', () => {
  it('shows Import into table… only for a connection whose kind has an import target', async () => {
    for (const importTarget of [true, false]) {
      const bridge = installBridge({ connection_capabilities: () => capabilitiesOf('postgres', { importTarget }) });
      const doc = reactive({ ...newDocument('55555555-5555-4555-8555-555555555555', 'Explore'), table: tableRef('public', 'items'), sessionConnectionId: 'c1' });
      const app = {
        connections: {
          state: reactive({ sessions: [{ info: { id: 'c1', source: 'postgres', database: 'db', user: 'u', tls: false, readOnly: false }, savedId: null, name: 'P', settingsChanged: false, schema: { rows: [], truncated: false } }], saved: [], busy: false }),
          active: () => undefined,
        },
        preferences: { state: { preferences: { previewRows: 100 } } },
      };
      const w = mount(TableDocument, { props: { doc: doc as never }, attachTo: document.body, global: { provide: { [APP as symbol]: app } } });
      await flushPromises();
      expect(w.find('[data-testid="open-import"]').exists()).toBe(importTarget);
      expect(bridge.calls[0].args).toEqual({ connectionId: 'c1' });
      w.unmount();
      removeBridge();
    }
  });
});
