import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDemoSnapshot } from '../../api/demo';
import type { HealthStatus } from '../../api/types';
import { installFakeShell } from '../../test/fakeShell';
import { HEALTH_POLL_MS, useGatewayHealth } from './useGatewayHealth';

const cooling: HealthStatus = { model_id: 'm1', failures: 3, state: 'cooldown', retry_after_seconds: 25, last_status: 429 };

describe('gateway health polling', () => {
  let pending: Array<(list: HealthStatus[]) => void>;
  let shell: ReturnType<typeof installFakeShell>;
  beforeEach(() => {
    vi.useFakeTimers();
    pending = [];
    shell = installFakeShell({
      get_gateway_health: () => new Promise<HealthStatus[]>((resolve) => pending.push(resolve)),
      reset_gateway_health: () => ({ ...createDemoSnapshot(0), health: [] }),
    });
  });
  afterEach(() => {
    shell.remove();
    vi.useRealTimers();
  });

  const hooks = { replaceSnapshot: vi.fn(), onCleared: vi.fn(), onError: vi.fn() };

  it('a query begun before a clearing does not bring the cleared state back', async () => {
    const { result } = renderHook(() => useGatewayHealth([cooling], hooks));
    expect(shell.count('get_gateway_health')).toBe(1);
    await act(() => result.current.clearCooldown('m1'));
    expect(result.current.health).toEqual([]);
    await act(async () => pending[0]([cooling]));
    expect(result.current.health).toEqual([]);
    expect(hooks.onCleared).toHaveBeenCalledOnce();
  });

  it('one query at a time; a later answer replaces the list', async () => {
    const { result } = renderHook(() => useGatewayHealth([], hooks));
    await act(async () => { await vi.advanceTimersByTimeAsync(HEALTH_POLL_MS * 2); });
    expect(shell.count('get_gateway_health')).toBe(1);
    await act(async () => pending[0]([cooling]));
    expect(result.current.health).toEqual([cooling]);
    await act(async () => { await vi.advanceTimersByTimeAsync(HEALTH_POLL_MS); });
    expect(shell.count('get_gateway_health')).toBe(2);
  });
});
