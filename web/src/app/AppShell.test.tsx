import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetDemoState } from '../api/commands';
import { createDemoSnapshot } from '../api/demo';
import type { DashboardSnapshot } from '../api/types';
import { PREFERENCES_KEY } from '../prefs/preferences';
import { usePreferences } from '../prefs/PreferencesProvider';
import type { ShellApi } from '../shell/shellApi';
import { renderWithPreferences } from '../test/render';
import { AppShell, LIFECYCLE_EVENT } from './AppShell';

function fakeShell(answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>>) {
  const calls: string[] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  let nextChannel = 1;
  const shell: ShellApi = {
    kind: 'http',
    invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push(cmd);
      const answer = answers[cmd];
      if (!answer) throw new Error(`Command ${cmd} not found`);
      return (await answer(args)) as T;
    },
    listen: async <T,>(event: string, handler: (payload: T) => void) => {
      handlers.set(event, handler as (payload: unknown) => void);
      return () => handlers.delete(event);
    },
    Channel: class<T> {
      readonly id = nextChannel++;
      onmessage: (message: T) => void = () => {};
    },
  };
  return { shell, calls, handlers };
}

describe('AppShell', () => {
  beforeEach(() => resetDemoState());
  afterEach(() => {
    delete window.__VANTREL_SHELL__;
    vi.restoreAllMocks();
  });

  it('shows the boot screen until the first snapshot, then the frame', async () => {
    let release: (s: DashboardSnapshot) => void = () => {};
    const { shell } = fakeShell({ get_snapshot: () => new Promise((resolve) => { release = resolve; }) });
    window.__VANTREL_SHELL__ = shell;
    renderWithPreferences(<AppShell />);
    expect(screen.getByText('Starting local router…')).toBeInTheDocument();
    await act(async () => release(createDemoSnapshot()));
    expect(await screen.findByTestId('frame')).toBeInTheDocument();
    expect(screen.queryByTestId('boot-screen')).toBeNull();
  });

  it('a failed first snapshot keeps the boot screen and shows the failure', async () => {
    const { shell } = fakeShell({ get_snapshot: async () => { throw new Error('open Vantrel database'); } });
    window.__VANTREL_SHELL__ = shell;
    renderWithPreferences(<AppShell />);
    expect(await screen.findByRole('alert')).toHaveTextContent('open Vantrel database');
    expect(screen.getByTestId('boot-screen')).toBeInTheDocument();
  });

  it('a quick double press on a stopped gateway starts it once', async () => {
    const stopped = { ...createDemoSnapshot(), proxy: { running: false, paused: false, port: 9526, base_url: 'http://127.0.0.1:9526' } };
    let finish: () => void = () => {};
    const { shell, calls } = fakeShell({
      get_snapshot: async () => stopped,
      start_proxy: () => new Promise((resolve) => { finish = () => resolve(createDemoSnapshot()); }),
    });
    window.__VANTREL_SHELL__ = shell;
    renderWithPreferences(<AppShell />);
    const power = await screen.findByRole('button', { name: 'Start proxy' });
    fireEvent.click(power);
    fireEvent.click(power);
    await act(async () => finish());
    expect(await screen.findByRole('status')).toHaveTextContent('Proxy started');
    expect(calls.filter((c) => c === 'start_proxy')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Stop proxy' })).toBeEnabled();
  });

  it('a failed gateway action shows its text untranslated and keeps the menu', async () => {
    window.localStorage.setItem(PREFERENCES_KEY, JSON.stringify({ language: 'zh-CN' }));
    const { shell } = fakeShell({
      get_snapshot: async () => createDemoSnapshot(),
      pause_proxy: async () => { throw new Error('Route is unavailable'); },
    });
    window.__VANTREL_SHELL__ = shell;
    renderWithPreferences(<AppShell />);
    fireEvent.click(await screen.findByRole('button', { name: '停止代理' }));
    fireEvent.click(screen.getByRole('menuitem', { name: /暂停服务/ }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Route is unavailable');
    expect(screen.getByRole('menu')).toBeInTheDocument();
    expect(screen.getByTestId('gateway-status')).toHaveTextContent('代理在线');
  });

  it('the stop menu: focus on its first item, arrows wrap, Home/End, Escape returns to the button', async () => {
    renderWithPreferences(<AppShell />);
    const power = await screen.findByRole('button', { name: 'Stop proxy' });
    fireEvent.click(power);
    const [pause, stop] = screen.getAllByRole('menuitem');
    expect(pause).toHaveFocus();
    const menu = screen.getByRole('menu', { name: 'Stop gateway' });
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    expect(stop).toHaveFocus();
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    expect(pause).toHaveFocus();
    fireEvent.keyDown(menu, { key: 'ArrowUp' });
    expect(stop).toHaveFocus();
    fireEvent.keyDown(menu, { key: 'Home' });
    expect(pause).toHaveFocus();
    fireEvent.keyDown(menu, { key: 'End' });
    expect(stop).toHaveFocus();
    fireEvent.keyDown(menu, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(power).toHaveFocus();
    fireEvent.click(power);
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('stopping in demo mode restores the sample agents and shows its notice', async () => {
    renderWithPreferences(<AppShell />);
    fireEvent.click(await screen.findByRole('button', { name: 'Stop proxy' }));
    fireEvent.click(screen.getByRole('menuitem', { name: /Stop and restore configurations/ }));
    expect(await screen.findByRole('status')).toHaveTextContent('Gateway stopped; agent configurations restored');
    expect(screen.getByTestId('gateway-status')).toHaveTextContent('Proxy stopped');
    expect(screen.getByRole('button', { name: 'Start proxy' })).toBeEnabled();
  });

  it('shows each lifecycle error in an alert', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const { shell, handlers } = fakeShell({ get_snapshot: async () => createDemoSnapshot() });
    window.__VANTREL_SHELL__ = shell;
    renderWithPreferences(<AppShell />);
    await waitFor(() => expect(handlers.has(LIFECYCLE_EVENT)).toBe(true));
    act(() => handlers.get(LIFECYCLE_EVENT)!('Vantrel agent reconnection: boom'));
    expect(alert).toHaveBeenCalledExactlyOnceWith('Vantrel agent reconnection: boom');
  });

  it('Ctrl+, opens the settings dialog, in demo mode too', async () => {
    renderWithPreferences(<AppShell />);
    await screen.findByTestId('frame');
    fireEvent.keyDown(window, { key: ',', ctrlKey: true });
    expect(await screen.findByRole('heading', { name: 'Settings' })).toBeInTheDocument();
    expect(screen.getByText('Browser preview')).toBeInTheDocument();
  });
});

describe('PreferencesProvider', () => {
  it('is required by its users', () => {
    function Lonely() {
      usePreferences();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Lonely />)).toThrow('PreferencesProvider is required');
  });

  it('follows a change of the system appearance at once', async () => {
    const listeners: Array<() => void> = [];
    let dark = false;
    vi.spyOn(window, 'matchMedia').mockImplementation((query: string) => ({
      get matches() { return dark; }, media: query, onchange: null,
      addEventListener: (_: string, l: () => void) => listeners.push(l), removeEventListener: () => {},
      addListener: () => {}, removeListener: () => {}, dispatchEvent: () => true,
    }) as unknown as MediaQueryList);
    renderWithPreferences(<span />);
    expect(document.documentElement.dataset.theme).toBe('light');
    dark = true;
    act(() => listeners.forEach((l) => l()));
    expect(document.documentElement.dataset.theme).toBe('dark');
  });

  it('keeps the session going when storage refuses a write', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => { throw new Error('quota'); });
    let ctx: ReturnType<typeof usePreferences> | null = null;
    function Probe() {
      ctx = usePreferences();
      return <span>{ctx.t('Settings')}</span>;
    }
    renderWithPreferences(<Probe />);
    act(() => ctx!.setPreferences({ language: 'zh-CN' }));
    expect(screen.getByText('设置')).toBeInTheDocument();
    expect(ctx!.storageError).toBe(true);
  });
});
