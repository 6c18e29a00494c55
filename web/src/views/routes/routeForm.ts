import type { DashboardSnapshot, Model, RouteModelSettings, RouteRule, RoutingPolicy } from '../../api/types';

// The route editor's working copy and the route it saves. Empty rows of the
// model list are kept as '' in `model_ids` until the save.

export const STRATEGY_LABELS: Record<string, string> = {
  round_robin: 'Load balancing',
  fixed: 'Load balancing',
  qel: 'Intelligent selection',
};

export const PREFERENCES = [
  { value: 'balanced', label: 'Balance quality, cost and speed' },
  { value: 'cost', label: 'Lower cost' },
  { value: 'quality', label: 'Higher quality' },
  { value: 'speed', label: 'Lower latency' },
] as const;

// Written for the input's pattern attribute, which browsers compile with the `v` flag.
export const ROUTE_ID_PATTERN = '[a-z0-9_\\-]{1,64}';

export const DEFAULT_SETTINGS: RouteModelSettings = { priority: 0, weight: 1 };

export interface Working {
  route: RouteRule;
  creating: boolean;
  /** The id the editor was opened with (absent for a creation). */
  originalId?: string;
}

export function preferenceOf(policy: RoutingPolicy): string {
  return policy.decision_preference || 'balanced';
}

export function preferenceLabel(value: string): string {
  return PREFERENCES.find((p) => p.value === value)?.label ?? PREFERENCES[0].label;
}

/** The route's own automatic policy, else the global one. */
export function effectivePolicy(route: RouteRule, global: RoutingPolicy): RoutingPolicy {
  return route.automatic_policy ?? global;
}

/** Enabled models whose provider exists and is enabled, in snapshot order. */
export function eligibleModels(snapshot: Pick<DashboardSnapshot, 'models' | 'providers'>): Model[] {
  const enabled = new Set(snapshot.providers.filter((p) => p.enabled).map((p) => p.id));
  return snapshot.models.filter((m) => m.enabled && enabled.has(m.provider_id));
}

export function newRoute(): Working {
  return { route: { id: '', name: '', strategy: 'qel', all_models: true, model_ids: [], enabled: true }, creating: true };
}

/** A copy of a stored route for editing: `fixed` becomes `round_robin`, ids of deleted models drop out. */
export function editRoute(route: RouteRule, models: readonly Model[]): Working {
  const known = new Set(models.map((m) => m.id));
  const copy = structuredClone(route);
  if (copy.strategy === 'fixed') copy.strategy = 'round_robin';
  copy.model_ids = copy.model_ids.filter((id) => known.has(id));
  return { route: copy, creating: false, originalId: route.id };
}

export function setStrategy(route: RouteRule, strategy: 'qel' | 'round_robin'): RouteRule {
  return { ...route, strategy, all_models: strategy === 'qel' ? route.all_models ?? true : false };
}

/** A change of one decision setting: the route takes the effective policy, in mode "auto", with the change. */
export function setDecision(
  route: RouteRule,
  global: RoutingPolicy,
  change: Partial<Pick<RoutingPolicy, 'decision_preference' | 'prefer_local' | 'savings_baseline_model_id'>>,
): RouteRule {
  return { ...route, automatic_policy: { ...structuredClone(effectivePolicy(route, global)), mode: 'auto', ...change } };
}

function settingsFor(route: RouteRule, id: string): RouteModelSettings {
  return route.model_settings?.[id] ?? { ...DEFAULT_SETTINGS };
}

export function selectAllModels(route: RouteRule, eligible: readonly Model[]): RouteRule {
  const ids: string[] = [];
  for (const id of [...route.model_ids.filter((id) => id !== ''), ...eligible.map((m) => m.id)]) {
    if (!ids.includes(id)) ids.push(id);
  }
  return { ...route, model_ids: ids, model_settings: Object.fromEntries(ids.map((id) => [id, settingsFor(route, id)])) };
}

export function addRow(route: RouteRule): RouteRule {
  return { ...route, model_ids: [...route.model_ids, ''] };
}

export function chooseModel(route: RouteRule, index: number, id: string): RouteRule {
  const old = route.model_ids[index];
  const settings = { ...(route.model_settings ?? {}) };
  const moved = old ? settingsFor(route, old) : { ...DEFAULT_SETTINGS };
  if (old) delete settings[old];
  settings[id] = moved;
  return { ...route, model_ids: route.model_ids.map((m, i) => (i === index ? id : m)), model_settings: settings };
}

export function setModelNumber(route: RouteRule, id: string, field: 'priority' | 'weight', value: number): RouteRule {
  return { ...route, model_settings: { ...(route.model_settings ?? {}), [id]: { ...settingsFor(route, id), [field]: value } } };
}

export function removeRow(route: RouteRule, index: number): RouteRule {
  const id = route.model_ids[index];
  const settings = { ...(route.model_settings ?? {}) };
  if (id) delete settings[id];
  return { ...route, model_ids: route.model_ids.filter((_, i) => i !== index), model_settings: settings };
}

export function allScope(route: RouteRule): boolean {
  return route.strategy === 'qel' && route.all_models === true;
}

/** Saving is allowed with scope "all", or when every row names an eligible model and there is at least one. */
export function canSave(route: RouteRule, eligible: readonly Model[]): boolean {
  if (allScope(route)) return true;
  const ok = new Set(eligible.map((m) => m.id));
  return route.model_ids.length > 0 && route.model_ids.every((id) => id !== '' && ok.has(id));
}

/** The route `save_route` receives. */
export function routeToSave(route: RouteRule, global: RoutingPolicy): RouteRule {
  const all = allScope(route);
  const modelIds = all ? [] : route.model_ids.filter((id) => id !== '');
  const name = route.name.trim() || route.id;
  if (route.strategy === 'qel') {
    return {
      ...route, name, all_models: all, model_ids: modelIds, model_settings: {},
      automatic_policy: { ...structuredClone(effectivePolicy(route, global)), mode: 'auto' },
    };
  }
  const settings = Object.fromEntries(modelIds.map((id) => [id, settingsFor(route, id)]));
  return { ...route, name, all_models: false, model_ids: modelIds, model_settings: settings };
}

/** The explanation line under the method. */
export function methodExplanation(route: RouteRule, global: RoutingPolicy): string {
  if (route.strategy !== 'qel') {
    return 'New sessions are distributed by priority and weight. Requests in the same session keep their model.';
  }
  const preference = preferenceOf(effectivePolicy(route, global));
  if (preference === 'speed') {
    return 'Speed priority selects locally using recent measurements, without calling Qel. Test models in the model list. Without fresh comparable data, requests use equal load balancing.';
  }
  if (preference === 'cost') return 'Cost priority compares estimated costs among capable candidates. Unknown prices are fallback only.';
  return 'Calls Qel to choose among candidates. Configure the decision service in Settings. If unavailable, automatically falls back to load balancing.';
}

export const routeTitle = (route: Pick<RouteRule, 'id' | 'name'>) => route.name.trim() || route.id;

export interface CandidateCell {
  /** "All enabled models" with the eligible count, or null for a list. */
  allCount: number | null;
  names: string[];
  more: number;
  lines: string[];
}

/** The table's candidate cell: the first two names, the number of the others and one tooltip line per model. */
export function candidateCell(route: RouteRule, snapshot: Pick<DashboardSnapshot, 'models' | 'providers'>, disabledText: string): CandidateCell {
  if (route.strategy === 'qel' && route.all_models) {
    return { allCount: eligibleModels(snapshot).length, names: [], more: 0, lines: [] };
  }
  const models = new Map(snapshot.models.map((m) => [m.id, m]));
  const providers = new Map(snapshot.providers.map((p) => [p.id, p]));
  const listed = route.model_ids.map((id) => models.get(id)).filter((m): m is Model => m !== undefined);
  const lines = listed.map((m) => {
    const provider = providers.get(m.provider_id);
    const disabled = !m.enabled || !provider || !provider.enabled;
    return `${provider?.name ?? '—'} · ${m.model_id}${disabled ? ` · ${disabledText}` : ''}`;
  });
  return { allCount: null, names: listed.slice(0, 2).map((m) => m.name || m.model_id), more: Math.max(0, listed.length - 2), lines };
}
