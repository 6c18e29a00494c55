import { useCallback, useEffect, useRef, useState } from 'react';
import {
  cancelModelSpeedTests, errorText, getModelPerformance, savePerformanceSettings, startModelSpeedTests,
} from '../../api/commands';
import type { PerformanceSettings, PerformanceView } from '../../api/types';

export const POLL_INTERVAL_MS = 2000;
export const NO_ELIGIBLE_MODELS = 'No enabled models to speed test.';

/** Speed-test state of one view: the polled performance view, the selection and the last error. */
export interface SpeedTestController {
  /** The last answer of `get_model_performance`; null before the first one. */
  performance: PerformanceView | null;
  selection: string[];
  /** True while start, cancel or save runs. */
  busy: boolean;
  /** The error to show (untranslated); empty when there is none. */
  error: string;
  start: (ids: string[]) => Promise<void>;
  cancel: () => Promise<void>;
  save: (settings: PerformanceSettings) => Promise<void>;
  toggle: (id: string) => void;
  select: (ids: string[]) => void;
  dismissError: () => void;
}

/**
 * Polls the performance view while the calling component is mounted: at once,
 * then 2 s after each answer or failure. A failure that repeats is reported
 * once, until a poll succeeds again. Each view that uses it has its own.
 */
export function useSpeedTestController(): SpeedTestController {
  const [performance, setPerformance] = useState<PerformanceView | null>(null);
  const [selection, setSelection] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const alive = useRef(true);
  const busyRef = useRef(false);

  useEffect(() => {
    alive.current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let lastPollError: string | null = null;
    const poll = async () => {
      try {
        const view = await getModelPerformance();
        if (!alive.current) return;
        setPerformance(view);
        lastPollError = null;
      } catch (failure) {
        if (!alive.current) return;
        const text = errorText(failure);
        if (text !== lastPollError) {
          lastPollError = text;
          setError(text);
        }
      }
      timer = setTimeout(poll, POLL_INTERVAL_MS);
    };
    void poll();
    return () => {
      alive.current = false;
      clearTimeout(timer);
    };
  }, []);

  // Runs one command and then refreshes the view once; either failure becomes the error text.
  const run = useCallback(async (command: () => Promise<unknown>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError('');
    try {
      await command();
      const view = await getModelPerformance();
      if (alive.current) setPerformance(view);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  }, []);

  const start = useCallback(async (ids: string[]) => {
    if (ids.length === 0) {
      setError(NO_ELIGIBLE_MODELS);
      return;
    }
    await run(() => startModelSpeedTests(ids));
  }, [run]);
  const cancel = useCallback(() => run(() => cancelModelSpeedTests()), [run]);
  const save = useCallback((settings: PerformanceSettings) => run(() => savePerformanceSettings(settings)), [run]);
  const toggle = useCallback((id: string) => {
    setSelection((current) => (current.includes(id) ? current.filter((x) => x !== id) : [...current, id]));
  }, []);
  const select = useCallback((ids: string[]) => setSelection([...ids]), []);
  const dismissError = useCallback(() => setError(''), []);

  return { performance, selection, busy, error, start, cancel, save, toggle, select, dismissError };
}
