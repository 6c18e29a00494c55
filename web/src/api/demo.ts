import { OPENROUTER_API_BASE, QEL_DECISIONS_ENDPOINT, QEL_DEFAULT_MODEL } from './constants';
import type {
  AgentStatus, CustomAgent, DashboardSnapshot, GatewaySettings, HealthStatus, Model,
  PerformanceView, Provider, RouteRule, RoutingPolicy,
} from './types';

// Sample data for "Browser preview": one snapshot in memory that the demo
// answers change. Every answer hands out a deep copy.

function minutesBefore(now: number, minutes: number): string {
  return new Date(now - minutes * 60_000).toISOString();
}

export function createDemoSnapshot(now = Date.now()): DashboardSnapshot {
  return {
    routes: [],
    install_id: 'preview',
    proxy: { running: true, paused: false, port: 9526, base_url: 'http://127.0.0.1:9526' },
    policy: {
      mode: 'auto',
      prefer_local: false,
      use_qel_when_ambiguous: true,
      qel_endpoint: QEL_DECISIONS_ENDPOINT,
      qel_model: QEL_DEFAULT_MODEL,
      has_vantrel_key: false,
      savings_baseline_model_id: 'claude-sonnet-4',
    },
    providers: [
      { id: 'openrouter', name: 'OpenRouter', kind: 'openrouter', base_url: OPENROUTER_API_BASE, enabled: true, has_api_key: false },
      { id: 'ollama', name: 'Ollama', kind: 'ollama', base_url: 'http://127.0.0.1:11434', enabled: false, has_api_key: false },
    ],
    models: [
      {
        id: 'qwen-fast', provider_id: 'openrouter', model_id: 'qwen/qwen3-coder-flash', name: 'Qwen 3 Coder Flash',
        tier: 'fast', enabled: true, supports_tools: true, supports_vision: false, supports_reasoning: false,
        context_window: 262_144, input_cost_per_million: 0.3, output_cost_per_million: 1.2,
      },
      {
        id: 'claude-sonnet-4', provider_id: 'openrouter', model_id: 'anthropic/claude-sonnet-4', name: 'Claude Sonnet 4',
        tier: 'strong', enabled: true, supports_tools: true, supports_vision: true, supports_reasoning: true,
        context_window: 200_000, input_cost_per_million: 3, output_cost_per_million: 15,
      },
    ],
    agents: [
      { id: 'codex', name: 'Codex', installed: true, connected: false, config_path: '~/.codex/config.toml', detail: 'OpenAI Responses API' },
      { id: 'claude', name: 'Claude Code', installed: true, connected: false, config_path: '~/.claude/settings.json', detail: 'Anthropic Messages API' },
    ],
    events: [
      {
        id: 'demo-1', created_at: minutesBefore(now, 4), endpoint: 'responses', provider: 'OpenRouter', model: 'Qwen 3 Coder Flash',
        reason: 'Routine code edit; tools required, low ambiguity.', source: 'local', estimated_input_tokens: 1840,
        estimated_cost: 0.0006, savings: 0.0049, success: true,
      },
      {
        id: 'demo-2', created_at: minutesBefore(now, 19), endpoint: 'messages', provider: 'OpenRouter', model: 'Claude Sonnet 4',
        reason: 'Security-sensitive architecture review.', source: 'qel', estimated_input_tokens: 7340,
        estimated_cost: 0.024, savings: 0, success: true,
      },
    ],
  };
}

const copy = <T,>(value: T): T => structuredClone(value);

function randomId(): string {
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `demo-${Math.random().toString(16).slice(2)}`;
}

/** The in-memory sample state and the answers that change it. */
export class DemoState {
  private state: DashboardSnapshot;

  constructor(now = Date.now()) {
    this.state = createDemoSnapshot(now);
  }

  snapshot(): DashboardSnapshot {
    return copy(this.state);
  }

  saveProvider(args: { provider: Provider; apiKey?: string | null; addTestModel?: boolean; originalId?: string; creating?: boolean }): DashboardSnapshot {
    const provider = copy(args.provider);
    const previousId = args.originalId ?? provider.id;
    const providers = this.state.providers;
    if ((args.creating || previousId !== provider.id) && providers.some((p) => p.id === provider.id)) {
      throw new Error('Provider ID already exists');
    }
    if (args.originalId !== undefined && !providers.some((p) => p.id === args.originalId)) {
      throw new Error('Provider no longer exists');
    }
    for (const model of this.state.models) {
      if (model.provider_id === previousId) model.provider_id = provider.id;
    }
    provider.has_api_key = args.apiKey ? true : Boolean(provider.has_api_key);
    const index = providers.findIndex((p) => p.id === previousId);
    if (index >= 0) providers[index] = provider;
    else providers.push(provider);
    const testModel = (provider.test_model ?? '').trim();
    if (args.addTestModel && testModel &&
        !this.state.models.some((m) => m.provider_id === provider.id && m.model_id === testModel)) {
      this.state.models.push({
        id: randomId(), provider_id: provider.id, model_id: testModel, name: testModel, api_type: provider.api_type,
        enabled: true, tier: 'balanced', supports_tools: true, supports_vision: false, supports_reasoning: false,
        context_window: 1_000_000, input_cost_per_million: 0, output_cost_per_million: 0, cache_cost_per_million: 0,
      });
    }
    return this.snapshot();
  }

  deleteProvider(id: string): DashboardSnapshot {
    this.state.providers = this.state.providers.filter((p) => p.id !== id);
    this.state.models = this.state.models.filter((m) => m.provider_id !== id);
    return this.snapshot();
  }

  saveModel(input: Model): DashboardSnapshot {
    const model = { ...copy(input), model_id: input.model_id.trim() };
    if (this.state.models.some((m) => m.id !== model.id && m.provider_id === model.provider_id && m.model_id.trim() === model.model_id)) {
      throw new Error('This model ID already exists for this provider.');
    }
    const index = this.state.models.findIndex((m) => m.id === model.id);
    if (index >= 0) this.state.models[index] = model;
    else this.state.models.push(model);
    return this.snapshot();
  }

  deleteModel(id: string): DashboardSnapshot {
    this.state.models = this.state.models.filter((m) => m.id !== id);
    for (const route of this.state.routes) {
      route.model_ids = route.model_ids.filter((m) => m !== id);
      if (route.model_settings) delete route.model_settings[id];
      if (route.automatic_policy?.savings_baseline_model_id === id) route.automatic_policy.savings_baseline_model_id = null;
    }
    return this.snapshot();
  }

  saveRoute(args: { route: RouteRule; creating?: boolean; originalId?: string }): DashboardSnapshot {
    const route = copy(args.route);
    const renamed = args.originalId !== undefined && args.originalId !== route.id;
    if ((args.creating || renamed) && this.state.routes.some((r) => r.id === route.id)) {
      throw new Error('Route ID already exists');
    }
    const removeId = args.originalId ?? route.id;
    this.state.routes = this.state.routes.filter((r) => r.id !== removeId);
    this.state.routes.push(route);
    return this.snapshot();
  }

  deleteRoute(id: string): DashboardSnapshot {
    this.state.routes = this.state.routes.filter((r) => r.id !== id);
    return this.snapshot();
  }

  savePolicy(policy: RoutingPolicy, vantrelKey?: string | null): DashboardSnapshot {
    this.state.policy = { ...copy(policy), has_vantrel_key: vantrelKey ? true : Boolean(policy.has_vantrel_key) };
    return this.snapshot();
  }

  setRunning(running: boolean): DashboardSnapshot {
    this.state.proxy.running = running;
    this.state.proxy.paused = false;
    if (!running) for (const agent of this.state.agents) agent.connected = false;
    return this.snapshot();
  }

  pause(): DashboardSnapshot {
    this.state.proxy.paused = true;
    return this.snapshot();
  }

  saveGatewaySettings(gateway: GatewaySettings): DashboardSnapshot {
    this.state.gateway = copy(gateway);
    return this.snapshot();
  }

  resetHealth(modelId?: string | null): DashboardSnapshot {
    const health = this.state.health ?? [];
    this.state.health = modelId == null ? [] : health.filter((h) => h.model_id !== modelId);
    return this.snapshot();
  }

  health(): HealthStatus[] {
    return copy(this.state.health ?? []);
  }

  performance(): PerformanceView {
    return {
      settings: { version: 1, enabled: true, interval_minutes: 30 },
      models: {},
      job: { running: false, completed: 0, completed_models: 0, total_models: 0, total: 0, current_models: [], error: null },
    };
  }

  agents(): AgentStatus[] {
    return copy(this.state.agents);
  }

  connectAgent(args: { id: string; routeId: string; routeIds?: string[]; onlyConnected?: boolean }): DashboardSnapshot {
    const agent = this.state.agents.find((a) => a.id === args.id);
    if (args.onlyConnected && !agent?.connected) {
      throw new Error('Agent disconnected; configuration update skipped.');
    }
    if (agent) {
      agent.connected = true;
      agent.route_id = args.routeId;
    }
    const bindings = args.routeIds ?? [args.routeId];
    this.state.agent_catalogs = {
      ...(this.state.agent_catalogs ?? {}),
      [args.id]: bindings.map((b) => ({ binding: b, id: b, name: b })),
    };
    return this.snapshot();
  }

  restoreAgent(id: string): DashboardSnapshot {
    const agent = this.state.agents.find((a) => a.id === id);
    if (agent) agent.connected = false;
    return this.snapshot();
  }

  saveCustomAgent(custom: CustomAgent): DashboardSnapshot {
    const status: AgentStatus = {
      id: custom.id,
      name: custom.name,
      installed: false,
      connected: false,
      config_path: custom.config_path || custom.injection?.path || '',
      detail: custom.command,
      custom: true,
      can_connect: Boolean(custom.injection),
      injection: custom.injection ?? null,
      icon: custom.icon ?? null,
    };
    const index = this.state.agents.findIndex((a) => a.id === custom.id);
    if (index >= 0) this.state.agents[index] = status;
    else this.state.agents.push(status);
    return this.snapshot();
  }
}
