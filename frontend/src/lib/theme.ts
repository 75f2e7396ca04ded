// One theme for the whole window: the preference (dark, light or system) resolved against the
// system's colour scheme, which the web view takes from the toolkit, so "system" agrees with the
// shell's menu bar and dialogs. The component kit, the editor and the grid all read it; the
// editor's own colours are in editorTheme.ts, which loads with the editor and not before.
import { ref, type Ref } from 'vue';

export type ThemeName = 'dark' | 'light';

export function resolveTheme(preference: string | undefined, systemDark: boolean): ThemeName {
  if (preference === 'light') return 'light';
  if (preference === 'system') return systemDark ? 'dark' : 'light';
  return 'dark';
}

// The system's scheme, kept current while the window runs.
export function useSystemDark(): Ref<boolean> {
  const q = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  const dark = ref(!!q?.matches);
  q?.addEventListener?.('change', (e) => (dark.value = e.matches));
  return dark;
}

// The theme the window shows now; App keeps it current.
export const activeTheme = ref<ThemeName>('dark');
