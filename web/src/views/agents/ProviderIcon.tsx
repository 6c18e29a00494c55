import type { Provider } from '../../api/types';
import { ProviderLogo } from '../providers/ProviderLogo';
import { providerIconKey } from '../providers/providers';

/** A provider's small logo beside a model; the generic icon when the provider is missing. */
export function ProviderIcon({ provider, size = 16 }: { provider: Provider | undefined; size?: number }) {
  return <ProviderLogo iconKey={provider ? providerIconKey(provider) : 'custom-'} size={size} />;
}
