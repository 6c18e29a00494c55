import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { QEL_DECISIONS_ENDPOINT, QEL_DEFAULT_MODEL } from '../../api/constants';
import { createDemoSnapshot } from '../../api/demo';
import type { DashboardSnapshot, RoutingPolicy } from '../../api/types';
import type { ShellApi } from '../../shell/contract';
import { renderWithPreferences } from '../../test/render';
import type { UpdateModel } from '../../update/useUpdateState';
import { SettingsDialog } from '../SettingsDialog';
import { decisionModelCopy } from './decisionModel';

const update: UpdateModel = {
  version: '0.1.7', status: 'idle', update: null, progress: null, error: '', enabled: false,
  check: async () => {}, install: async () => {}, restart: async () => {},
};

function withProxy(running: boolean, paused = false): DashboardSnapshot {
  const snapshot = createDemoSnapshot();
  return { ...snapshot, proxy: { ...snapshot.proxy, running, paused } };
}

/** A host that records the arguments of each command and answers from `answers`. */
function recordingShell(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const api: ShellApi = {
    kind: 'http',
    invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      if (!answers[cmd]) throw new Error(`Command ${cmd} not found`);
      return (await answers[cmd](args)) as T;
    },
    listen: async () => () => {},
    Channel: class { readonly id = 1; onmessage = () => {}; } as unknown as ShellApi['Channel'],
  };
  window.__VANTREL_SHELL__ = api;
  return calls;
}

function openGateway(snapshot: DashboardSnapshot, replaceSnapshot: (s: DashboardSnapshot) => void = () => {}) {
  return renderWithPreferences(
    <SettingsDialog open section="gateway" onSection={() => {}} onClose={() => {}} snapshot={snapshot} replaceSnapshot={replaceSnapshot} update={update} />,
  );
}

afterEach(() => {
  delete window.__VANTREL_SHELL__;
});

describe('decision-model working copy', () => {
  const policy = (qel_endpoint: string, qel_model: string): RoutingPolicy => ({
    mode: 'auto', prefer_local: false, use_qel_when_ambiguous: true, qel_endpoint, qel_model, has_vantrel_key: true, decision_preference: 'quality',
  });
  it.each([
    ['a foreign endpoint, whatever its model', policy('https://qel.example/api/alpha/decisions', 'mine/model'), QEL_DEFAULT_MODEL],
    ['the decisions endpoint with an empty model', policy(QEL_DECISIONS_ENDPOINT, '  '), QEL_DEFAULT_MODEL],
    ['the decisions endpoint with its model', policy(`${QEL_DECISIONS_ENDPOINT}/`, 'mine/model'), 'mine/model'],
  ])('%s', (_, stored, model) => {
    expect(decisionModelCopy(stored)).toEqual({ ...stored, qel_endpoint: QEL_DECISIONS_ENDPOINT, qel_model: model });
  });
});

// The first render of the whole dialog can take seconds beside a full parallel build and test run.
describe('Gateway and routing section', { timeout: 15_000 }, () => {
  it('moves between tabs with the arrow keys, Home and End, wrapping round', () => {
    openGateway(withProxy(false));
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((tab) => tab.textContent)).toEqual(['Decision model', 'Gateway settings', 'Model speed tests']);
    const selected = () => screen.getAllByRole('tab').findIndex((tab) => tab.getAttribute('aria-selected') === 'true');
    const press = (key: string) => fireEvent.keyDown(screen.getByRole('tablist'), { key });
    press('ArrowLeft');
    expect(selected()).toBe(2);
    expect(document.activeElement).toBe(screen.getAllByRole('tab')[2]);
    press('ArrowRight');
    expect(selected()).toBe(0);
    press('End');
    expect(selected()).toBe(2);
    press('Home');
    expect(selected()).toBe(0);
    expect(screen.getAllByRole('tab').map((tab) => tab.tabIndex)).toEqual([0, -1, -1]);
  });

  it.each([
    ['running', withProxy(true)],
    ['paused', withProxy(true, true)],
  ])('while the gateway is %s only the failover fields can be edited', (_, snapshot) => {
    openGateway(snapshot);
    fireEvent.click(screen.getByRole('tab', { name: 'Gateway settings' }));
    expect(screen.getByLabelText('Connection timeout (seconds)')).toBeDisabled();
    expect(screen.getByLabelText('Maximum attempts per request')).toBeEnabled();
    expect(screen.getByLabelText('Response timeout (seconds)')).toBeEnabled();
    expect(screen.queryByLabelText('Proxy URL')).toBeNull();
  });

  it('asks for a proxy URL only in custom mode, and checks ranges before saving', async () => {
    openGateway({ ...withProxy(false), gateway: { ...createDemoSnapshot().gateway, proxy_mode: 'custom', proxy_url: '' } });
    fireEvent.click(screen.getByRole('tab', { name: 'Gateway settings' }));
    const url = screen.getByLabelText('Proxy URL') as HTMLInputElement;
    expect(url).toBeRequired();
    expect(url.checkValidity()).toBe(false);
    const attempts = screen.getByLabelText('Maximum attempts per request') as HTMLInputElement;
    for (const [value, valid] of [['0', false], ['17', false], ['2.5', false], ['', false], ['16', true], ['1', true]] as const) {
      fireEvent.change(attempts, { target: { value } });
      expect(attempts.checkValidity(), value).toBe(valid);
    }
  });

  it('sends null for an empty key, the typed key otherwise, and empties the field after saving', async () => {
    const saved = withProxy(false);
    const calls = recordingShell({ save_policy: () => saved });
    const replaced: DashboardSnapshot[] = [];
    openGateway({ ...withProxy(false), policy: { ...withProxy(false).policy, qel_endpoint: 'https://other.example', qel_model: 'x/y' } },
      (s) => replaced.push(s));
    const save = screen.getByRole('button', { name: 'Save decision model' });
    await act(async () => fireEvent.click(save));
    expect(calls[0].args).toMatchObject({ vantrelKey: null, policy: { qel_endpoint: QEL_DECISIONS_ENDPOINT, qel_model: QEL_DEFAULT_MODEL } });
    expect(await screen.findByRole('status')).toHaveTextContent('Saved');

    fireEvent.change(screen.getByLabelText('Provider API key'), { target: { value: 'sk-or-typed' } });
    expect(screen.queryByRole('status')).toBeNull();
    await act(async () => fireEvent.click(save));
    expect(calls[1].args.vantrelKey).toBe('sk-or-typed');
    expect(screen.getByLabelText('Provider API key')).toHaveValue('');
    expect(replaced).toEqual([saved, saved]);
  });

  it('shows a rejected save as it came and keeps the edits', async () => {
    recordingShell({ save_gateway_settings: () => { throw new Error('Stop the gateway before changing the outbound proxy'); } });
    openGateway(withProxy(false));
    fireEvent.click(screen.getByRole('tab', { name: 'Gateway settings' }));
    fireEvent.change(screen.getByLabelText('Cooldown (seconds)'), { target: { value: '45' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save gateway settings' })));
    expect(await screen.findByRole('alert')).toHaveTextContent('Stop the gateway before changing the outbound proxy');
    expect(screen.getByLabelText('Cooldown (seconds)')).toHaveValue(45);
  });
});
