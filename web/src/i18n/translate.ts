import { zhCN } from './zh-CN';

export type Language = 'en' | 'zh-CN';
export type LanguagePreference = 'system' | Language;
export type TranslateValues = Record<string, string | number | boolean | null | undefined>;
export type Translate = (text: string, values?: TranslateValues) => string;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// Texts that reached the translator in Chinese without an entry. Recording is
// on in development and test builds, or when a test harness sets the flag.
const missing = new Set<string>();
let recordMissing = import.meta.env.MODE !== 'production';

export function enableMissingRecording(on: boolean): void {
  recordMissing = on;
}

export function missingTranslations(): string[] {
  return [...missing];
}

export function clearMissingTranslations(): void {
  missing.clear();
}

export function hasTranslation(text: string): boolean {
  return Object.prototype.hasOwnProperty.call(zhCN, text);
}

export function translate(language: Language, text: string, values?: TranslateValues): string {
  let result = text;
  if (language === 'zh-CN') {
    if (hasTranslation(text)) result = zhCN[text];
    else if (recordMissing) missing.add(text);
  }
  if (!values) return result;
  return result.replace(PLACEHOLDER, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(values, name) ? values[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

export function makeTranslator(language: Language): Translate {
  return (text, values) => translate(language, text, values);
}

/** "system" follows the system language: zh or zh-<anything> (any case) is Chinese, the rest English. */
export function resolveLanguage(preference: LanguagePreference, systemLanguage: string | undefined): Language {
  if (preference !== 'system') return preference;
  const lower = (systemLanguage ?? '').toLowerCase();
  return lower === 'zh' || lower.startsWith('zh-') ? 'zh-CN' : 'en';
}
