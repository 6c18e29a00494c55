import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { makeTranslator, resolveLanguage, type Language, type Translate } from '../i18n/translate';
import {
  applyAppearance, PREFERENCES_KEY, readStoredPreferences, resolveTheme, writeStoredPreferences,
  type Preferences, type Theme,
} from './preferences';

export interface PreferencesContextValue {
  preferences: Preferences;
  language: Language;
  theme: Theme;
  storageError: boolean;
  setPreferences: (change: Partial<Preferences>) => void;
  t: Translate;
}

const PreferencesContext = createContext<PreferencesContextValue | null>(null);

const DARK_QUERY = '(prefers-color-scheme: dark)';

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
}

function systemLanguage(): string {
  return navigator.language ?? '';
}

export function PreferencesProvider({ children }: { children: ReactNode }) {
  const [preferences, setStored] = useState<Preferences>(readStoredPreferences);
  const [storageError, setStorageError] = useState(false);
  const [dark, setDark] = useState(systemPrefersDark);
  const [sysLanguage, setSysLanguage] = useState(systemLanguage);

  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(DARK_QUERY);
    const onChange = () => setDark(query.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);

  useEffect(() => {
    const onLanguage = () => setSysLanguage(systemLanguage());
    // Another page of this origin changed (or cleared) the stored preferences.
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key === PREFERENCES_KEY) setStored(readStoredPreferences());
    };
    window.addEventListener('languagechange', onLanguage);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener('languagechange', onLanguage);
      window.removeEventListener('storage', onStorage);
    };
  }, []);

  const current = useRef(preferences);
  current.current = preferences;
  const setPreferences = useCallback((change: Partial<Preferences>) => {
    const next = { ...current.current, ...change };
    current.current = next;
    setStored(next);
    setStorageError(!writeStoredPreferences(next));
  }, []);

  const language = resolveLanguage(preferences.language, sysLanguage);
  const theme = resolveTheme(preferences.theme, dark);

  useLayoutEffect(() => {
    applyAppearance(theme, preferences.accent);
  }, [theme, preferences.accent]);

  useLayoutEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const value = useMemo<PreferencesContextValue>(
    () => ({ preferences, language, theme, storageError, setPreferences, t: makeTranslator(language) }),
    [preferences, language, theme, storageError, setPreferences],
  );
  return <PreferencesContext.Provider value={value}>{children}</PreferencesContext.Provider>;
}

export function usePreferences(): PreferencesContextValue {
  const value = useContext(PreferencesContext);
  if (!value) throw new Error('PreferencesProvider is required');
  return value;
}

/** The translator alone, for components that need nothing else. */
export function useT(): Translate {
  return usePreferences().t;
}
