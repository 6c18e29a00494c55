import { describe, expect, it } from 'vitest';
import { DEFAULT_PREFERENCES, parsePreferences, resolveTheme } from './preferences';

describe('parsePreferences', () => {
  it.each([
    ['nothing stored', null, DEFAULT_PREFERENCES],
    ['not JSON', '{language:', DEFAULT_PREFERENCES],
    ['not an object', '["en"]', DEFAULT_PREFERENCES],
    ['null', 'null', DEFAULT_PREFERENCES],
    ['all valid', '{"language":"zh-CN","theme":"light","accent":"violet","autoCheckUpdates":false}',
      { language: 'zh-CN', theme: 'light', accent: 'violet', autoCheckUpdates: false }],
    ['unknown values beside valid ones', '{"language":"fr","theme":"dark","accent":"pink","autoCheckUpdates":"no"}',
      { ...DEFAULT_PREFERENCES, theme: 'dark' }],
    ['letter case differs', '{"language":"zh-cn","theme":"Dark"}', DEFAULT_PREFERENCES],
    ['extra keys', '{"accent":"green","extra":1}', { ...DEFAULT_PREFERENCES, accent: 'green' }],
  ])('%s', (_, stored, expected) => {
    expect(parsePreferences(stored)).toEqual(expected);
  });
});

describe('resolveTheme', () => {
  it('follows the system only for "system"', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('light', true)).toBe('light');
    expect(resolveTheme('dark', false)).toBe('dark');
  });
});
