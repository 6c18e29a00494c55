// Shared pieces of the browser suite: Debian's chromium through playwright-core,
// pages instrumented for policy violations, boot order, toasts and untranslated texts.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

export async function launchBrowser() {
  // playwright starts chromium with a fresh temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage',
    ],
  });
  return {
    async newPage(options) {
      const ctx = await browser.newContext(options);
      return { page: await ctx.newPage(), close: () => ctx.close() };
    },
    close: () => browser.close(),
  };
}

const INSTRUMENT = ({ preferences }) => {
  try {
    sessionStorage.setItem('vantrel.test.recordMissing', '1');
    if (preferences && !sessionStorage.getItem('vantrel.test.seeded')) {
      localStorage.setItem('vantrel.preferences.v1', preferences);
      sessionStorage.setItem('vantrel.test.seeded', '1');
    }
  } catch { /* storage off: the test will notice */ }
  const probe = { csp: [], toasts: [], bootSeen: false, bootBeforeFrame: false, frameAt: null, alerts: 0 };
  window.__probe = probe;
  document.addEventListener('securitypolicyviolation', (e) => probe.csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  const scan = (node) => {
    if (!(node instanceof Element)) return;
    const check = (el) => {
      if (el.matches('[data-testid="boot-screen"]')) probe.bootSeen = true;
      if (el.matches('[data-testid="frame"]') && probe.frameAt === null) {
        probe.frameAt = performance.now();
        probe.bootBeforeFrame = probe.bootSeen;
      }
      if (el.matches('.toast')) probe.toasts.push(el.textContent);
    };
    check(node);
    node.querySelectorAll('[data-testid], .toast').forEach(check);
  };
  new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach(scan))).observe(document, { childList: true, subtree: true });
};

/** Opens the page with given preferences and viewport; resolves once the frame is shown. */
// Automatic update checks stay off unless a test asks for them: the suite
// must not reach out to the real update host.
export async function openApp(launcher, url, { language, theme, width, height, colorScheme, init, autoCheckUpdates = false }) {
  const { page, close } = await launcher.newPage({ viewport: { width, height }, colorScheme: colorScheme ?? theme, locale: 'en-US' });
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  // Icons asked for but not served: each is a wasted request before the fallback.
  const missingIcons = [];
  page.on('response', (response) => {
    if (response.status() >= 400 && new URL(response.url()).pathname.startsWith('/icons/')) missingIcons.push(new URL(response.url()).pathname);
  });
  const alerts = [];
  let alerted;
  const firstAlert = new Promise((resolve) => { alerted = resolve; });
  page.on('dialog', async (dialog) => {
    alerts.push(dialog.message());
    alerted();
    await dialog.accept();
  });
  await page.addInitScript(INSTRUMENT, { preferences: JSON.stringify({ language, theme, accent: 'orange', autoCheckUpdates }) });
  // A page host of the caller's own, installed before the page's scripts run.
  if (init) await page.addInitScript(init.script, init.arg);
  await page.goto(url);
  await page.waitForSelector('[data-testid="frame"]');
  return { page, close, problems, alerts, firstAlert, missingIcons };
}

export function artifactsDir(repoRoot) {
  const dir = process.env.UI_ARTIFACTS ?? join(repoRoot, 'build', 'ui-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Elements whose box leaves the viewport sideways or that clip their own text. */
export async function overflowReport(page) {
  return page.evaluate(() => {
    const out = [];
    const vw = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > vw) out.push(`page scrolls sideways (${document.documentElement.scrollWidth} > ${vw})`);
    for (const el of document.querySelectorAll('.sidebar *, .main *, .dialog *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.right > vw + 0.5) out.push(`${el.className || el.tagName} ends at ${Math.round(r.right)} > ${vw}`);
      const style = getComputedStyle(el);
      if (style.textOverflow !== 'ellipsis' && el.children.length === 0 && el.scrollWidth > el.clientWidth + 1 && style.overflowX === 'hidden') {
        out.push(`${el.className || el.tagName} clips its text`);
      }
    }
    return out.slice(0, 10);
  });
}

// A stand-in for the desktop window's host object: enough to draw the frame
// with its window chrome and to count window operations.
export const FAKE_WINDOW_SHELL = () => {
  const snapshot = {
    providers: [{ id: 'openrouter', name: 'OpenRouter', kind: 'openrouter', base_url: 'https://openrouter.ai/api/v1', enabled: true, has_api_key: true }],
    models: [], routes: [], agents: [], events: [], install_id: 'window-test',
    policy: { mode: 'auto', prefer_local: false, use_qel_when_ambiguous: true, qel_endpoint: '', qel_model: '', has_vantrel_key: false },
    proxy: { running: true, paused: false, port: 9526, base_url: 'http://127.0.0.1:9526' },
  };
  const ops = { close: 0, minimize: 0, toggleMaximize: 0, startDrag: 0, startResize: [] };
  window.__windowOps = ops;
  let nextChannel = 1;
  window.__VANTREL_SHELL__ = {
    kind: 'window',
    invoke: async (cmd, args = {}) => {
      switch (cmd) {
        case 'get_snapshot': return JSON.parse(JSON.stringify(snapshot));
        case 'shell:window_close': ops.close += 1; return null;
        case 'shell:window_minimize': ops.minimize += 1; return null;
        case 'shell:window_toggle_maximize': ops.toggleMaximize += 1; return null;
        case 'shell:window_start_dragging': ops.startDrag += 1; return null;
        case 'shell:window_start_resize_dragging': ops.startResize.push(args.direction); return null;
        default: throw new Error(`Command ${cmd} not found`);
      }
    },
    listen: async () => () => {},
    Channel: class { constructor() { this.id = nextChannel++; this.onmessage = () => {}; } },
  };
};
