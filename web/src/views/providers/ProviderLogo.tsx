import { Server } from 'lucide-react';
import { useState } from 'react';
import { isCustomPreset } from './providers';
import './ProviderLogo.css';

// Logos shipped in public/icons/providers; the single-coloured ones are inverted in the dark theme.
const COLOURED = new Set(['deepseek', 'openrouter']);
const MONOCHROME = new Set(['openai', 'ollama']);

/** A provider's logo by icon key (see `providerIconKey`); the generic provider icon for custom keys or a missing file. */
export function ProviderLogo({ iconKey, size = 18 }: { iconKey: string; size?: number }) {
  const [missing, setMissing] = useState<string | null>(null);
  if (isCustomPreset(iconKey) || !/^[a-z0-9-]+$/.test(iconKey) || missing === iconKey) {
    return (
      <span className="provider-logo provider-logo--generic" style={{ width: size + 6, height: size + 6 }} aria-hidden>
        <Server size={size - 4} />
      </span>
    );
  }
  const suffix = COLOURED.has(iconKey) ? '-color' : '';
  return (
    <span className="provider-logo" style={{ width: size + 6, height: size + 6 }} aria-hidden>
      <img
        className={MONOCHROME.has(iconKey) ? 'provider-logo__img provider-logo__img--mono' : 'provider-logo__img'}
        src={`/icons/providers/${iconKey}${suffix}.svg`}
        alt=""
        width={size}
        height={size}
        draggable={false}
        onError={() => setMissing(iconKey)}
      />
    </span>
  );
}
