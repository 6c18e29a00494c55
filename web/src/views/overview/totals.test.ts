import { describe, expect, it } from 'vitest';
import { compactNumber, groupedNumber, startOfToday, todayTotals } from './totals';

describe('overview numbers', () => {
  it.each([[1_234_567, '1.2M'], [12_345, '12.3K'], [999, '999'], [0, '0']])('%d tokens read %s', (value, text) => {
    expect(compactNumber(value)).toBe(text);
  });

  it('groups the full number for the tooltip', () => {
    expect(groupedNumber(1_234_567, 'en-US')).toBe('1,234,567');
  });

  it('adds input and output tokens, a missing count as 0, cache tokens left out', () => {
    const rows = [
      { id: 1, created_at: '', status: 'success', input_tokens: 10, output_tokens: 5, cache_read_tokens: 100 },
      { id: 2, created_at: '', status: 'error', input_tokens: null, output_tokens: 7 },
    ];
    expect(todayTotals(rows)).toEqual({ requests: 2, tokens: 22 });
  });

  it('asks from local midnight', () => {
    const now = new Date(2026, 11, 17, 15, 30);
    expect(new Date(startOfToday(now)).getTime()).toBe(new Date(2026, 11, 17).getTime());
  });
});
