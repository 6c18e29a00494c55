import { ImagePlus, Loader2, X } from 'lucide-react';
import { useRef, useState, type FormEvent } from 'react';
import { errorText, saveCustomAgent, testCustomAgent } from '../../api/commands';
import type { AgentStatus, CustomAgent, DashboardSnapshot } from '../../api/types';
import { AgentLogo } from '../../components/AgentLogo/AgentLogo';
import { Dialog } from '../../components/Dialog';
import { useT } from '../../prefs/PreferencesProvider';
import { checkImageFile, iconFromFile, IMAGE_TYPES, IMAGE_UNREADABLE } from './image';

function newAgentId(): string {
  return `custom-${crypto.randomUUID()}`;
}

/** The text area's lines: split at line breaks, blank lines dropped, the others unchanged. */
export function argumentLines(text: string): string[] {
  return text.split(/\r?\n/).filter((line) => line.trim() !== '');
}

/** The editor of a custom agent; `agent` absent for a new one. */
export function LocalAgentDialog({ agent, onSaved, onClose }: {
  agent?: AgentStatus;
  onSaved: (snapshot: DashboardSnapshot) => void;
  onClose: () => void;
}) {
  const t = useT();
  const [id] = useState(() => agent?.id ?? newAgentId());
  const [name, setName] = useState(agent?.name ?? '');
  const [command, setCommand] = useState(agent?.command ?? '');
  const [configPath, setConfigPath] = useState(agent?.injection?.path || agent?.config_path || '');
  const [args, setArgs] = useState((agent?.args ?? []).join('\n'));
  const [icon, setIcon] = useState<string | null>(agent?.icon ?? null);
  const [running, setRunning] = useState<'test' | 'save' | null>(null);
  const [error, setError] = useState('');
  const [output, setOutput] = useState<string | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const nameRef = useRef<HTMLInputElement>(null);
  const locked = running !== null;
  const ready = name.trim() !== '' && command.trim() !== '';

  const edited = <T,>(set: (value: T) => void) => (value: T) => {
    set(value);
    setError('');
    setOutput(null);
  };

  const record = (): CustomAgent => ({
    id, name: name.trim(), command: command.trim(), args: argumentLines(args), icon, config_path: configPath.trim(),
  });

  async function chooseImage(file: File | undefined) {
    if (!file) return;
    setError('');
    setOutput(null);
    const refused = checkImageFile(file);
    if (refused) {
      setError(t(refused));
      return;
    }
    try {
      setIcon(await iconFromFile(file));
    } catch {
      setError(t(IMAGE_UNREADABLE));
    }
  }

  async function test() {
    if (locked || !ready) return;
    setRunning('test');
    setError('');
    setOutput(null);
    try {
      setOutput(await testCustomAgent(record()));
    } catch (failure) {
      setError(t(errorText(failure)));
    } finally {
      setRunning(null);
    }
  }

  async function save(event?: FormEvent) {
    event?.preventDefault();
    if (locked || !ready) return;
    setRunning('save');
    setError('');
    try {
      const snapshot = await saveCustomAgent(record());
      onSaved(snapshot);
      onClose();
    } catch (failure) {
      setError(t(errorText(failure)));
      setRunning(null);
    }
  }

  return (
    <Dialog open onClose={onClose} dismissible={!locked} closeLabel={t('Close')} closeDisabled={locked} initialFocus={nameRef}
      title={t(agent ? 'Edit local agent' : 'Add local agent')} size="large" className="local-agent-dialog"
      footer={(
        <>
          <button type="button" className="button" disabled={locked || !ready} onClick={test}>
            {running === 'test' ? <Loader2 size={14} className="spinner" aria-hidden /> : null}
            {running === 'test' ? t('Testing…') : t('Test connection')}
          </button>
          <span className="dialog-footer__gap" />
          <button type="button" className="button" disabled={locked} onClick={onClose}>{t('Cancel')}</button>
          <button type="submit" form="local-agent-form" className="button button--primary" disabled={locked || !ready}>
            {running === 'save' ? t('Saving…') : t('Save')}
          </button>
        </>
      )}>
      <form id="local-agent-form" className="route-form" onSubmit={save}>
        <div className="agent-image">
          <button type="button" className="agent-image__avatar" aria-label={t('Choose image')} disabled={locked} onClick={() => fileRef.current?.click()}>
            <AgentLogo id={id} image={icon} size={48} />
          </button>
          <div className="agent-image__actions">
            <button type="button" className="button button--small" disabled={locked} onClick={() => fileRef.current?.click()}>
              <ImagePlus size={14} aria-hidden />{t('Choose image')}
            </button>
            {icon ? (
              <button type="button" className="button button--small" disabled={locked} onClick={() => edited(setIcon)(null)}>
                <X size={14} aria-hidden />{t('Remove image')}
              </button>
            ) : null}
          </div>
          <input ref={fileRef} type="file" hidden accept={IMAGE_TYPES.join(',')} data-testid="agent-image-input"
            onChange={(event) => {
              const file = event.target.files?.[0];
              event.target.value = '';
              void chooseImage(file);
            }} />
        </div>
        <div className="form-grid">
          <label className="field-block">
            <span className="field-label">{t('Agent name')}</span>
            <input ref={nameRef} className="input" required disabled={locked} value={name} onChange={(e) => edited(setName)(e.target.value)} />
          </label>
          <label className="field-block">
            <span className="field-label">{t('Executable path')}</span>
            <input className="input mono" required disabled={locked} placeholder="/path/to/agent" value={command}
              onChange={(e) => edited(setCommand)(e.target.value)} />
          </label>
        </div>
        <label className="field-block">
          <span className="field-label">{t('Configuration file path (optional)')}</span>
          <input className="input mono" disabled={locked} placeholder={t('Leave blank to detect the default path')} value={configPath}
            onChange={(e) => edited(setConfigPath)(e.target.value)} />
          <span className="form-help">{t('Vantrel detects how to connect from the executable and configuration path. Unknown agents remain manually configured.')}</span>
        </label>
        <label className="field-block">
          <span className="field-label">{t('Launch arguments')}</span>
          <textarea className="input textarea mono" rows={3} disabled={locked} placeholder={'--model\nmy-model'} value={args}
            onChange={(e) => edited(setArgs)(e.target.value)} />
          <span className="form-help">{t('One argument per line. Use {prompt} for the message; otherwise it is appended as the last argument.')}</span>
          <span className="form-help">{t('Testing runs the executable with its current configuration and may consume quota. Save first, then connect from the agent list to apply gateway settings.')}</span>
        </label>
        {error ? <p className="form-error" role="alert">{error}</p> : null}
        {output !== null ? (
          <div className="test-output" role="status">
            <strong>{t('Test passed')}</strong>
            <pre className="mono">{output}</pre>
          </div>
        ) : null}
      </form>
    </Dialog>
  );
}
