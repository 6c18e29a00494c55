import { describe, expect, it } from 'vitest';
import { circuitText, contextText, priceText } from './models';

describe('model cells', () => {
  it.each([
    [0, undefined, 'Unknown'],
    [0, null, 'Unknown'],
    [0, true, '$0'],
    [0.15, null, '$0.15'],
    [3, false, 'Unknown'],
    [3, true, '$3'],
  ])('price %s with flag %s shows %s', (price, known, text) => {
    expect(priceText(price, known, 'Unknown')).toBe(text);
  });

  it('context length in compact notation, "—" when unknown', () => {
    expect([1_000_000, 128_000, 262_144, 999, 0].map(contextText)).toEqual(['1M', '128K', '262.14K', '999', '—']);
  });

  it.each([
    ['cooldown', 25, 'Cooling down · 25s'],
    ['ready_to_probe', 0, 'Awaiting recovery'],
    ['probing', 3, 'Checking recovery · 3s'],
    ['healthy', 9, null],
  ])('circuit %s with %ss', (state, seconds, text) => {
    expect(circuitText({ model_id: 'm', failures: 1, state, retry_after_seconds: seconds, last_status: 429 }, (x) => x)).toBe(text);
  });
});
