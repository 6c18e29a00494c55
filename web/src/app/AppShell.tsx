import { useCallback, useEffect, useMemo, useState } from 'react';
import { errorText, getSnapshot } from '../api/commands';
import type { DashboardSnapshot } from '../api/types';
import { LIFECYCLE_ERROR_EVENT } from '../shell/contract';
import { usePreferences } from '../prefs/PreferencesProvider';
import { getShell, isDesktopWindow } from '../shell/shellApi';
import { useUpdateState } from '../update/useUpdateState';
import { VIEWS } from '../views';
import { CatalogHost } from '../views/catalog/CatalogHost';
import { AppContext, type AppContextValue, type ViewId } from './AppContext';
import { BootScreen } from './BootScreen';
import { SettingsDialog, type SettingsSection } from './SettingsDialog';
import { Sidebar } from './Sidebar';
import { Toast } from './Toast';
import { useShortcuts } from './useShortcuts';
import { useToast } from './useToast';
import { WindowChrome } from './WindowChrome';

export const LIFECYCLE_EVENT = LIFECYCLE_ERROR_EVENT;

/** The frame: owns the snapshot, navigation, busy flag, toast and the settings dialog. */
export function AppShell() {
  const [snapshot, setSnapshot] = useState<DashboardSnapshot | null>(null);
  const [view, setView] = useState<ViewId>('overview');
  const [busy, setBusy] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsSection, setSettingsSection] = useState<SettingsSection>('general');
  const { toast, showToast } = useToast();
  const desktop = isDesktopWindow();
  const { preferences } = usePreferences();
  const update = useUpdateState(preferences.autoCheckUpdates, undefined, setSnapshot);

  useEffect(() => {
    let cancelled = false;
    let unlisten: (() => void) | null = null;
    const shell = getShell();
    shell?.listen(LIFECYCLE_EVENT, (payload) => {
      window.alert(typeof payload === 'string' ? payload : errorText(payload));
    }).then((stop) => {
      if (cancelled) stop();
      else unlisten = stop;
    }, () => {
      // Not being able to listen only loses the alert; the page works on.
    });
    getSnapshot().then(
      (first) => { if (!cancelled) setSnapshot(first); },
      (error) => { if (!cancelled) showToast(errorText(error), true); },
    );
    return () => {
      cancelled = true;
      unlisten?.();
    };
  }, [showToast]);

  const openSettings = useCallback((section?: string) => {
    if (section) setSettingsSection(section as SettingsSection);
    setSettingsOpen(true);
  }, []);
  useShortcuts(openSettings);

  const context = useMemo<AppContextValue | null>(() => snapshot && ({
    snapshot,
    replaceSnapshot: setSnapshot,
    showToast,
    busy,
    setBusy,
    navigate: setView,
    openSettings,
  }), [snapshot, showToast, busy, openSettings]);

  const CurrentView = VIEWS[view];
  return (
    <div className={`app${desktop ? ' app--desktop' : ''}`}>
      {desktop ? <WindowChrome /> : null}
      {!context ? (
        <BootScreen />
      ) : (
        <AppContext.Provider value={context}>
          <CatalogHost>
          <div className="frame" data-testid="frame">
            <Sidebar
              view={view}
              onNavigate={setView}
              snapshot={context.snapshot}
              busy={busy}
              replaceSnapshot={setSnapshot}
              showToast={showToast}
              onOpenSettings={() => openSettings()}
              updateAvailable={update.update !== null}
              preview={!getShell()}
            />
            <main className={`main${view === 'debug' ? ' main--fixed' : ''}`}>
              <CurrentView key={view} />
            </main>
          </div>
          <SettingsDialog open={settingsOpen} section={settingsSection} onSection={setSettingsSection} onClose={() => setSettingsOpen(false)}
            snapshot={context.snapshot} replaceSnapshot={setSnapshot} update={update} />
          </CatalogHost>
        </AppContext.Provider>
      )}
      <Toast toast={toast} />
    </div>
  );
}
