import type { RequestLog } from '../../api/types';

// Today's request and token totals of the overview, and how its tiles write numbers.

export interface TodayTotals { requests: number; tokens: number }

/** Local midnight of the day of `now`, as an ISO instant in UTC. */
export function startOfToday(now: Date = new Date()): string {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).toISOString();
}

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** Rows counted, input plus output tokens summed (cache tokens not added, a missing count as 0). */
export function todayTotals(rows: readonly RequestLog[]): TodayTotals {
  return { requests: rows.length, tokens: rows.reduce((sum, row) => sum + count(row.input_tokens) + count(row.output_tokens), 0) };
}

const compact = new Intl.NumberFormat('en-US', { notation: 'compact', maximumFractionDigits: 1 });

/** English compact notation with at most one fraction digit: 1.2M, 12.3K. */
export function compactNumber(value: number): string {
  return compact.format(value);
}

/** A whole number grouped by the user's locale. */
export function groupedNumber(value: number, locale?: string): string {
  return new Intl.NumberFormat(locale).format(value);
}
