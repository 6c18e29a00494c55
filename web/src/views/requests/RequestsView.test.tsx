import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderWithPreferences } from '../../test/render';
import type { LogRow } from './format';

const getRequestLogs = vi.fn<(since: string) => Promise<LogRow[]>>();
vi.mock('../../api/commands', () => ({
  getRequestLogs: (since: string) => getRequestLogs(since),
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
}));

const { RequestsView } = await import('./RequestsView');

const rows: LogRow[] = Array.from({ length: 26 }, (_, i) => ({
  id: i + 1, created_at: new Date().toISOString(), status: 'success', agent: i < 3 ? 'claude' : 'codex', provider_name: 'Fake',
  model_name: 'fake-model', model_id: 'fake-model', requested_model: 'vantrel/support', endpoint: 'chat/completions',
  input_tokens: 1000, output_tokens: 100, cache_read_tokens: 0, cache_write_tokens: 0, estimated_cost: null,
  duration_ms: 2400, first_byte_ms: 400, status_code: 200, streaming: true,
}));

afterEach(() => getRequestLogs.mockReset());

describe('request logs', { timeout: 20_000 }, () => {
  it('pages 26 rows in two, and holds the page within the pages left after filtering', async () => {
    getRequestLogs.mockResolvedValue(rows);
    renderWithPreferences(<RequestsView mode="logs" />);
    await screen.findByText('Page 1 of 2');
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    expect(screen.getByText('Page 2 of 2')).toBeInTheDocument();
    expect(screen.getAllByRole('button', { name: /^Details: / })).toHaveLength(1);
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search requests' }), { target: { value: 'claude' } });
    expect(screen.getByText('Page 1 of 1')).toBeInTheDocument();
    expect(screen.getByText('3 requests')).toBeInTheDocument();
    fireEvent.click(screen.getAllByRole('button', { name: /^Details: / })[0]);
    expect(screen.getByText('50.0 tok/s')).toBeInTheDocument();
    expect(screen.getAllByText(/Route ID: support · Strategy not recorded/)).toHaveLength(3);
  });

  it('keeps the rows on a failed poll and drops an answer that a newer load overtook', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let releaseFirst: (value: LogRow[]) => void = () => {};
      getRequestLogs.mockReturnValueOnce(new Promise((resolve) => { releaseFirst = resolve; }));
      getRequestLogs.mockResolvedValueOnce(rows.slice(0, 2));
      renderWithPreferences(<RequestsView mode="logs" />);
      // The opening load hangs; the first poll overtakes it.
      await act(async () => { await vi.advanceTimersByTimeAsync(5000); });
      await screen.findByText('2 requests');
      await act(async () => releaseFirst(rows));
      expect(screen.getByText('2 requests')).toBeInTheDocument();
      expect(screen.getByRole('button', { name: 'Refresh' })).toBeEnabled();
      getRequestLogs.mockRejectedValueOnce(new Error('database is locked'));
      await act(async () => { await vi.advanceTimersByTimeAsync(5000); });
      await waitFor(() => expect(screen.getByRole('alert')).toHaveTextContent('Could not load request logs. Try refreshing. database is locked'));
      expect(screen.getByText('2 requests')).toBeInTheDocument();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('usage', { timeout: 20_000 }, () => {
  it('sums the rows into cards, a daily chart and groups', async () => {
    getRequestLogs.mockResolvedValue(rows);
    renderWithPreferences(<RequestsView mode="usage" />);
    await screen.findByText('28.60K');
    expect(screen.getByText('28.60K')).toHaveAttribute('title', '28,600');
    expect(screen.getByText('26 requests with unknown cost')).toBeInTheDocument();
    const columns = screen.getAllByRole('img');
    expect(columns).toHaveLength(7);
    expect(columns[6].getAttribute('aria-label')).toMatch(/^\d{4}-\d\d-\d\d: Input 26,000, Output 2,600, Requests 26$/);
    fireEvent.focus(columns[6]);
    expect(screen.getByRole('tooltip')).toHaveTextContent('Requests: 26');
    expect(screen.getByRole('cell', { name: /fake-model/ })).toBeInTheDocument();
  });
});
