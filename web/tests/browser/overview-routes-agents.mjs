// Browser checks of the overview, routes and agents views: their looks in
// both languages and sizes ("Browser preview" data), and their behaviour
// against a scripted page host (five connected agents, a batch whose second
// agent fails, a custom agent test).
import { join } from 'node:path';
import { openApp, overflowReport } from './harness.mjs';

const SIZES = [[1260, 800], [960, 640]];
const LOOKS = [['en', 'dark'], ['zh-CN', 'light']];

async function shot(page, out, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ animations: 'disabled', path: join(out, `${name}.png`) });
}

async function fits(page, check, label) {
  const overflow = await overflowReport(page);
  check(overflow.length === 0, `${label} fits ${overflow.join('; ')}`);
}

async function nav(page, index) {
  await page.locator('.sidebar__nav .nav-item').nth(index).click();
}

async function noMissing(page, check, label) {
  const missing = await page.evaluate(() => window.__vantrelMissingTexts?.() ?? ['(recording off)']);
  check(missing.length === 0, `${label}: no missing translation ${JSON.stringify(missing)}`);
}

/** Looks of the three views and their dialogs, on the sample data, in both languages and sizes. */
export async function viewLooks(launcher, url, check, out, prefix) {
  for (const [language, theme] of LOOKS) {
    for (const [width, height] of SIZES) {
      const label = `${prefix} ${language} ${width}x${height}`;
      const name = `${prefix}-${language}-${width}x${height}`;
      const app = await openApp(launcher, url, { language, theme, width, height });
      const { page } = app;
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.locator('.topology').waitFor();
      await shot(page, out, `${name}-overview`);
      await fits(page, check, `${label} overview`);

      // Routes: a new route through the editor, then the table and the editor of a load-balancing route.
      await nav(page, 3);
      await shot(page, out, `${name}-routes-empty`);
      await page.locator('.view--router .page-intro .button--primary').click();
      const dialog = page.locator('dialog.route-dialog[open]');
      await dialog.waitFor();
      await dialog.locator('input.input.mono').first().fill(`fast-${width}`);
      await shot(page, out, `${name}-route-dialog`);
      await fits(page, check, `${label} route dialog`);
      await dialog.locator('.search-select__face').first().click();
      await page.getByRole('option').first().click();
      await dialog.locator('.form-group__actions .button').first().click();
      await shot(page, out, `${name}-route-dialog-models`);
      await fits(page, check, `${label} route dialog with model rows`);
      await page.locator('dialog.route-dialog .dialog__footer .button--primary').click();
      await dialog.waitFor({ state: 'detached' });
      await page.locator('.routes-table tr[data-route]').first().waitFor();
      await page.locator('.routes-table [aria-label]').filter({ has: page.locator('svg') }).first().click();
      await page.locator('.routes-copied').waitFor();
      check((await page.evaluate(() => navigator.clipboard.readText())) === `vantrel/fast-${width}`, `${label}: "Copy route ID" copies vantrel/{id}`);
      await shot(page, out, `${name}-routes`);
      await fits(page, check, `${label} routes`);
      await page.locator('.routes-table .icon-button--danger').first().click();
      await page.locator('dialog.confirm-dialog[open]').waitFor();
      check(await page.locator('dialog.confirm-dialog .dialog__footer .button').first().evaluate((el) => el === document.activeElement),
        `${label}: the delete confirmation focuses Cancel`);
      await shot(page, out, `${name}-route-delete`);
      await page.locator('dialog.confirm-dialog .dialog__footer .button').first().click();

      // Agents: the table, the open selection, the custom-agent editor and the connection parameters.
      await nav(page, 4);
      await page.locator('.agents-table tr[data-agent="codex"]').waitFor();
      await shot(page, out, `${name}-agents`);
      await fits(page, check, `${label} agents`);
      await page.locator('tr[data-agent="codex"] .agent-select .search-select__face').click();
      await page.getByRole('listbox').first().waitFor();
      await page.locator('.agent-select__all input').check();
      await shot(page, out, `${name}-agents-select`);
      await fits(page, check, `${label} agents selection`);
      await page.keyboard.press('Escape');
      await page.locator('tr[data-agent="codex"] .agent-connect').click();
      await page.locator('tr[data-agent="codex"] .agent-status.is-connected').waitFor();
      await page.locator('.view--agents .page-intro .button--primary').click();
      await page.locator('dialog.local-agent-dialog[open]').waitFor();
      await shot(page, out, `${name}-local-agent`);
      await fits(page, check, `${label} local agent dialog`);
      await page.keyboard.press('Escape');
      await page.locator('.agents-toolbar .text-button').last().click();
      const params = page.locator('dialog.connection-dialog[open]');
      await params.waitFor();
      await params.getByRole('tab', { name: 'cURL' }).click();
      await shot(page, out, `${name}-connection`);
      await fits(page, check, `${label} connection parameters`);
      await params.locator('.snippet__bar .button').click();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      check(copied.startsWith('curl http://127.0.0.1:9526/v1/chat/completions \\\n'), `${label}: the cURL snippet is copied`);
      check((await params.locator('.snippet__bar .button').textContent()).includes(language === 'en' ? 'Copied' : '已复制'), `${label}: the copy button confirms`);
      await page.keyboard.press('Escape');
      await nav(page, 0);
      check(await page.locator('[data-testid="overview-agents-foot"]').textContent() === (language === 'en' ? '1 connected' : '已接入 1 个智能体'),
        `${label}: the overview counts the connected agent`);
      if (language === 'zh-CN') await noMissing(page, check, label);
      check(app.problems.length === 0, `${label}: no page errors ${app.problems.join('; ')}`);
      await app.close();
    }
  }
}

// A page host with five connected agents, request logs for today and
// agent commands whose answers the test scripts.
export const AGENTS_SHELL = () => {
  const model = (id, provider, enabled = true) => ({ id, provider_id: provider, model_id: `${id}-up`, name: `Model ${id}`, tier: 'fast', enabled,
    supports_tools: true, supports_vision: false, supports_reasoning: false, context_window: 1000, input_cost_per_million: 1, output_cost_per_million: 2 });
  const agent = (id, name) => ({ id, name, installed: true, connected: true, can_connect: true, config_path: `~/.${id}/config.toml`, detail: '',
    command: `/usr/bin/${id}`, args: [], route_id: 'model/m1' });
  const snapshot = {
    providers: [{ id: 'p', name: 'Prov', kind: 'openai_compatible', base_url: 'http://127.0.0.1:1/v1', enabled: true, has_api_key: true },
      { id: 'off', name: 'Off', kind: 'openai_compatible', base_url: 'http://127.0.0.1:1/v1', enabled: false, has_api_key: true }],
    models: [model('m1', 'p'), model('m2', 'p'), model('m3', 'off')],
    routes: [], events: [], install_id: 'scripted',
    agents: [agent('codex', 'Codex'), agent('claude', 'Claude Code'), agent('opencode', 'OpenCode'), agent('gemini', 'Gemini CLI'), agent('kimi', 'Kimi')],
    agent_catalogs: {},
    policy: { mode: 'auto', prefer_local: false, use_qel_when_ambiguous: true, qel_endpoint: '', qel_model: '', has_vantrel_key: false },
    proxy: { running: true, paused: false, port: 9526, base_url: 'http://127.0.0.1:9526' },
  };
  const copy = (v) => JSON.parse(JSON.stringify(v));
  const today = new Date().toISOString();
  window.__agents = { connects: [], tests: [] };
  window.__VANTREL_SHELL__ = {
    kind: 'http',
    invoke: async (cmd, args = {}) => {
      switch (cmd) {
        case 'get_snapshot': return copy(snapshot);
        case 'get_request_logs':
          return [{ id: 1, created_at: today, status: 'success', input_tokens: 1_000_000, output_tokens: 234_567 },
            { id: 2, created_at: today, status: 'error', input_tokens: null, output_tokens: null }];
        case 'connect_agent': {
          window.__agents.connects.push(args);
          if (args.id === 'claude') throw 'Agent disconnected; configuration update skipped.';
          const a = snapshot.agents.find((x) => x.id === args.id);
          a.route_id = args.routeId;
          snapshot.agent_catalogs[args.id] = args.routeIds.map((b) => ({ binding: b, id: b, name: b }));
          return copy(snapshot);
        }
        case 'test_custom_agent': window.__agents.tests.push(args.agent); return 'OK';
        case 'save_custom_agent': {
          snapshot.agents.push({ id: args.agent.id, name: args.agent.name, installed: true, connected: false, custom: true, can_connect: false,
            config_path: '', detail: args.agent.command, command: args.agent.command, args: args.agent.args, icon: args.agent.icon });
          return copy(snapshot);
        }
        default: throw `Command ${cmd} not found`;
      }
    },
    listen: async () => () => {},
    Channel: class { constructor() { this.id = 1; this.onmessage = () => {}; } },
  };
};

/** Overview counts, a batch update with a failure in the middle, and a custom agent's test and image. */
export async function scriptedAgentChecks(launcher, url, check, out, pngPath) {
  const app = await openApp(launcher, url, { language: 'en', theme: 'dark', width: 1260, height: 800, init: { script: AGENTS_SHELL } });
  const { page } = app;
  await page.locator('[data-testid="tile-usage"]').filter({ hasText: '1.2M' }).waitFor();
  check(await page.locator('.topology__column').first().locator('.topology__node').count() === 3, 'overview: five connected agents show three');
  check(await page.locator('[data-testid="overview-agents-foot"]').textContent() === '5 connected', 'overview: the footer reads "5 connected"');
  check(await page.locator('[data-testid="overview-models-foot"]').textContent() === '2 models connected', 'overview: a model under a disabled provider is not counted');
  check(await page.locator('[data-testid="tile-models"]').textContent() === '3', 'overview: the Models tile counts every model');
  check(await page.locator('[data-testid="tile-usage"]').getAttribute('title') === '1,234,567', 'overview: tokens today carry the full number as tooltip');
  check(await page.locator('[data-testid="tile-activity"]').textContent() === '2', 'overview: requests today');
  await shot(page, out, 'scripted-overview-five-agents');

  // Three agents take part in the batch (the others have nothing chosen); the second one fails.
  await page.evaluate(() => localStorage.setItem('vantrel.agent.selections.v1', JSON.stringify({ gemini: [], kimi: [] })));
  await nav(page, 4);
  await page.locator('.view--agents .page-intro .button').nth(1).click();
  const result = page.getByTestId('batch-result');
  await result.waitFor();
  const text = await result.textContent();
  check(text.includes('Update complete: 2 succeeded, 1 failed'), `batch: 2 succeeded, 1 failed (${text})`);
  check(text.includes('Claude Code: Agent disconnected; configuration update skipped.'), 'batch: the failure is listed with its message');
  const connects = await page.evaluate(() => window.__agents.connects.map((c) => `${c.id}:${c.onlyConnected}`));
  check(connects.join() === 'codex:true,claude:true,opencode:true', `batch: the third agent is still updated (${connects.join()})`);
  await shot(page, out, 'scripted-agents-batch');

  // A custom agent: its image cropped to a 128 px PNG, its test output shown.
  await page.locator('.view--agents .page-intro .button--primary').click();
  const dialog = page.locator('dialog.local-agent-dialog[open]');
  await dialog.waitFor();
  await dialog.locator('input.input').nth(0).fill('Echo agent');
  await dialog.locator('input.input').nth(1).fill('/usr/local/bin/echo-agent');
  await dialog.locator('textarea').fill('--print\n\n{prompt}\n');
  await page.getByTestId('agent-image-input').setInputFiles(pngPath);
  await dialog.locator('.agent-image img').waitFor();
  const size = await dialog.locator('.agent-image img').evaluate((img) => new Promise((resolve) => {
    const probe = new Image();
    probe.onload = () => resolve(`${probe.naturalWidth}x${probe.naturalHeight} ${img.src.slice(0, 22)}`);
    probe.src = img.src;
  }));
  check(size === '128x128 data:image/png;base64,', `custom agent: the image becomes a 128 × 128 PNG (${size})`);
  await dialog.locator('.dialog__footer .button').first().click();
  await dialog.getByText('Test passed').waitFor();
  const tested = await page.evaluate(() => window.__agents.tests[0]);
  check(JSON.stringify(tested.args) === '["--print","{prompt}"]' && tested.id.startsWith('custom-'), `custom agent: the tested record (${JSON.stringify(tested.args)})`);
  await shot(page, out, 'scripted-local-agent-test');
  await dialog.locator('.dialog__footer .button--primary').click();
  await dialog.waitFor({ state: 'detached' });
  check(await page.locator('tr[data-agent^="custom-"] .agent-cell__command .mono').textContent() === 'echo-agent', 'custom agent: listed with its file name');
  check(app.problems.length === 0, `scripted agents: no page errors ${app.problems.join('; ')}`);
  await app.close();
}
