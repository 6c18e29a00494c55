import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { PreferencesProvider } from '../prefs/PreferencesProvider';

/** Renders inside the preferences (English unless stored otherwise). */
export function renderWithPreferences(ui: ReactElement) {
  return render(<PreferencesProvider>{ui}</PreferencesProvider>);
}
