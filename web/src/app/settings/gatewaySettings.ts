import type { GatewaySettings } from '../../api/types';

export const GATEWAY_DEFAULTS = {
  connect_timeout_seconds: 10,
  response_timeout_seconds: 60,
  stream_idle_seconds: 120,
  max_attempts: 4,
  failure_threshold: 3,
  cooldown_seconds: 30,
  proxy_mode: 'system',
  proxy_url: '',
} as const;

export type NumberKey =
  | 'connect_timeout_seconds' | 'response_timeout_seconds' | 'stream_idle_seconds'
  | 'max_attempts' | 'failure_threshold' | 'cooldown_seconds';

/** The five failover fields, in their order on the form. */
export const FAILOVER_FIELDS: ReadonlyArray<{ key: NumberKey; label: string; min: number; max: number }> = [
  { key: 'response_timeout_seconds', label: 'Response timeout (seconds)', min: 1, max: 600 },
  { key: 'stream_idle_seconds', label: 'Stream idle timeout (seconds)', min: 1, max: 1800 },
  { key: 'max_attempts', label: 'Maximum attempts per request', min: 1, max: 16 },
  { key: 'failure_threshold', label: 'Failures before cooldown', min: 1, max: 20 },
  { key: 'cooldown_seconds', label: 'Cooldown (seconds)', min: 1, max: 3600 },
];
export const CONNECT_FIELD = { key: 'connect_timeout_seconds' as const, label: 'Connection timeout (seconds)', min: 1, max: 120 };

/** The form's working copy: numbers as typed, so a half-typed value stays visible until the form checks it. */
export type GatewayDraft = { base: GatewaySettings; fields: Record<NumberKey, string>; proxy_mode: string; proxy_url: string };

export function gatewayDraft(stored: GatewaySettings | null | undefined): GatewayDraft {
  const base: GatewaySettings = { ...GATEWAY_DEFAULTS, ...(stored ?? {}) };
  const fields = {} as Record<NumberKey, string>;
  for (const { key } of [...FAILOVER_FIELDS, CONNECT_FIELD]) fields[key] = String(base[key] ?? GATEWAY_DEFAULTS[key]);
  return { base, fields, proxy_mode: String(base.proxy_mode ?? 'system'), proxy_url: String(base.proxy_url ?? '') };
}

/** The settings to save; the form has already checked every field. */
export function gatewayFromDraft(draft: GatewayDraft): GatewaySettings {
  const out: GatewaySettings = { ...draft.base, proxy_mode: draft.proxy_mode, proxy_url: draft.proxy_mode === 'custom' ? draft.proxy_url.trim() : draft.proxy_url };
  for (const [key, value] of Object.entries(draft.fields)) out[key] = Number(value);
  return out;
}
