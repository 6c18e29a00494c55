import { useT } from '../prefs/PreferencesProvider';
import type { UpdateModel } from './useUpdateState';

/** The About section's software-update panel. */
export function UpdatePanel({ state }: { state: UpdateModel }) {
  const t = useT();
  if (!state.enabled) {
    return (
      <section className="update-panel" aria-labelledby="update-panel-title">
        <h3 id="update-panel-title" className="update-panel__title">{t('Software update')}</h3>
        <p className="update-panel__line">{t('Browser preview — updates are available in the desktop app.')}</p>
      </section>
    );
  }
  const { status, update, progress, error } = state;
  const title = status === 'installed'
    ? t('Update installed')
    : update ? t('Version {version} is available', { version: update.version }) : t('Software update');
  let line: string;
  if (status === 'checking') line = t('Checking for updates…');
  else if (status === 'current') line = t('You’re using the latest version.');
  else if (status === 'installed') line = t('Restart Vantrel when your agents have finished their requests.');
  else if (status === 'installing') {
    line = progress === null ? t('Downloading and installing…') : t('Downloading and installing… {percent}%', { percent: progress });
  } else if (update) line = t('Finish active agent requests before installing. Vantrel may close during installation.');
  else line = t('Get the latest improvements to Vantrel.');

  let button: { label: string; run?: () => Promise<void> };
  if (status === 'installed') button = { label: t('Restart Vantrel'), run: state.restart };
  else if (status === 'installing') button = { label: t('Installing…') };
  else if (update) button = { label: t('Install update'), run: state.install };
  else if (status === 'checking') button = { label: t('Checking…') };
  else button = { label: t('Check for updates'), run: state.check };

  return (
    <section className="update-panel" aria-labelledby="update-panel-title" data-testid="update-panel">
      <div className="update-panel__head">
        <div className="update-panel__text">
          <h3 id="update-panel-title" className="update-panel__title">{title}</h3>
          <p className="update-panel__line" aria-live="polite" data-testid="update-line">{line}</p>
        </div>
        <button type="button" className="button button--primary update-panel__button"
          disabled={status === 'checking' || status === 'installing' || state.restarted === true} onClick={() => void button.run?.()}>
          {button.label}
        </button>
      </div>
      {status === 'installing' ? (
        <progress className="update-panel__progress" aria-label={t('Installation progress')} max={100}
          {...(progress === null ? {} : { value: progress })} />
      ) : null}
      {update?.notes ? <pre className="update-panel__notes">{update.notes}</pre> : null}
      {error ? <p className="form-message form-message--error" role="alert">{t(error)}</p> : null}
    </section>
  );
}
