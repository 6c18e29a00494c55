import { beforeEach, describe, expect, it } from 'vitest';
import * as api from './commands';
import type { Model, Provider, RouteRule } from './types';

const provider = (over: Partial<Provider> = {}): Provider => ({
  id: 'local', name: 'Local', kind: 'openai', base_url: 'http://127.0.0.1:8000', enabled: true, has_api_key: false, ...over,
});

const model = (over: Partial<Model> = {}): Model => ({
  id: 'm1', provider_id: 'openrouter', model_id: 'x/y', name: 'X', tier: 'fast', enabled: true, supports_tools: true,
  supports_vision: false, supports_reasoning: false, context_window: 0, input_cost_per_million: 0, output_cost_per_million: 0, ...over,
});

const route = (over: Partial<RouteRule> = {}): RouteRule => ({
  id: 'r1', name: 'R1', strategy: 'fixed', model_ids: ['qwen-fast'], enabled: true, ...over,
});

describe('demo answers', () => {
  beforeEach(() => api.resetDemoState(Date.UTC(2026, 0, 1, 12)));

  it('starts from the sample snapshot and hands out copies', async () => {
    const first = await api.getSnapshot();
    expect(first.proxy).toEqual({ running: true, paused: false, port: 9526, base_url: 'http://127.0.0.1:9526' });
    expect(first.providers.map((p) => p.id)).toEqual(['openrouter', 'ollama']);
    expect(first.events.map((e) => e.created_at)).toEqual(['2026-01-01T11:56:00.000Z', '2026-01-01T11:41:00.000Z']);
    expect(first.gateway).toBeUndefined();
    first.providers.length = 0;
    expect((await api.getSnapshot()).providers).toHaveLength(2);
  });

  it('refuses renaming a provider onto an existing id, and a vanished original', async () => {
    const ollama = (await api.getSnapshot()).providers[1];
    await expect(api.saveProvider({ provider: { ...ollama, id: 'openrouter' }, apiKey: null, originalId: 'ollama' }))
      .rejects.toThrow('Provider ID already exists');
    await expect(api.saveProvider({ provider: provider(), apiKey: null, creating: true, originalId: 'gone' }))
      .rejects.toThrow('Provider no longer exists');
    await expect(api.saveProvider({ provider: provider({ id: 'openrouter' }), apiKey: null, creating: true }))
      .rejects.toThrow('Provider ID already exists');
  });

  it('moves models on rename, marks a given key and appends a test model once', async () => {
    const openrouter = (await api.getSnapshot()).providers[0];
    let snap = await api.saveProvider({ provider: { ...openrouter, id: 'or2', test_model: ' test/m ' }, apiKey: 'sk', originalId: 'openrouter', addTestModel: true });
    expect(snap.providers[0]).toMatchObject({ id: 'or2', has_api_key: true });
    expect(snap.models.filter((m) => m.provider_id === 'or2').map((m) => m.model_id)).toEqual(['qwen/qwen3-coder-flash', 'anthropic/claude-sonnet-4', 'test/m']);
    expect(snap.models[2]).toMatchObject({ name: 'test/m', tier: 'balanced', context_window: 1_000_000, supports_tools: true, enabled: true });
    snap = await api.saveProvider({ provider: { ...snap.providers[0], test_model: 'test/m' }, apiKey: null, originalId: 'or2', addTestModel: true });
    expect(snap.models).toHaveLength(3);
    expect(snap.providers[0].has_api_key).toBe(true);
  });

  it('deleting a provider removes its models', async () => {
    const snap = await api.deleteProvider('openrouter');
    expect(snap.providers.map((p) => p.id)).toEqual(['ollama']);
    expect(snap.models).toEqual([]);
  });

  it('refuses a duplicate model id within a provider and trims it', async () => {
    await expect(api.saveModel(model({ model_id: '  qwen/qwen3-coder-flash ' }))).rejects.toThrow('This model ID already exists for this provider.');
    const snap = await api.saveModel(model({ model_id: ' x/y ' }));
    expect(snap.models.at(-1)?.model_id).toBe('x/y');
  });

  it('deleting a model clears it from routes and baselines', async () => {
    await api.saveRoute({
      route: route({ model_ids: ['qwen-fast', 'claude-sonnet-4'], model_settings: { 'qwen-fast': { priority: 1, weight: 1 } },
        automatic_policy: { ...(await api.getSnapshot()).policy, savings_baseline_model_id: 'qwen-fast' } }),
      creating: true,
    });
    const snap = await api.deleteModel('qwen-fast');
    expect(snap.routes[0].model_ids).toEqual(['claude-sonnet-4']);
    expect(snap.routes[0].model_settings).toEqual({});
    expect(snap.routes[0].automatic_policy?.savings_baseline_model_id).toBeNull();
  });

  it('routes: duplicates refused, a save moves the route to the end', async () => {
    await api.saveRoute({ route: route(), creating: true });
    await api.saveRoute({ route: route({ id: 'r2' }), creating: true });
    await expect(api.saveRoute({ route: route(), creating: true })).rejects.toThrow('Route ID already exists');
    await expect(api.saveRoute({ route: route({ id: 'r2' }), originalId: 'r1' })).rejects.toThrow('Route ID already exists');
    const snap = await api.saveRoute({ route: route({ id: 'r3' }), originalId: 'r1' });
    expect(snap.routes.map((r) => r.id)).toEqual(['r2', 'r3']);
  });

  it('stopping the gateway marks every agent not connected; pausing and starting', async () => {
    await api.connectAgent({ id: 'codex', routeId: 'model/qwen-fast' });
    await api.connectAgent({ id: 'claude', routeId: 'r1', routeIds: ['r1', 'r2'] });
    let snap = await api.pauseProxy();
    expect(snap.proxy).toMatchObject({ running: true, paused: true });
    snap = await api.setProxyRunning(false);
    expect(snap.proxy).toMatchObject({ running: false, paused: false });
    expect(snap.agents.map((a) => a.connected)).toEqual([false, false]);
    expect(snap.agent_catalogs?.claude).toEqual([{ binding: 'r1', id: 'r1', name: 'r1' }, { binding: 'r2', id: 'r2', name: 'r2' }]);
  });

  it('an update of only connected agents skips a disconnected one', async () => {
    await expect(api.connectAgent({ id: 'codex', routeId: 'r1', onlyConnected: true }))
      .rejects.toThrow('Agent disconnected; configuration update skipped.');
  });

  it('custom agents become detected agents', async () => {
    const snap = await api.saveCustomAgent({ id: 'mine', name: 'Mine', command: 'mine-cli', injection: { template: 'codex', path: '~/.mine.toml', api: 'responses' } });
    expect(snap.agents.at(-1)).toMatchObject({ id: 'mine', installed: false, connected: false, config_path: '~/.mine.toml', detail: 'mine-cli', custom: true, can_connect: true });
  });

  it('policy key, health and desktop-only failures', async () => {
    const policy = (await api.getSnapshot()).policy;
    expect((await api.savePolicy(policy, 'key')).policy.has_vantrel_key).toBe(true);
    expect((await api.savePolicy({ ...policy, has_vantrel_key: false }, null)).policy.has_vantrel_key).toBe(false);
    expect(await api.getGatewayHealth()).toEqual([]);
    expect((await api.getModelPerformance()).job).toMatchObject({ running: false, total: 0 });
    expect(await api.getRequestLogs('2026-01-01T00:00:00+00:00')).toEqual([]);
    await expect(api.importProviders('cc-switch')).rejects.toThrow('Open the desktop app to import local providers.');
    await expect(api.startModelSpeedTests([])).rejects.toThrow('Speed tests are available in the desktop app.');
    await expect(api.launchAgent('codex')).rejects.toThrow('Launching agents requires the desktop app');
    await expect(api.debugCurl({ id: '1', endpoint: '/v1/x', body: {}, headers: {} }, () => {})).rejects.toThrow('Real requests require the desktop app');
  });
});
