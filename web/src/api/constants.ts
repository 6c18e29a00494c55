// Shared with the settings dialog's decision-model section.
export const OPENROUTER_API_BASE = 'https://openrouter.ai/api/v1';
export const QEL_DECISIONS_ENDPOINT = 'https://openrouter.ai/api/alpha/decisions';
export const QEL_DEFAULT_MODEL = 'openrouter/qel-router';
