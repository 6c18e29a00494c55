import type { DashboardSnapshot, HealthStatus, Model } from '../../api/types';

// Pure rules of the models view: eligibility, the new-model template and the texts of its cells.

/** Enabled models whose provider exists and is enabled, in snapshot order: the ones a speed test may run. */
export function eligibleModels(snapshot: Pick<DashboardSnapshot, 'providers' | 'models'>): Model[] {
  const enabled = new Set(snapshot.providers.filter((p) => p.enabled).map((p) => p.id));
  return snapshot.models.filter((m) => m.enabled && enabled.has(m.provider_id));
}

export function newModelTemplate(snapshot: Pick<DashboardSnapshot, 'providers'>): Model {
  return {
    id: '', provider_id: snapshot.providers.find((p) => p.enabled)?.id ?? '', model_id: '', name: '', tier: 'balanced',
    enabled: true, supports_tools: true, supports_vision: false, supports_reasoning: false, context_window: 1_000_000,
    api_type: '', input_price_known: false, output_price_known: false, cache_price_known: false,
    input_cost_per_million: 0, output_cost_per_million: 0, cache_cost_per_million: 0,
  };
}

/** A price is known when its flag says so, or, without a flag, when it is above 0 (0 then means "not set"). */
export function priceKnown(price: number | null | undefined, known: boolean | null | undefined): boolean {
  return known === true || ((known === null || known === undefined) && (price ?? 0) > 0);
}

export function priceText(price: number | null | undefined, known: boolean | null | undefined, unknown: string): string {
  return priceKnown(price, known) ? `$${price ?? 0}` : unknown;
}

const compact = new Intl.NumberFormat('en', { notation: 'compact', maximumFractionDigits: 2 });

/** 1,000,000 as "1M", 128,000 as "128K"; "—" for 0 (not known). */
export function contextText(tokens: number): string {
  return tokens > 0 ? compact.format(tokens) : '—';
}

/** The circuit text of a model's health entry, or null when it is healthy or has none. */
export function circuitText(entry: HealthStatus | undefined, t: (text: string) => string): string | null {
  if (!entry || entry.state === 'healthy') return null;
  const label = entry.state === 'cooldown' ? t('Cooling down') : entry.state === 'probing' ? t('Checking recovery') : t('Awaiting recovery');
  return entry.retry_after_seconds > 0 ? `${label} · ${entry.retry_after_seconds}s` : label;
}
