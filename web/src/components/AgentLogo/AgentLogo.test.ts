import { existsSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { agentLogoPath } from './AgentLogo';

const shipped = resolve(__dirname, '../../../public');

describe('agent logos', () => {
  it('asks only for files that ship, and for every agent that has one', () => {
    const files = readdirSync(join(shipped, 'icons/agents')).filter((name) => name.endsWith('.svg'));
    const ids = new Set(files.map((name) => name.replace(/(-color)?\.svg$/, '')));
    for (const id of ids) {
      const path = agentLogoPath(id);
      expect(path, id).not.toBeNull();
      expect(existsSync(join(shipped, path!)), path!).toBe(true);
    }
    // Agents the set lacks, and custom agents, go straight to the generic icon.
    for (const id of ['fastclaw', 'hermes', 'omp', 'custom-1a2b', 'unknown']) expect(agentLogoPath(id), id).toBeNull();
  });
});
