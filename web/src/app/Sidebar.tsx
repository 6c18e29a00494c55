import { Activity, BarChart3, Bot, Cpu, Eye, Gauge, GitBranch, Play, Server, Settings, type LucideIcon } from 'lucide-react';
import type { DashboardSnapshot } from '../api/types';
import { BrandMark } from '../components/BrandMark';
import { useT } from '../prefs/PreferencesProvider';
import type { ViewId } from './AppContext';
import { GatewayPower } from './GatewayPower';

export const NAV_ITEMS: ReadonlyArray<{ id: ViewId; label: string; icon: LucideIcon }> = [
  { id: 'overview', label: 'Overview', icon: Gauge },
  { id: 'providers', label: 'Providers', icon: Server },
  { id: 'models', label: 'Models', icon: Cpu },
  { id: 'router', label: 'Routes', icon: GitBranch },
  { id: 'agents', label: 'Agents', icon: Bot },
  { id: 'debug', label: 'Debug', icon: Play },
  { id: 'activity', label: 'Logs', icon: Activity },
  { id: 'usage', label: 'Usage', icon: BarChart3 },
];

interface Props {
  view: ViewId;
  onNavigate: (view: ViewId) => void;
  snapshot: DashboardSnapshot;
  busy: boolean;
  replaceSnapshot: (snapshot: DashboardSnapshot) => void;
  showToast: (text: string, error?: boolean) => void;
  onOpenSettings: () => void;
  updateAvailable: boolean;
  /** Running on sample data outside any host. */
  preview: boolean;
}

export function Sidebar({ view, onNavigate, snapshot, busy, replaceSnapshot, showToast, onOpenSettings, updateAvailable, preview }: Props) {
  const t = useT();
  const { running, paused } = snapshot.proxy;
  const status = paused ? t('Gateway paused') : running ? t('Proxy online') : t('Proxy stopped');
  return (
    <aside className="sidebar">
      <div className="sidebar__brand">
        <BrandMark size={30} />
        <div className="sidebar__brand-text">
          <span className="sidebar__name">Vantrel</span>
          <span className="sidebar__tagline">{t('MODEL ROUTER')}</span>
        </div>
      </div>
      {preview ? <div className="preview-badge" title={t('Browser preview')}><Eye size={13} aria-hidden />{t('Browser preview')}</div> : null}
      <nav className="sidebar__nav">
        {NAV_ITEMS.map(({ id, label, icon: Icon }) => (
          <button
            key={id}
            type="button"
            className={`nav-item${view === id ? ' is-current' : ''}`}
            aria-current={view === id ? 'page' : undefined}
            onClick={() => onNavigate(id)}
          >
            <Icon size={16} aria-hidden />
            <span>{t(label)}</span>
          </button>
        ))}
      </nav>
      <div className="sidebar__footer">
        <div className="gateway-status">
          <span className={`status-dot${running && !paused ? ' is-lit' : paused ? ' is-paused' : ''}`} aria-hidden />
          <div className="gateway-status__text">
            <span className="gateway-status__label" data-testid="gateway-status">{status}</span>
            <span className="gateway-status__address">127.0.0.1:{snapshot.proxy.port}</span>
          </div>
          <GatewayPower snapshot={snapshot} busy={busy} replaceSnapshot={replaceSnapshot} showToast={showToast} />
        </div>
        <button type="button" className="settings-button" onClick={onOpenSettings}>
          <Settings size={16} aria-hidden />
          <span>{t('Settings')}</span>
          {updateAvailable ? <span className="settings-button__dot" aria-hidden /> : <kbd className="settings-button__hint">⌘ / Ctrl ,</kbd>}
        </button>
      </div>
    </aside>
  );
}
