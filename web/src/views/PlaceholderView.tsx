import { Activity, BarChart3, Bot, Cpu, GitBranch, Play, Server } from 'lucide-react';
import { useApp, type ViewId } from '../app/AppContext';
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
          <EmptyState icon={ICONS[view]} title={t(intro.title)} description={t(intro.description)} />
        </section>
      )}
    </div>
  );
}

const ICONS = { providers: Server, models: Cpu, router: GitBranch, agents: Bot, debug: Play, activity: Activity, usage: BarChart3, overview: GitBranch };
