import { fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { AgentStatus, DashboardSnapshot } from '../../api/types';
import { AppContext, type AppContextValue } from '../../app/AppContext';
import { createDemoSnapshot } from '../../api/demo';
import { renderWithPreferences } from '../../test/render';
import { AgentsView } from './AgentsView';
import { SELECTIONS_KEY } from './selections';

function renderView(agents: AgentStatus[]) {
  const snapshot: DashboardSnapshot = { ...createDemoSnapshot(0), agents };
  const context: AppContextValue = {
    snapshot, replaceSnapshot: vi.fn(), showToast: vi.fn(), busy: false, setBusy: vi.fn(), navigate: vi.fn(), openSettings: vi.fn(),
  };
  renderWithPreferences(<AppContext.Provider value={context}><AgentsView /></AppContext.Provider>);
  return context;
}

const codex: AgentStatus = { id: 'codex', name: 'Codex', installed: true, connected: false, config_path: '~/.codex/config.toml', detail: '' };

describe('connect checks', () => {
  it('stored bindings that are all unavailable are shown as excluded and block connecting', () => {
    window.localStorage.setItem(SELECTIONS_KEY, JSON.stringify({ codex: ['model/gone', 'old-route'] }));
    renderView([codex]);
    expect(screen.getByText(/Unavailable selections excluded: model\/gone · old-route/)).toHaveTextContent('Select a model or route before connecting.');
    fireEvent.click(screen.getByRole('button', { name: /^Connect to Vantrel: / }));
    expect(screen.getByTestId('agent-error')).toHaveTextContent('Select a model or route before connecting.');
  });

  it('an uninstalled custom agent is listed as NOT FOUND and cannot connect; built-ins that cannot connect are not listed', () => {
    const context = renderView([
      { id: 'custom-1', name: 'Mine', installed: false, connected: false, config_path: '', detail: '', custom: true, can_connect: true },
      { ...codex, id: 'cursor', name: 'Cursor', can_connect: false },
    ]);
    expect(screen.queryByText('Cursor')).toBeNull();
    expect(screen.getByTestId('agent-status')).toHaveTextContent('NOT FOUND');
    fireEvent.click(screen.getByRole('button', { name: /^Connect to Vantrel: / }));
    expect(screen.getByTestId('agent-error')).toHaveTextContent('Agent executable was not found. Detect again after installing it.');
    expect(context.replaceSnapshot).not.toHaveBeenCalled();
  });
});
