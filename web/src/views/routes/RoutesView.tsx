import { Copy, Pencil, Plus, Trash2 } from 'lucide-react';
import { useRef, useState } from 'react';
import { deleteRoute, errorText, saveRoute } from '../../api/commands';
import type { DashboardSnapshot, RouteRule } from '../../api/types';
import { useApp } from '../../app/AppContext';
import { Dialog } from '../../components/Dialog';
import { PageIntro } from '../../components/PageIntro';
import { useT } from '../../prefs/PreferencesProvider';
import { followRouteRename } from '../agents/selections';
import { RouteDialog } from './RouteDialog';
import {
  candidateCell, editRoute, effectivePolicy, newRoute, preferenceLabel, preferenceOf, routeTitle, routeToSave, STRATEGY_LABELS, type Working,
} from './routeForm';
import './routes.css';

export function RoutesView() {
  const t = useT();
  const { snapshot, replaceSnapshot } = useApp();
  const [editing, setEditing] = useState<Working | null>(null);
  const [deleting, setDeleting] = useState<RouteRule | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [copied, setCopied] = useState<string | null>(null);

  /** Runs one command for the whole view: busy meanwhile, error emptied first. */
  async function run(command: () => Promise<DashboardSnapshot>, onDone?: () => void) {
    setBusy(true);
    setError('');
    try {
      replaceSnapshot(await command());
      onDone?.();
    } catch (failure) {
      setError(t(errorText(failure)));
    } finally {
      setBusy(false);
    }
  }

  async function copyReference(route: RouteRule) {
    const reference = `vantrel/${route.id}`;
    try {
      await navigator.clipboard.writeText(reference);
      setCopied(reference);
    } catch {
      setError(t('Could not copy route ID'));
    }
  }

  function open(working: Working) {
    setError('');
    setEditing(working);
  }

  return (
    <div className="view view--router">
      <PageIntro
        title={t('Routes')}
        description={t('Create reusable routes and bind your agents to a route ID.')}
        actions={(
          <button type="button" className="button button--primary" onClick={() => open(newRoute())}>
            <Plus size={15} aria-hidden />{t('Add route')}
          </button>
        )}
      />
      {error && !editing && !deleting ? <p className="notice notice--danger" role="alert">{error}</p> : null}
      {copied ? <p className="routes-copied" role="status">{t('Copied')}: <span className="mono">{copied}</span></p> : null}

      <section className="card routes-card">
        <div className="routes-table-wrap">
          <table className="routes-table">
            <thead>
              <tr>
                <th>{t('Name')}</th>
                <th>{t('Routing method')}</th>
                <th>{t('Candidate models')}</th>
                <th>{t('Enabled status')}</th>
                <th className="routes-table__actions">{t('Actions')}</th>
              </tr>
            </thead>
            <tbody>
              {snapshot.routes.length === 0 ? (
                <tr><td colSpan={5} className="routes-table__empty">{t('No routes yet. Add a route and choose its candidate models.')}</td></tr>
              ) : snapshot.routes.map((route) => {
                const title = routeTitle(route);
                const cell = candidateCell(route, snapshot, t('Disabled'));
                const method = route.strategy === 'qel'
                  ? `${t(STRATEGY_LABELS.qel)} · ${t(preferenceLabel(preferenceOf(effectivePolicy(route, snapshot.policy))))}`
                  : t(STRATEGY_LABELS[route.strategy] ?? route.strategy);
                return (
                  <tr key={route.id} data-route={route.id}>
                    <td>
                      <div className="route-name">
                        <span className="route-name__title">{title}</span>
                        <button type="button" className="icon-button icon-button--small" aria-label={`${t('Copy route ID')}: ${route.id}`} title={t('Copy route ID')}
                          onClick={() => copyReference(route)}>
                          <Copy size={13} />
                        </button>
                      </div>
                      <div className="route-name__id mono">{route.id}</div>
                    </td>
                    <td className="routes-table__method">{method}</td>
                    <td>
                      {cell.allCount !== null ? (
                        <span>{t('All enabled models')} · {cell.allCount}</span>
                      ) : (
                        <span className="route-candidates" title={cell.lines.join('\n') || undefined} aria-label={cell.lines.join(', ') || undefined}
                          tabIndex={cell.lines.length > 0 ? 0 : undefined}>
                          <span className="route-candidates__names">{cell.names.length > 0 ? cell.names.join(', ') : '—'}</span>
                          {cell.more > 0 ? <span className="badge route-candidates__more">+{cell.more}</span> : null}
                        </span>
                      )}
                    </td>
                    <td>
                      <label className="route-switch">
                        <input type="checkbox" className="switch" checked={route.enabled} disabled={busy}
                          aria-label={t('Enable {provider}', { provider: route.name || route.id })}
                          onChange={() => run(() => saveRoute({ route: { ...route, enabled: !route.enabled }, creating: false }))} />
                        <span className={`route-switch__text${route.enabled ? ' is-on' : ''}`}>{t(route.enabled ? 'ENABLED' : 'DISABLED')}</span>
                      </label>
                    </td>
                    <td className="routes-table__actions">
                      <button type="button" className="icon-button" aria-label={`${t('Edit route')}: ${title}`} title={t('Edit route')}
                        onClick={() => open(editRoute(route, snapshot.models))}>
                        <Pencil size={15} />
                      </button>
                      <button type="button" className="icon-button icon-button--danger" aria-label={`${t('Delete route')}: ${title}`} title={t('Delete route')}
                        onClick={() => { setError(''); setDeleting(route); }}>
                        <Trash2 size={15} />
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      </section>

      {editing ? (
        <RouteDialog
          working={editing}
          snapshot={snapshot}
          busy={busy}
          error={error}
          onClose={() => { setEditing(null); setError(''); }}
          onSave={(route) => {
            const saved = routeToSave(route, snapshot.policy);
            return run(
              () => saveRoute({ route: saved, creating: editing.creating, originalId: editing.originalId }),
              () => {
                // Agents bound to the old id follow the rename, here as in the stored configuration.
                if (editing.originalId !== undefined) followRouteRename(editing.originalId, saved.id.trim());
                setEditing(null);
              },
            );
          }}
        />
      ) : null}

      {deleting ? (
        <DeleteRouteDialog
          route={deleting}
          busy={busy}
          error={error}
          onCancel={() => { setDeleting(null); setError(''); }}
          onDelete={() => run(() => deleteRoute(deleting.id), () => { setDeleting(null); setEditing(null); })}
        />
      ) : null}
    </div>
  );
}

function DeleteRouteDialog({ route, busy, error, onCancel, onDelete }: {
  route: RouteRule; busy: boolean; error: string; onCancel: () => void; onDelete: () => void;
}) {
  const t = useT();
  const cancelRef = useRef<HTMLButtonElement>(null);
  return (
    <Dialog open onClose={() => {}} initialFocus={cancelRef} dismissible={false} size="small" className="confirm-dialog" role="alertdialog"
      title={`${t('Delete route')} · ${routeTitle(route)}`}
      description={t('Agents using this route will stop working until another route is selected.')}
      footer={(
        <>
          <button type="button" className="button" disabled={busy} onClick={onCancel} ref={cancelRef}>{t('Cancel')}</button>
          <button type="button" className="button button--danger" disabled={busy} onClick={onDelete}>{t('Delete route')}</button>
        </>
      )}>
      {error ? <p className="form-error" role="alert">{error}</p> : null}
    </Dialog>
  );
}
