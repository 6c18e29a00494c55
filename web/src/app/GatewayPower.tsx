import { Pause, Play, Power, RotateCcw } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { errorText, pauseProxy, setProxyRunning } from '../api/commands';
import type { DashboardSnapshot } from '../api/types';
import { Spinner } from '../components/Spinner';
import { useT } from '../prefs/PreferencesProvider';

export type GatewayAction = 'start' | 'pause' | 'stop';

const SUCCESS: Record<GatewayAction, string> = {
  start: 'Proxy started',
  pause: 'Gateway paused',
  stop: 'Gateway stopped; agent configurations restored',
};

interface Props {
  snapshot: DashboardSnapshot;
  busy: boolean;
  replaceSnapshot: (snapshot: DashboardSnapshot) => void;
  showToast: (text: string, error?: boolean) => void;
}

/** The sidebar's power button and, while the gateway runs, its stop menu. */
export function GatewayPower({ snapshot, busy, replaceSnapshot, showToast }: Props) {
  const t = useT();
  const [menuOpen, setMenuOpen] = useState(false);
  const [running, setRunning] = useState<GatewayAction | null>(null);
  // Set before the command is called, so that a second press in the same tick does nothing.
  const inFlight = useRef(false);
  const buttonRef = useRef<HTMLButtonElement>(null);

  const live = snapshot.proxy.running && !snapshot.proxy.paused;

  const run = useCallback(async (action: GatewayAction) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRunning(action);
    try {
      const next = action === 'pause' ? await pauseProxy() : await setProxyRunning(action === 'start');
      replaceSnapshot(next);
      setMenuOpen(false);
      showToast(t(SUCCESS[action]));
    } catch (error) {
      // The frame's own gateway failures are shown as the command gave them.
      showToast(errorText(error), true);
    } finally {
      inFlight.current = false;
      setRunning(null);
    }
  }, [replaceSnapshot, showToast, t]);

  const label = live ? t('Stop proxy') : t('Start proxy');
  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        className={`power-button${live ? ' is-live' : ''}`}
        aria-label={label}
        title={label}
        aria-haspopup={live ? 'menu' : undefined}
        aria-expanded={live ? menuOpen : undefined}
        disabled={busy || running !== null}
        onClick={() => (live ? setMenuOpen((open) => !open) : void run('start'))}
      >
        {running ? <Spinner size={15} /> : live ? <Power size={15} /> : <Play size={15} />}
      </button>
      {menuOpen && live ? (
        <GatewayActionMenu
          anchor={buttonRef}
          running={running}
          onAction={(action) => void run(action)}
          onClose={(returnFocus) => {
            setMenuOpen(false);
            if (returnFocus) buttonRef.current?.focus();
          }}
        />
      ) : null}
    </>
  );
}

interface MenuProps {
  anchor: React.RefObject<HTMLButtonElement | null>;
  running: GatewayAction | null;
  onAction: (action: 'pause' | 'stop') => void;
  onClose: (returnFocus: boolean) => void;
}

const MARGIN = 8;

export function GatewayActionMenu({ anchor, running, onAction, onClose }: MenuProps) {
  const t = useT();
  const menuRef = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState<{ left: number; top: number }>({ left: -9999, top: -9999 });
  const busy = running !== null;
  const busyRef = useRef(busy);
  busyRef.current = busy;

  const place = useCallback(() => {
    const button = anchor.current?.getBoundingClientRect();
    const menu = menuRef.current?.getBoundingClientRect();
    if (!button || !menu) return;
    const maxLeft = window.innerWidth - menu.width - MARGIN;
    const maxTop = window.innerHeight - menu.height - MARGIN;
    setPosition({
      left: Math.max(MARGIN, Math.min(button.right + 10, maxLeft)),
      top: Math.max(MARGIN, Math.min(button.top, maxTop)),
    });
  }, [anchor]);

  useLayoutEffect(() => {
    place();
    menuRef.current?.querySelector<HTMLButtonElement>('[role="menuitem"]:not(:disabled)')?.focus();
  }, [place]);

  useEffect(() => {
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node;
      if (busyRef.current || menuRef.current?.contains(target) || anchor.current?.contains(target)) return;
      onClose(false);
    };
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    document.addEventListener('pointerdown', onPointer, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
      document.removeEventListener('pointerdown', onPointer, true);
    };
  }, [anchor, onClose, place]);

  function onKeyDown(event: KeyboardEvent) {
    const items = [...(menuRef.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? [])];
    const current = items.indexOf(document.activeElement as HTMLButtonElement);
    const focus = (i: number) => items[(i + items.length) % items.length]?.focus();
    switch (event.key) {
      case 'Escape':
        event.preventDefault();
        if (!busy) onClose(true);
        break;
      case 'Tab':
        if (!busy) onClose(false);
        break;
      case 'ArrowDown':
        event.preventDefault();
        focus(current + 1);
        break;
      case 'ArrowUp':
        event.preventDefault();
        focus(current - 1);
        break;
      case 'Home':
        event.preventDefault();
        focus(0);
        break;
      case 'End':
        event.preventDefault();
        focus(items.length - 1);
        break;
    }
  }

  const items = [
    { action: 'pause' as const, icon: Pause, title: t('Pause service'), line: t('Keep agent configuration; new requests return HTTP 404.') },
    { action: 'stop' as const, icon: RotateCcw, title: t('Stop and restore configurations'), line: t('Restore agent configurations and close the gateway.') },
  ];
  return (
    <div
      ref={menuRef}
      role="menu"
      aria-label={t('Stop gateway')}
      className="gateway-menu"
      style={{ left: position.left, top: position.top }}
      onKeyDown={onKeyDown}
    >
      <div className="gateway-menu__title">{t('Stop gateway')}</div>
      {items.map(({ action, icon: Icon, title, line }) => (
        <button
          key={action}
          type="button"
          role="menuitem"
          className={`gateway-menu__item${action === 'stop' ? ' is-danger' : ''}`}
          disabled={busy}
          onClick={() => onAction(action)}
        >
          <span className="gateway-menu__icon">{running === action ? <Spinner size={15} /> : <Icon size={15} />}</span>
          <span className="gateway-menu__text">
            <span className="gateway-menu__item-title">{title}</span>
            <span className="gateway-menu__item-line">{line}</span>
          </span>
        </button>
      ))}
    </div>
  );
}
