import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Dialog } from '../../components/Dialog';
import { useT } from '../../prefs/PreferencesProvider';

/** A button that opens its content in a modal dialog titled with the button's text. */
export function DetailButton({ label, children }: { label: string; children: ReactNode }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const closeRef = useRef<HTMLButtonElement>(null);
  // A click on the backdrop lands on the dialog element itself.
  useEffect(() => {
    if (!open) return;
    const onClick = (event: MouseEvent) => {
      if (event.target instanceof HTMLDialogElement && event.target.classList.contains('detail-dialog')) setOpen(false);
    };
    document.addEventListener('click', onClick);
    return () => document.removeEventListener('click', onClick);
  }, [open]);
  return (
    <>
      <button type="button" className="detail-button" onClick={() => setOpen(true)}>{label}</button>
      {open ? (
        <Dialog open onClose={() => setOpen(false)} title={label} size="large" initialFocus={closeRef} className="detail-dialog"
          footer={<button ref={closeRef} type="button" className="button" onClick={() => setOpen(false)}>{t('Close')}</button>}>
          {children}
        </Dialog>
      ) : null}
    </>
  );
}

export function uuid(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
