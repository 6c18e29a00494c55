import { X } from 'lucide-react';
import { useEffect, useId, useRef, type ReactNode } from 'react';

interface DialogProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  description?: ReactNode;
  /** Accessible name of the close button; none shown when absent. */
  closeLabel?: string;
  children: ReactNode;
  footer?: ReactNode;
  size?: 'small' | 'medium' | 'large';
  className?: string;
  /** Whether Escape closes the dialog (default true). */
  dismissible?: boolean;
  /** Element to focus when the dialog opens (default: the browser's choice). */
  initialFocus?: React.RefObject<HTMLElement | null>;
  /** Whether a press on the backdrop closes the dialog (default false). */
  closeOnOutsideClick?: boolean;
  /** Disables the close button (while the dialog's work runs). */
  closeDisabled?: boolean;
  role?: 'dialog' | 'alertdialog';
}

/** The one modal primitive: a native <dialog> shown modally over a dimmed backdrop. */
export function Dialog({
  open, onClose, title, description, closeLabel, children, footer, size = 'medium', className, dismissible = true, initialFocus,
  closeOnOutsideClick = false, closeDisabled = false, role,
}: DialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const descriptionId = useId();
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  // Focus goes back where it was when the dialog closes, also when it is
  // simply unmounted (a modal <dialog> removed from the page leaves it nowhere).
  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    return () => {
      if (previous?.isConnected) previous.focus();
    };
  }, [open]);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      dialog.showModal();
      initialFocus?.current?.focus();
    } else if (!open && dialog.open) {
      dialog.close();
    }
  }, [open, initialFocus]);

  if (!open) return null;
  return (
    <dialog
      ref={ref}
      className={`dialog dialog--${size}${className ? ` ${className}` : ''}`}
      aria-labelledby={titleId}
      aria-describedby={description ? descriptionId : undefined}
      role={role}
      onMouseDown={(event) => {
        // The backdrop belongs to the <dialog> itself: a press on it lands outside the box.
        if (!closeOnOutsideClick || event.target !== event.currentTarget) return;
        const box = event.currentTarget.getBoundingClientRect();
        const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
        if (!inside) onCloseRef.current();
      }}
      onCancel={(event) => {
        event.preventDefault();
        if (dismissible) onCloseRef.current();
      }}
    >
      <header className="dialog__header">
        <div className="dialog__titles">
          <h2 id={titleId} className="dialog__title">{title}</h2>
          {description ? <p id={descriptionId} className="dialog__description">{description}</p> : null}
        </div>
        {closeLabel ? (
          <button type="button" className="icon-button" aria-label={closeLabel} title={closeLabel} disabled={closeDisabled} onClick={() => onCloseRef.current()}>
            <X size={16} />
          </button>
        ) : null}
      </header>
      <div className="dialog__body">{children}</div>
      {footer ? <footer className="dialog__footer">{footer}</footer> : null}
    </dialog>
  );
}
