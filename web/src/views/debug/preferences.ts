import type { Endpoint, ParameterRow } from './request';

// The console's own choices, kept in this page's local storage.

export const DEBUG_PREFERENCES_KEY = 'vantrel.debug.preferences.v1';

export interface DebugPreferences { target: string; endpoint: Endpoint; parameters: ParameterRow[] }

const ENDPOINT_VALUES: readonly string[] = ['chat/completions', 'responses', 'messages'];

export function loadDebugPreferences(targets: readonly string[]): DebugPreferences {
  const defaults: DebugPreferences = { target: targets[0] ?? '', endpoint: 'chat/completions', parameters: [{ key: 'temperature', value: '0.2' }] };
  let stored: unknown;
  try {
    stored = JSON.parse(localStorage.getItem(DEBUG_PREFERENCES_KEY) ?? 'null');
  } catch {
    return defaults;
  }
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return defaults;
  const s = stored as Record<string, unknown>;
  const rowsOk = Array.isArray(s.parameters) && s.parameters.every((r) =>
    typeof r === 'object' && r !== null && typeof (r as ParameterRow).key === 'string' && typeof (r as ParameterRow).value === 'string');
  return {
    target: typeof s.target === 'string' && targets.includes(s.target) ? s.target : defaults.target,
    endpoint: typeof s.endpoint === 'string' && ENDPOINT_VALUES.includes(s.endpoint) ? (s.endpoint as Endpoint) : defaults.endpoint,
    parameters: rowsOk ? (s.parameters as ParameterRow[]).map((r) => ({ key: r.key, value: r.value })) : defaults.parameters,
  };
}

export function saveDebugPreferences(preferences: DebugPreferences): void {
  try {
    localStorage.setItem(DEBUG_PREFERENCES_KEY, JSON.stringify(preferences));
  } catch {
    // storage full or blocked: the choices stay for this visit only
  }
}
