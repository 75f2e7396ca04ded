import { afterEach, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import AiSettings from '../src/components/AiSettings.vue';
import { installBridge, removeBridge, settle } from './stubBridge';

afterEach(() => {
  removeBridge();
  document.body.innerHTML = '';
});

function view(hasKey: boolean) {
  return {
    preferences: {},
    activeProvider: 'claude',
    profiles: [
      { provider: 'openai', model: 'gpt-6-luna', baseUrl: null, hasKey: false, keyStorage: 'none' },
      { provider: 'claude', model: 'claude-x', baseUrl: null, hasKey, keyStorage: hasKey ? 'vault' : 'none' },
      { provider: 'compatible', model: '', baseUrl: 'http://127.0.0.1:9/v1', hasKey: false, keyStorage: 'none' },
    ],
  };
}

async function mounted(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const bridge = installBridge(handlers);
  const w = mount(AiSettings, { attachTo: document.body });
  await flushPromises();
  await settle();
  return { bridge, w };
}

const note = (w: ReturnType<typeof mount>) => w.get('[data-testid=ai-note]').text();

describe('AI settings', () => {
  it('shows the active profile, saves it with the typed key once and reads the settings again', async () => {
    let stored = false;
    const { bridge, w } = await mounted({
      settings_get: () => view(stored),
      provider_save: () => {
        stored = true;
        return null;
      },
    });
    expect((w.get('[data-testid=ai-model] input').element as HTMLInputElement).value).toBe('claude-x');
    expect(w.find('[data-testid=ai-base-url]').exists()).toBe(false);
    await w.get('[data-testid=ai-key] input').setValue('sk-secret');
    await w.get('[data-testid=ai-remember]').trigger('click');
    await w.get('[data-testid=ai-save]').trigger('click');
    await settle();
    expect(bridge.calls.find((c) => c.name === 'provider_save')?.args).toEqual({
      input: { provider: 'claude', model: 'claude-x', baseUrl: null, apiKey: 'sk-secret', rememberKey: true },
    });
    expect(note(w)).toBe('AI profile saved. Ask will use this provider and model.');
    expect(bridge.names().filter((n) => n === 'settings_get')).toHaveLength(2);
    // The key is not kept in the form once the backend has it.
    expect((w.get('[data-testid=ai-key] input').element as HTMLInputElement).value).toBe('');
    expect(bridge.violations).toEqual([]);

    await w.get('[data-testid=ai-forget]').trigger('click');
    await settle();
    expect(bridge.calls.at(-2)).toEqual({ name: 'provider_forget', args: { provider: 'claude' } });
    expect(note(w)).toBe('Provider key removed from this device and session.');
    w.unmount();
  });

  const listed = (ids: string[]) => ids.map((id) => ({ value: id, label: `Label ${id}` }));

  it.each([
    ['ai-load-models', listed(['m1', 'm2']), '2 models loaded from this provider.'],
    ['ai-test', listed(['m1', 'm2', 'm3']), 'Connection works: 3 models.'],
    ['ai-test', [], 'Connection works.'],
  ])('%s with %j answers %s', async (button, models, sentence) => {
    const { bridge, w } = await mounted({ settings_get: () => view(false), settings_models: () => ({ models, partial: false }) });
    await w.get(`[data-testid=${button}]`).trigger('click');
    await settle();
    expect(bridge.calls.at(-1)).toEqual({ name: 'settings_models', args: { request: { provider: 'claude', apiKey: '', baseUrl: null } } });
    expect(note(w)).toBe(sentence);
    w.unmount();
  });

  it('shows each model by its label and stores its value as the model', async () => {
    const { bridge, w } = await mounted({
      settings_get: () => view(false),
      settings_models: () => ({ models: [{ value: 'claude-opus-4-1', label: 'Claude Opus 4.1' }, { value: 'claude-x', label: 'Claude X' }], partial: true }),
      provider_save: () => null,
    });
    expect(w.find('[data-testid=ai-models]').exists()).toBe(false);
    await w.get('[data-testid=ai-load-models]').trigger('click');
    await settle();
    const picker = w.findAllComponents({ name: 'Select' }).find((c) => c.attributes('data-testid') === 'ai-models');
    expect(picker?.props('options')).toEqual([
      { label: 'Claude Opus 4.1', value: 'claude-opus-4-1' },
      { label: 'Claude X', value: 'claude-x' },
    ]);
    expect(picker?.props('value')).toBe('claude-x');
    picker?.vm.$emit('update:value', 'claude-opus-4-1');
    await settle();
    expect((w.get('[data-testid=ai-model] input').element as HTMLInputElement).value).toBe('claude-opus-4-1');
    await w.get('[data-testid=ai-save]').trigger('click');
    await settle();
    expect(bridge.calls.find((c) => c.name === 'provider_save')?.args).toEqual({
      input: { provider: 'claude', model: 'claude-opus-4-1', baseUrl: null, apiKey: '', rememberKey: false },
    });
    expect(bridge.violations).toEqual([]);
    w.unmount();
  });

  it('sends the base URL only for the compatible provider, and shows the backend sentence of a failure', async () => {
    const { bridge, w } = await mounted({
      settings_get: () => view(false),
      settings_models: () => {
        throw 'The provider did not answer.';
      },
    });
    // The select's options live in a popup: pick the provider through the component's event.
    w.findComponent({ name: 'Select' }).vm.$emit('update:value', 'compatible');
    await settle();
    expect((w.get('[data-testid=ai-base-url] input').element as HTMLInputElement).value).toBe('http://127.0.0.1:9/v1');
    await w.get('[data-testid=ai-load-models]').trigger('click');
    await settle();
    expect(bridge.calls.at(-1)?.args).toEqual({ request: { provider: 'compatible', apiKey: '', baseUrl: 'http://127.0.0.1:9/v1' } });
    expect(note(w)).toBe('The provider did not answer.');
    w.unmount();
  });
});
