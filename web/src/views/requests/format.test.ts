import { describe, expect, it } from 'vitest';
import {
  averageDuration, cacheHitRate, costOf, dailyBuckets, filterRows, formatCompact, formatDuration, formatMoney, groupRows,
  NO_FILTERS, outputSpeed, pageCount, routeLine, sinceFor, successRate, totalsOf, type LogRow,
} from './format';

const row = (fields: Partial<LogRow>): LogRow => ({
  id: 1, created_at: '2026-01-31T10:00:00+00:00', status: 'success', agent: 'codex', provider_name: 'P', model_name: 'M', model_id: 'm',
  input_tokens: 100, output_tokens: 50, cache_read_tokens: 0, cache_write_tokens: 0, estimated_cost: 0.001, duration_ms: 1000,
  first_byte_ms: 200, ...fields,
});

describe('formats', () => {
  it.each([
    [formatDuration(999), '999 ms'], [formatDuration(1000), '1.00 s'], [formatDuration(null), '—'], [formatDuration(61_234), '61.23 s'],
    [formatCompact(999), '999'], [formatCompact(1000), '1.00K'], [formatCompact(1_234_567), '1.23M'], [formatCompact(2_500_000_000), '2.50B'],
    [formatCompact(3e12), '3.00T'],
    [formatMoney(0), '$0.000000'], [formatMoney(0.0123456789), '$0.012346'], [formatMoney(null), '—'],
  ])('%s', (actual, expected) => expect(actual).toBe(expected));

  it('output speed over the span after the first byte', () => {
    expect(outputSpeed(row({ first_byte_ms: 400, duration_ms: 2400, output_tokens: 100 }))).toBe('50.0 tok/s');
    expect(outputSpeed(row({ first_byte_ms: 400, duration_ms: 400, output_tokens: 100 }))).toBe('—');
    expect(outputSpeed(row({ first_byte_ms: null, duration_ms: 2000, output_tokens: 100 }))).toBe('50.0 tok/s');
    expect(outputSpeed(row({ output_tokens: null }))).toBe('—');
  });

  it('cache hit rate needs a positive input', () => {
    expect(cacheHitRate(row({ input_tokens: 200, cache_read_tokens: 50 }))).toBe('25.0%');
    expect(cacheHitRate(row({ input_tokens: 0 }))).toBe('—');
    expect(cacheHitRate(row({ input_tokens: null }))).toBe('—');
  });
});

describe('range start', () => {
  it('is local midnight of the first day, in UTC with milliseconds', () => {
    const now = new Date(2026, 0, 31, 15, 30);
    expect(sinceFor(1, now)).toBe(new Date(2026, 0, 31).toISOString());
    expect(sinceFor(7, now)).toBe(new Date(2026, 0, 25).toISOString());
    expect(sinceFor(7, now)).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z$/);
  });
});

describe('totals', () => {
  it('count nulls as zero and report them as missing or unpriced', () => {
    const totals = totalsOf([
      row({ input_tokens: null, estimated_cost: null, status: 'error' }),
      row({ output_tokens: 10, cache_read_tokens: 7, cache_write_tokens: 3, duration_ms: 500 }),
    ]);
    expect(totals).toMatchObject({ requests: 2, success: 1, input: 100, output: 60, cacheRead: 7, cacheWrite: 3, unpriced: 1, missing: 1, duration: 1500 });
    expect(costOf(totals)).toBe('$0.001000');
    expect(successRate(totals)).toBe('50.0%');
    expect(averageDuration(totals)).toBe('750 ms');
  });

  it('cost is unknown only when every request is unpriced', () => {
    const ten = totalsOf(Array.from({ length: 10 }, (_, i) => row({ id: i, estimated_cost: null })));
    expect(costOf(ten)).toBe('—');
    expect(ten.unpriced).toBe(10);
    const none = totalsOf([]);
    expect(costOf(none)).toBe('$0.000000');
    expect(successRate(none)).toBe('—');
    expect(averageDuration(none)).toBe('—');
  });
});

describe('route line', () => {
  it.each([
    [{ requested_model: 'vantrel/model/abc' }, null],
    [{ requested_model: 'vantrel/support' }, { routeId: 'support', strategy: 'Strategy not recorded', preference: null }],
    [{ route_id: 'r1', route_strategy: 'qel', route_preference: 'cost' }, { routeId: 'r1', strategy: 'Intelligent selection', preference: 'Lower cost' }],
    [{ route_id: 'r1', route_strategy: 'round_robin', route_preference: 'cost' }, { routeId: 'r1', strategy: 'Load balancing', preference: null }],
    [{ route_id: 'r1', route_strategy: 'qel', route_preference: 'odd' }, { routeId: 'r1', strategy: 'Intelligent selection', preference: null }],
    [{ requested_model: 'gpt-5' }, null],
  ] as const)('%j', (fields, expected) => {
    expect(routeLine(row(fields as Partial<LogRow>))).toEqual(expected);
  });
});

describe('filtering, pages, days and groups', () => {
  const rows = Array.from({ length: 26 }, (_, i) =>
    row({ id: i, agent: i < 3 ? 'claude' : 'codex', error: i === 5 ? 'Upstream TIMEOUT' : null }));

  it('pages of 25', () => {
    expect(pageCount(rows.length)).toBe(2);
    expect(pageCount(filterRows(rows, { ...NO_FILTERS, agent: 'claude' }).length)).toBe(1);
    expect(pageCount(0)).toBe(1);
  });

  it('search ignores case and covers the error', () => {
    expect(filterRows(rows, { ...NO_FILTERS, search: 'timeout' }).map((r) => r.id)).toEqual([5]);
    expect(filterRows(rows, { ...NO_FILTERS, status: 'error' })).toHaveLength(0);
  });

  it('daily buckets cover the range by local day, oldest first', () => {
    const now = new Date(2026, 0, 31, 12);
    const buckets = dailyBuckets([
      row({ created_at: new Date(2026, 0, 31, 0, 5).toISOString(), input_tokens: 10, output_tokens: 5 }),
      row({ created_at: new Date(2026, 0, 29, 23, 59).toISOString(), input_tokens: null, output_tokens: 5 }),
      row({ created_at: new Date(2026, 0, 20).toISOString() }),
    ], 7, now);
    expect(buckets.map((b) => b.day)).toEqual(['2026-01-25', '2026-01-26', '2026-01-27', '2026-01-28', '2026-01-29', '2026-01-30', '2026-01-31']);
    expect(buckets[6]).toEqual({ day: '2026-01-31', input: 10, output: 5, requests: 1 });
    expect(buckets[4]).toEqual({ day: '2026-01-29', input: 0, output: 5, requests: 1 });
    expect(buckets.reduce((n, b) => n + b.requests, 0)).toBe(2);
  });

  it('groups by model key, largest first, ties by requests then first appearance', () => {
    const groups = groupRows([
      row({ provider_name: 'A', model_id: 'x', model_name: 'X', input_tokens: 1, output_tokens: 0 }),
      row({ provider_name: 'B', model_id: 'x', model_name: 'X', input_tokens: 10, output_tokens: 0 }),
      row({ provider_name: 'A', model_id: '', model_name: 'Y', input_tokens: 1, output_tokens: 0 }),
      row({ provider_name: 'A', model_id: '', model_name: 'Y', input_tokens: null, output_tokens: 0 }),
    ], 'model');
    expect(groups.map((g) => [g.name, g.detail, g.totals.requests])).toEqual([['X', 'B', 1], ['Y', 'A', 2], ['X', 'A', 1]]);
    expect(groupRows([row({ agent: '' }), row({ agent: 'codex' })], 'agent').map((g) => g.name)).toEqual(['', 'codex']);
  });
});
