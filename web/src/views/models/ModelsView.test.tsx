import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDemoSnapshot } from '../../api/demo';
import type { DashboardSnapshot, Model, PerformanceView } from '../../api/types';
import { installFakeShell } from '../../test/fakeShell';
import { renderView } from '../../test/viewHarness';
import { ModelsView } from './ModelsView';
import { POLL_INTERVAL_MS } from './useSpeedTestController';

const model = (id: string, provider_id: string, extra: Partial<Model> = {}): Model => ({
  id, provider_id, model_id: `${id}-upstream`, name: id.toUpperCase(), tier: 'balanced', enabled: true, supports_tools: true,
  supports_vision: false, supports_reasoning: false, context_window: 128_000, input_cost_per_million: 1, output_cost_per_million: 2, ...extra,
});

function snapshot(models: Model[]): DashboardSnapshot {
  const base = createDemoSnapshot(0);
  return {
    ...base,
    providers: [
      { id: 'on', name: 'On', kind: 'openai_compatible', base_url: 'https://on.test/v1', enabled: true, has_api_key: true, api_type: 'messages' },
      { id: 'off', name: 'Off', kind: 'openai_compatible', base_url: 'https://off.test/v1', enabled: false, has_api_key: true, api_type: 'responses' },
    ],
    models,
  };
}

function view(job: Partial<PerformanceView['job']> = {}): PerformanceView {
  return {
    settings: { version: 1, enabled: true, interval_minutes: 30 },
    models: {},
    job: { running: false, completed: 0, completed_models: 0, total_models: 0, total: 0, current_models: [], error: null, ...job },
  };
}

async function advance(ms: number) {
  await act(async () => { await vi.advanceTimersByTimeAsync(ms); });
}

describe('models view speed tests', { timeout: 20_000 }, () => {
  let performance: PerformanceView;
  let shell: ReturnType<typeof installFakeShell>;
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    performance = view();
    shell = installFakeShell({
      get_model_performance: () => performance,
      get_gateway_health: () => [],
      start_model_speed_tests: () => null,
    });
  });
  afterEach(() => {
    shell.remove();
    vi.useRealTimers();
  });

  it('with nothing selected, "Speed test" selects and starts every eligible model', async () => {
    renderView(<ModelsView />, snapshot([model('a', 'on'), model('b', 'on'), model('x', 'off'), model('c', 'on'), model('d', 'on', { enabled: false })]));
    await advance(0);
    expect(screen.getByRole('checkbox', { name: 'Select model for speed test: off/x-upstream' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'Speed test' }));
    await waitFor(() => expect(shell.count('start_model_speed_tests')).toBe(1));
    expect(shell.calls.find((c) => c.cmd === 'start_model_speed_tests')!.args).toEqual({ ids: ['a', 'b', 'c'] });
    expect(screen.getByRole('checkbox', { name: 'Select all enabled models' })).toBeChecked();
    expect(screen.getByRole('button', { name: 'Test selected (3)' })).toBeInTheDocument();
  });

  it('without an eligible model the heading box is disabled and the button only reports', async () => {
    const { toasts } = renderView(<ModelsView />, snapshot([model('x', 'off')]));
    await advance(0);
    expect(screen.getByRole('checkbox', { name: 'Select all enabled models' })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'Speed test' }));
    await waitFor(() => expect(toasts).toEqual([{ text: 'No enabled models to speed test.', error: true }]));
    expect(shell.count('start_model_speed_tests')).toBe(0);
  });

  it('a run that ends with an error is reported once, and once more after re-entering', async () => {
    performance = view({ running: true, total_models: 2, completed_models: 1, current_models: ['a'] });
    const first = renderView(<ModelsView />, snapshot([model('a', 'on'), model('b', 'on')]));
    await advance(0);
    expect(screen.getByRole('status')).toHaveTextContent('Completed 1/2');
    expect(screen.getByText('Testing…')).toBeInTheDocument();
    performance = view({ error: 'b: upstream timed out' });
    await advance(POLL_INTERVAL_MS);
    await advance(POLL_INTERVAL_MS);
    await advance(POLL_INTERVAL_MS);
    expect(first.toasts).toEqual([{ text: 'b: upstream timed out', error: true }]);
    first.unmount();
    const second = renderView(<ModelsView />, snapshot([model('a', 'on'), model('b', 'on')]));
    await advance(0);
    await advance(POLL_INTERVAL_MS);
    expect(second.toasts).toEqual([{ text: 'b: upstream timed out', error: true }]);
  });

  it('the speed cell shows milliseconds and tokens per second, or why not', async () => {
    performance = {
      ...view(),
      models: {
        a: { first_content_ms: 812.4, tokens_per_second: 41.26, success_rate: 1, samples: 3, last_test_at: 1_700_000_000_000, stale: false },
        b: { first_content_ms: 900, tokens_per_second: 30, success_rate: 0.5, samples: 2, last_test_at: 1_700_000_000_000, stale: true },
        c: { first_content_ms: 700, tokens_per_second: null, success_rate: 1, samples: 1, last_test_at: 1_700_000_000_000, stale: false },
      },
    };
    renderView(<ModelsView />, snapshot([model('a', 'on'), model('b', 'on'), model('c', 'on'), model('d', 'on')]));
    await advance(0);
    const rows = screen.getAllByRole('row').slice(1);
    const cell = (i: number) => rows[i].querySelector('.speed-cell')!;
    expect(cell(0).textContent).toBe('812 ms / 41.3 tok/s');
    expect(cell(1).textContent).toBe('Measurements expired');
    expect(cell(2).textContent).toBe('700 ms / —');
    expect(cell(3)).toHaveAttribute('title', 'Not measured');
  });
});

describe('models view rows and dialog', { timeout: 20_000 }, () => {
  let shell: ReturnType<typeof installFakeShell>;
  afterEach(() => shell.remove());

  it('a model under a disabled provider tests through it, but its dialog has no provider chosen', async () => {
    shell = installFakeShell({ get_model_performance: () => view(), get_gateway_health: () => [], test_provider_draft: () => 'ok' });
    renderView(<ModelsView />, snapshot([model('x', 'off')]));
    fireEvent.click(screen.getByRole('button', { name: /^Test: / }));
    await waitFor(() => expect(shell.count('test_provider_draft')).toBe(1));
    expect(shell.calls.find((c) => c.cmd === 'test_provider_draft')!.args).toMatchObject({
      apiKey: null, provider: { id: 'off', api_type: 'responses', test_model: 'x-upstream' },
    });
    fireEvent.click(screen.getByRole('button', { name: /^Configure: / }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('button', { name: 'Test' })).toBeDisabled();
    expect(within(dialog).getByRole('button', { name: 'Save model' })).toBeDisabled();
  });

  it('editing a model without API type under a "messages" provider saves "messages"; prices keep their known flags', async () => {
    shell = installFakeShell({
      get_model_performance: () => view(), get_gateway_health: () => [],
      save_model: (args) => snapshot([args.model as Model]),
    });
    const { toasts } = renderView(<ModelsView />, snapshot([model('a', 'on', { api_type: '', input_cost_per_million: 0, input_price_known: null, output_cost_per_million: 0, output_price_known: true })]));
    expect(screen.getByText('Unknown /')).toBeInTheDocument();
    expect(screen.getByText('$0')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: /^Configure: / }));
    const dialog = screen.getByRole('dialog');
    const name = dialog.querySelector<HTMLInputElement>('input[name="model-name"]')!;
    fireEvent.change(name, { target: { value: '   ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save model' }));
    await waitFor(() => expect(toasts).toContainEqual({ text: 'Model saved', error: false }));
    expect(shell.calls.find((c) => c.cmd === 'save_model')!.args.model).toMatchObject({
      id: 'a', api_type: 'messages', name: 'a-upstream', input_price_known: null, output_price_known: true, cache_cost_per_million: 0,
    });
  });

  it('a failed deletion keeps the confirmation; a successful one closes it', async () => {
    let fail = true;
    shell = installFakeShell({
      get_model_performance: () => view(), get_gateway_health: () => [],
      delete_model: () => { if (fail) throw new Error('database is locked'); return snapshot([]); },
    });
    const { toasts } = renderView(<ModelsView />, snapshot([model('a', 'on')]));
    fireEvent.click(screen.getByRole('button', { name: /^Delete: / }));
    const confirm = screen.getByRole('alertdialog');
    expect(confirm).toHaveTextContent('Delete A? This cannot be undone.');
    expect(within(confirm).getByRole('button', { name: 'Cancel' })).toHaveFocus();
    fireEvent.click(within(confirm).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(toasts).toEqual([{ text: 'database is locked', error: true }]));
    expect(screen.getByRole('alertdialog')).toBeInTheDocument();
    fail = false;
    fireEvent.click(within(confirm).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(screen.queryByRole('alertdialog')).toBeNull());
    expect(toasts.at(-1)).toEqual({ text: 'Model removed', error: false });
    expect(screen.getByText('No models in the pool')).toBeInTheDocument();
  });
});
