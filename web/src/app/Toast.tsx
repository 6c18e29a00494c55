import { CircleCheck, CircleX } from 'lucide-react';
import type { ToastState } from './useToast';

export function Toast({ toast }: { toast: ToastState | null }) {
  if (!toast) return null;
  return (
    <div
      key={toast.seq}
      className={`toast${toast.error ? ' toast--error' : ''}`}
      role={toast.error ? 'alert' : 'status'}
      aria-live={toast.error ? 'assertive' : 'polite'}
    >
      {toast.error ? <CircleX size={16} aria-hidden /> : <CircleCheck size={16} aria-hidden />}
      <span>{toast.text}</span>
    </div>
  );
}
