import { Minus, Plus, X } from 'lucide-react';
import type { MouseEvent } from 'react';
import { getShell, type ResizeDirection } from '../shell/shellApi';
import { useT } from '../prefs/PreferencesProvider';

const EDGES: ResizeDirection[] = ['North', 'South', 'East', 'West', 'NorthEast', 'NorthWest', 'SouthEast', 'SouthWest'];

/** Drag strip, window controls and resize handles of the undecorated desktop window. */
export function WindowChrome() {
  const t = useT();
  const win = () => getShell()?.window;
  const onStripDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    // The second press of a double-click toggles maximize (once); the first starts the drag.
    if (event.detail === 2) void win()?.toggleMaximize();
    else if (event.detail === 1) void win()?.startDrag();
  };
  return (
    <>
      <div className="chrome-drag" onMouseDown={onStripDown} aria-hidden />
      <div className="chrome-controls">
        <button type="button" className="chrome-control chrome-control--close" aria-label={t('Close')} title={t('Close')} onClick={() => void win()?.close()}>
          <X size={8} strokeWidth={3} />
        </button>
        <button type="button" className="chrome-control chrome-control--minimize" aria-label={t('Minimize')} title={t('Minimize')} onClick={() => void win()?.minimize()}>
          <Minus size={8} strokeWidth={3} />
        </button>
        <button type="button" className="chrome-control chrome-control--maximize" aria-label={t('Maximize or restore')} title={t('Maximize or restore')} onClick={() => void win()?.toggleMaximize()}>
          <Plus size={8} strokeWidth={3} />
        </button>
      </div>
      {EDGES.map((edge) => (
        <div
          key={edge}
          className={`chrome-resize chrome-resize--${edge}`}
          aria-hidden
          onMouseDown={(event) => {
            if (event.button === 0) void win()?.startResize(edge);
          }}
        />
      ))}
    </>
  );
}
