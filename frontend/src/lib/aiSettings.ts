// The AI part of the settings record (settings_get): the active provider and one profile per
// provider kind, with the defaults shown before the backend answers and in the browser preview.
export interface ProviderProfile {
  provider: string;
  model: string;
  baseUrl: string | null;
  hasKey: boolean;
  keyStorage: 'none' | 'session' | 'vault';
}

export interface AiSettings {
  activeProvider: string;
  profiles: ProviderProfile[];
}

// The reply of settings_models: the models sorted by ID, and whether the provider has more.
export interface ProviderModels {
  models: { value: string; label: string }[];
  partial: boolean;
}

export const PROVIDERS = [
  { value: 'openai', label: 'OpenAI' },
  { value: 'ollama', label: 'Local Ollama' },
  { value: 'claude', label: 'Claude · Anthropic' },
  { value: 'gemini', label: 'Gemini · Google' },
  { value: 'compatible', label: 'OpenAI-compatible' },
];

export function defaultAiSettings(): AiSettings {
  return {
    activeProvider: 'openai',
    profiles: PROVIDERS.map((p) => ({
      provider: p.value,
      model: p.value === 'openai' ? 'gpt-6-luna' : '',
      baseUrl: null,
      hasKey: false,
      keyStorage: 'none' as const,
    })),
  };
}
