import { Plus, Trash2 } from 'lucide-react';
import { useMemo, useState, type FormEvent } from 'react';
import type { DashboardSnapshot, RouteRule } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { SearchSelect } from '../../components/SearchSelect/SearchSelect';
import { useT } from '../../prefs/PreferencesProvider';
import {
  addRow, allScope, canSave, chooseModel, DEFAULT_SETTINGS, effectivePolicy, eligibleModels, methodExplanation, PREFERENCES,
  preferenceOf, removeRow, ROUTE_ID_PATTERN, selectAllModels, setDecision, setModelNumber, setStrategy, type Working,
} from './routeForm';

interface Props {
  working: Working;
  snapshot: DashboardSnapshot;
  busy: boolean;
  error: string;
  onSave: (route: RouteRule) => void;
  onClose: () => void;
}

/** The route editor. */
export function RouteDialog({ working, snapshot, busy, error, onSave, onClose }: Props) {
  const t = useT();
  const [route, setRoute] = useState<RouteRule>(working.route);
  const eligible = useMemo(() => eligibleModels(snapshot), [snapshot]);
  const eligibleIds = useMemo(() => new Set(eligible.map((m) => m.id)), [eligible]);
  const policy = effectivePolicy(route, snapshot.policy);
  const preference = preferenceOf(policy);
  const qel = route.strategy === 'qel';
  const all = allScope(route);
  const label = (m: { provider_id: string; model_id: string }) => `${m.provider_id}/${m.model_id}`;

  function submit(event: FormEvent) {
    event.preventDefault();
    if (!busy && canSave(route, eligible)) onSave(route);
  }

  const rowOptions = (index: number) => {
    const own = route.model_ids[index];
    const taken = new Set(route.model_ids.filter((id, i) => i !== index && id !== ''));
    const options = eligible.filter((m) => !taken.has(m.id)).map((m) => ({ value: m.id, label: label(m) }));
    const stale = own && !eligibleIds.has(own) ? snapshot.models.find((m) => m.id === own) : undefined;
    if (stale) options.push({ value: stale.id, label: `${label(stale)} · ${t('Disabled')}` });
    return options;
  };

  return (
    <Dialog open onClose={() => { if (!busy) onClose(); }} dismissible={!busy} closeLabel={t('Close')} closeDisabled={busy} size="large"
      className="route-dialog" closeOnOutsideClick={!busy}
      footer={(
        <>
          <button type="button" className="button" disabled={busy} onClick={onClose}>{t('Cancel')}</button>
          <button type="submit" form="route-form" className="button button--primary" disabled={busy || !canSave(route, eligible)}>
            {busy ? t('Saving…') : t('Save route')}
          </button>
        </>
      )}
      title={t(working.creating ? 'Add route' : 'Edit route')} description={t('Agents request vantrel/ followed by this route ID.')}>
      <form id="route-form" className="route-form" onSubmit={submit}>
        <div className="form-grid">
          <label className="field-block">
            <span className="field-label">{t('Route ID')}</span>
            <input className="input mono" required pattern={ROUTE_ID_PATTERN} placeholder="auto" disabled={busy} value={route.id}
              onChange={(event) => setRoute({ ...route, id: event.target.value })} />
          </label>
          <label className="field-block">
            <span className="field-label">{t('Display name')}</span>
            <input className="input" value={route.name} disabled={busy} onChange={(event) => setRoute({ ...route, name: event.target.value })} />
          </label>
          <label className="field-block">
            <span className="field-label">{t('Routing method')}</span>
            <SearchSelect searchable={false} label={t('Routing method')} disabled={busy} value={route.strategy}
              options={[{ value: 'round_robin', label: t('Load balancing') }, { value: 'qel', label: t('Intelligent selection') }]}
              onChange={(value) => setRoute(setStrategy(route, value as 'qel' | 'round_robin'))} />
          </label>
          {qel ? (
            <label className="field-block">
              <span className="field-label">{t('Model scope')}</span>
              <SearchSelect searchable={false} label={t('Model scope')} disabled={busy} value={all ? 'all' : 'selected'}
                options={[{ value: 'all', label: t('All enabled models') }, { value: 'selected', label: t('Selected models') }]}
                onChange={(value) => setRoute({ ...route, all_models: value === 'all' })} />
            </label>
          ) : null}
        </div>
        <p className="form-help" data-testid="route-explanation">{t(methodExplanation(route, snapshot.policy))}</p>

        {qel ? (
          <fieldset className="form-group">
            <legend className="form-group__title">{t('Decision settings')}</legend>
            <div className="form-grid">
              <label className="field-block">
                <span className="field-label">{t('Decision preference')}</span>
                <SearchSelect searchable={false} label={t('Decision preference')} disabled={busy} value={preference}
                  options={PREFERENCES.map((p) => ({ value: p.value, label: t(p.label) }))}
                  onChange={(value) => setRoute(setDecision(route, snapshot.policy, { decision_preference: value }))} />
              </label>
              <label className="field-block">
                <span className="field-label">{t('Cost baseline')}</span>
                <SearchSelect label={t('Cost baseline')} disabled={busy} value={policy.savings_baseline_model_id ?? ''}
                  options={[{ value: '', label: t('No baseline') }, ...snapshot.models.map((m) => ({ value: m.id, label: m.name || m.model_id }))]}
                  onChange={(value) => setRoute(setDecision(route, snapshot.policy, { savings_baseline_model_id: value || null }))} />
              </label>
            </div>
            {preference !== 'speed' ? (
              <label className="check-row">
                <input type="checkbox" checked={policy.prefer_local} disabled={busy}
                  onChange={(event) => setRoute(setDecision(route, snapshot.policy, { prefer_local: event.target.checked }))} />
                <span>
                  <span className="check-row__label">{t('Prefer local models')}</span>
                  <span className="form-help">{t('Choose Ollama when capability and quality tiers are equivalent.')}</span>
                </span>
              </label>
            ) : null}
            <p className="form-help">{t('Used to estimate savings by comparing this model’s estimated cost with the selected model’s estimated cost for the same request. It does not affect model selection or billing. Savings are shown as 0 when no baseline is set, the baseline is unavailable for comparison, or the selected model costs more.')}</p>
          </fieldset>
        ) : null}

        {all ? (
          <p className="form-help">{t('Newly added or enabled models participate automatically. Only available models are considered.')}</p>
        ) : (
          <fieldset className="form-group">
            <div className="form-group__head">
              <legend className="form-group__title">{t('Models')}</legend>
              <div className="form-group__actions">
                <button type="button" className="button button--small" disabled={busy || eligible.every((m) => route.model_ids.includes(m.id))}
                  onClick={() => setRoute(selectAllModels(route, eligible))}>{t('Select all models')}</button>
                <button type="button" className="button button--small"
                  disabled={busy || route.model_ids.includes('') || route.model_ids.length >= eligible.length}
                  onClick={() => setRoute(addRow(route))}>
                  <Plus size={14} aria-hidden />{t('Add model')}
                </button>
              </div>
            </div>
            {eligible.length === 0 ? <p className="form-help">{t('Add an enabled model and provider first.')}</p> : null}
            <ul className="model-rows">
              {route.model_ids.map((id, index) => {
                const settings = (id && route.model_settings?.[id]) || DEFAULT_SETTINGS;
                return (
                  // Keyed by place, so that a row keeps its controls (and the focus) when its model changes.
                  <li key={index} className={`model-row${qel ? ' model-row--plain' : ''}`}>
                    <label className="field-block">
                      <span className="field-label">{t('Model')}</span>
                      <SearchSelect label={t('Select model')} name={t('Model')} required disabled={busy} value={id || null} options={rowOptions(index)}
                        onChange={(value) => setRoute(chooseModel(route, index, value))} />
                    </label>
                    {!qel ? (
                      <>
                        <label className="field-block">
                          <span className="field-label">{t('Priority')}</span>
                          <input className="input" type="number" required min={0} max={1000000} step={1} disabled={busy || !id}
                            value={settings.priority} onChange={(event) => setRoute(setModelNumber(route, id, 'priority', event.target.valueAsNumber))} />
                        </label>
                        <label className="field-block">
                          <span className="field-label">{t('Weight')}</span>
                          <input className="input" type="number" required min={1} max={10000} step={1} disabled={busy || !id}
                            value={settings.weight} onChange={(event) => setRoute(setModelNumber(route, id, 'weight', event.target.valueAsNumber))} />
                        </label>
                      </>
                    ) : null}
                    <button type="button" className="icon-button model-row__remove" aria-label={t('Remove model')} title={t('Remove model')}
                      disabled={busy} onClick={() => setRoute(removeRow(route, index))}>
                      <Trash2 size={15} />
                    </button>
                  </li>
                );
              })}
            </ul>
            {!qel ? <p className="form-help">{t('Higher priority numbers go first. Equal priorities share traffic by weight. Failed requests try remaining candidates.')}</p> : null}
          </fieldset>
        )}
        <p className="form-help">{t('Prices follow the selected models. Only enabled models matching the request protocol are eligible.')}</p>
        {error ? <p className="form-error" role="alert">{error}</p> : null}
      </form>
    </Dialog>
  );
}
