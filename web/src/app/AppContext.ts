import { createContext, useContext } from 'react';
import type { DashboardSnapshot } from '../api/types';

export type ViewId = 'overview' | 'providers' | 'models' | 'router' | 'agents' | 'debug' | 'activity' | 'usage';

export const VIEW_IDS: readonly ViewId[] = ['overview', 'providers', 'models', 'router', 'agents', 'debug', 'activity', 'usage'];

/** What the frame gives every view. */
export interface AppContextValue {
  snapshot: DashboardSnapshot;
  replaceSnapshot: (snapshot: DashboardSnapshot) => void;
  showToast: (text: string, error?: boolean) => void;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  navigate: (view: ViewId) => void;
  openSettings: (section?: string) => void;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('AppShell is required');
  return value;
}
