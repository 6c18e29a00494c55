import { FileCode2, GitBranch, Loader2, Plug, Plus, RefreshCw, RotateCcw, Settings2, SquareTerminal, Users, X } from 'lucide-react';
import { useMemo, useState } from 'react';
import { connectAgent, detectAgents, errorText, launchAgent, openAgentConfig, restoreAgent } from '../../api/commands';
import type { AgentStatus, DashboardSnapshot } from '../../api/types';
import { useApp } from '../../app/AppContext';
import { AgentLogo } from '../../components/AgentLogo/AgentLogo';
import { Dialog } from '../../components/Dialog';
import { EmptyState } from '../../components/EmptyState';
import { PageIntro } from '../../components/PageIntro';
import type { SelectOption } from '../../components/SearchSelect/filter';
import { useT } from '../../prefs/PreferencesProvider';
import { providerDisplayId } from '../providers/providers';
import { AgentSelect } from './AgentSelect';
import { runBatch, type BatchResult } from './batch';
import { ConnectionParametersDialog } from './ConnectionParametersDialog';
import { LocalAgentDialog } from './LocalAgentDialog';
import { ProviderIcon } from './ProviderIcon';
import {
  availableBindings, bindingName, byLabel, effectiveSelection, listedAgents, loadSelections, modelBinding, splitSelection,
  storeSelections, usableModels, usableRoutes, type SelectionMap,
} from './selections';
import './agents.css';

const EDITABLE_CONFIG = /\.(json|jsonc|toml|ya?ml|env|ini|conf|cfg)$/i;
const NEEDS_QUOTES = /[\s"'$`\\]/;

/** The launch command as shown: a custom agent's file name, else the command and its arguments. */
export function launchLine(agent: AgentStatus): { shown: string; full: string } {
  const command = agent.command ?? '';
  const args = agent.args ?? [];
  const full = [command, ...args].join(' ');
  if (agent.custom) return { shown: command.split(/[/\\]/).pop() ?? '', full };
  return { shown: [command, ...args.map((a) => (NEEDS_QUOTES.test(a) ? JSON.stringify(a) : a))].join(' '), full };
}

type Dialogs = { kind: 'agent'; agent?: AgentStatus } | { kind: 'connection' } | null;

export function AgentsView() {
  const t = useT();
  const { snapshot, replaceSnapshot, showToast, busy, setBusy, navigate } = useApp();
  const [map, setMap] = useState<SelectionMap>(() => loadSelections());
  const [operation, setOperation] = useState<string | null>(null);
  const [detecting, setDetecting] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [result, setResult] = useState<BatchResult | null>(null);
  const [alert, setAlert] = useState('');
  const [failure, setFailure] = useState<{ name: string; message: string } | null>(null);
  const [dialog, setDialog] = useState<Dialogs>(null);

  const available = useMemo(() => availableBindings(snapshot), [snapshot]);
  const routes = useMemo(() => usableRoutes(snapshot), [snapshot]);
  const options = useMemo<SelectOption[]>(() => {
    const providers = new Map(snapshot.providers.map((p) => [p.id, p]));
    const routeOptions = routes.map((r) => ({
      value: r.id, label: r.id, keywords: [r.name], group: t('Routes'), icon: <GitBranch size={14} />,
    }));
    const modelOptions = usableModels(snapshot).map((m) => {
      const provider = providers.get(m.provider_id)!;
      return {
        value: modelBinding(m.id), label: `${providerDisplayId(provider)}/${m.model_id}`, keywords: [`${m.name} ${provider.name}`],
        group: t('Models'), icon: <ProviderIcon provider={provider} size={14} />,
      };
    }).sort((a, b) => byLabel(a.label, b.label));
    return [...routeOptions, ...modelOptions];
  }, [snapshot, routes, t]);

  const agents = listedAgents(snapshot.agents);
  const selectionOf = (agent: AgentStatus) => splitSelection(effectiveSelection(agent, map, snapshot.agent_catalogs), available);
  const qualifying = agents.filter((a) => a.connected && a.installed && a.can_connect !== false && selectionOf(a).chosen.length > 0);
  const blocked = busy || operation !== null;

  function updateMap(change: (current: SelectionMap) => SelectionMap) {
    setMap((current) => {
      const next = change(current);
      if (!storeSelections(next)) setAlert(t('Could not save model and route selections.'));
      return next;
    });
  }

  async function detect() {
    setAlert('');
    setDetecting(true);
    setBusy(true);
    try {
      const detected = await detectAgents();
      replaceSnapshot({ ...snapshot, agents: detected });
      showToast(t('Agent status refreshed'));
    } catch {
      setAlert(t('Could not detect agents. Try again.'));
    } finally {
      setDetecting(false);
      setBusy(false);
    }
  }

  /** One agent's operation: nothing while another runs; a failure opens the error dialog. */
  async function perAgent(agent: AgentStatus, action: () => Promise<void>, frameBusy: boolean) {
    if (operation !== null) return;
    setOperation(agent.id);
    setFailure(null);
    if (frameBusy) setBusy(true);
    try {
      await action();
    } catch (error) {
      setFailure({ name: agent.name, message: t(errorText(error)) });
    } finally {
      setOperation(null);
      if (frameBusy) setBusy(false);
    }
  }

  function connect(agent: AgentStatus) {
    const { chosen } = selectionOf(agent);
    let refusal: string | null = null;
    if (!agent.installed) refusal = t('Agent executable was not found. Detect again after installing it.');
    else if (agent.can_connect === false) refusal = agent.connection_note ? t(agent.connection_note) : t('Connection unavailable');
    else if (chosen.length === 0) refusal = t('Select a model or route before connecting.');
    if (refusal) {
      setFailure({ name: agent.name, message: refusal });
      return;
    }
    void perAgent(agent, async () => {
      replaceSnapshot(await connectAgent({ id: agent.id, routeId: chosen[0], routeIds: chosen, onlyConnected: false }));
      showToast(t('Agent connected to Vantrel'));
      updateMap((current) => ({ ...current, [agent.id]: chosen }));
    }, true);
  }

  function restore(agent: AgentStatus) {
    void perAgent(agent, async () => {
      replaceSnapshot(await restoreAgent(agent.id));
      showToast(t('Original agent configuration restored'));
    }, true);
  }

  function launch(agent: AgentStatus) {
    void perAgent(agent, async () => { await launchAgent(agent.id); }, false);
  }

  async function openConfig(agent: AgentStatus, index: number) {
    try {
      await openAgentConfig(agent.id, index);
    } catch (error) {
      setFailure({ name: agent.name, message: t(errorText(error)) });
    }
  }

  async function batch() {
    if (progress || busy || operation !== null || detecting || qualifying.length === 0) return;
    const items = qualifying.map((a) => ({ id: a.id, name: a.name, bindings: [...selectionOf(a).chosen] }));
    setOperation('batch');
    setFailure(null);
    setResult(null);
    setProgress({ done: 0, total: items.length });
    const outcome = await runBatch(items, connectAgent, {
      onSuccess: (item, next) => {
        replaceSnapshot(next);
        updateMap((current) => ({ ...current, [item.id]: item.bindings }));
      },
      onProgress: (done) => setProgress({ done, total: items.length }),
      message: (error) => t(errorText(error)),
    });
    setResult(outcome);
    setProgress(null);
    setOperation(null);
  }

  const names = (agent: AgentStatus, unavailable: string[]) =>
    unavailable.map((b) => bindingName(b, snapshot, snapshot.agent_catalogs?.[agent.id])).join(' · ');

  return (
    <div className="view view--agents">
      <PageIntro
        title={t('Agents')}
        description={t('Detected local agents. Select a route to connect to Vantrel.')}
        actions={(
          <>
            <button type="button" className="button" disabled={detecting || busy || operation !== null} onClick={detect}>
              <RefreshCw size={14} className={detecting ? 'spinner' : undefined} aria-hidden />
              {detecting ? t('Detecting…') : t('Detect again')}
            </button>
            <button type="button" className="button" title={t('Update configurations for connected agents only. Disconnected agents remain disconnected.')}
              disabled={busy || detecting || operation !== null || qualifying.length === 0} onClick={batch}>
              {progress ? <Loader2 size={14} className="spinner" aria-hidden /> : <RotateCcw size={14} aria-hidden />}
              {progress ? t('Updating {done}/{total}', progress) : t('Batch update configurations')}
            </button>
            <button type="button" className="button button--primary" disabled={blocked}
              onClick={() => { setAlert(''); setDialog({ kind: 'agent' }); }}>
              <Plus size={15} aria-hidden />{t('Add agent')}
            </button>
          </>
        )}
      />
      <div className="agents-toolbar">
        <button type="button" className="text-button" onClick={() => navigate('router')}>
          <GitBranch size={14} aria-hidden />{t('Manage routes')}
        </button>
        {routes.length === 0 ? <span className="agents-toolbar__hint">{t('Create a route to use multiple models, or select a model directly.')}</span> : null}
        <span className="agents-toolbar__spacer" />
        <button type="button" className="text-button" onClick={() => setDialog({ kind: 'connection' })}>
          <Plug size={14} aria-hidden />{t('Connect other clients manually')}
        </button>
      </div>

      {result ? (
        <section className="card batch-result" role="status" data-testid="batch-result">
          <div className="batch-result__head">
            <strong>{t('Update complete: {success} succeeded, {failed} failed', { success: result.succeeded.length, failed: result.failed.length })}</strong>
            <button type="button" className="icon-button" aria-label={t('Close')} title={t('Close')} onClick={() => setResult(null)}><X size={15} /></button>
          </div>
          {result.succeeded.length > 0 ? (
            <p className="batch-result__ok">{result.succeeded.join(' · ')}<br />{t('Restart the corresponding clients to refresh their model lists.')}</p>
          ) : null}
          {result.failed.map((f) => <p key={f.name} className="form-error">{f.name}: {f.message}</p>)}
        </section>
      ) : null}
      {alert ? <p className="notice notice--danger" role="alert">{alert}</p> : null}

      <section className="card agents-card">
        <div className="agents-table-wrap">
          <table className="agents-table">
            <thead>
              <tr>
                <th>{t('Agent')}</th>
                <th>{t('Configuration file')}</th>
                <th>{t('Status')}</th>
                <th>{t('Model / route')}</th>
                <th className="agents-table__actions">{t('Actions')}</th>
              </tr>
            </thead>
            <tbody>
              {agents.map((agent) => {
                const { chosen, unavailable } = selectionOf(agent);
                const launchText = launchLine(agent);
                const paths = agent.config_path ? agent.config_path.split(', ') : [];
                const running = operation === agent.id;
                return (
                  <tr key={agent.id} data-agent={agent.id}>
                    <td>
                      <div className="agent-cell">
                        <AgentLogo id={agent.id} image={agent.icon} size={28} />
                        <div className="agent-cell__text">
                          <span className="agent-cell__name">{agent.name}</span>
                          <span className="agent-cell__command">
                            <span className="mono" title={launchText.full}>{launchText.shown}</span>
                            <button type="button" className="icon-button icon-button--small" aria-label={t('Open {name} in terminal', { name: agent.name })}
                              title={t('Open in terminal')} disabled={!agent.installed || running} onClick={() => launch(agent)}>
                              {running ? <Loader2 size={13} className="spinner" /> : <SquareTerminal size={13} />}
                            </button>
                          </span>
                        </div>
                      </div>
                    </td>
                    <td>
                      {paths.length === 0 ? '—' : (
                        <ul className="config-paths">
                          {paths.map((path, index) => (
                            <li key={path}>
                              <span className="mono config-paths__path" title={path}>{path}</span>
                              {EDITABLE_CONFIG.test(path) ? (
                                <button type="button" className="icon-button icon-button--small" title={t('Open configuration in text editor')}
                                  aria-label={`${t('Open configuration in text editor')}: ${path}`} onClick={() => openConfig(agent, index)}>
                                  <FileCode2 size={13} />
                                </button>
                              ) : null}
                            </li>
                          ))}
                        </ul>
                      )}
                    </td>
                    <td>
                      <span className={`agent-status${agent.connected ? ' is-connected' : ''}`} data-testid="agent-status">
                        {agent.connected ? t('CONNECTED') : agent.installed ? t('Not connected') : t('NOT FOUND')}
                      </span>
                    </td>
                    <td className="agents-table__select">
                      <AgentSelect agentName={agent.name} options={options} chosen={chosen}
                        disabled={busy || operation !== null || options.length === 0 || agent.can_connect === false}
                        onChange={(list) => updateMap((current) => ({ ...current, [agent.id]: list }))} />
                      {unavailable.length > 0 ? (
                        <p className="agent-unavailable">
                          {t('Unavailable selections excluded: {names}', { names: names(agent, unavailable) })}{' '}
                          {chosen.length > 0 ? t('The first remaining selection is the default.') : t('Select a model or route before connecting.')}
                        </p>
                      ) : null}
                    </td>
                    <td className="agents-table__actions">
                      <div className="agent-actions">
                        {agent.custom ? (
                          <button type="button" className="icon-button" aria-label={`${t('Configure')}: ${agent.name}`}
                            title={agent.connected ? t('Disconnect the agent before editing its configuration') : t('Configure')}
                            disabled={blocked || agent.connected} onClick={() => setDialog({ kind: 'agent', agent })}>
                            <Settings2 size={15} />
                          </button>
                        ) : null}
                        <button type="button" className={`icon-button agent-connect${agent.connected ? '' : ' is-primary'}`} disabled={blocked}
                          title={agent.connected ? t('Reconnect to Vantrel') : t('Connect to Vantrel')}
                          aria-label={`${agent.connected ? t('Reconnect to Vantrel') : t('Connect to Vantrel')}: ${agent.name}`} onClick={() => connect(agent)}>
                          {running ? <Loader2 size={15} className="spinner" /> : agent.connected ? <RefreshCw size={15} /> : <Plug size={15} />}
                        </button>
                        {agent.connected ? (
                          <button type="button" className="icon-button" aria-label={`${t('Disconnect and restore original configuration')}: ${agent.name}`}
                            title={t('Disconnect and restore original configuration')} disabled={blocked} onClick={() => restore(agent)}>
                            <RotateCcw size={15} />
                          </button>
                        ) : null}
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
        {agents.length === 0 ? (
          <EmptyState icon={Users} title={t('No supported agents detected')} description={t('Install a supported agent and detect again, or add one manually.')} />
        ) : null}
      </section>

      {failure ? (
        <Dialog open onClose={() => setFailure(null)} closeOnOutsideClick size="small" title={t('Agent operation failed')} description={failure.name}
          className="agent-error-dialog" footer={<button type="button" className="button" onClick={() => setFailure(null)}>{t('Close')}</button>}>
          <p className="agent-error-dialog__message" data-testid="agent-error">{failure.message}</p>
        </Dialog>
      ) : null}
      {dialog?.kind === 'agent' ? (
        <LocalAgentDialog agent={dialog.agent} onSaved={(next: DashboardSnapshot) => replaceSnapshot(next)} onClose={() => setDialog(null)} />
      ) : null}
      {dialog?.kind === 'connection' ? <ConnectionParametersDialog snapshot={snapshot} onClose={() => setDialog(null)} /> : null}
    </div>
  );
}
