// Records the commands exchange with the page. Field names are those of the
// back end's JSON (snake_case); unknown extra fields are passed through.

export type ApiType = string;

export interface Provider {
  id: string;
  name: string;
  kind: string;
  base_url: string;
  enabled: boolean;
  preset?: string | null;
  api_type?: ApiType;
  test_model?: string;
  has_api_key: boolean;
  [extra: string]: unknown;
}

export interface Model {
  id: string;
  provider_id: string;
  model_id: string;
  name: string;
  tier: string;
  enabled: boolean;
  api_type?: ApiType;
  supports_tools: boolean;
  supports_vision: boolean;
  supports_reasoning: boolean;
  context_window: number;
  input_cost_per_million: number;
  output_cost_per_million: number;
  cache_cost_per_million?: number;
  input_price_known?: boolean | null;
  output_price_known?: boolean | null;
  cache_price_known?: boolean | null;
  [extra: string]: unknown;
}

export interface RouteModelSettings { priority: number; weight: number }

export interface RoutingPolicy {
  mode: string;
  prefer_local: boolean;
  use_qel_when_ambiguous: boolean;
  qel_endpoint: string;
  qel_model: string;
  decision_preference?: string;
  has_vantrel_key: boolean;
  savings_baseline_model_id?: string | null;
  [extra: string]: unknown;
}

export interface RouteRule {
  id: string;
  name: string;
  strategy: string;
  model_ids: string[];
  all_models?: boolean;
  model_settings?: Record<string, RouteModelSettings>;
  automatic_policy?: RoutingPolicy | null;
  enabled: boolean;
  [extra: string]: unknown;
}

export interface ProxyStatus { running: boolean; paused: boolean; port: number; base_url: string }

export interface CatalogEntry { binding: string; id: string; name: string }

export interface Injection { template: string; path: string; api: string }

export interface AgentStatus {
  id: string;
  name: string;
  installed: boolean;
  connected: boolean;
  config_path: string;
  detail: string;
  route_id?: string | null;
  custom?: boolean;
  can_connect?: boolean;
  connection_note?: string | null;
  injection?: Injection | null;
  command?: string;
  args?: string[];
  icon?: string | null;
  [extra: string]: unknown;
}

export interface CustomAgent {
  id: string;
  name: string;
  command: string;
  args?: string[];
  config_path?: string | null;
  injection?: Injection | null;
  icon?: string | null;
  [extra: string]: unknown;
}

export interface RoutingEvent {
  id: string;
  created_at: string;
  endpoint: string;
  provider: string;
  model: string;
  reason: string;
  source: string;
  estimated_input_tokens: number;
  estimated_cost: number;
  savings: number;
  success: boolean;
  [extra: string]: unknown;
}

export interface HealthStatus {
  model_id: string;
  failures: number;
  state: 'healthy' | 'cooldown' | 'ready_to_probe' | 'probing' | string;
  retry_after_seconds: number;
  last_status: number;
}

export type GatewaySettings = Record<string, unknown>;

export interface DashboardSnapshot {
  recovery_notice?: string | null;
  gateway?: GatewaySettings | null;
  health?: HealthStatus[];
  agent_catalogs?: Record<string, CatalogEntry[]>;
  providers: Provider[];
  models: Model[];
  routes: RouteRule[];
  policy: RoutingPolicy;
  proxy: ProxyStatus;
  agents: AgentStatus[];
  events: RoutingEvent[];
  install_id: string;
}

export interface ImportResult { snapshot: DashboardSnapshot; imported: number; skipped: number }

export interface PerformanceJob {
  running: boolean;
  /** Probes finished in this run, passed or failed. */
  completed: number;
  completed_models: number;
  total_models: number;
  /** Probes planned. */
  total: number;
  /** Ids of the models under test now. */
  current_models: string[];
  error: string | null;
  [extra: string]: unknown;
}

/** The measured speed of one model; `last_test_at` is milliseconds since the epoch. */
export interface PerformanceSummary {
  first_content_ms: number | null;
  duration_ms?: number | null;
  tokens_per_second: number | null;
  success_rate: number;
  samples: number;
  last_test_at: number | null;
  stale: boolean;
}

export interface PerformanceSettings {
  version?: number;
  enabled: boolean;
  interval_minutes: number;
  [extra: string]: unknown;
}

export interface PerformanceView {
  settings: PerformanceSettings;
  /** Summaries by model id. */
  models: Record<string, PerformanceSummary>;
  job: PerformanceJob;
  [extra: string]: unknown;
}

export interface RequestLog {
  id: number | string;
  created_at: string;
  status: 'pending' | 'success' | 'error' | 'cancelled' | string;
  [extra: string]: unknown;
}
