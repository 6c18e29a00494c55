import { useCallback, useEffect, useRef, useState } from 'react';

export const TOAST_MS = 3200;

export interface ToastState {
  text: string;
  error: boolean;
  /** Counts every showing, so that the same text shown again restarts the full time. */
  seq: number;
}

export function useToast() {
  const [toast, setToast] = useState<ToastState | null>(null);
  const seq = useRef(0);

  const showToast = useCallback((text: string, error = false) => {
    seq.current += 1;
    setToast({ text, error, seq: seq.current });
  }, []);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  return { toast, showToast };
}
