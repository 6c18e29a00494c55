import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PerformanceView } from '../../api/types';
import { installFakeShell } from '../../test/fakeShell';
import { POLL_INTERVAL_MS, useSpeedTestController } from './useSpeedTestController';

const idle: PerformanceView = {
  settings: { version: 1, enabled: true, interval_minutes: 30 },
  models: {},
  job: { running: false, completed: 0, completed_models: 0, total_models: 0, total: 0, current_models: [], error: null },
};

async function tick(ms = POLL_INTERVAL_MS) {
  await act(async () => { await vi.advanceTimersByTimeAsync(ms); });
}

describe('SpeedTestController', () => {
  let fail: string | null;
  let shell: ReturnType<typeof installFakeShell>;
  beforeEach(() => {
    vi.useFakeTimers();
    fail = null;
    shell = installFakeShell({
      get_model_performance: () => { if (fail) throw new Error(fail); return idle; },
      start_model_speed_tests: () => null,
    });
  });
  afterEach(() => {
    shell.remove();
    vi.useRealTimers();
  });

  it('polls at once and 2 s after each answer, and stops when unmounted', async () => {
    const { result, unmount } = renderHook(() => useSpeedTestController());
    await tick(0);
    expect(result.current.performance).toEqual(idle);
    expect(shell.count('get_model_performance')).toBe(1);
    await tick(POLL_INTERVAL_MS - 1);
    expect(shell.count('get_model_performance')).toBe(1);
    await tick(1);
    expect(shell.count('get_model_performance')).toBe(2);
    unmount();
    await tick(POLL_INTERVAL_MS * 3);
    expect(shell.count('get_model_performance')).toBe(2);
  });

  it('reports a repeating polling failure once, and again after a poll succeeded', async () => {
    fail = 'database is locked';
    const { result } = renderHook(() => useSpeedTestController());
    await tick(0);
    expect(result.current.error).toBe('database is locked');
    act(() => result.current.dismissError());
    await tick();
    await tick();
    expect(result.current.error).toBe('');
    fail = null;
    await tick();
    fail = 'database is locked';
    await tick();
    expect(result.current.error).toBe('database is locked');
  });

  it('start with no ids sends nothing; with ids it sends them and refreshes once', async () => {
    const { result } = renderHook(() => useSpeedTestController());
    await tick(0);
    await act(() => result.current.start([]));
    expect(result.current.error).toBe('No enabled models to speed test.');
    expect(shell.count('start_model_speed_tests')).toBe(0);
    const polls = shell.count('get_model_performance');
    await act(() => result.current.start(['a', 'b']));
    expect(shell.calls.find((c) => c.cmd === 'start_model_speed_tests')?.args).toEqual({ ids: ['a', 'b'] });
    expect(shell.count('get_model_performance')).toBe(polls + 1);
    expect(result.current.error).toBe('');
    expect(result.current.busy).toBe(false);
  });

  it('toggle and select change the selection', async () => {
    const { result } = renderHook(() => useSpeedTestController());
    await tick(0);
    act(() => result.current.toggle('a'));
    act(() => result.current.toggle('b'));
    act(() => result.current.toggle('a'));
    expect(result.current.selection).toEqual(['b']);
    act(() => result.current.select(['x', 'y']));
    expect(result.current.selection).toEqual(['x', 'y']);
  });
});
