import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ShellApi, ShellChannel } from '../shell/contract';
import { getShell } from '../shell/shellApi';
import { UpdateController } from './UpdateController';
import { CHECK_INTERVAL_MS, FIRST_CHECK_DELAY_MS, INSTALL_FAILED, MISSING_PLATFORM, CHECK_FAILED, useUpdateState } from './useUpdateState';

type Handler = (args: Record<string, unknown>, channels: Map<number, ShellChannel>) => unknown;

/** A host whose updater and commands answer from `handlers`; records every call in order. */
function installShell(handlers: Record<string, Handler>) {
  const calls: string[] = [];
  const channels = new Map<number, ShellChannel>();
  let next = 1;
  const api: ShellApi = {
    kind: 'http',
    invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push(cmd);
      const handler = handlers[cmd];
      if (!handler) throw new Error(`Command ${cmd} not found`);
      return (await handler(args, channels)) as T;
    },
    listen: async () => () => {},
    Channel: class<T> implements ShellChannel<T> {
      readonly id = next++;
      onmessage: (message: T) => void = () => {};
      constructor() {
        channels.set(this.id, this as unknown as ShellChannel);
      }
    } as unknown as ShellApi['Channel'],
  };
  window.__VANTREL_SHELL__ = api;
  return { calls };
}

const offer = (rid: number, version = '0.2.0') => ({ version, date: null, body: 'Faster routing.', rid });

/** Answers an install by sending `events` through the call's channel. */
const emitting = (events: unknown[]): Handler => (args, channels) => {
  const channel = channels.get((args.onEvent as { __channel: number }).__channel)!;
  for (const event of events) channel.onmessage(event);
  return null;
};

afterEach(() => {
  delete window.__VANTREL_SHELL__;
  vi.useRealTimers();
});

describe('UpdateController', () => {
  it('reports whole percentages, capped at 99 until the installation completes', async () => {
    installShell({
      'shell:updater_check': () => offer(1),
      'shell:updater_install': emitting([
        { event: 'Started', data: { contentLength: 1000 } },
        ...[5, 490, 500, 5].map((chunkLength) => ({ event: 'Progress', data: { chunkLength } })),
        { event: 'Finished' },
      ]),
    });
    const controller = new UpdateController(getShell);
    await controller.check();
    const seen: number[] = [];
    await controller.install((p) => seen.push(p));
    // 0.5 % rounds half up to 1; 99.5 % and 100 % stay at 99 until done.
    expect(seen).toEqual([0, 1, 50, 99, 99, 100]);
    expect(controller.installed).toBe(true);
  });

  it('gives no figure for a download of unknown size until it completes', async () => {
    installShell({
      'shell:updater_check': () => offer(1),
      'shell:updater_install': emitting([
        { event: 'Started', data: { contentLength: null } },
        { event: 'Progress', data: { chunkLength: 10 } },
        { event: 'Finished' },
      ]),
    });
    const controller = new UpdateController(getShell);
    await controller.check();
    const seen: number[] = [];
    await controller.install((p) => seen.push(p));
    expect(seen).toEqual([100]);
  });

  it('keeps checks and installations exclusive and in order', async () => {
    let finishInstall: () => void = () => {};
    let rid = 0;
    const { calls } = installShell({
      'shell:updater_check': () => offer(++rid),
      'shell:updater_close': () => null,
      'shell:updater_install': () => new Promise<null>((resolve) => { finishInstall = () => resolve(null); }),
      'shell:restart': () => null,
    });
    const controller = new UpdateController(getShell);
    await expect(controller.install(() => {})).rejects.toThrow('Check for updates before installing.');
    await expect(controller.relaunch()).rejects.toThrow('Install the update before restarting.');
    await controller.check();
    await controller.check();
    expect(calls.filter((c) => c === 'shell:updater_close')).toHaveLength(1);

    const installing = controller.install(() => {});
    expect(await controller.check()).toBeNull();
    await expect(controller.install(() => {})).rejects.toThrow('An update operation is already running.');
    finishInstall();
    await installing;

    const before = calls.length;
    expect(await controller.check()).toBeNull();
    expect(calls.length).toBe(before);
    await controller.relaunch();
    expect(calls.at(-1)).toBe('shell:restart');
  });
});

describe('useUpdateState', () => {
  it('stops the gateway before installing, and keeps the offer when stopping fails', async () => {
    let stopFails = true;
    const { calls } = installShell({
      'shell:app_version': () => '0.1.9',
      'shell:updater_check': () => offer(7),
      'shell:updater_install': emitting([{ event: 'Started', data: { contentLength: 4 } }, { event: 'Progress', data: { chunkLength: 4 } }]),
      stop_proxy: () => {
        if (stopFails) throw new Error('Could not restore agent configurations');
        return null;
      },
    });
    const controller = new UpdateController(getShell);
    const { result } = renderHook(() => useUpdateState(false, controller));
    await waitFor(() => expect(result.current.version).toBe('0.1.9'));
    await act(() => result.current.check());
    expect(result.current.status).toBe('available');
    expect(result.current.update).toEqual({ version: '0.2.0', notes: 'Faster routing.' });

    await act(() => result.current.install());
    expect(result.current).toMatchObject({ status: 'available', error: INSTALL_FAILED });
    expect(calls).not.toContain('shell:updater_install');

    stopFails = false;
    await act(() => result.current.install());
    expect(result.current).toMatchObject({ status: 'installed', progress: 100, error: '' });
    expect(calls.slice(-2)).toEqual(['stop_proxy', 'shell:updater_install']);
  });

  it.each([
    ['None of the fallback platforms [linux-x86_64] were found in the response', MISSING_PLATFORM],
    ['Could not fetch the update manifest: Connection refused', CHECK_FAILED],
  ])('shows a failed check (%s) as one of the two texts', async (message, shown) => {
    installShell({
      'shell:app_version': () => '0.1.7',
      'shell:updater_check': () => { throw new Error(message); },
    });
    const controller = new UpdateController(getShell);
    const { result } = renderHook(() => useUpdateState(false, controller));
    await act(() => result.current.check());
    expect(result.current).toMatchObject({ status: 'error', error: shown, update: null });
  });

  it('checks 3 s after start and every four hours only while automatic checks are on', async () => {
    vi.useFakeTimers();
    const { calls } = installShell({ 'shell:app_version': () => '0.1.7', 'shell:updater_check': () => null });
    const checks = () => calls.filter((c) => c === 'shell:updater_check').length;
    const controller = new UpdateController(getShell);
    const { result, rerender } = renderHook(({ auto }) => useUpdateState(auto, controller), { initialProps: { auto: false } });
    await act(() => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS * 2));
    expect(checks()).toBe(0);

    rerender({ auto: true });
    await act(() => vi.advanceTimersByTimeAsync(FIRST_CHECK_DELAY_MS - 1));
    expect(checks()).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(checks()).toBe(1);
    expect(result.current.status).toBe('current');
    await act(() => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS));
    expect(checks()).toBe(2);

    rerender({ auto: false });
    await act(() => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS * 2));
    expect(checks()).toBe(2);
  });

  it('does nothing in the browser preview', async () => {
    const { result } = renderHook(() => useUpdateState(true, new UpdateController(getShell)));
    await act(() => result.current.check());
    expect(result.current).toMatchObject({ enabled: false, status: 'idle', version: '0.1.7' });
  });
});
