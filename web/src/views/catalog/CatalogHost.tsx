import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  deleteModel, deleteProvider, errorText, getSnapshot, importProviders as importCommand, testProvider,
} from '../../api/commands';
import type { Model, Provider } from '../../api/types';
import { useApp } from '../../app/AppContext';
import { useT } from '../../prefs/PreferencesProvider';
import { ModelDialog } from '../models/ModelDialog';
import { ProviderDialog } from '../providers/ProviderDialog';
import { formatProviderError, newProviderTemplate, type TestState, type TestStates } from '../providers/providers';
import { ConfirmDelete } from './ConfirmDelete';
import './catalog.css';

// What the frame keeps for the providers and models views across view
// changes: the providers' last test states, and the one provider dialog, model
// dialog and delete confirmation that may be open.

export interface CatalogContextValue {
  testStates: TestStates;
  /** Records a provider's test state and, for "error", reloads the snapshot. */
  reportTest: (providerId: string, state: TestState) => void;
  /** Reloads the snapshot; a failure is ignored. */
  reload: () => void;
  testProviderRow: (provider: Provider) => Promise<void>;
  importing: boolean;
  importProviders: (source: 'ccswitch' | 'pelmora') => Promise<void>;
  editProvider: (provider: Provider | null) => void;
  confirmDeleteProvider: (provider: Provider) => void;
  editModel: (model: Model) => void;
  confirmDeleteModel: (model: Model) => void;
}

const CatalogContext = createContext<CatalogContextValue | null>(null);

export function useCatalog(): CatalogContextValue {
  const value = useContext(CatalogContext);
  if (!value) throw new Error('CatalogHost is required');
  return value;
}

export function CatalogHost({ children }: { children: ReactNode }) {
  const t = useT();
  const { replaceSnapshot, showToast, setBusy } = useApp();
  const [testStates, setTestStates] = useState<TestStates>({});
  const [importing, setImporting] = useState(false);
  const [providerDialog, setProviderDialog] = useState<Provider | null>(null);
  const [providerToDelete, setProviderToDelete] = useState<Provider | null>(null);
  const [modelDialog, setModelDialog] = useState<Model | null>(null);
  const [modelToDelete, setModelToDelete] = useState<Model | null>(null);

  const reload = useCallback(() => {
    getSnapshot().then(replaceSnapshot, () => { /* the last snapshot stays */ });
  }, [replaceSnapshot]);

  const reportTest = useCallback((providerId: string, state: TestState) => {
    if (providerId) setTestStates((current) => ({ ...current, [providerId]: state }));
    if (state === 'error') reload();
  }, [reload]);

  const testProviderRow = useCallback(async (provider: Provider) => {
    reportTest(provider.id, 'testing');
    try {
      await testProvider(provider.id);
      reportTest(provider.id, 'success');
      showToast(t('Test request succeeded.'));
    } catch (error) {
      setTestStates((current) => ({ ...current, [provider.id]: 'error' }));
      showToast(formatProviderError(errorText(error), t), true);
      reload();
    }
  }, [reportTest, reload, showToast, t]);

  const importRunning = useRef(false);
  const importProviders = useCallback(async (source: 'ccswitch' | 'pelmora') => {
    if (importRunning.current) return;
    importRunning.current = true;
    setImporting(true);
    setBusy(true);
    try {
      const result = await importCommand(source);
      replaceSnapshot(result.snapshot);
      showToast(t('{imported} providers imported; {skipped} existing or incompatible entries skipped.', { imported: result.imported, skipped: result.skipped }));
    } catch (error) {
      // An import can fail after storing some providers: show it plainly and look again.
      showToast(errorText(error));
      reload();
    } finally {
      importRunning.current = false;
      setImporting(false);
      setBusy(false);
    }
  }, [replaceSnapshot, reload, setBusy, showToast, t]);

  const value = useMemo<CatalogContextValue>(() => ({
    testStates,
    reportTest,
    reload,
    testProviderRow,
    importing,
    importProviders,
    editProvider: (provider) => setProviderDialog(provider ? structuredClone(provider) : newProviderTemplate()),
    confirmDeleteProvider: setProviderToDelete,
    editModel: (model) => setModelDialog(structuredClone(model)),
    confirmDeleteModel: setModelToDelete,
  }), [testStates, reportTest, reload, testProviderRow, importing, importProviders]);

  return (
    <CatalogContext.Provider value={value}>
      {children}
      {providerDialog ? (
        <ProviderDialog provider={providerDialog} onTestStatus={reportTest} onClose={() => setProviderDialog(null)} />
      ) : null}
      {modelDialog ? (
        <ModelDialog model={modelDialog} onTestStatus={reportTest} onClose={() => setModelDialog(null)} />
      ) : null}
      {providerToDelete ? (
        <ConfirmDelete
          title={t('Delete provider?')}
          text={t('Delete {provider}? Its saved API key and associated models will also be removed. This cannot be undone.', { provider: providerToDelete.name })}
          onClose={() => setProviderToDelete(null)}
          onConfirm={async () => {
            try {
              replaceSnapshot(await deleteProvider(providerToDelete.id));
            } catch (error) {
              showToast(errorText(error), true);
              throw error;
            }
            setProviderToDelete(null);
            showToast(t('Provider removed'));
          }}
        />
      ) : null}
      {modelToDelete ? (
        <ConfirmDelete
          title={t('Delete model?')}
          text={t('Delete {model}? This cannot be undone.', { model: modelToDelete.name || modelToDelete.model_id })}
          onClose={() => setModelToDelete(null)}
          onConfirm={async () => {
            try {
              replaceSnapshot(await deleteModel(modelToDelete.id));
            } catch (error) {
              showToast(errorText(error), true);
              throw error;
            }
            setModelToDelete(null);
            showToast(t('Model removed'));
          }}
        />
      ) : null}
    </CatalogContext.Provider>
  );
}
