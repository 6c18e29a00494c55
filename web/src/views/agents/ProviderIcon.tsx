import { Server } from 'lucide-react';
import type { Provider } from '../../api/types';

/** A provider's small logo beside a model. */
export function ProviderIcon({ provider, size = 16 }: { provider: Provider | undefined; size?: number }) {
  void provider;
  return <Server size={size} aria-hidden className="provider-icon" />;
}
