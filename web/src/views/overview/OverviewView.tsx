import { ArrowRight, ArrowUpRight, Bot, Coins, Cpu, GitBranch, Plus, Server, Zap, type LucideIcon } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { getRequestLogs } from '../../api/commands';
import { useApp, type ViewId } from '../../app/AppContext';
import { AgentLogo } from '../../components/AgentLogo/AgentLogo';
import { BrandMark } from '../../components/BrandMark';
import { PageIntro } from '../../components/PageIntro';
import { usePreferences } from '../../prefs/PreferencesProvider';
import { ConnectionParametersDialog } from '../agents/ConnectionParametersDialog';
import { ProviderIcon } from '../agents/ProviderIcon';
import { compactNumber, groupedNumber, startOfToday, todayTotals, type TodayTotals } from './totals';
import './overview.css';

const POLL_MS = 5000;

/** Today's totals, asked at once and every 5 s while the page is visible; one query at a time. */
function useTodayTotals(): TodayTotals | null {
  const [totals, setTotals] = useState<TodayTotals | null>(null);
  useEffect(() => {
    let live = true;
    let waiting = false;
    const ask = (repeated: boolean) => {
      if (waiting || (repeated && document.visibilityState === 'hidden')) return;
      waiting = true;
      getRequestLogs(startOfToday()).then(
        (rows) => { if (live) setTotals(todayTotals(rows)); },
        () => { if (live) setTotals(null); },
      ).finally(() => { waiting = false; });
    };
    ask(false);
    const timer = window.setInterval(() => ask(true), POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, []);
  return totals;
}

export function OverviewView() {
  const { snapshot, navigate } = useApp();
  const { t, language } = usePreferences();
  const [paramsOpen, setParamsOpen] = useState(false);
  const totals = useTodayTotals();
  const locale = language === 'zh-CN' ? 'zh-CN' : 'en-US';

  const { proxy } = snapshot;
  const online = proxy.running && !proxy.paused;
  const providers = useMemo(() => new Map(snapshot.providers.map((p) => [p.id, p])), [snapshot.providers]);
  const connectedModels = useMemo(
    () => snapshot.models.filter((m) => m.enabled && providers.get(m.provider_id)?.enabled),
    [snapshot.models, providers],
  );
  const connectedAgents = snapshot.agents.filter((a) => a.connected);
  const status = proxy.paused ? t('Gateway paused') : proxy.running ? t('Proxy online') : t('Proxy stopped');

  const tiles: Array<{ label: string; value: number | null; view: ViewId; icon: LucideIcon; compact?: boolean }> = [
    { label: 'Providers', value: snapshot.providers.length, view: 'providers', icon: Server },
    { label: 'Models', value: snapshot.models.length, view: 'models', icon: Cpu },
    { label: 'Routes', value: snapshot.routes.length, view: 'router', icon: GitBranch },
    { label: 'Agents', value: snapshot.agents.filter((a) => a.installed || a.custom).length, view: 'agents', icon: Bot },
    { label: 'Requests today', value: totals?.requests ?? null, view: 'activity', icon: Zap },
    { label: 'Tokens today', value: totals?.tokens ?? null, view: 'usage', icon: Coins, compact: true },
  ];

  return (
    <div className="view view--overview">
      <PageIntro
        title={t('Model router')}
        description={t('Route every request to the right model.')}
        actions={(
          <button type="button" className="button button--primary" onClick={() => navigate('agents')}>
            {t('Connect an agent')}
            <ArrowRight size={15} aria-hidden />
          </button>
        )}
      />

      <section className={`card topology${online ? ' is-live' : ''}`} aria-label={t('Routing topology')}>
        <div className="topology__bar">
          <div className="topology__heading">
            <span className="topology__title">{t('Routing topology')}</span>
            <span className="topology__subtitle">{t('Filter · Select · Route')}</span>
          </div>
          <div className="topology__endpoint">
            <button type="button" className="topology__address mono" title={t('Connection parameters')} onClick={() => setParamsOpen(true)}>
              {`127.0.0.1:${proxy.port}`}
            </button>
            <span className={`status-dot${online ? ' is-lit' : ''}`} aria-hidden />
            <span className="topology__status" data-testid="overview-status">{status}</span>
          </div>
        </div>
        <div className="topology__body">
          <div className="topology__column">
            <h2 className="topology__column-title">{t('Agents')}</h2>
            <ul className="topology__list">
              {connectedAgents.length === 0 ? (
                <li>
                  <button type="button" className="topology__node is-placeholder" onClick={() => navigate('agents')}>
                    <AgentLogo id="custom-placeholder" size={22} />
                    <span className="topology__node-name">{t('Connect an agent')}</span>
                  </button>
                </li>
              ) : connectedAgents.slice(0, 3).map((agent) => (
                <li key={agent.id}>
                  <button type="button" className="topology__node" onClick={() => navigate('agents')}>
                    <AgentLogo id={agent.id} size={22} />
                    <span className="topology__node-name">{agent.name}</span>
                  </button>
                </li>
              ))}
            </ul>
            <div className="topology__foot" data-testid="overview-agents-foot">
              {connectedAgents.length > 0 ? t('{count} connected', { count: connectedAgents.length }) : 'Codex · Claude Code · …'}
            </div>
          </div>

          <div className="topology__wire" aria-hidden><span className="topology__marker" /></div>

          <div className="topology__hub-column">
            <button type="button" className="topology__hub" aria-label={`Vantrel: ${t('Manage routes')}`} onClick={() => navigate('router')}>
              <BrandMark size={44} />
              <span className="topology__hub-name">Vantrel</span>
            </button>
            <span className="topology__hub-line">{t('Choose by capability and preference')}</span>
          </div>

          <div className="topology__wire topology__wire--second" aria-hidden><span className="topology__marker" /></div>

          <div className="topology__column">
            <h2 className="topology__column-title">{t('Models')}</h2>
            <ul className="topology__list">
              {connectedModels.length === 0 ? (
                <li>
                  <button type="button" className="topology__node is-placeholder" onClick={() => navigate('models')}>
                    <span className="topology__add" aria-hidden><Plus size={14} /></span>
                    <span className="topology__node-name">{t('Add model')}</span>
                  </button>
                </li>
              ) : connectedModels.slice(0, 3).map((model) => {
                const provider = providers.get(model.provider_id);
                const name = model.name || model.model_id;
                return (
                  <li key={model.id}>
                    <button type="button" className="topology__node" onClick={() => navigate('models')}>
                      <ProviderIcon provider={provider} size={20} />
                      <span className="topology__node-text">
                        <span className="topology__node-name" title={name}>{name}</span>
                        <span className="topology__node-detail">{provider?.name}</span>
                      </span>
                    </button>
                  </li>
                );
              })}
            </ul>
            <div className="topology__foot" data-testid="overview-models-foot">{t('{count} models connected', { count: connectedModels.length })}</div>
          </div>
        </div>
      </section>

      <section className="overview-tiles" aria-label={t('Overview')}>
        {tiles.map(({ label, value, view, icon: Icon, compact }) => {
          const full = value === null ? undefined : groupedNumber(value, locale);
          return (
            <button key={label} type="button" className="card overview-tile" onClick={() => navigate(view)}>
              <span className="overview-tile__head">
                <span className="overview-tile__icon" aria-hidden><Icon size={16} /></span>
                <span className="overview-tile__label">{t(label)}</span>
                <ArrowUpRight size={15} className="overview-tile__arrow" aria-hidden />
              </span>
              <span className="overview-tile__value" title={full} data-testid={`tile-${view}`}>
                {value === null ? '—' : compact ? compactNumber(value) : full}
              </span>
            </button>
          );
        })}
      </section>

      {paramsOpen ? <ConnectionParametersDialog snapshot={snapshot} onClose={() => setParamsOpen(false)} /> : null}
    </div>
  );
}
