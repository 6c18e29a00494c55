import { describe, expect, it } from 'vitest';
import type { DashboardSnapshot, Model } from '../../api/types';
import {
  availableBindings, effectiveSelection, listedAgents, parseSelections, renameBinding, selectAllBindings, splitSelection, usableRoutes,
} from './selections';

function model(id: string, provider = 'p', enabled = true): Model {
  return {
    id, provider_id: provider, model_id: id, name: id, tier: 'fast', enabled, supports_tools: true, supports_vision: false,
    supports_reasoning: false, context_window: 1, input_cost_per_million: 0, output_cost_per_million: 0,
  };
}

const base = {
  providers: [{ id: 'p', name: 'P', kind: 'x', base_url: '', enabled: true, has_api_key: false },
    { id: 'off', name: 'Off', kind: 'x', base_url: '', enabled: false, has_api_key: false }],
  models: [model('m1'), model('m2', 'off')],
  routes: [
    { id: 'zeta', name: 'Z', strategy: 'qel', all_models: true, model_ids: [], enabled: true },
    { id: 'alpha', name: 'A', strategy: 'round_robin', model_ids: ['m1'], enabled: true },
    { id: 'dead', name: 'D', strategy: 'round_robin', model_ids: ['m2'], enabled: true },
    { id: 'disabled', name: 'X', strategy: 'qel', all_models: true, model_ids: [], enabled: false },
  ],
} satisfies Pick<DashboardSnapshot, 'models' | 'providers' | 'routes'>;

describe('reading the selection map', () => {
  it.each([
    [null, {}],
    ['not json', {}],
    ['[]', {}],
    ['null', {}],
    ['3', {}],
    ['{"a":["x","y","x"],"b":[],"c":"x","d":["ok",""],"e":[1]}', { a: ['x', 'y'], b: [] }],
  ])('%s', (text, expected) => {
    expect(parseSelections(text)).toEqual(expected);
  });
});

describe('effective selection', () => {
  const catalogs = { codex: [{ binding: 'alpha', id: 'alpha', name: 'A' }, { binding: 'model/m1', id: 'x', name: 'M1' }] };
  it('prefers the stored list (even empty), then the catalog, then the current binding', () => {
    expect(effectiveSelection({ id: 'codex', route_id: 'zeta' }, { codex: [] }, catalogs)).toEqual([]);
    expect(effectiveSelection({ id: 'codex', route_id: 'zeta' }, {}, catalogs)).toEqual(['alpha', 'model/m1']);
    expect(effectiveSelection({ id: 'claude', route_id: 'zeta' }, {}, catalogs)).toEqual(['zeta']);
    expect(effectiveSelection({ id: 'claude', route_id: null }, {}, catalogs)).toEqual([]);
  });

  it('splits into chosen and unavailable bindings', () => {
    const available = availableBindings(base);
    expect(splitSelection(['dead', 'model/m1', 'model/m2', 'zeta'], available)).toEqual({ chosen: ['model/m1', 'zeta'], unavailable: ['dead', 'model/m2'] });
  });
});

describe('usable routes', () => {
  it('offers a qel route over all models while any usable model exists, sorted by id', () => {
    expect(usableRoutes(base).map((r) => r.id)).toEqual(['alpha', 'zeta']);
    const noModels = { ...base, models: [model('m2', 'off')] };
    expect(usableRoutes(noModels).map((r) => r.id)).toEqual([]);
  });

  it('select all keeps chosen order then appends the others', () => {
    expect(selectAllBindings(['zeta'], ['alpha', 'zeta', 'model/m1'])).toEqual(['zeta', 'alpha', 'model/m1']);
  });
});

it('lists custom agents and installed built-in agents that can connect', () => {
  const agents = [
    { id: 'codex', name: 'Codex', installed: true, connected: false, config_path: '', detail: '' },
    { id: 'cursor', name: 'Cursor', installed: true, connected: false, config_path: '', detail: '', can_connect: false },
    { id: 'gemini', name: 'Gemini', installed: false, connected: false, config_path: '', detail: '' },
    { id: 'custom-1', name: 'Mine', installed: false, connected: false, config_path: '', detail: '', custom: true },
  ];
  expect(listedAgents(agents).map((a) => a.id)).toEqual(['codex', 'custom-1']);
});

it('a renamed route keeps its place in every stored list', () => {
  expect(renameBinding({ codex: ['model/m1', 'old'], claude: ['old'], kimi: [] }, 'old', 'new'))
    .toEqual({ codex: ['model/m1', 'new'], claude: ['new'], kimi: [] });
});
