import { KeyRound, Pencil, Plus, Server, Trash2, Zap } from 'lucide-react';
import { useState } from 'react';
import { errorText, saveProvider } from '../../api/commands';
import type { Provider } from '../../api/types';
import { useApp } from '../../app/AppContext';
import { EmptyState } from '../../components/EmptyState';
import { PageIntro } from '../../components/PageIntro';
import { Spinner } from '../../components/Spinner';
import { useT } from '../../prefs/PreferencesProvider';
import { useCatalog } from '../catalog/CatalogHost';
import { ProviderImportMenu } from './ProviderImportMenu';
import { ProviderLogo } from './ProviderLogo';
import { providerIconKey, sortProviders } from './providers';

export function ProvidersView() {
  const t = useT();
  const { snapshot, replaceSnapshot, showToast } = useApp();
  const catalog = useCatalog();
  const [saving, setSaving] = useState<ReadonlySet<string>>(new Set());
  const rows = sortProviders(snapshot.providers, catalog.testStates);

  async function toggle(provider: Provider) {
    if (saving.has(provider.id)) return;
    setSaving((s) => new Set(s).add(provider.id));
    try {
      replaceSnapshot(await saveProvider({ provider: { ...provider, enabled: !provider.enabled }, apiKey: null, addTestModel: false, creating: false }));
      showToast(t(provider.enabled ? 'Provider disabled' : 'Provider enabled'));
    } catch (error) {
      showToast(errorText(error), true);
    } finally {
      setSaving((s) => {
        const next = new Set(s);
        next.delete(provider.id);
        return next;
      });
    }
  }

  function keyText(provider: Provider) {
    if (provider.kind === 'ollama') return t('No API key required');
    return provider.has_api_key ? t('API key saved locally') : t('API key required');
  }

  return (
    <div className="view catalog-view">
      <PageIntro
        title={t('Providers')}
        description={t('Keys are stored in the local database.')}
        actions={(
          <>
            <ProviderImportMenu importing={catalog.importing} onImport={(source) => void catalog.importProviders(source)} />
            <button type="button" className="button button--primary" onClick={() => catalog.editProvider(null)}>
              <Plus size={15} />{t('Add provider')}
            </button>
          </>
        )}
      />
      <div className="card catalog-card">
        <table className="catalog-table providers-table">
          <colgroup>
            <col className="providers-table__provider" />
            <col className="providers-table__url" />
            <col className="providers-table__enabled" />
            <col className="providers-table__key" />
            <col className="providers-table__actions" />
          </colgroup>
          <thead>
            <tr>
              <th>{t('Provider')}</th>
              <th>{t('Base URL')}</th>
              <th>{t('Enabled status')}</th>
              <th>{t('API key')}</th>
              <th className="catalog-table__actions">{t('Actions')}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((provider) => {
              const testing = catalog.testStates[provider.id] === 'testing';
              return (
                <tr key={provider.id} className={provider.enabled ? undefined : 'is-disabled'}>
                  <td>
                    <div className="catalog-name">
                      <ProviderLogo iconKey={providerIconKey(provider)} />
                      <div className="catalog-name__text">
                        <span className="catalog-name__title" title={provider.name}>{provider.name}</span>
                        <span className="catalog-name__sub mono" title={provider.id}>{provider.id}</span>
                      </div>
                    </div>
                  </td>
                  <td><span className="catalog-url mono" title={provider.base_url}>{provider.base_url}</span></td>
                  <td>
                    <label className="catalog-switch">
                      <input
                        type="checkbox" role="switch" className="switch" checked={provider.enabled} disabled={saving.has(provider.id)}
                        aria-label={t('Enable {provider}', { provider: provider.name })} onChange={() => void toggle(provider)}
                      />
                      <span className={`catalog-switch__word${provider.enabled ? ' is-on' : ''}`}>{provider.enabled ? t('ENABLED') : t('DISABLED')}</span>
                    </label>
                  </td>
                  <td>
                    <span className={`catalog-key${provider.has_api_key || provider.kind === 'ollama' ? '' : ' is-missing'}`}>
                      <KeyRound size={14} aria-hidden /><span>{keyText(provider)}</span>
                    </span>
                  </td>
                  <td className="catalog-table__actions">
                    <div className="catalog-actions">
                      <button
                        type="button" className="icon-button" disabled={testing}
                        aria-label={`${testing ? t('Testing…') : t('Test')}: ${provider.name}`} title={testing ? t('Testing…') : t('Test')}
                        onClick={() => void catalog.testProviderRow(provider)}
                      >
                        {testing ? <Spinner size={15} /> : <Zap size={15} />}
                      </button>
                      <button type="button" className="icon-button" aria-label={`${t('Configure')}: ${provider.name}`} title={t('Configure')} onClick={() => catalog.editProvider(provider)}>
                        <Pencil size={15} />
                      </button>
                      <button type="button" className="icon-button icon-button--danger" aria-label={`${t('Delete')}: ${provider.name}`} title={t('Delete')} onClick={() => catalog.confirmDeleteProvider(provider)}>
                        <Trash2 size={15} />
                      </button>
                    </div>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {rows.length === 0 ? (
          <EmptyState icon={Server} title={t('No providers yet')} description={t('Add a provider or import from CC Switch or Pelmora.')} />
        ) : null}
      </div>
    </div>
  );
}
