import type { AgentStatus, CatalogEntry, DashboardSnapshot, Model, RouteRule } from '../../api/types';

// What an agent may be offered (usable routes and models, as bindings) and
// the per-agent choice of them, kept in this page's local storage.

export const SELECTIONS_KEY = 'vantrel.agent.selections.v1';

export type SelectionMap = Record<string, string[]>;

type Parts = Pick<DashboardSnapshot, 'models' | 'providers' | 'routes'>;

/** Enabled models whose provider exists and is enabled, in snapshot order. */
export function usableModels(snapshot: Pick<DashboardSnapshot, 'models' | 'providers'>): Model[] {
  const enabled = new Set(snapshot.providers.filter((p) => p.enabled).map((p) => p.id));
  return snapshot.models.filter((m) => m.enabled && enabled.has(m.provider_id));
}

export const byLabel = (a: string, b: string) => a.localeCompare(b, 'en', { sensitivity: 'base' });

/** Enabled routes with a usable candidate (every usable model for a "qel" route over all models), by id. */
export function usableRoutes(snapshot: Parts): RouteRule[] {
  const models = usableModels(snapshot);
  const usable = new Set(models.map((m) => m.id));
  return snapshot.routes
    .filter((r) => r.enabled && (r.strategy === 'qel' && r.all_models ? models.length > 0 : r.model_ids.some((id) => usable.has(id))))
    .sort((a, b) => byLabel(a.id, b.id));
}

export const modelBinding = (id: string) => `model/${id}`;

export function availableBindings(snapshot: Parts): Set<string> {
  return new Set([...usableRoutes(snapshot).map((r) => r.id), ...usableModels(snapshot).map((m) => modelBinding(m.id))]);
}

function dedupe(list: readonly string[]): string[] {
  return [...new Set(list)];
}

/** Reads the stored map; anything unreadable counts as empty, bad entries drop out, lists lose duplicates. */
export function parseSelections(text: string | null): SelectionMap {
  let value: unknown;
  try {
    value = JSON.parse(text ?? '{}');
  } catch {
    return {};
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
  const map: SelectionMap = {};
  for (const [id, list] of Object.entries(value)) {
    if (Array.isArray(list) && list.every((b) => typeof b === 'string' && b !== '')) map[id] = dedupe(list as string[]);
  }
  return map;
}

export function loadSelections(storage: Storage = localStorage): SelectionMap {
  try {
    return parseSelections(storage.getItem(SELECTIONS_KEY));
  } catch {
    return {};
  }
}

/** Writes the map; false when storage refused it. */
export function storeSelections(map: SelectionMap, storage: Storage = localStorage): boolean {
  try {
    storage.setItem(SELECTIONS_KEY, JSON.stringify(map));
    return true;
  } catch {
    return false;
  }
}

/** The stored entry (even empty), else the catalog's bindings, else the agent's current binding. */
export function effectiveSelection(
  agent: Pick<AgentStatus, 'id' | 'route_id'>,
  map: SelectionMap,
  catalogs: Record<string, CatalogEntry[]> | undefined,
): string[] {
  if (Object.prototype.hasOwnProperty.call(map, agent.id)) return map[agent.id];
  const catalog = catalogs?.[agent.id];
  if (catalog && catalog.length > 0) return dedupe(catalog.map((e) => e.binding));
  return agent.route_id ? [agent.route_id] : [];
}

export function splitSelection(selection: readonly string[], available: ReadonlySet<string>): { chosen: string[]; unavailable: string[] } {
  return {
    chosen: dedupe(selection.filter((b) => available.has(b))),
    unavailable: selection.filter((b) => !available.has(b)),
  };
}

/** Names of unavailable bindings: the model, the route, the agent's catalog entry, else the binding itself. */
export function bindingName(binding: string, snapshot: Parts, catalog: readonly CatalogEntry[] | undefined): string {
  if (binding.startsWith('model/')) {
    const model = snapshot.models.find((m) => m.id === binding.slice(6));
    if (model) return model.name || model.model_id;
  }
  const route = snapshot.routes.find((r) => r.id === binding);
  if (route) return route.name.trim() || route.id;
  return catalog?.find((e) => e.binding === binding)?.name || binding;
}

export function toggleBinding(chosen: readonly string[], binding: string): string[] {
  return chosen.includes(binding) ? chosen.filter((b) => b !== binding) : [...chosen, binding];
}

/** Keeps the chosen entries in order and appends every other option in option order. */
export function selectAllBindings(chosen: readonly string[], options: readonly string[]): string[] {
  return dedupe([...chosen, ...options]);
}

export function makeDefault(chosen: readonly string[], binding: string): string[] {
  return [binding, ...chosen.filter((b) => b !== binding)];
}

/** Custom agents, and built-in ones that are installed and may connect, in snapshot order. */
export function listedAgents(agents: readonly AgentStatus[]): AgentStatus[] {
  return agents.filter((a) => a.custom || (a.installed && a.can_connect !== false));
}

/** The map after a route's id changed: every list naming the old id names the new one, in the same place. */
export function renameBinding(map: SelectionMap, from: string, to: string): SelectionMap {
  const out: SelectionMap = {};
  for (const [id, list] of Object.entries(map)) out[id] = dedupe(list.map((b) => (b === from ? to : b)));
  return out;
}

/** Applies a route rename to the stored map, as the configuration's own selections follow it. */
export function followRouteRename(from: string, to: string, storage: Storage = localStorage): void {
  if (from === to) return;
  storeSelections(renameBinding(loadSelections(storage), from, to), storage);
}
