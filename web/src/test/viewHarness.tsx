import { render } from '@testing-library/react';
import { useState, type ReactElement } from 'react';
import type { DashboardSnapshot } from '../api/types';
import { AppContext, type AppContextValue } from '../app/AppContext';
import { PreferencesProvider } from '../prefs/PreferencesProvider';
import { CatalogHost } from '../views/catalog/CatalogHost';

/** Renders a view inside the frame's services with a given snapshot; toasts are recorded, not shown. */
export function renderView(ui: ReactElement, initial: DashboardSnapshot) {
  const toasts: Array<{ text: string; error: boolean }> = [];
  const current = { snapshot: initial };
  function Frame() {
    const [snapshot, setSnapshot] = useState(initial);
    current.snapshot = snapshot;
    const value: AppContextValue = {
      snapshot,
      replaceSnapshot: setSnapshot,
      showToast: (text, error = false) => { toasts.push({ text, error }); },
      busy: false,
      setBusy: () => {},
      navigate: () => {},
      openSettings: () => {},
    };
    return (
      <AppContext.Provider value={value}>
        <CatalogHost>{ui}</CatalogHost>
      </AppContext.Provider>
    );
  }
  const result = render(<PreferencesProvider><Frame /></PreferencesProvider>);
  return { ...result, toasts, current };
}
