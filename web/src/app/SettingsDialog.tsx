import { Check, Info, Monitor, Moon, Network, Palette, SlidersHorizontal, Sun } from 'lucide-react';
import { useEffect, useRef, type MouseEvent } from 'react';
import type { DashboardSnapshot } from '../api/types';
import { Dialog } from '../components/Dialog';
import { Dropdown } from '../components/SearchSelect/SearchSelect';
import type { LanguagePreference } from '../i18n/translate';
import { usePreferences } from '../prefs/PreferencesProvider';
import { ACCENTS, type Accent, type ThemePreference } from '../prefs/preferences';
import type { UpdateModel } from '../update/useUpdateState';
import { AboutSection } from './settings/AboutSection';
import { GatewaySection } from './settings/GatewaySection';
import './settings/settings.css';

export type SettingsSection = 'general' | 'appearance' | 'gateway' | 'about';

// The swatch shows each accent's brand colour; the page applies a tuned shade per theme.
const ACCENT_SWATCHES: Record<Accent, { label: string; color: string }> = {
  orange: { label: 'Vantrel orange', color: '#f26122' },
  blue: { label: 'Ocean blue', color: '#3b82f6' },
  green: { label: 'Forest green', color: '#239b72' },
  violet: { label: 'Iris violet', color: '#9b72e8' },
};

const THEMES: ReadonlyArray<{ value: ThemePreference; label: string; icon: typeof Sun }> = [
  { value: 'light', label: 'Light', icon: Sun },
  { value: 'dark', label: 'Dark', icon: Moon },
  { value: 'system', label: 'System', icon: Monitor },
];

interface Props {
  open: boolean;
  section: SettingsSection;
  onSection: (section: SettingsSection) => void;
  onClose: () => void;
  snapshot: DashboardSnapshot;
  replaceSnapshot: (snapshot: DashboardSnapshot) => void;
  update: UpdateModel;
}

/** The one settings window: display preferences, gateway and routing, and About with updates. */
export function SettingsDialog({ open, section, onSection, onClose, snapshot, replaceSnapshot, update }: Props) {
  const { t, preferences, setPreferences, storageError } = usePreferences();
  const currentSection = useRef<HTMLButtonElement>(null);
  const returnFocus = useRef<HTMLElement | null>(null);

  useEffect(() => {
    if (!open) return;
    returnFocus.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    currentSection.current?.focus({ preventScroll: true });
    return () => {
      returnFocus.current?.focus({ preventScroll: true });
    };
  }, [open]);

  const sections = [
    { id: 'general' as const, label: t('General'), icon: SlidersHorizontal },
    { id: 'appearance' as const, label: t('Appearance'), icon: Palette },
    { id: 'gateway' as const, label: t('Gateway and routing'), icon: Network },
    { id: 'about' as const, label: t('About'), icon: Info },
  ];
  // A click on the backdrop reaches the <dialog> itself, outside its box.
  const onBackdrop = (event: MouseEvent<HTMLDivElement>) => {
    const target = event.target;
    if (!(target instanceof HTMLDialogElement)) return;
    const box = target.getBoundingClientRect();
    const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside) onClose();
  };
  return (
    <div className="settings-host" onClick={onBackdrop}>
      <Dialog open={open} onClose={onClose} title={t('Settings')} closeLabel={t('Close settings')} size="large" className="settings-dialog">
        <div className="settings">
          <nav className="settings__nav" aria-label={t('Settings sections')}>
            {sections.map(({ id, label, icon: Icon }) => (
              <button key={id} ref={section === id ? currentSection : undefined} type="button" className={`nav-item${section === id ? ' is-current' : ''}`}
                aria-current={section === id ? 'page' : undefined} onClick={() => onSection(id)}>
                <Icon size={15} aria-hidden />
                <span>{label}</span>
                {id === 'about' && update.update ? <span className="settings__dot" aria-hidden /> : null}
              </button>
            ))}
            <span className="settings__nav-foot">Vantrel v{update.version}</span>
          </nav>
          <div className="settings__content" data-testid={`settings-${section}`}>
            {section === 'general' ? (
              <>
                <section className="settings-group" aria-labelledby="settings-language-group">
                  <h3 id="settings-language-group" className="settings-group__title">{t('Language')}</h3>
                  <div className="field-row">
                    <div className="field-row__text">
                      <label className="field-row__label" htmlFor="settings-language">{t('Display language')}</label>
                      <span className="field-row__hint">{t('Applies to the entire interface immediately.')}</span>
                    </div>
                    <Dropdown id="settings-language" className="field-row__control" label={t('Display language')} searchable={false}
                      value={preferences.language} onChange={(value) => setPreferences({ language: value as LanguagePreference })}
                      items={[
                        { value: 'system', label: t('Follow system') },
                        { value: 'en', label: 'English' },
                        { value: 'zh-CN', label: '简体中文' },
                      ]} />
                  </div>
                </section>
                <section className="settings-group" aria-labelledby="settings-updates-group">
                  <h3 id="settings-updates-group" className="settings-group__title">{t('Updates')}</h3>
                  <label className="field-row">
                    <div className="field-row__text">
                      <span className="field-row__label">{t('Automatically check for updates')}</span>
                      <span className="field-row__hint">{t('Check at startup and every four hours. You choose when to install.')}</span>
                    </div>
                    <input type="checkbox" className="switch" checked={preferences.autoCheckUpdates}
                      onChange={() => setPreferences({ autoCheckUpdates: !preferences.autoCheckUpdates })} />
                  </label>
                </section>
                <p className="notice">{t('Closing the window keeps the gateway running. Use the gateway stop button or Quit Vantrel in the tray menu to restore agent configurations.')}</p>
              </>
            ) : null}
            {section === 'appearance' ? (
              <>
                <section className="settings-group" aria-labelledby="settings-theme-group">
                  <h3 id="settings-theme-group" className="settings-group__title">{t('Color theme')}</h3>
                  <div className="theme-grid">
                    {THEMES.map(({ value, label, icon: Icon }) => (
                      <button key={value} type="button" aria-pressed={preferences.theme === value}
                        className={`theme-choice${preferences.theme === value ? ' is-current' : ''}`} onClick={() => setPreferences({ theme: value })}>
                        <span className={`theme-choice__preview theme-choice__preview--${value}`} aria-hidden><span /><span /><span /></span>
                        <span className="theme-choice__label">
                          <Icon size={14} aria-hidden />
                          {t(label)}
                          {preferences.theme === value ? <Check size={14} className="theme-choice__check" aria-hidden /> : null}
                        </span>
                      </button>
                    ))}
                  </div>
                </section>
                <section className="settings-group" aria-labelledby="settings-accent-group">
                  <h3 id="settings-accent-group" className="settings-group__title">{t('Accent color')}</h3>
                  <div className="accent-grid">
                    {ACCENTS.map((accent) => (
                      <button key={accent} type="button" aria-pressed={preferences.accent === accent}
                        className={`accent-choice${preferences.accent === accent ? ' is-current' : ''}`} onClick={() => setPreferences({ accent })}>
                        <span className="accent-choice__swatch" style={{ background: ACCENT_SWATCHES[accent].color }} />
                        <span>{t(ACCENT_SWATCHES[accent].label)}</span>
                        {preferences.accent === accent ? <Check size={14} className="accent-choice__check" aria-hidden /> : null}
                      </button>
                    ))}
                  </div>
                </section>
              </>
            ) : null}
            {section === 'gateway' ? <GatewaySection snapshot={snapshot} replaceSnapshot={replaceSnapshot} /> : null}
            {section === 'about' ? <AboutSection update={update} /> : null}
            {storageError ? <p className="notice notice--warning" role="alert">{t('Preferences could not be saved. Changes will last for this session only.')}</p> : null}
          </div>
        </div>
      </Dialog>
    </div>
  );
}
