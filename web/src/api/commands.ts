import { getShell } from '../shell/shellApi';
import { DemoState } from './demo';
import type {
  AgentStatus, CustomAgent, DashboardSnapshot, GatewaySettings, HealthStatus, ImportResult, Model,
  PerformanceSettings, PerformanceView, Provider, RequestLog, RouteRule, RoutingPolicy,
} from './types';

// One function per back-end command, with the command's argument keys.
// With a host (desktop window or --serve-ui) each calls the command; in
// "Browser preview" each answers from the sample state or fails with a fixed text.

let demo: DemoState | null = null;

/** The sample state of this page, built on first use. */
export function demoState(): DemoState {
  return (demo ??= new DemoState());
}

/** Starts the sample state afresh (tests). */
export function resetDemoState(now?: number): void {
  demo = new DemoState(now);
}

/** The text of a failure as the views show it. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

async function call<T>(
  cmd: string,
  args: Record<string, unknown>,
  preview: (state: DemoState) => T,
  onProgress?: (value: unknown) => void,
): Promise<T> {
  const shell = getShell();
  if (shell) {
    try {
      return (await shell.invoke(cmd, args, onProgress)) as T;
    } catch (error) {
      throw new Error(errorText(error));
    }
  }
  return preview(demoState());
}

const fail = (text: string) => (): never => {
  throw new Error(text);
};

const DESKTOP_TEST_PROVIDER = 'Open the desktop app to test provider connections.';
const DESKTOP_SPEED_TESTS = 'Speed tests are available in the desktop app.';
const DESKTOP_REAL_REQUESTS = 'Real requests require the desktop app';

export const getSnapshot = () => call<DashboardSnapshot>('get_snapshot', {}, (s) => s.snapshot());

export function saveProvider(args: {
  provider: Provider;
  apiKey: string | null;
  addTestModel?: boolean;
  originalId?: string;
  creating?: boolean;
}) {
  const full = { provider: args.provider, apiKey: args.apiKey || null, addTestModel: args.addTestModel ?? false,
    creating: args.creating ?? false, ...(args.originalId !== undefined ? { originalId: args.originalId } : {}) };
  return call<DashboardSnapshot>('save_provider', full, (s) => s.saveProvider(full));
}

export const deleteProvider = (id: string) => call<DashboardSnapshot>('delete_provider', { id }, (s) => s.deleteProvider(id));

export const importProviders = (source: string) =>
  call<ImportResult>('import_providers', { source }, fail('Open the desktop app to import local providers.'));

export const testProvider = (id: string) => call<string>('test_provider', { id }, fail(DESKTOP_TEST_PROVIDER));

export const testProviderDraft = (provider: Provider, apiKey: string | null) =>
  call<string>('test_provider_draft', { provider, apiKey: apiKey || null }, fail(DESKTOP_TEST_PROVIDER));

export function saveModel(model: Model) {
  const trimmed = { ...model, model_id: model.model_id.trim() };
  return call<DashboardSnapshot>('save_model', { model: trimmed }, (s) => s.saveModel(trimmed));
}

export const deleteModel = (id: string) => call<DashboardSnapshot>('delete_model', { id }, (s) => s.deleteModel(id));

export function saveRoute(args: { route: RouteRule; creating?: boolean; apiKey?: string | null; originalId?: string }) {
  const full = { route: args.route, creating: args.creating ?? false, apiKey: args.apiKey || null,
    ...(args.originalId !== undefined ? { originalId: args.originalId } : {}) };
  return call<DashboardSnapshot>('save_route', full, (s) => s.saveRoute(full));
}

export const deleteRoute = (id: string) => call<DashboardSnapshot>('delete_route', { id }, (s) => s.deleteRoute(id));

export const savePolicy = (policy: RoutingPolicy, vantrelKey: string | null) =>
  call<DashboardSnapshot>('save_policy', { policy, vantrelKey: vantrelKey || null }, (s) => s.savePolicy(policy, vantrelKey));

export const testQelSettings = (policy: RoutingPolicy, apiKey: string | null) =>
  call<string>('test_qel_settings', { policy, apiKey: apiKey || null }, fail('Open the desktop app to test Qel.'));

/** Starts (or resumes) the gateway when `run` is true, else stops it and restores agent configurations. */
export const setProxyRunning = (run: boolean) =>
  call<DashboardSnapshot>(run ? 'start_proxy' : 'stop_proxy', {}, (s) => s.setRunning(run));

export const pauseProxy = () => call<DashboardSnapshot>('pause_proxy', {}, (s) => s.pause());

export const saveGatewaySettings = (gateway: GatewaySettings) =>
  call<DashboardSnapshot>('save_gateway_settings', { gateway }, (s) => s.saveGatewaySettings(gateway));

export const resetGatewayHealth = (modelId?: string) =>
  call<DashboardSnapshot>('reset_gateway_health', modelId === undefined ? {} : { modelId }, (s) => s.resetHealth(modelId));

export const getGatewayHealth = () => call<HealthStatus[]>('get_gateway_health', {}, (s) => s.health());

export const getModelPerformance = () => call<PerformanceView>('get_model_performance', {}, (s) => s.performance());

export const startModelSpeedTests = (ids: string[]) =>
  call<null>('start_model_speed_tests', { ids }, fail(DESKTOP_SPEED_TESTS));

export const cancelModelSpeedTests = () => call<null>('cancel_model_speed_tests', {}, () => null);

export const savePerformanceSettings = (settings: PerformanceSettings) =>
  call<null>('save_performance_settings', { settings }, fail(DESKTOP_SPEED_TESTS));

export const getRequestLogs = (since: string) => call<RequestLog[]>('get_request_logs', { since }, () => []);

export const detectAgents = () => call<AgentStatus[]>('detect_agents', {}, (s) => s.agents());

export function connectAgent(args: { id: string; routeId: string; routeIds?: string[]; onlyConnected?: boolean }) {
  const full = { id: args.id, routeId: args.routeId, routeIds: args.routeIds ?? [args.routeId], onlyConnected: args.onlyConnected ?? false };
  return call<DashboardSnapshot>('connect_agent', full, (s) => s.connectAgent(full));
}

export const restoreAgent = (id: string) => call<DashboardSnapshot>('restore_agent', { id }, (s) => s.restoreAgent(id));

export const launchAgent = (id: string) => call<null>('launch_agent', { id }, fail('Launching agents requires the desktop app'));

export const openAgentConfig = (id: string, index: number) =>
  call<null>('open_agent_config', { id, index }, fail('Opening configuration files requires the desktop app'));

export const saveCustomAgent = (agent: CustomAgent) =>
  call<DashboardSnapshot>('save_custom_agent', { agent }, (s) => s.saveCustomAgent(agent));

export const testCustomAgent = (agent: CustomAgent) =>
  call<string>('test_custom_agent', { agent }, fail('Testing agents requires the desktop app'));

export function debugRequest(
  args: { target: string; endpoint: string; prompt: unknown; history?: unknown[]; parameters?: Record<string, unknown>; sessionId?: string },
  onProgress: (value: unknown) => void,
) {
  const full = { target: args.target, endpoint: args.endpoint, prompt: args.prompt, history: args.history ?? [],
    parameters: args.parameters ?? {}, ...(args.sessionId !== undefined ? { sessionId: args.sessionId } : {}) };
  return call<unknown>('debug_request', full, fail(DESKTOP_REAL_REQUESTS), onProgress);
}

export function debugCurl(
  args: { id: string; endpoint: string; body: unknown; headers: Record<string, string> },
  onProgress: (value: unknown) => void,
) {
  return call<unknown>('debug_curl', { ...args }, fail(DESKTOP_REAL_REQUESTS), onProgress);
}

/** Always reaches the host: it is only used while a debug request runs, which needs one. */
export async function cancelDebugCurl(id: string): Promise<null> {
  const shell = getShell();
  if (!shell) return null;
  return (await shell.invoke('cancel_debug_curl', { id })) as null;
}
