import { Bot } from 'lucide-react';
import { useState } from 'react';
import './AgentLogo.css';

// The brand images shipped in public/icons/agents, by agent id: only these
// are asked for, so an agent without one gets the generic icon at once
// instead of a failed request first. Some ids have a coloured variant.
const COLOR = new Set(['gemini', 'claude', 'codex', 'kimi', 'openclaw']);
const SHIPPED = new Set([...COLOR, 'cursor', 'opencode', 'grok']);
const MONO = new Set(['cursor', 'opencode', 'grok']);

/** The shipped logo of a built-in agent, or null when the set has none. */
export function agentLogoPath(id: string): string | null {
  if (!SHIPPED.has(id)) return null;
  return `/icons/agents/${id}${COLOR.has(id) ? '-color' : ''}.svg`;
}

/** An agent's picture: its custom image, else its brand logo, else the generic agent icon. */
export function AgentLogo({ id, image, size = 20 }: { id: string; image?: string | null; size?: number }) {
  // A failure is remembered for the life of this icon, so a broken image is not asked for again.
  const [failed, setFailed] = useState<string | null>(null);
  const source = image && failed !== image ? image : !image && failed !== id ? agentLogoPath(id) : null;
  const classes = `agent-logo${MONO.has(id) && !image ? ' agent-logo--mono' : ''}${id === 'kimi' && !image ? ' agent-logo--tile' : ''}`;
  return (
    <span className={classes} style={{ width: size, height: size }} aria-hidden>
      {source ? (
        <img src={source} alt="" width={size} height={size} onError={() => setFailed(image ?? id)} draggable={false} />
      ) : (
        <Bot size={Math.round(size * 0.8)} />
      )}
    </span>
  );
}
