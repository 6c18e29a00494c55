// Runs `vantrel --serve-ui` in a temporary HOME and hands the suite its URL.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function startServeUi(binary, extraEnv = {}) {
  const home = mkdtempSync(join(tmpdir(), 'vantrel-ui-home-'));
  const child = spawn(binary, ['--serve-ui', '--port', '0'], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share'), ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : code)));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const url = await new Promise((resolve, reject) => {
    let buffered = '';
    child.stdout.on('data', (d) => {
      buffered += d;
      const match = /VANTREL_UI (\S+)/.exec(buffered);
      if (match) resolve(match[1]);
    });
    exited.then((code) => reject(new Error(`vantrel --serve-ui ended (${code}) before printing its URL: ${stderr}`)));
  });
  const base = new URL(url);
  const token = new URLSearchParams(base.hash.slice(1)).get('token');
  let startCalls = 0;
  return {
    url,
    token,
    origin: base.origin,
    /** Calls a command the way outside scripts do; resolves to the answer's value. */
    async ipc(cmd, args = {}) {
      const response = await fetch(`${base.origin}/ipc/${cmd}`, {
        method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: JSON.stringify(args),
      });
      const lines = (await response.text()).trim().split('\n').map((l) => JSON.parse(l));
      const last = lines.at(-1);
      if ('error' in last) throw new Error(last.error);
      return last.ok;
    },
    countRequest(url) {
      if (url.endsWith('/ipc/start_proxy')) startCalls += 1;
    },
    startRequests: () => startCalls,
    async close() {
      child.kill('SIGTERM');
      const code = await exited;
      rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}
