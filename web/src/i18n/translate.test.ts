import { describe, expect, it } from 'vitest';
import { clearMissingTranslations, missingTranslations, resolveLanguage, translate } from './translate';
import { zhCN } from './zh-CN';

describe('translate', () => {
  it('fills placeholders in both languages', () => {
    expect(translate('en', 'Page {page} of {pages}', { page: 2, pages: 5 })).toBe('Page 2 of 5');
    expect(translate('zh-CN', 'Page {page} of {pages}', { page: 2, pages: 5 })).toBe('第 2 / 5 页');
  });

  it('leaves a placeholder without a value as written', () => {
    expect(translate('en', '{count} requests')).toBe('{count} requests');
    expect(translate('zh-CN', '{count} requests', { count: null })).toBe('{count} 次请求');
    expect(translate('en', '{count} requests', { other: 1 })).toBe('{count} requests');
  });

  it.each([
    ['settings', 'letter case differs'],
    ['Provider saved.', 'a full stop added'],
    ['Test request succeeded', 'the full stop missing'],
    ['Open the desktop app to import local providers.', 'no entry'],
    ['constructor', 'an inherited property name'],
  ])('keeps %j English in Chinese (%s)', (text) => {
    expect(translate('zh-CN', text)).toBe(text);
  });

  it('records texts without an entry', () => {
    clearMissingTranslations();
    translate('zh-CN', 'Settings');
    translate('zh-CN', 'Not a dictionary text');
    translate('en', 'Also not one');
    expect(missingTranslations()).toEqual(['Not a dictionary text']);
  });

  it('has 812 entries whose values keep their keys’ placeholders', () => {
    const keys = Object.keys(zhCN);
    expect(keys).toHaveLength(812);
    const names = (s: string) => [...s.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();
    for (const key of keys) {
      expect(names(zhCN[key]), key).toEqual(names(key));
      expect(zhCN[key].trim(), key).not.toBe('');
    }
  });
});

describe('resolveLanguage', () => {
  it.each([
    ['zh', 'zh-CN'],
    ['zh-TW', 'zh-CN'],
    ['ZH-cn', 'zh-CN'],
    ['zhx', 'en'],
    ['en-US', 'en'],
    ['', 'en'],
  ])('system language %j resolves to %s', (system, expected) => {
    expect(resolveLanguage('system', system)).toBe(expected);
  });

  it('keeps an explicit choice', () => {
    expect(resolveLanguage('en', 'zh-CN')).toBe('en');
    expect(resolveLanguage('zh-CN', 'en-US')).toBe('zh-CN');
  });
});
