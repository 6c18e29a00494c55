import './styles/fonts.css';
import './styles/base.css';
import './styles/frame.css';
import './styles/components.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppShell } from './app/AppShell';
import { enableMissingRecording, missingTranslations } from './i18n/translate';
import { PreferencesProvider } from './prefs/PreferencesProvider';
import { applyAppearance, readStoredPreferences, resolveTheme } from './prefs/preferences';
import { createHttpShell, takeToken } from './shell/httpShell';
import { getShell, setHttpShell } from './shell/shellApi';

// Host: the desktop window's object, else the HTTP transport when a token came with the page.
if (!window.__VANTREL_SHELL__) {
  const token = takeToken();
  if (token) setHttpShell(createHttpShell(token));
}
if (getShell()?.kind === 'window') document.documentElement.classList.add('desktop-window');

// Test harnesses ask for untranslated texts to be recorded.
try {
  if (window.sessionStorage.getItem('vantrel.test.recordMissing') === '1') {
    enableMissingRecording(true);
    Object.defineProperty(window, '__vantrelMissingTexts', { value: missingTranslations });
  }
} catch {
  // No session storage: nothing to record.
}

// Theme and accent before the first paint.
{
  const preferences = readStoredPreferences();
  const dark = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
  applyAppearance(resolveTheme(preferences.theme, dark), preferences.accent);
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <PreferencesProvider>
      <AppShell />
    </PreferencesProvider>
  </StrictMode>,
);
