// Application updates as the About view shows them: what update_check answered, and the share of
// the download that update_install's progress messages report.
import { invoke } from './bridge';
import type { Channel, UpdateProgress } from './commands';

export type { UpdateInfo, UpdateProgress, UpdateStatus } from './commands';

export function checkForUpdate() {
  return invoke('update_check');
}

// Downloads and installs the offered update; `onProgress` is the channel of its progress messages.
export function installUpdate(onProgress: Channel) {
  return invoke('update_install', { onProgress });
}

// Restarts through the close protocol (the backend asks the page to close first).
export function requestRestart() {
  return invoke('workspace_request_restart');
}

export const UPDATES_DISABLED = 'This build does not receive automatic updates.';
export const UP_TO_DATE = 'Tessary is up to date.';

// One progress message: a JSON text (or an object) {downloaded, total}; null for anything else.
export function readProgress(message: unknown): UpdateProgress | null {
  let m = message;
  if (typeof m === 'string') {
    try {
      m = JSON.parse(m);
    } catch {
      return null;
    }
  }
  const r = (m ?? {}) as Record<string, unknown>;
  if (typeof r.downloaded !== 'number' || !Number.isFinite(r.downloaded) || r.downloaded < 0) return null;
  const total = typeof r.total === 'number' && Number.isFinite(r.total) && r.total > 0 ? r.total : null;
  return { downloaded: r.downloaded, total };
}

// The downloaded share, at most 1; null while the length is unknown.
export function progressFraction(p: UpdateProgress): number | null {
  return p.total === null ? null : Math.min(1, p.downloaded / p.total);
}

export function progressText(p: UpdateProgress): string {
  const f = progressFraction(p);
  const mb = (n: number) => (n / 1_048_576).toFixed(1);
  return f === null ? `Downloaded ${mb(p.downloaded)} MB…` : `Downloaded ${Math.floor(f * 100)}% (${mb(p.downloaded)} of ${mb(p.total!)} MB)…`;
}
