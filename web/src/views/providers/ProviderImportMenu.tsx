import { ChevronDown, Download } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Spinner } from '../../components/Spinner';
import { useT } from '../../prefs/PreferencesProvider';

const SOURCES = [
  { id: 'ccswitch', name: 'CC Switch' },
  { id: 'pelmora', name: 'Pelmora' },
] as const;

/** "Import" with a menu of the local sources; one import at a time. */
export function ProviderImportMenu({ importing, onImport }: {
  importing: boolean;
  onImport: (source: 'ccswitch' | 'pelmora') => void;
}) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    menuRef.current?.querySelector<HTMLButtonElement>('[role="menuitem"]')?.focus();
    const onPointer = (event: PointerEvent) => {
      if (!rootRef.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    return () => document.removeEventListener('pointerdown', onPointer);
  }, [open]);

  const close = () => {
    setOpen(false);
    buttonRef.current?.focus();
  };

  return (
    <div className="import-menu" ref={rootRef}>
      <button
        ref={buttonRef}
        type="button"
        className="button"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={importing}
        onClick={() => setOpen((v) => !v)}
      >
        {importing ? <><Spinner />{t('Importing…')}</> : <><Download size={15} />{t('Import')}<ChevronDown size={14} /></>}
      </button>
      {open ? (
        <div
          ref={menuRef}
          className="import-menu__list"
          role="menu"
          onKeyDown={(event) => {
            if (event.key === 'Escape') {
              event.preventDefault();
              event.stopPropagation();
              close();
            } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
              event.preventDefault();
              const items = [...(menuRef.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])];
              const at = items.indexOf(document.activeElement as HTMLButtonElement);
              items[(at + (event.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length]?.focus();
            }
          }}
        >
          {SOURCES.map((source) => (
            <button
              key={source.id}
              type="button"
              role="menuitem"
              className="import-menu__item"
              onClick={() => {
                close();
                onImport(source.id);
              }}
            >
              {t('Import from {source}', { source: source.name })}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
