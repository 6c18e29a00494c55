import { Info, Palette, SlidersHorizontal } from 'lucide-react';
import { useRef } from 'react';
import { Dialog } from '../components/Dialog';
import { Dropdown } from '../components/SearchSelect/SearchSelect';
import { usePreferences } from '../prefs/PreferencesProvider';
import { ACCENT_COLORS, ACCENTS, type Accent, type ThemePreference } from '../prefs/preferences';
import type { LanguagePreference } from '../i18n/translate';

export type SettingsSection = 'general' | 'appearance' | 'about';

const ACCENT_NAMES: Record<Accent, string> = {
  orange: 'Vantrel orange', blue: 'Ocean blue', green: 'Forest green', violet: 'Iris violet',
};

/** The settings dialog's frame: sections with the display preferences. */
export function SettingsDialog({ open, section, onSection, onClose }: {
  open: boolean;
  section: SettingsSection;
  onSection: (section: SettingsSection) => void;
  onClose: () => void;
}) {
  const { t, preferences, setPreferences, storageError, theme } = usePreferences();
  const currentSection = useRef<HTMLButtonElement>(null);
  const sections = [
    { id: 'general' as const, label: t('General'), icon: SlidersHorizontal },
    { id: 'appearance' as const, label: t('Appearance'), icon: Palette },
    { id: 'about' as const, label: t('About'), icon: Info },
  ];
  return (
    <Dialog open={open} onClose={onClose} title={t('Settings')} closeLabel={t('Close settings')} size="large" className="settings-dialog" initialFocus={currentSection}>
      <div className="settings">
        <nav className="settings__nav" aria-label={t('Settings sections')}>
          {sections.map(({ id, label, icon: Icon }) => (
            <button key={id} ref={section === id ? currentSection : undefined} type="button" className={`nav-item${section === id ? ' is-current' : ''}`}
              aria-current={section === id ? 'page' : undefined} onClick={() => onSection(id)}>
              <Icon size={15} aria-hidden />
              <span>{label}</span>
            </button>
          ))}
        </nav>
        <div className="settings__content">
          {storageError ? <p className="notice notice--warning">{t('Preferences could not be saved. Changes will last for this session only.')}</p> : null}
          {section === 'general' ? (
            <>
              <p className="settings__lead">{t('Your router. Your preferences.')}</p>
              <div className="field-row">
                <div className="field-row__text">
                  <label className="field-row__label" htmlFor="settings-language">{t('Display language')}</label>
                  <span className="field-row__hint">{t('Applies to the entire interface immediately.')}</span>
                </div>
                <Dropdown
                  id="settings-language"
                  className="field-row__control"
                  label={t('Language')}
                  searchable={false}
                  value={preferences.language}
                  onChange={(value) => setPreferences({ language: value as LanguagePreference })}
                  items={[
                    { value: 'system', label: t('Follow system') },
                    { value: 'en', label: 'English' },
                    { value: 'zh-CN', label: '简体中文' },
                  ]}
                />
              </div>
              <label className="field-row">
                <div className="field-row__text">
                  <span className="field-row__label">{t('Automatically check for updates')}</span>
                  <span className="field-row__hint">{t('Check at startup and every four hours. You choose when to install.')}</span>
                </div>
                <input type="checkbox" className="switch" checked={preferences.autoCheckUpdates}
                  onChange={(event) => setPreferences({ autoCheckUpdates: event.target.checked })} />
              </label>
              <p className="settings__foot">{t('Changes are saved automatically on this device.')}</p>
            </>
          ) : null}
          {section === 'appearance' ? (
            <>
              <p className="settings__lead">{t('A workspace that feels like yours.')}</p>
              <div className="field-block">
                <span className="field-row__label">{t('Color theme')}</span>
                <span className="field-row__hint">{t('Choose a light or dark workspace, or match your system.')}</span>
                <div className="segmented" role="radiogroup" aria-label={t('Color theme')}>
                  {(['light', 'dark', 'system'] as ThemePreference[]).map((value) => (
                    <button key={value} type="button" role="radio" aria-checked={preferences.theme === value}
                      className={`segmented__item${preferences.theme === value ? ' is-current' : ''}`}
                      onClick={() => setPreferences({ theme: value })}>
                      {t(value === 'light' ? 'Light' : value === 'dark' ? 'Dark' : 'System')}
                    </button>
                  ))}
                </div>
              </div>
              <div className="field-block">
                <span className="field-row__label">{t('Accent color')}</span>
                <span className="field-row__hint">{t('Used for buttons, selected items and highlights.')}</span>
                <div className="accent-grid" role="radiogroup" aria-label={t('Accent color')}>
                  {ACCENTS.map((accent) => (
                    <button key={accent} type="button" role="radio" aria-checked={preferences.accent === accent}
                      className={`accent-choice${preferences.accent === accent ? ' is-current' : ''}`}
                      onClick={() => setPreferences({ accent })}>
                      <span className="accent-choice__swatch" style={{ background: ACCENT_COLORS[accent][theme] }} />
                      <span>{t(ACCENT_NAMES[accent])}</span>
                    </button>
                  ))}
                </div>
                <span className="field-row__hint">{t('The Vantrel logo keeps its original brand color.')}</span>
              </div>
            </>
          ) : null}
          {section === 'about' ? (
            <>
              <p className="settings__lead">Vantrel</p>
              <p className="field-row__hint">{t('A local model router for AI agents.')}</p>
            </>
          ) : null}
        </div>
      </div>
    </Dialog>
  );
}
