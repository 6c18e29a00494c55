import { Bot } from 'lucide-react';
import { useState } from 'react';
import './AgentLogo.css';

// Brand images shipped in public/icons/agents. Some ids have a coloured
// variant; two come in other formats.
const COLOR = new Set(['gemini', 'claude', 'codex', 'kimi', 'openclaw']);
const EXTENSION: Record<string, string> = { fastclaw: 'png', hermes: 'webp' };
const MONO = new Set(['cursor', 'opencode', 'grok']);

export function agentLogoPath(id: string): string {
  return `/icons/agents/${id}${COLOR.has(id) ? '-color' : ''}.${EXTENSION[id] ?? 'svg'}`;
}

/** An agent's picture: its custom image, else its brand logo, else the generic agent icon. */
export function AgentLogo({ id, image, size = 20 }: { id: string; image?: string | null; size?: number }) {
  // A failure is remembered for the life of this icon, so a broken image is not asked for again.
  const [failed, setFailed] = useState<string | null>(null);
  const source = image && failed !== image ? image : !image && !id.startsWith('custom-') && failed !== id ? agentLogoPath(id) : null;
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
