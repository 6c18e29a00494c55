import { Cpu, Image, Pencil, Plus, RotateCcw, Square, Trash2, Zap } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { errorText, getSnapshot, saveModel, testProviderDraft } from '../../api/commands';
import type { Model } from '../../api/types';
import { useApp } from '../../app/AppContext';
import { EmptyState } from '../../components/EmptyState';
import { PageIntro } from '../../components/PageIntro';
import { Spinner } from '../../components/Spinner';
import { usePreferences } from '../../prefs/PreferencesProvider';
import { useCatalog } from '../catalog/CatalogHost';
import { ProviderLogo } from '../providers/ProviderLogo';
import { formatProviderError, providerDisplayId, providerIconKey, type TestState } from '../providers/providers';
import { circuitText, contextText, eligibleModels, newModelTemplate, priceText } from './models';
import { FIRST_CONTENT_HINT, ModelSpeedCell, OUTPUT_SPEED_HINT } from './ModelSpeedCell';
import { useGatewayHealth } from './useGatewayHealth';
import { useSpeedTestController } from './useSpeedTestController';

export function ModelsView() {
  const { t, language } = usePreferences();
  const { snapshot, replaceSnapshot, showToast } = useApp();
  const catalog = useCatalog();
  const speed = useSpeedTestController();
  const { health, clearing, clearCooldown } = useGatewayHealth(snapshot.health, {
    replaceSnapshot,
    onCleared: () => showToast(t('Cooldown cleared')),
    onError: (message) => showToast(t(message), true),
  });
  const [saving, setSaving] = useState<ReadonlySet<string>>(new Set());
  const [tests, setTests] = useState<Readonly<Record<string, TestState>>>({});

  const providers = new Map(snapshot.providers.map((p) => [p.id, p]));
  const eligible = eligibleModels(snapshot);
  const eligibleIds = new Set(eligible.map((m) => m.id));
  const selected = speed.selection.filter((id) => eligibleIds.has(id));
  const job = speed.performance?.job;
  const running = job?.running === true;

  // Speed-test errors: the controller's own, else the last run's once per showing of the view.
  const runErrorShown = useRef(false);
  if (running) runErrorShown.current = false;
  const reportable = speed.error || (!running && !runErrorShown.current ? job?.error ?? '' : '');
  useEffect(() => {
    if (!reportable) return;
    showToast(t(reportable), true);
    speed.dismissError();
    runErrorShown.current = true;
  }, [reportable, showToast, t, speed.dismissError]);

  function startSpeedTest() {
    let ids = selected;
    if (ids.length === 0) {
      ids = eligible.map((m) => m.id);
      speed.select(ids);
    }
    void speed.start(ids);
  }

  const setTest = (id: string, state: TestState) => setTests((s) => ({ ...s, [id]: state }));

  async function testRow(model: Model) {
    const provider = providers.get(model.provider_id);
    if (!provider || tests[model.id] === 'testing') return;
    setTest(model.id, 'testing');
    try {
      await testProviderDraft({ ...provider, api_type: model.api_type || provider.api_type, test_model: model.model_id }, null);
      setTest(model.id, 'success');
      showToast(t('Test request succeeded.'));
    } catch (error) {
      setTest(model.id, 'error');
      showToast(formatProviderError(errorText(error), t), true);
      getSnapshot().then(replaceSnapshot, () => { /* the last snapshot stays */ });
    }
  }

  async function toggle(model: Model) {
    if (saving.has(model.id)) return;
    setSaving((s) => new Set(s).add(model.id));
    try {
      replaceSnapshot(await saveModel({ ...model, enabled: !model.enabled, model_id: model.model_id.trim() }));
      showToast(t(model.enabled ? 'Model disabled' : 'Model enabled'));
    } catch (error) {
      showToast(t(errorText(error)), true);
    } finally {
      setSaving((s) => {
        const next = new Set(s);
        next.delete(model.id);
        return next;
      });
    }
  }

  const allSelected = eligible.length > 0 && selected.length === eligible.length;
  const someSelected = selected.length > 0 && !allSelected;
  const unknown = t('Unknown');
  const grouped = new Intl.NumberFormat(language);

  return (
    <div className="view catalog-view">
      <PageIntro
        title={t('Models')}
        description={t('Add only models you actually want agents to use. Tier and capability metadata drive the local router.')}
        actions={(
          <>
            {running ? (
              <>
                <span className="speed-status" role="status">
                  <Spinner />{t('Completed')} {`${job.completed_models}/${job.total_models}`}
                </span>
                <button type="button" className="button" disabled={speed.busy} onClick={() => void speed.cancel()}>
                  <Square size={14} />{t('Stop speed tests')}
                </button>
              </>
            ) : (
              <button type="button" className="button" disabled={speed.busy} onClick={startSpeedTest}>
                <Zap size={15} />{selected.length > 0 ? `${t('Test selected')} (${selected.length})` : t('Speed test')}
              </button>
            )}
            <button type="button" className="button button--primary" onClick={() => catalog.editModel(newModelTemplate(snapshot))}>
              <Plus size={15} />{t('Add model')}
            </button>
          </>
        )}
      />
      <div className="card catalog-card">
        <table className="catalog-table models-table">
          <colgroup>
            <col className="models-table__select" />
            <col className="models-table__model" />
            <col className="models-table__enabled" />
            <col className="models-table__speed" />
            <col className="models-table__price" />
            <col className="models-table__info" />
            <col className="models-table__actions" />
          </colgroup>
          <thead>
            <tr>
              <th>
                <SelectAll
                  checked={allSelected} indeterminate={someSelected} disabled={eligible.length === 0} label={t('Select all enabled models')}
                  onChange={(on) => speed.select(on ? eligible.map((m) => m.id) : [])}
                />
              </th>
              <th>{t('MODEL')}</th>
              <th>{t('Enabled status')}</th>
              <th title={`${t(FIRST_CONTENT_HINT)} ${t(OUTPUT_SPEED_HINT)}`}>{t('First response / Output speed')}</th>
              <th>{t('INPUT / OUTPUT')}</th>
              <th>{t('Model information')}</th>
              <th className="catalog-table__actions">{t('Actions')}</th>
            </tr>
          </thead>
          <tbody>
            {snapshot.models.map((model) => {
              const provider = providers.get(model.provider_id);
              const name = model.name || model.model_id;
              const isSelected = selected.includes(model.id);
              const entry = health.find((h) => h.model_id === model.id);
              const circuit = circuitText(entry, t);
              const testing = tests[model.id] === 'testing';
              const sub = `${provider ? providerDisplayId(provider) : model.provider_id}/${model.model_id}`;
              return (
                <tr key={model.id} className={[isSelected ? 'is-selected' : '', model.enabled ? '' : 'is-disabled'].join(' ').trim() || undefined}>
                  <td>
                    <input
                      type="checkbox" className="catalog-checkbox" checked={isSelected} disabled={!eligibleIds.has(model.id)}
                      aria-label={`${t('Select model for speed test')}: ${model.provider_id}/${model.model_id}`}
                      onChange={() => speed.toggle(model.id)}
                    />
                  </td>
                  <td>
                    <div className="catalog-name">
                      <ProviderLogo iconKey={provider ? providerIconKey(provider) : 'custom-openai'} />
                      <div className="catalog-name__text">
                        <span className="catalog-name__title" title={name}>{name}</span>
                        <span className="catalog-name__sub mono" title={sub}>{sub}</span>
                      </div>
                    </div>
                  </td>
                  <td>
                    <label className="catalog-switch">
                      <input
                        type="checkbox" role="switch" className="switch" checked={model.enabled} disabled={saving.has(model.id)}
                        aria-label={t('Enable {provider}', { provider: name })} onChange={() => void toggle(model)}
                      />
                      <span className={`catalog-switch__word${model.enabled ? ' is-on' : ''}`}>{model.enabled ? t('ENABLED') : t('DISABLED')}</span>
                    </label>
                    {circuit && entry ? (
                      <div className="circuit" title={entry.last_status !== 0 ? `HTTP ${entry.last_status}` : t('Connection failed')}>
                        <span className="circuit__text">{circuit}</span>
                        <button
                          type="button" className="icon-button icon-button--tiny" disabled={clearing.has(model.id)}
                          aria-label={`${t('Clear cooldown')}: ${name}`} title={t('Clear cooldown')}
                          onClick={() => void clearCooldown(model.id)}
                        >
                          <RotateCcw size={13} className={clearing.has(model.id) ? 'spinner' : undefined} />
                        </button>
                      </div>
                    ) : null}
                  </td>
                  <td><ModelSpeedCell modelId={model.id} summary={speed.performance?.models[model.id]} job={job} /></td>
                  <td className="mono catalog-price">
                    <span>{priceText(model.input_cost_per_million, model.input_price_known, unknown)} /</span>{' '}
                    <span>{priceText(model.output_cost_per_million, model.output_price_known, unknown)}</span>
                  </td>
                  <td>
                    <div className="model-info">
                      <span
                        className={`model-info__vision${model.supports_vision ? '' : ' is-off'}`} role="img"
                        aria-label={model.supports_vision ? t('Supports image input') : t('Image input not marked as supported')}
                        title={model.supports_vision ? t('Supports image input') : t('Image input not marked as supported')}
                      >
                        <Image size={15} />
                      </span>
                      <span
                        className="mono"
                        title={`${t('Context length (tokens)')}: ${model.context_window > 0 ? grouped.format(model.context_window) : unknown}`}
                      >
                        {contextText(model.context_window)}
                      </span>
                    </div>
                  </td>
                  <td className="catalog-table__actions">
                    <div className="catalog-actions">
                      <button
                        type="button" className="icon-button" disabled={!provider || testing}
                        aria-label={`${testing ? t('Testing…') : t('Test')}: ${name}`} title={testing ? t('Testing…') : t('Test')} onClick={() => void testRow(model)}
                      >
                        {testing ? <Spinner size={15} /> : <Zap size={15} />}
                      </button>
                      <button type="button" className="icon-button" aria-label={`${t('Configure')}: ${name}`} title={t('Configure')} onClick={() => catalog.editModel(model)}>
                        <Pencil size={15} />
                      </button>
                      <button type="button" className="icon-button icon-button--danger" aria-label={`${t('Delete')}: ${name}`} title={t('Delete')} onClick={() => catalog.confirmDeleteModel(model)}>
                        <Trash2 size={15} />
                      </button>
                    </div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {snapshot.models.length === 0 ? (
          <EmptyState icon={Cpu} title={t('No models in the pool')} description={t('Add at least one model before starting the proxy.')} />
        ) : null}
      </div>
    </div>
  );
}

function SelectAll({ checked, indeterminate, disabled, label, onChange }: {
  checked: boolean; indeterminate: boolean; disabled: boolean; label: string; onChange: (on: boolean) => void;
}) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = indeterminate;
  }, [indeterminate]);
  return (
    <input
      ref={ref} type="checkbox" className="catalog-checkbox" checked={checked} disabled={disabled} aria-label={label} title={label}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}
