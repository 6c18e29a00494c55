import { useCallback, useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { errorText, setProxyRunning } from '../api/commands';
import type { DashboardSnapshot } from '../api/types';
import { getShell } from '../shell/shellApi';
import { updateController, type FoundUpdate, type UpdateController } from './UpdateController';

export type UpdateStatus = 'idle' | 'checking' | 'current' | 'available' | 'error' | 'installing' | 'installed';

export interface UpdateState {
  /** The running application's version. */
  version: string;
  status: UpdateStatus;
  update: FoundUpdate | null;
  /** Whole percent, or null while unknown. */
  progress: number | null;
  error: string;
  /** Inside a host (desktop window or --serve-ui). */
  enabled: boolean;
  /**
   * The restart went ahead. Inside the window this page goes with the old
   * image; a page served over HTTP stays, cut off from the new one.
   */
  restarted?: boolean;
}

export interface UpdateActions {
  check: () => Promise<void>;
  install: () => Promise<void>;
  restart: () => Promise<void>;
}

export type UpdateModel = UpdateState & UpdateActions;

export const DEFAULT_VERSION = '0.1.7';
export const FIRST_CHECK_DELAY_MS = 3_000;
export const CHECK_INTERVAL_MS = 14_400_000;

export const MISSING_PLATFORM = 'This release does not include an update for your platform yet.';
export const CHECK_FAILED = 'Could not check for updates. Check your connection and try again.';
export const INSTALL_FAILED = 'Update installation failed. You can retry the download.';
export const RESTART_FAILED = 'Could not restart. Quit and reopen Vantrel to finish updating.';

/** The updater's failure for a manifest without this platform. */
function isMissingPlatform(message: string): boolean {
  return message.includes('None of the fallback platforms') && message.includes('were found in the response');
}

/** The frame's update state: version, automatic checks, and the panel's three actions. */
/**
 * The frame's update state. `onStopped` gets the snapshot that stopping the
 * gateway answered, so the frame does not keep showing a running gateway.
 */
export function useUpdateState(
  autoCheck: boolean,
  controller: UpdateController = updateController,
  onStopped?: (snapshot: DashboardSnapshot) => void,
): UpdateModel {
  const enabled = getShell() !== null;
  const [version, setVersion] = useState(DEFAULT_VERSION);
  const [status, setStatus] = useState<UpdateStatus>(controller.installed ? 'installed' : 'idle');
  const [update, setUpdate] = useState<FoundUpdate | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [error, setError] = useState('');
  const [restarted, setRestarted] = useState(false);
  const alive = useRef(true);
  const stopped = useRef(onStopped);
  stopped.current = onStopped;
  const stopGateway = useCallback(async () => {
    const snapshot = await setProxyRunning(false);
    if (alive.current && snapshot) stopped.current?.(snapshot);
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    const shell = getShell();
    if (!shell) return;
    shell.appVersion().then(
      (reported) => { if (alive.current && reported) setVersion(reported); },
      () => { /* the built-in version stays */ },
    );
  }, []);

  const check = useCallback(async () => {
    if (!getShell() || controller.busy || controller.installed) return;
    setStatus('checking');
    setError('');
    try {
      const found = await controller.check();
      if (!alive.current) return;
      setUpdate(found);
      setStatus(found ? 'available' : 'current');
    } catch (failure) {
      if (!alive.current) return;
      setError(isMissingPlatform(errorText(failure)) ? MISSING_PLATFORM : CHECK_FAILED);
      setStatus('error');
    }
  }, [controller]);

  const install = useCallback(async () => {
    if (!getShell() || controller.busy) return;
    setStatus('installing');
    setError('');
    setProgress(null);
    try {
      await stopGateway();
      // Several progress events can arrive in one task; each figure is drawn,
      // so the bar starts visibly at 0 and moves through every step.
      await controller.install((percent) => { if (alive.current) flushSync(() => setProgress(percent)); });
      if (alive.current) setStatus('installed');
    } catch {
      if (!alive.current) return;
      setError(INSTALL_FAILED);
      setStatus('available');
    }
  }, [controller, stopGateway]);

  const restart = useCallback(async () => {
    try {
      await stopGateway();
      await controller.relaunch();
      if (alive.current) setRestarted(true);
    } catch {
      if (alive.current) setError(RESTART_FAILED);
    }
  }, [controller, stopGateway]);

  useEffect(() => {
    if (!enabled || !autoCheck) return;
    let interval: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void check();
      interval = setInterval(() => void check(), CHECK_INTERVAL_MS);
    }, FIRST_CHECK_DELAY_MS);
    return () => {
      clearTimeout(first);
      if (interval !== undefined) clearInterval(interval);
    };
  }, [enabled, autoCheck, check]);

  return { version, status, update, progress, error, enabled, restarted, check, install, restart };
}
