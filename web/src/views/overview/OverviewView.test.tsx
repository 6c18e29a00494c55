import { act, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RequestLog } from '../../api/types';
import { AppContext, type AppContextValue } from '../../app/AppContext';
import { createDemoSnapshot } from '../../api/demo';
import { renderWithPreferences } from '../../test/render';

const pending: Array<{ resolve: (rows: RequestLog[]) => void; reject: (e: unknown) => void }> = [];
vi.mock('../../api/commands', async (original) => ({
  ...(await original<typeof import('../../api/commands')>()),
  getRequestLogs: vi.fn(() => new Promise<RequestLog[]>((resolve, reject) => pending.push({ resolve, reject }))),
}));
const { getRequestLogs } = await import('../../api/commands');
const { OverviewView } = await import('./OverviewView');

function renderOverview() {
  const snapshot = { ...createDemoSnapshot(0), proxy: { running: true, paused: true, port: 9526, base_url: '' } };
  const context: AppContextValue = {
    snapshot, replaceSnapshot: vi.fn(), showToast: vi.fn(), busy: false, setBusy: vi.fn(), navigate: vi.fn(), openSettings: vi.fn(),
  };
  return renderWithPreferences(<AppContext.Provider value={context}><OverviewView /></AppContext.Provider>);
}

const row = (tokens: number): RequestLog => ({ id: 1, created_at: '', status: 'success', input_tokens: tokens, output_tokens: 0 });

describe('today\'s totals', () => {
  let hidden = false;
  beforeEach(() => {
    vi.useFakeTimers();
    pending.length = 0;
    vi.mocked(getRequestLogs).mockClear();
    hidden = false;
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => (hidden ? 'hidden' : 'visible'));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('one query at a time, none while hidden, a failure shows "—"', async () => {
    renderOverview();
    expect(screen.getByTestId('tile-usage')).toHaveTextContent('—');
    expect(getRequestLogs).toHaveBeenCalledTimes(1);
    await act(async () => { vi.advanceTimersByTime(10_000); });
    expect(getRequestLogs).toHaveBeenCalledTimes(1);
    await act(async () => { pending[0].resolve([row(1_234_567)]); });
    expect(screen.getByTestId('tile-usage')).toHaveTextContent('1.2M');
    hidden = true;
    await act(async () => { vi.advanceTimersByTime(5_000); });
    expect(getRequestLogs).toHaveBeenCalledTimes(1);
    hidden = false;
    await act(async () => { vi.advanceTimersByTime(5_000); });
    expect(getRequestLogs).toHaveBeenCalledTimes(2);
    await act(async () => { pending[1].reject(new Error('down')); });
    expect(screen.getByTestId('tile-usage')).toHaveTextContent('—');
    expect(screen.getByTestId('tile-activity')).toHaveTextContent('—');
  });

  it('a paused gateway reads "Gateway paused" with a still topology', () => {
    renderOverview();
    expect(screen.getByTestId('overview-status')).toHaveTextContent('Gateway paused');
    expect(screen.getByRole('region', { name: 'Routing topology' })).not.toHaveClass('is-live');
  });
});
