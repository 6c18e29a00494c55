import { QEL_DECISIONS_ENDPOINT, QEL_DEFAULT_MODEL } from '../../api/constants';
import type { RoutingPolicy } from '../../api/types';

const withoutTrailingSlash = (url: string) => url.replace(/\/+$/, '');

/**
 * The decision-model working copy: the stored policy with the decisions
 * endpoint in place of whatever endpoint it held, and the stored model only
 * when it was meant for that endpoint.
 */
export function decisionModelCopy(policy: RoutingPolicy): RoutingPolicy {
  const sameEndpoint = withoutTrailingSlash(policy.qel_endpoint ?? '') === QEL_DECISIONS_ENDPOINT;
  const stored = (policy.qel_model ?? '').trim();
  return {
    ...policy,
    qel_endpoint: QEL_DECISIONS_ENDPOINT,
    qel_model: sameEndpoint && stored ? policy.qel_model : QEL_DEFAULT_MODEL,
  };
}
