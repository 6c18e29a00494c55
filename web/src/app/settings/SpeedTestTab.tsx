import { CircleAlert } from 'lucide-react';
import { Dropdown } from '../../components/SearchSelect/SearchSelect';
import { useT } from '../../prefs/PreferencesProvider';
import { useSpeedTestController } from '../../views/models/useSpeedTestController';

const INTERVALS = [5, 15, 30, 60, 120] as const;

/** The schedule of automatic model speed tests; polls the performance view while shown. */
export function SpeedTestTab() {
  const t = useT();
  const { performance, busy, error, save } = useSpeedTestController();
  const settings = performance?.settings;
  const enabled = settings ? settings.enabled : true;
  const interval = settings ? settings.interval_minutes : 30;
  return (
    <div className="settings-form">
      <label className="field-row">
        <div className="field-row__text">
          <span className="field-row__label">{t('Automatic speed tests')}</span>
          <span className="field-row__hint">{t('Retest models without recent measurements while the app is running. Tests incur API usage.')}</span>
        </div>
        <input type="checkbox" className="switch" checked={enabled} disabled={!settings || busy}
          onChange={() => settings && void save({ ...settings, enabled: !settings.enabled })} />
      </label>
      <div className="field-row">
        <div className="field-row__text">
          <label className="field-row__label" htmlFor="speed-interval">{t('Test interval')}</label>
        </div>
        <Dropdown id="speed-interval" className="field-row__control" label={t('Test interval')} searchable={false}
          disabled={!settings || busy || !enabled} value={String(interval)}
          onChange={(value) => settings && void save({ ...settings, interval_minutes: Number(value) })}
          items={INTERVALS.map((minutes) => ({ value: String(minutes), label: `${minutes} ${t('minutes')}` }))} />
      </div>
      {error ? <p className="form-message form-message--error" role="alert"><CircleAlert size={14} aria-hidden />{t(error)}</p> : null}
    </div>
  );
}
