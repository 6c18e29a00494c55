import { ExternalLink } from 'lucide-react';
import { useState, type MouseEvent } from 'react';
import { useT } from '../../prefs/PreferencesProvider';
import { getShell } from '../../shell/shellApi';
import { UpdatePanel } from '../../update/UpdatePanel';
import type { UpdateModel } from '../../update/useUpdateState';

// The three addresses the shell's opener accepts (and no other).
export const ABOUT_LINKS = [
  { label: 'Website', url: 'https://vantrel.app' },
  { label: 'Source code', url: 'https://github.com/vantrel/vantrel' },
  { label: 'Feedback', url: 'https://github.com/vantrel/vantrel/issues' },
] as const;

export const LICENSE = 'MIT';

export function AboutSection({ update }: { update: UpdateModel }) {
  const t = useT();
  const [linkError, setLinkError] = useState('');
  const shell = getShell();
  const openLink = (event: MouseEvent<HTMLAnchorElement>, url: string) => {
    setLinkError('');
    // In the desktop window links go to the system browser through the shell;
    // elsewhere the anchor opens a new tab by itself.
    if (shell?.kind !== 'window') return;
    event.preventDefault();
    shell.openUrl(url).catch(() => setLinkError('Could not open the link. Please try again.'));
  };
  return (
    <div className="about">
      <div className="about__identity">
        <img className="about__icon" src="/brand/app-icon.png" alt="Vantrel" width={64} height={64} />
        <div className="about__text">
          <h3 className="about__name">Vantrel</h3>
          <p className="field-row__hint">{t('A local model router for AI agents.')}</p>
          <p className="about__version" data-testid="about-version">
            v{update.version} · {shell ? t('Desktop') : t('Browser preview')}
          </p>
        </div>
      </div>
      <UpdatePanel state={update} />
      <div className="about__links">
        {ABOUT_LINKS.map(({ label, url }) => (
          <a key={url} className="button about__link" href={url} target="_blank" rel="noopener noreferrer" onClick={(event) => openLink(event, url)}>
            {t(label)}
            <ExternalLink size={13} aria-hidden />
          </a>
        ))}
      </div>
      {linkError ? <p className="form-message form-message--error" role="alert">{t(linkError)}</p> : null}
      <footer className="about__footer">{t('{license} license', { license: LICENSE })}</footer>
    </div>
  );
}
