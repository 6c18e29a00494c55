import { useEffect, useRef } from 'react';
import { isDesktopWindow, getShell } from '../shell/shellApi';

/** Ctrl/Cmd+, opens the settings; in the desktop window Ctrl/Cmd+W closes (hides) it. */
export function useShortcuts(openSettings: () => void): void {
  const open = useRef(openSettings);
  open.current = openSettings;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      if (event.key === ',' && !event.altKey) {
        event.preventDefault();
        open.current();
      } else if (event.key.toLowerCase() === 'w' && !event.shiftKey && !event.altKey && isDesktopWindow()) {
        event.preventDefault();
        void getShell()?.window.close();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
}
