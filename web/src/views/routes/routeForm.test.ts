import { describe, expect, it } from 'vitest';
import type { DashboardSnapshot, Model, RouteRule, RoutingPolicy } from '../../api/types';
import {
  addRow, canSave, candidateCell, chooseModel, editRoute, eligibleModels, methodExplanation, newRoute, removeRow,
  routeToSave, selectAllModels, setDecision, setModelNumber, setStrategy,
} from './routeForm';

const policy: RoutingPolicy = {
  mode: 'observe', prefer_local: true, use_qel_when_ambiguous: true, qel_endpoint: 'https://q.example/decide', qel_model: 'qel-1',
  decision_preference: 'quality', has_vantrel_key: true, savings_baseline_model_id: 'b',
};

function model(id: string, provider = 'p1', enabled = true): Model {
  return {
    id, provider_id: provider, model_id: `${id}-upstream`, name: id.toUpperCase(), tier: 'fast', enabled, supports_tools: true,
    supports_vision: false, supports_reasoning: false, context_window: 1000, input_cost_per_million: 0, output_cost_per_million: 0,
  };
}

const snapshot: Pick<DashboardSnapshot, 'models' | 'providers'> = {
  providers: [
    { id: 'p1', name: 'One', kind: 'x', base_url: '', enabled: true, has_api_key: false },
    { id: 'p2', name: 'Two', kind: 'x', base_url: '', enabled: false, has_api_key: false },
  ],
  models: [model('a'), model('b'), model('c'), model('off', 'p1', false), model('under-off', 'p2')],
};
const eligible = eligibleModels(snapshot);

describe('route save shapes', () => {
  it('a new route saved at once is "all models" with a copy of the global policy in mode auto', () => {
    const saved = routeToSave({ ...newRoute().route, id: 'fast' }, policy);
    expect(saved).toMatchObject({ id: 'fast', name: 'fast', strategy: 'qel', all_models: true, model_ids: [], model_settings: {} });
    expect(saved.automatic_policy).toEqual({ ...policy, mode: 'auto' });
  });

  it('a fixed route opens as load balancing and saves as round_robin, dropping deleted models', () => {
    const fixed: RouteRule = { id: 'r', name: '', strategy: 'fixed', model_ids: ['gone', 'a'], enabled: true };
    const work = editRoute(fixed, snapshot.models);
    expect(work.route.strategy).toBe('round_robin');
    expect(work.route.model_ids).toEqual(['a']);
    expect(work.originalId).toBe('r');
    expect(routeToSave(work.route, policy)).toMatchObject({ strategy: 'round_robin', all_models: false, model_ids: ['a'],
      model_settings: { a: { priority: 0, weight: 1 } } });
  });

  it('switching methods: round_robin sets "selected", qel keeps it; a former qel route keeps its policy', () => {
    const created = setStrategy(setStrategy(newRoute().route, 'round_robin'), 'qel');
    expect(created.all_models).toBe(false);
    const edited = { ...setDecision(newRoute().route, policy, { decision_preference: 'speed' }), model_ids: ['a'], all_models: false };
    const asRoundRobin = routeToSave(setStrategy(edited, 'round_robin'), policy);
    expect(asRoundRobin.automatic_policy?.decision_preference).toBe('speed');
    expect(asRoundRobin.all_models).toBe(false);
    const noPolicy = routeToSave(setStrategy({ ...newRoute().route, model_ids: ['a'] }, 'round_robin'), policy);
    expect(noPolicy.automatic_policy).toBeUndefined();
  });

  it('a qel route over selected models sends its ids without settings; a blank name becomes the id', () => {
    const route = chooseModel(addRow({ ...newRoute().route, id: 'x', name: '  ', all_models: false }), 0, 'b');
    const saved = routeToSave(route, policy);
    expect(saved).toMatchObject({ name: 'x', all_models: false, model_ids: ['b'], model_settings: {} });
  });

  it('decision changes take the effective policy in mode auto', () => {
    const changed = setDecision(newRoute().route, policy, { prefer_local: false });
    expect(changed.automatic_policy).toEqual({ ...policy, mode: 'auto', prefer_local: false });
    expect(setDecision(changed, policy, { savings_baseline_model_id: null }).automatic_policy?.prefer_local).toBe(false);
    expect(methodExplanation(setDecision(newRoute().route, policy, { decision_preference: 'speed' }), policy)).toMatch(/^Speed priority/);
    expect(methodExplanation(setStrategy(newRoute().route, 'round_robin'), policy)).toMatch(/^New sessions/);
  });
});

describe('model rows', () => {
  const rr = (ids: string[]): RouteRule => ({ id: 'r', name: 'r', strategy: 'round_robin', model_ids: ids, all_models: false, enabled: true });

  it('a disabled model or an empty row blocks saving; removing it unblocks', () => {
    expect(canSave(rr(['a', 'off']), eligible)).toBe(false);
    expect(canSave(removeRow(rr(['a', 'off']), 1), eligible)).toBe(true);
    expect(canSave(rr(['a', '']), eligible)).toBe(false);
    expect(canSave(rr([]), eligible)).toBe(false);
    expect(canSave({ ...rr([]), strategy: 'qel', all_models: true }, eligible)).toBe(true);
  });

  it('select all keeps the order and ineligible rows, drops empty ones and gives defaults', () => {
    const route = setModelNumber(rr(['off', 'b', '']), 'b', 'priority', 5);
    const all = selectAllModels(route, eligible);
    expect(all.model_ids).toEqual(['off', 'b', 'a', 'c']);
    expect(all.model_settings).toEqual({ off: { priority: 0, weight: 1 }, b: { priority: 5, weight: 1 }, a: { priority: 0, weight: 1 }, c: { priority: 0, weight: 1 } });
  });

  it('choosing a model moves the row settings to it; saving keeps only listed settings', () => {
    let route = setModelNumber(rr(['a']), 'a', 'weight', 7);
    route = chooseModel(route, 0, 'c');
    expect(route.model_settings).toEqual({ c: { priority: 0, weight: 7 } });
    route = { ...route, model_settings: { ...route.model_settings, stale: { priority: 1, weight: 1 } } };
    expect(routeToSave(route, policy).model_settings).toEqual({ c: { priority: 0, weight: 7 } });
  });
});

describe('candidate cell', () => {
  it('shows two names, the rest as a count and a tooltip line per existing model', () => {
    const route: RouteRule = { id: 'r', name: '', strategy: 'round_robin', model_ids: ['a', 'gone', 'b', 'c', 'off', 'under-off'], enabled: true };
    const cell = candidateCell(route, snapshot, 'Disabled');
    expect(cell.names).toEqual(['A', 'B']);
    expect(cell.more).toBe(3);
    expect(cell.lines).toEqual(['One · a-upstream', 'One · b-upstream', 'One · c-upstream', 'One · off-upstream · Disabled', 'Two · under-off-upstream · Disabled']);
  });

  it('counts eligible models for a qel route over all models', () => {
    expect(candidateCell({ id: 'q', name: '', strategy: 'qel', all_models: true, model_ids: [], enabled: true }, snapshot, 'Disabled').allCount).toBe(3);
  });
});
