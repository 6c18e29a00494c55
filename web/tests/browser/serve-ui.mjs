// Runs `vantrel --serve-ui` in a temporary HOME and hands the suite its URL,
// a way to call commands as outside scripts do, and its stop.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startStaticServer } from './static-server.mjs';

/**
 * `prepareHome(home)` may seed the temporary HOME before the binary starts.
 * When the binary still serves its placeholder page instead of web/dist, the
 * suite serves web/dist itself and forwards /ipc to the binary (`proxied` true).
 */
export async function startServeUi(binary, { distDir, prepareHome, env = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'vantrel-ui-home-'));
  mkdirSync(join(home, '.vantrel'), { recursive: true, mode: 0o700 });
  prepareHome?.(home);
  const child = spawn(binary, ['--serve-ui', '--port', '0'], {
    // `env`: extra variables, or a function of the temporary HOME that gives them.
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share'), XDG_RUNTIME_DIR: home,
      ...(typeof env === 'function' ? env(home) : env) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ? `signal ${signal}` : code)));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  let buffered = '';
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      buffered += d;
      const match = /VANTREL_UI (\S+)/.exec(buffered);
      if (match) resolve(match[1]);
    });
    exited.then((code) => reject(new Error(`vantrel --serve-ui ended (${code}) before printing its URL: ${stderr}`)));
  });
  const base = new URL(url);
  const token = new URLSearchParams(base.hash.slice(1)).get('token');

  async function ipc(cmd, args = {}) {
    const response = await fetch(`${base.origin}/ipc/${cmd}`, {
      method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: JSON.stringify(args),
    });
    const lines = (await response.text()).trim().split('\n').map((l) => JSON.parse(l));
    const last = lines.at(-1);
    if ('error' in last) throw new Error(last.error);
    return last.ok;
  }

  const page = await (await fetch(`${base.origin}/`)).text();
  let pageUrl = url;
  let proxy = null;
  if (!page.includes('id="root"')) {
    proxy = await startStaticServer(distDir, (req, res) => forward(req, res, base));
    pageUrl = `${proxy.url}#token=${token}`;
  }

  let startCalls = 0;
  return {
    url: pageUrl,
    token,
    home,
    proxied: proxy !== null,
    ipc,
    pid: child.pid,
    stderr: () => stderr,
    /** Everything the process has printed so far. */
    stdout: () => buffered,
    exited,
    countRequest(requestUrl) {
      if (requestUrl.endsWith('/ipc/start_proxy')) startCalls += 1;
    },
    startRequests: () => startCalls,
    async close() {
      proxy?.close();
      child.kill('SIGTERM');
      const code = await exited;
      // The recovery watchdog writes its notice into the home after our exit.
      await watchdogGone(child.pid);
      rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}

// Waits until no recovery watchdog of the process `pid` runs any more.
async function watchdogGone(pid) {
  const marker = `--vantrel-watchdog\0${pid}\0`;
  const running = () => readdirSync('/proc').some((entry) => {
    if (!/^\d+$/.test(entry)) return false;
    try {
      return readFileSync(`/proc/${entry}/cmdline`, 'latin1').includes(marker);
    } catch {
      return false;
    }
  });
  const deadline = Date.now() + 30_000;
  while (running() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
}

// Passes one /ipc request on to the binary as its own page would send it, streaming the answer back.
function forward(req, res, base) {
  const headers = { ...req.headers, host: base.host };
  delete headers.origin;
  delete headers.referer;
  const upstream = httpRequest({ host: base.hostname, port: base.port, method: req.method, path: req.url, headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  upstream.on('error', () => res.destroy());
  res.on('close', () => upstream.destroy());
  req.pipe(upstream);
}
