import type { RequestLog } from '../../api/types';

// Numbers, times and sums of the request-log views. Everything here is pure so
// the views can memoise it on the rows and the filters.

export const PAGE_SIZE = 25;
export const RANGES = [1, 7, 30, 90] as const;
export type DayRange = (typeof RANGES)[number];
export type Grouping = 'model' | 'agent' | 'provider';

export interface Attempt { provider: string; model: string; status: number; duration_ms: number }

/** A request-log record with the fields the views read. */
export interface LogRow extends RequestLog {
  agent?: string;
  endpoint?: string;
  requested_model?: string;
  route_id?: string | null;
  route_strategy?: string | null;
  route_preference?: string | null;
  provider_name?: string;
  model_name?: string;
  model_id?: string;
  source?: string;
  reason?: string;
  streaming?: boolean;
  status_code?: number;
  duration_ms?: number;
  first_byte_ms?: number | null;
  input_tokens?: number | null;
  output_tokens?: number | null;
  cache_read_tokens?: number;
  cache_write_tokens?: number;
  estimated_cost?: number | null;
  error?: string | null;
  attempts?: Attempt[];
}

export const DASH = '—';

const grouping = new Intl.NumberFormat('en-US');
const compact = new Intl.NumberFormat('en-US', { notation: 'compact', minimumFractionDigits: 2, maximumFractionDigits: 2 });

export function formatNumber(value: number): string {
  return grouping.format(value);
}

/** Below 1,000 the number itself, from there K/M/B/T with two decimals. */
export function formatCompact(value: number): string {
  return Math.abs(value) < 1000 ? String(value) : compact.format(value);
}

export function formatMoney(value: number | null | undefined): string {
  return value === null || value === undefined || !Number.isFinite(value) ? DASH : `$${value.toFixed(6)}`;
}

export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return DASH;
  return ms < 1000 ? `${Math.round(ms)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** The local calendar date of a moment, year-month-day. */
export function dayKey(date: Date): string {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

/** Local midnight of the first day of the range, as the UTC timestamp the command takes. */
export function rangeStart(range: number, now: Date = new Date()): Date {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - (range - 1));
}

export function sinceFor(range: number, now: Date = new Date()): string {
  return rangeStart(range, now).toISOString();
}

/** The days of the range, oldest first, today last. */
export function rangeDays(range: number, now: Date = new Date()): string[] {
  const days: string[] = [];
  for (let i = range - 1; i >= 0; i--) days.push(dayKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() - i)));
  return days;
}

export interface Totals {
  requests: number;
  success: number;
  input: number;
  output: number;
  cacheRead: number;
  cacheWrite: number;
  cost: number;
  unpriced: number;
  missing: number;
  duration: number;
}

export const emptyTotals = (): Totals => ({
  requests: 0, success: 0, input: 0, output: 0, cacheRead: 0, cacheWrite: 0, cost: 0, unpriced: 0, missing: 0, duration: 0,
});

export function addRow(totals: Totals, row: LogRow): void {
  totals.requests += 1;
  if (row.status === 'success') totals.success += 1;
  totals.input += row.input_tokens ?? 0;
  totals.output += row.output_tokens ?? 0;
  totals.cacheRead += row.cache_read_tokens ?? 0;
  totals.cacheWrite += row.cache_write_tokens ?? 0;
  if (row.estimated_cost === null || row.estimated_cost === undefined) totals.unpriced += 1;
  else totals.cost += row.estimated_cost;
  if (row.input_tokens === null || row.input_tokens === undefined || row.output_tokens === null || row.output_tokens === undefined) {
    totals.missing += 1;
  }
  totals.duration += row.duration_ms ?? 0;
}

export function totalsOf(rows: readonly LogRow[]): Totals {
  const totals = emptyTotals();
  for (const row of rows) addRow(totals, row);
  return totals;
}

export interface Filters { agent: string; provider: string; status: string; search: string }

export const NO_FILTERS: Filters = { agent: '', provider: '', status: '', search: '' };

function searchText(row: LogRow): string {
  return [row.id, row.agent, row.route_id, row.route_strategy, row.route_preference, row.requested_model, row.model_name,
    row.model_id, row.provider_name, row.endpoint, row.error].map((v) => (v === null || v === undefined ? '' : String(v))).join(' ').toLowerCase();
}

export function filterRows(rows: readonly LogRow[], filters: Filters): LogRow[] {
  const needle = filters.search.trim().toLowerCase();
  return rows.filter((row) =>
    (!filters.agent || row.agent === filters.agent) &&
    (!filters.provider || row.provider_name === filters.provider) &&
    (!filters.status || row.status === filters.status) &&
    (!needle || searchText(row).includes(needle)));
}

export function pageCount(count: number): number {
  return Math.max(1, Math.ceil(count / PAGE_SIZE));
}

/** The route id shown for a row, or null when it has none. */
export function routeIdOf(row: LogRow): string | null {
  if (row.route_id) return row.route_id;
  const requested = row.requested_model ?? '';
  if (requested.startsWith('vantrel/') && !requested.startsWith('vantrel/model/')) {
    const rest = requested.slice('vantrel/'.length);
    return rest || null;
  }
  return null;
}

export const STRATEGY_LABELS: Record<string, string> = {
  qel: 'Intelligent selection',
  round_robin: 'Load balancing',
  fixed: 'Fixed model',
  auto: 'Built-in automatic routing',
};

export const PREFERENCE_LABELS: Record<string, string> = {
  balanced: 'Balance quality, cost and speed',
  cost: 'Lower cost',
  quality: 'Higher quality',
  speed: 'Lower latency',
};

/** The parts of the route line (untranslated labels), or null without a route. */
export function routeLine(row: LogRow): { routeId: string; strategy: string; preference: string | null } | null {
  const routeId = routeIdOf(row);
  if (routeId === null) return null;
  const strategy = STRATEGY_LABELS[row.route_strategy ?? ''] ?? 'Strategy not recorded';
  const preference = row.route_strategy === 'qel' ? PREFERENCE_LABELS[row.route_preference ?? ''] ?? null : null;
  return { routeId, strategy, preference };
}

export function statusLabel(status: string): string {
  return status === 'success' ? 'Success' : status === 'cancelled' ? 'Cancelled' : 'Failed';
}

export function cacheHitRate(row: LogRow): string {
  const input = row.input_tokens;
  if (input === null || input === undefined || !(input > 0)) return DASH;
  return `${(((row.cache_read_tokens ?? 0) / input) * 100).toFixed(1)}%`;
}

export function outputSpeed(row: LogRow): string {
  const output = row.output_tokens;
  const span = (row.duration_ms ?? 0) - (row.first_byte_ms ?? 0);
  if (output === null || output === undefined || !(span > 0)) return DASH;
  return `${(output / (span / 1000)).toFixed(1)} tok/s`;
}

export function successRate(totals: Totals): string {
  return totals.requests === 0 ? DASH : `${((totals.success / totals.requests) * 100).toFixed(1)}%`;
}

export function averageDuration(totals: Totals): string {
  return totals.requests === 0 ? DASH : formatDuration(Math.round(totals.duration / totals.requests));
}

/** The cost of a set: unknown when it has requests and every one is unpriced. */
export function costOf(totals: Totals): string {
  return totals.requests > 0 && totals.unpriced === totals.requests ? DASH : formatMoney(totals.cost);
}

export interface DayBucket { day: string; input: number; output: number; requests: number }

/** One bucket per day of the range; rows outside its days are left out. */
export function dailyBuckets(rows: readonly LogRow[], range: number, now: Date = new Date()): DayBucket[] {
  const buckets = rangeDays(range, now).map((day) => ({ day, input: 0, output: 0, requests: 0 }));
  const byDay = new Map(buckets.map((b) => [b.day, b]));
  for (const row of rows) {
    const created = new Date(row.created_at);
    if (Number.isNaN(created.getTime())) continue;
    const bucket = byDay.get(dayKey(created));
    if (!bucket) continue;
    bucket.input += row.input_tokens ?? 0;
    bucket.output += row.output_tokens ?? 0;
    bucket.requests += 1;
  }
  return buckets;
}

export interface Group { key: string; name: string; detail: string | null; totals: Totals; first: number }

export function groupRows(rows: readonly LogRow[], by: Grouping): Group[] {
  const groups = new Map<string, Group>();
  rows.forEach((row, index) => {
    let key: string;
    let name: string;
    let detail: string | null = null;
    if (by === 'model') {
      const model = row.model_id || row.model_name || '';
      key = JSON.stringify([row.provider_name ?? '', model]);
      name = row.model_name || row.model_id || '';
      detail = row.provider_name || null;
    } else if (by === 'agent') {
      key = name = row.agent ?? '';
    } else {
      key = name = row.provider_name ?? '';
    }
    let group = groups.get(key);
    if (!group) {
      group = { key, name, detail, totals: emptyTotals(), first: index };
      groups.set(key, group);
    }
    addRow(group.totals, row);
  });
  return [...groups.values()].sort((a, b) =>
    (b.totals.input + b.totals.output) - (a.totals.input + a.totals.output) ||
    b.totals.requests - a.totals.requests || a.first - b.first);
}

/** Sorted by character codes, not by locale. */
export function sortedNames(values: Iterable<string>, keep: string): string[] {
  const set = new Set<string>();
  for (const v of values) if (v) set.add(v);
  if (keep) set.add(keep);
  return [...set].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}
