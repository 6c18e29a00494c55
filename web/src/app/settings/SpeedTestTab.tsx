import { CircleAlert } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { errorText, getModelPerformance, savePerformanceSettings } from '../../api/commands';
import type { PerformanceSettings, PerformanceView } from '../../api/types';
import { Dropdown } from '../../components/SearchSelect/SearchSelect';
import { useT } from '../../prefs/PreferencesProvider';

const INTERVALS = [5, 15, 30, 60, 120] as const;

/** Polls the performance view while mounted: at once, then 2 s after each answer or failure. */
function usePerformanceSettings() {
  const [view, setView] = useState<PerformanceView | null>(null);
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = () => {
      getModelPerformance().then(
        (next) => { if (alive.current) setView(next); },
        (failure) => { if (alive.current) setError(errorText(failure)); },
      ).finally(() => { if (alive.current) timer = setTimeout(poll, 2000); });
    };
    poll();
    return () => {
      alive.current = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);
  const save = async (settings: PerformanceSettings) => {
    setSaving(true);
    setError('');
    try {
      await savePerformanceSettings(settings);
      const next = await getModelPerformance();
      if (alive.current) setView(next);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setSaving(false);
    }
  };
  return { view, error, saving, save };
}

/** The schedule of automatic model speed tests. */
export function SpeedTestTab() {
  const t = useT();
  const { view, error, saving, save } = usePerformanceSettings();
  const settings = view?.settings;
  const enabled = settings ? settings.auto_enabled : true;
  const interval = settings ? settings.interval_minutes : 30;
  return (
    <div className="settings-form">
      <label className="field-row">
        <div className="field-row__text">
          <span className="field-row__label">{t('Automatic speed tests')}</span>
          <span className="field-row__hint">{t('Retest models without recent measurements while the app is running. Tests incur API usage.')}</span>
        </div>
        <input type="checkbox" className="switch" checked={enabled} disabled={!settings || saving}
          onChange={() => settings && void save({ ...settings, auto_enabled: !settings.auto_enabled })} />
      </label>
      <div className="field-row">
        <div className="field-row__text">
          <label className="field-row__label" htmlFor="speed-interval">{t('Test interval')}</label>
        </div>
        <Dropdown id="speed-interval" className="field-row__control" label={t('Test interval')} searchable={false}
          disabled={!settings || saving || !enabled} value={String(interval)}
          onChange={(value) => settings && void save({ ...settings, interval_minutes: Number(value) })}
          items={INTERVALS.map((minutes) => ({ value: String(minutes), label: `${minutes} ${t('minutes')}` }))} />
      </div>
      {error ? <p className="form-message form-message--error" role="alert"><CircleAlert size={14} aria-hidden />{t(error)}</p> : null}
    </div>
  );
}
