import { useRef, useState } from 'react';
import { Dialog } from '../../components/Dialog';
import { Spinner } from '../../components/Spinner';
import { useT } from '../../prefs/PreferencesProvider';

/** An alert dialog asking before a deletion; "Cancel" has the focus first, nothing closes it while the deletion runs. */
export function ConfirmDelete({ title, text, onConfirm, onClose }: {
  title: string;
  text: string;
  /** Runs the deletion; the dialog stays open (and usable again) when it rejects. */
  onConfirm: () => Promise<void>;
  onClose: () => void;
}) {
  const t = useT();
  const [deleting, setDeleting] = useState(false);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const close = () => { if (!deleting) onClose(); };
  async function confirm() {
    if (deleting) return;
    setDeleting(true);
    try {
      await onConfirm();
    } catch {
      // The caller has reported it; the confirmation stays for another try.
    } finally {
      setDeleting(false);
    }
  }
  return (
    <Dialog
      open
      role="alertdialog"
      size="small"
      className="confirm-dialog"
      title={title}
      description={text}
      onClose={close}
      dismissible={!deleting}
      closeOnOutsideClick={!deleting}
      initialFocus={cancelRef}
      footer={(
        <>
          <button ref={cancelRef} type="button" className="button" disabled={deleting} onClick={close}>{t('Cancel')}</button>
          <button type="button" className="button button--danger" disabled={deleting} onClick={() => void confirm()}>
            {deleting ? <><Spinner />{t('Deleting…')}</> : t('Delete')}
          </button>
        </>
      )}
    >
      {null}
    </Dialog>
  );
}
