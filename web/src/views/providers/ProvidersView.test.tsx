import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { createDemoSnapshot } from '../../api/demo';
import type { DashboardSnapshot, Provider } from '../../api/types';
import { installFakeShell } from '../../test/fakeShell';
import { renderView } from '../../test/viewHarness';
import { ProvidersView } from './ProvidersView';

const saved: Provider = {
  id: 'relay', name: 'Relay', kind: 'openai_compatible', base_url: 'https://relay.example.test/v1', enabled: true, has_api_key: true,
  preset: 'custom-openai', api_type: 'chat_completions', test_model: 'gpt-x',
};

function snapshotWith(providers: Provider[]): DashboardSnapshot {
  return { ...createDemoSnapshot(0), providers, models: [] };
}

function field(name: string) {
  return screen.getByRole('dialog').querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
}

const type = (input: HTMLInputElement, value: string) => fireEvent.change(input, { target: { value } });
const press = (name: string) => fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name }));

describe('ProviderDialog', { timeout: 20_000 }, () => {
  let shell: ReturnType<typeof installFakeShell>;
  afterEach(() => shell.remove());

  it('sends addTestModel only right after a successful test of exactly these settings', async () => {
    shell = installFakeShell({ test_provider_draft: () => 'ok', save_provider: () => snapshotWith([]), get_snapshot: () => snapshotWith([]) });
    renderView(<ProvidersView />, snapshotWith([]));
    fireEvent.click(screen.getByRole('button', { name: 'Add provider' }));
    // A new provider opens on the OpenRouter preset.
    expect(field('provider-id').value).toBe('openrouter');
    expect(field('provider-name').value).toBe('OpenRouter');
    expect(screen.getByText('OpenAI Chat Completions')).toBeInTheDocument();
    type(field('test-model'), 'm1');
    type(field('api-key'), 'sk-typed');
    press('Test');
    await screen.findByText('Test request succeeded.');
    expect(shell.calls.find((c) => c.cmd === 'test_provider_draft')?.args).toMatchObject({ apiKey: 'sk-typed', provider: { id: 'openrouter', test_model: 'm1' } });

    type(field('base-url'), 'https://openrouter.ai/api/v2');
    press('Save provider');
    await waitFor(() => expect(shell.count('save_provider')).toBe(1));
    expect(shell.calls.at(-1)!.args).toMatchObject({ addTestModel: false, creating: true, apiKey: 'sk-typed' });
  });

  it('a passed test with unchanged settings adds the test model', async () => {
    shell = installFakeShell({ test_provider_draft: () => 'ok', save_provider: () => snapshotWith([]) });
    const { toasts } = renderView(<ProvidersView />, snapshotWith([]));
    fireEvent.click(screen.getByRole('button', { name: 'Add provider' }));
    type(field('test-model'), 'm1');
    press('Test');
    await screen.findByText('Test request succeeded.');
    press('Save provider');
    await waitFor(() => expect(toasts).toContainEqual({ text: 'Provider saved', error: false }));
    const args = shell.calls.find((c) => c.cmd === 'save_provider')!.args;
    expect(args).toMatchObject({ addTestModel: true, creating: true, apiKey: null });
    expect(args).not.toHaveProperty('originalId');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('tests an existing provider under the id it was opened with and records its state', async () => {
    shell = installFakeShell({
      test_provider_draft: () => { throw new Error('Provider returned HTTP 401\n{"error":"bad key"}'); },
      get_snapshot: () => snapshotWith([saved, { ...saved, id: 'other', name: 'Other' }]),
    });
    renderView(<ProvidersView />, snapshotWith([saved, { ...saved, id: 'other', name: 'Other' }]));
    fireEvent.click(within(screen.getAllByRole('row')[1]).getByRole('button', { name: /^Configure: / }));
    expect(field('api-key').placeholder).toBe('Leave blank to keep the stored credential.');
    type(field('provider-id'), 'renamed');
    press('Test');
    const alert = await within(screen.getByRole('dialog')).findByRole('alert');
    expect(alert.textContent).toBe('Provider returned HTTP 401. Check the API type, URL, key and model.\n{"error":"bad key"}');
    expect(shell.calls.find((c) => c.cmd === 'test_provider_draft')?.args).toMatchObject({ apiKey: null, provider: { id: 'relay' } });
    await waitFor(() => expect(shell.count('get_snapshot')).toBe(1));
    // The failed provider sinks below the untested one.
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.getAllByRole('row').slice(1).map((r) => within(r).getAllByText(/relay|other/)[0].textContent)).toEqual(['other', 'relay']);
  });

  it('a blank test model is refused without a command, and marks an existing provider failed', async () => {
    shell = installFakeShell({ get_snapshot: () => snapshotWith([saved]) });
    renderView(<ProvidersView />, snapshotWith([saved]));
    fireEvent.click(screen.getByRole('button', { name: /^Configure: / }));
    type(field('test-model'), '  ');
    press('Test');
    expect(await within(screen.getByRole('dialog')).findByRole('alert')).toHaveTextContent('Enter a test model');
    expect(shell.count('test_provider_draft')).toBe(0);
    await waitFor(() => expect(shell.count('get_snapshot')).toBe(1));
  });

  it('choosing another preset while editing keeps the id and resets the rest', async () => {
    shell = installFakeShell({});
    renderView(<ProvidersView />, snapshotWith([saved]));
    fireEvent.click(screen.getByRole('button', { name: /^Configure: / }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: /Provider type|OpenAI Compatible/ }));
    fireEvent.click(await screen.findByRole('option', { name: /Ollama/ }));
    expect(field('provider-id').value).toBe('relay');
    expect(field('provider-name').value).toBe('Ollama');
    expect(field('base-url').value).toBe('http://127.0.0.1:11434');
    expect(field('test-model').value).toBe('');
    expect(screen.getByText(/Test endpoint/).textContent).toBe('Test endpoint: http://127.0.0.1:11434/v1/chat/completions');
  });
});

describe('providers table', { timeout: 20_000 }, () => {
  let shell: ReturnType<typeof installFakeShell>;
  afterEach(() => shell.remove());

  it('shows key states, and the empty state under the headings', () => {
    shell = installFakeShell({});
    const ollama: Provider = { ...saved, id: 'local', name: 'Local', kind: 'ollama', has_api_key: true };
    const keyless: Provider = { ...saved, id: 'bare', name: 'Bare', has_api_key: false };
    const { unmount } = renderView(<ProvidersView />, snapshotWith([saved, ollama, keyless]));
    expect(screen.getByText('API key saved locally')).toBeInTheDocument();
    expect(screen.getByText('No API key required')).toBeInTheDocument();
    expect(screen.getByText('API key required')).toBeInTheDocument();
    unmount();
    renderView(<ProvidersView />, snapshotWith([]));
    expect(screen.getAllByRole('columnheader')).toHaveLength(5);
    expect(screen.getByText('No providers yet')).toBeInTheDocument();
  });

  it('the switch saves the inverted provider once while its save runs', async () => {
    let release: (s: DashboardSnapshot) => void = () => {};
    shell = installFakeShell({ save_provider: () => new Promise((resolve) => { release = resolve; }) });
    const { toasts } = renderView(<ProvidersView />, snapshotWith([saved]));
    const toggle = screen.getByRole('switch', { name: 'Enable Relay' });
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    expect(shell.count('save_provider')).toBe(1);
    expect(shell.calls[0].args).toMatchObject({ provider: { id: 'relay', enabled: false }, apiKey: null, addTestModel: false, creating: false });
    expect(shell.calls[0].args).not.toHaveProperty('originalId');
    await act(async () => release(snapshotWith([{ ...saved, enabled: false }])));
    expect(toasts).toContainEqual({ text: 'Provider disabled', error: false });
    expect(screen.getByText('DISABLED')).toBeInTheDocument();
  });

  it('an import toasts its counts; a failed one shows its text as a notice and reloads', async () => {
    let fail = false;
    shell = installFakeShell({
      import_providers: () => {
        if (fail) throw new Error('Pelmora database not found');
        return { snapshot: snapshotWith([saved]), imported: 2, skipped: 1 };
      },
      get_snapshot: () => snapshotWith([saved]),
    });
    const { toasts } = renderView(<ProvidersView />, snapshotWith([]));
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Import from CC Switch' }));
    await waitFor(() => expect(toasts).toContainEqual({ text: '2 providers imported; 1 existing or incompatible entries skipped.', error: false }));
    expect(shell.calls[0].args).toEqual({ source: 'ccswitch' });
    expect(screen.getByRole('button', { name: 'Import' })).toHaveFocus();
    fail = true;
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Import from Pelmora' }));
    await waitFor(() => expect(toasts.at(-1)).toEqual({ text: 'Pelmora database not found', error: false }));
    await waitFor(() => expect(shell.count('get_snapshot')).toBe(1));
  });
});
