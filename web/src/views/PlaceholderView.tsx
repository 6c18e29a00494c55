import { Activity, BarChart3, Bot, Cpu, GitBranch, Play, Server } from 'lucide-react';
import { useApp, type ViewId } from '../app/AppContext';
import type { Translate } from '../i18n/translate';
import type { DashboardSnapshot } from '../api/types';
import { EmptyState } from '../components/EmptyState';
import { PageIntro } from '../components/PageIntro';
import { useT } from '../prefs/PreferencesProvider';

// Frames of the views that are filled in later: each shows its header and a
// summary of what the snapshot holds for it.

const INTRO: Record<ViewId, { title: string; description: string }> = {
  overview: { title: 'Model router', description: 'One endpoint. Route every request to the right model.' },
  providers: { title: 'Model providers', description: 'Keys are stored locally in SQLite.' },
  models: { title: 'Models', description: 'Add only models you actually want agents to use. Tier and capability metadata drive the local router.' },
  router: { title: 'Model routes', description: 'Create reusable routes and bind your agents to a route ID.' },
  agents: { title: 'Connect your agents', description: 'Detected local agents. Select a route to connect to Vantrel.' },
  debug: { title: 'Debug console', description: 'Preview model selection or send a real request through Vantrel.' },
  activity: { title: 'Request logs', description: 'Requests from agents through Vantrel. Metadata stays on this device.' },
  usage: { title: 'Token usage', description: 'Actual upstream usage, across your agents and models.' },
};

export function PlaceholderView({ view }: { view: ViewId }) {
  const t = useT();
  const { snapshot } = useApp();
  const intro = INTRO[view];
  const stats = [
    { label: t('Configured providers'), value: snapshot.providers.length },
    { label: t('Configured models'), value: snapshot.models.length },
    { label: t('Configured routes'), value: snapshot.routes.length },
    { label: t('Configured agents'), value: snapshot.agents.length },
  ];
  return (
    <div className={`view view--${view}`}>
      <PageIntro eyebrow={view === 'overview' ? t('LIVE ROUTING PATH') : undefined} title={t(intro.title)} description={t(intro.description)} />
      {view === 'overview' ? (
        <>
          <section className="stat-grid">
            {stats.map((stat) => (
              <div key={stat.label} className="card stat">
                <span className="stat__label">{stat.label}</span>
                <span className="stat__value">{stat.value}</span>
              </div>
            ))}
          </section>
          <section className="card">
            <div className="card__header">
              <h2 className="card__title">{t('RECENT ROUTES')}</h2>
            </div>
            {snapshot.events.length === 0 ? (
              <EmptyState icon={GitBranch} title={t('No routes yet')} description={t('Connect an agent or use the route preview to generate the first decision.')} />
            ) : (
              <ul className="event-list">
                {snapshot.events.map((event) => (
                  <li key={event.id} className="event-list__item">
                    <span className={`badge badge--${event.source === 'qel' ? 'accent' : 'neutral'}`}>{event.source === 'qel' ? 'Qel' : t('local rules')}</span>
                    <span className="event-list__model">{event.model}</span>
                    <span className="event-list__reason">{event.reason}</span>
                    <span className="event-list__meta mono">{event.endpoint}</span>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </>
      ) : (
        <section className="card">
          <ViewSummary view={view} />
        </section>
      )}
    </div>
  );
}

const ICONS = { providers: Server, models: Cpu, router: GitBranch, agents: Bot, debug: Play, activity: Activity, usage: BarChart3, overview: GitBranch };

interface Row { key: string; title: string; detail: string; badge: string; on: boolean }

function rowsFor(view: ViewId, snapshot: DashboardSnapshot, t: Translate): Row[] | null {
  switch (view) {
    case 'providers':
      return snapshot.providers.map((p) => ({ key: p.id, title: p.name, detail: p.base_url, badge: t(p.enabled ? 'ENABLED' : 'DISABLED'), on: p.enabled }));
    case 'models':
      return snapshot.models.map((m) => ({ key: m.id, title: m.name, detail: m.model_id, badge: t(m.tier), on: m.enabled }));
    case 'agents':
      return snapshot.agents.map((a) => ({
        key: a.id, title: a.name, detail: a.config_path,
        badge: t(a.connected ? 'CONNECTED' : a.installed ? 'DETECTED' : 'NOT FOUND'), on: a.connected,
      }));
    default:
      return null;
  }
}

const EMPTY: Partial<Record<ViewId, { title: string; description: string }>> = {
  providers: { title: 'No providers yet', description: 'Add a provider or import from CC Switch or Pelmora.' },
  models: { title: 'No models in the pool', description: 'Add at least one model before starting the proxy.' },
  router: { title: 'No routes yet', description: 'No routes yet. Add a route and choose its candidate models.' },
  agents: { title: 'No local agents detected', description: 'Install Codex or Claude Code, then detect again.' },
  debug: { title: 'Debug console', description: 'Select a model or route and send a message to start.' },
  activity: { title: 'No requests yet', description: 'Connect an agent and send a request through Vantrel. Completed requests appear here automatically.' },
  usage: { title: 'Daily usage', description: 'No usage in this period. Send a request from a connected agent to get started.' },
};

function ViewSummary({ view }: { view: ViewId }) {
  const t = useT();
  const { snapshot } = useApp();
  const rows = rowsFor(view, snapshot, t);
  if (rows && rows.length > 0) {
    return (
      <ul className="summary-list">
        {rows.map((row) => (
          <li key={row.key} className="summary-list__item">
            <span className="summary-list__title">{row.title}</span>
            <span className="summary-list__detail mono">{row.detail}</span>
            <span className={`badge${row.on ? ' badge--accent' : ''}`}>{row.badge}</span>
          </li>
        ))}
      </ul>
    );
  }
  const empty = EMPTY[view] ?? INTRO[view];
  return <EmptyState icon={ICONS[view]} title={t(empty.title)} description={t(empty.description)} />;
}
