import type { LanguagePreference } from '../i18n/translate';

export const PREFERENCES_KEY = 'vantrel.preferences.v1';

export type ThemePreference = 'system' | 'light' | 'dark';
export type Accent = 'orange' | 'blue' | 'green' | 'violet';
export type Theme = 'light' | 'dark';

export interface Preferences {
  language: LanguagePreference;
  theme: ThemePreference;
  accent: Accent;
  autoCheckUpdates: boolean;
}

export const DEFAULT_PREFERENCES: Preferences = {
  language: 'system',
  theme: 'system',
  accent: 'orange',
  autoCheckUpdates: true,
};

const LANGUAGES: readonly LanguagePreference[] = ['system', 'en', 'zh-CN'];
const THEMES: readonly ThemePreference[] = ['system', 'light', 'dark'];
export const ACCENTS: readonly Accent[] = ['orange', 'blue', 'green', 'violet'];

export const ACCENT_COLORS: Record<Accent, Record<Theme, string>> = {
  orange: { dark: '#f26122', light: '#e5551a' },
  blue: { dark: '#5b9dff', light: '#2563eb' },
  green: { dark: '#3fbf8a', light: '#138a5a' },
  violet: { dark: '#a184f5', light: '#7047d6' },
};

function pick<T>(allowed: readonly T[], value: unknown, fallback: T): T {
  return allowed.includes(value as T) ? (value as T) : fallback;
}

/** Parses the stored text: each valid key is kept, anything else takes its default. */
export function parsePreferences(stored: string | null): Preferences {
  let parsed: unknown = {};
  if (stored !== null) {
    try {
      parsed = JSON.parse(stored);
    } catch {
      return { ...DEFAULT_PREFERENCES };
    }
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return { ...DEFAULT_PREFERENCES };
  const record = parsed as Record<string, unknown>;
  return {
    language: pick(LANGUAGES, record.language, DEFAULT_PREFERENCES.language),
    theme: pick(THEMES, record.theme, DEFAULT_PREFERENCES.theme),
    accent: pick(ACCENTS, record.accent, DEFAULT_PREFERENCES.accent),
    autoCheckUpdates: typeof record.autoCheckUpdates === 'boolean' ? record.autoCheckUpdates : DEFAULT_PREFERENCES.autoCheckUpdates,
  };
}

export function readStoredPreferences(): Preferences {
  try {
    return parsePreferences(window.localStorage.getItem(PREFERENCES_KEY));
  } catch {
    return { ...DEFAULT_PREFERENCES };
  }
}

/** Writes the preferences; false when local storage refused. */
export function writeStoredPreferences(preferences: Preferences): boolean {
  try {
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify(preferences));
    return true;
  } catch {
    return false;
  }
}

export function resolveTheme(preference: ThemePreference, systemDark: boolean): Theme {
  return preference === 'system' ? (systemDark ? 'dark' : 'light') : preference;
}

/** Puts theme and accent on the document root, before the page is drawn. */
export function applyAppearance(theme: Theme, accent: Accent): void {
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.dataset.accent = accent;
  root.style.colorScheme = theme;
}
