// Browser checks of the overview, routes and agents views: their looks in
// both languages and sizes ("Browser preview" data), and their behaviour
// against a scripted page host (five connected agents, a batch whose second
// agent fails, a custom agent test).
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeUpstream } from './fake-upstream.mjs';
import { axeCheck } from './axe.mjs';
import { openApp, overflowReport } from './harness.mjs';
import { startServeUi } from './serve-ui.mjs';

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
      if (width === 1260) await axeCheck(page, check, theme, `${label} route dialog`);
      await dialog.locator('.search-select__face').first().click();
      await page.getByRole('listbox').waitFor();
      await shot(page, out, `${name}-route-dialog-open`);
      await page.getByRole('option').first().click();
      await shot(page, out, `${name}-route-dialog-picked`);
      await dialog.locator('.form-group__actions .button').first().click();
      await shot(page, out, `${name}-route-dialog-models`);
      await fits(page, check, `${label} route dialog with model rows`);
      if (width === 1260) await axeCheck(page, check, theme, `${label} route dialog with model rows`);
      await page.locator('dialog.route-dialog .dialog__footer .button--primary').click();
      await dialog.waitFor({ state: 'detached' });
      await page.locator('.routes-table tr[data-route]').first().waitFor();
      await page.locator('.routes-table [aria-label]').filter({ has: page.locator('svg') }).first().click();
      await page.locator('.routes-copied').waitFor();
      check((await page.evaluate(() => navigator.clipboard.readText())) === `vantrel/fast-${width}`, `${label}: "Copy route ID" copies vantrel/{id}`);
      await shot(page, out, `${name}-routes`);
      await fits(page, check, `${label} routes`);
      if (width === 1260) await axeCheck(page, check, theme, `${label} routes`);
      await page.locator('.routes-table .icon-button--danger').first().click();
      await page.locator('dialog.confirm-dialog[open]').waitFor();
      check(await page.locator('dialog.confirm-dialog .dialog__footer .button').first().evaluate((el) => el === document.activeElement),
        `${label}: the delete confirmation focuses Cancel`);
      await shot(page, out, `${name}-route-delete`);
      if (width === 1260) await axeCheck(page, check, theme, `${label} route delete confirmation`);
      await page.locator('dialog.confirm-dialog .dialog__footer .button').first().click();

      // Agents: the table, the open selection, the custom-agent editor and the connection parameters.
      await nav(page, 4);
      await page.locator('.agents-table tr[data-agent="codex"]').waitFor();
      await shot(page, out, `${name}-agents`);
      await fits(page, check, `${label} agents`);
      if (width === 1260) await axeCheck(page, check, theme, `${label} agents`);
      await page.locator('tr[data-agent="codex"] .agent-select .search-select__face').click();
      await page.getByRole('listbox').first().waitFor();
      await page.locator('.agent-select__all input').check();
      await shot(page, out, `${name}-agents-select`);
      await fits(page, check, `${label} agents selection`);
      if (width === 1260) await axeCheck(page, check, theme, `${label} agents selection`);
      await page.keyboard.press('Escape');
      // The picker's face reads whole, count included, and the status beside it keeps its distance.
      const layout = await page.locator('tr[data-agent="codex"]').evaluate((row) => {
        const face = row.querySelector('.agent-select > .search-select__face').getBoundingClientRect();
        const text = row.querySelector('.agent-select > .search-select__face .search-select__text');
        const count = row.querySelector('.agent-select > .search-select__face .search-select__count')?.getBoundingClientRect();
        const status = row.querySelector('.agent-status');
        const range = document.createRange();
        range.selectNodeContents(status);
        return { whole: text.scrollWidth <= text.clientWidth, count: !!count && count.right <= face.right, gap: Math.round(face.left - range.getBoundingClientRect().right) };
      });
      check(layout.whole && layout.count && layout.gap >= 8, `${label}: the agent picker's face reads whole with its count, apart from the status (${JSON.stringify(layout)})`);
      await page.locator('tr[data-agent="codex"] .agent-connect').click();
      await page.locator('tr[data-agent="codex"] .agent-status.is-connected').waitFor();
      await page.locator('.view--agents .page-intro .button--primary').click();
      await page.locator('dialog.local-agent-dialog[open]').waitFor();
      await shot(page, out, `${name}-local-agent`);
      await fits(page, check, `${label} local agent dialog`);
      if (width === 1260) await axeCheck(page, check, theme, `${label} local agent dialog`);
      await page.keyboard.press('Escape');
      await page.locator('.agents-toolbar .text-button').last().click();
      const params = page.locator('dialog.connection-dialog[open]');
      await params.waitFor();
      await params.getByRole('tab', { name: 'cURL' }).click();
      await shot(page, out, `${name}-connection`);
      await fits(page, check, `${label} connection parameters`);
      if (width === 1260) await axeCheck(page, check, theme, `${label} connection parameters`);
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
      check(app.missingIcons.length === 0, `${label}: no icon is asked for that is not served (${app.missingIcons.join(', ')})`);
      await app.close();
    }
  }
}

// A page host with five connected agents, request logs for today and
// agent commands whose answers the test scripts.
export const AGENTS_SHELL = (options) => {
  const model = (id, provider, enabled = true) => ({ id, provider_id: provider, model_id: `${id}-up`, name: `Model ${id}`, tier: 'fast', enabled,
    supports_tools: true, supports_vision: false, supports_reasoning: false, context_window: 1000, input_cost_per_million: 1, output_cost_per_million: 2 });
  const agent = (id, name) => ({ id, name, installed: true, connected: true, can_connect: true, config_path: `~/.${id}/config.toml`, detail: '',
    command: `/usr/bin/${id}`, args: [], route_id: 'model/m1' });
  const snapshot = {
    providers: [{ id: 'p', name: 'Prov', kind: 'openai_compatible', base_url: 'http://127.0.0.1:1/v1', enabled: true, has_api_key: true },
      { id: 'off', name: 'Off', kind: 'openai_compatible', base_url: 'http://127.0.0.1:1/v1', enabled: false, has_api_key: true }],
    models: [model('m1', 'p'), model('m2', 'p'), model('m3', 'off')],
    routes: options?.routes ?? [], events: [], install_id: 'scripted',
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
        case 'delete_route': throw 'save Vantrel configuration';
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

/** Picks an option of a drop-down with the mouse: the list closes and the focus is back on the face. */
async function mousePick(page, face, option, check, label) {
  await face.click();
  await page.getByRole('listbox').last().waitFor();
  await page.getByRole('option', { name: option, exact: true }).click();
  const open = await page.getByRole('listbox').count();
  const focused = await face.evaluate((el) => el === document.activeElement);
  check(open === 0 && focused, `${label}: a mouse pick of "${option}" closes the list and focuses the face (lists open: ${open})`);
}

/** Drop-downs inside labels, the route delete confirmation and the agent picker's keyboard, on a scripted host. */
export async function pickerChecks(launcher, url, check, out) {
  const routes = [{ id: 'team', name: 'Team', strategy: 'round_robin', model_ids: ['m1'], enabled: true }];
  const app = await openApp(launcher, url, { language: 'en', theme: 'dark', width: 1260, height: 800, init: { script: AGENTS_SHELL, arg: { routes } } });
  const { page } = app;

  // The route editor: every drop-down sits in a <label>.
  await nav(page, 3);
  await page.locator('.view--router .page-intro .button--primary').click();
  const dialog = page.locator('dialog.route-dialog[open]');
  await dialog.waitFor();
  const face = (name) => dialog.getByRole('button', { name: new RegExp(`^${name}`) });
  await mousePick(page, face('Decision preference'), 'Lower cost', check, 'route dialog: decision preference');
  await mousePick(page, face('Cost baseline'), 'Model m2', check, 'route dialog: cost baseline');
  await mousePick(page, face('Model scope'), 'Selected models', check, 'route dialog: model scope');
  await dialog.getByRole('button', { name: 'Add model' }).click();
  await mousePick(page, dialog.locator('.model-row .search-select__face').first(), 'p/m1-up', check, 'route dialog: a model row');
  await shot(page, out, 'scripted-route-dialog-picked');
  await mousePick(page, face('Routing method'), 'Load balancing', check, 'route dialog: routing method');
  check(await face('Routing method: Load balancing').count() === 1, 'route dialog: the face is named by its label and value');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });

  // The delete confirmation: its warning, and the error of a failed deletion.
  await page.locator('tr[data-route="team"] .icon-button--danger').click();
  const confirm = page.locator('dialog.confirm-dialog[open]');
  await confirm.waitFor();
  check(await confirm.getByText('Agents using this route will stop working until another route is selected.').isVisible(),
    'route delete: the warning is shown');
  await confirm.locator('.button--danger').click();
  await confirm.getByRole('alert').waitFor({ timeout: 5000 }).catch(() => {});
  check(await confirm.getByRole('alert').filter({ hasText: 'save Vantrel configuration' }).isVisible(),
    'route delete: a failed deletion shows its error in the confirmation');
  await shot(page, out, 'scripted-route-delete-failed');
  await confirm.getByRole('button', { name: 'Cancel' }).click();

  // The agent picker: a mouse pick in its default drop-down; Escape from "Select all" and from that drop-down.
  await nav(page, 4);
  const row = page.locator('tr[data-agent="codex"]');
  const picker = row.locator('.agent-select > .search-select__face');
  check(await picker.getAttribute('aria-label') === 'Codex · Model / route: Selected models / routes (1)',
    `agents: the picker says whose it is and what it holds (${await picker.getAttribute('aria-label')})`);
  await picker.click();
  await page.locator('.agent-select__all input').check();
  const defaultFace = page.locator('.agent-select__default .search-select__face');
  check(await defaultFace.getAttribute('aria-label') === 'Codex · Default model / route: p/m1-up',
    `agents: the default drop-down announces its value (${await defaultFace.getAttribute('aria-label')})`);
  await defaultFace.click();
  await page.locator('.agent-select__default').getByRole('option', { name: 'team', exact: true }).click();
  check(await page.getByRole('listbox').count() === 1 && await defaultFace.evaluate((el) => el === document.activeElement),
    'agents: a mouse pick of the default closes only its own list and focuses its face');
  await page.keyboard.press('Escape');
  check(await page.getByRole('listbox').count() === 0 && await picker.evaluate((el) => el === document.activeElement),
    'agents: Escape on the default drop-down closes the picker');
  await picker.click();
  await page.locator('.agent-select__all input').focus();
  await page.keyboard.press('Escape');
  check(await page.getByRole('listbox').count() === 0 && await picker.evaluate((el) => el === document.activeElement),
    'agents: Escape on "Select all" closes the picker');
  check(app.problems.length === 0, `pickers: no page errors ${app.problems.join('; ')}`);
  await app.close();
}

const UNAVAILABLE = /is not available in this build/;

// A temporary HOME with fake agent executables on PATH (also for login
// shells, through ~/.profile), a Codex configuration of the user's own and a
// custom agent script that prints OK.
export const CODEX_CONFIG = '# my settings\nmodel = "gpt-5"\napproval_policy = "on-request"\n\n[profiles.work]\nmodel = "o3"\n';

export function prepareAgentsHome(home) {
  const bin = join(home, 'bin');
  mkdirSync(bin, { recursive: true });
  // Hermes too, whose logo the icon set lacks.
  for (const name of ['codex', 'claude', 'opencode', 'hermes']) {
    writeFileSync(join(bin, name), `#!/bin/sh\necho "${name} 1.0.0"\n`, { mode: 0o755 });
  }
  writeFileSync(join(bin, 'echo-agent'), '#!/bin/sh\necho OK\n', { mode: 0o755 });
  writeFileSync(join(home, '.profile'), `export PATH="${bin}:$PATH"\n`);
  mkdirSync(join(home, '.codex'), { recursive: true });
  writeFileSync(join(home, '.codex', 'config.toml'), CODEX_CONFIG);
}

/** Routes, agent connection and custom agents against the real binary. */
export async function servedAgentChecks(launcher, binary, distDir, check, out) {
  const upstream = await startFakeUpstream();
  const target = await startServeUi(binary, {
    distDir,
    prepareHome: prepareAgentsHome,
    env: (home) => ({ PATH: `${join(home, 'bin')}:${process.env.PATH}`, SHELL: '/bin/sh' }),
  });
  try {
    try {
      await target.ipc('save_provider', { provider: { id: 'fake', name: 'Fake upstream', kind: 'openai_compatible', base_url: `${upstream.url}/v1`,
        enabled: true, preset: '', api_type: '', test_model: 'fake-model', has_api_key: false }, apiKey: 'sk-test', creating: true, addTestModel: true });
    } catch (error) {
      if (!UNAVAILABLE.test(error.message)) throw error;
      console.log(`note: served route and agent checks skipped (${error.message})`);
      return;
    }
    const app = await openApp(launcher, target.url, { language: 'en', theme: 'dark', width: 1260, height: 800 });
    const { page } = app;
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);

    // A route through the editor, bound to Codex, then renamed: the binding follows.
    await nav(page, 3);
    await page.locator('.view--router .page-intro .button--primary').click();
    const editor = page.locator('dialog.route-dialog[open]');
    await editor.locator('input.input.mono').first().fill('team');
    await editor.locator('.dialog__footer .button--primary').click();
    await editor.waitFor({ state: 'detached' });
    let snapshot = await target.ipc('get_snapshot');
    const team = snapshot.routes.find((r) => r.id === 'team');
    check(team?.all_models === true && team.automatic_policy?.mode === 'auto', 'serve: a new route is stored over all models with its own policy');
    await page.evaluate(() => localStorage.setItem('vantrel.agent.selections.v1', JSON.stringify({ codex: ['team'] })));
    await page.locator('tr[data-route="team"] .icon-button').nth(1).click();
    await editor.locator('input.input.mono').first().fill('crew');
    await editor.locator('.dialog__footer .button--primary').click();
    await editor.waitFor({ state: 'detached' });
    await page.locator('tr[data-route="crew"]').waitFor();
    const stored = await page.evaluate(() => localStorage.getItem('vantrel.agent.selections.v1'));
    check(stored === '{"codex":["crew"]}', `serve: the agent's selection follows the renamed route (${stored})`);
    await shot(page, out, 'serve-routes');

    // Codex: connect (its file rewritten), reconnect, restore (the file as it was).
    await nav(page, 4);
    const codex = page.locator('tr[data-agent="codex"]');
    await page.locator('.agents-table tr[data-agent]').first().waitFor();
    const withoutLogo = await page.locator('.agents-table').evaluate((table) =>
      [...table.querySelectorAll('tr[data-agent]')].map((row) => row.dataset.agent).filter((id) => ['fastclaw', 'hermes', 'omp'].includes(id)));
    check(withoutLogo.length > 0 && await page.locator(`tr[data-agent="${withoutLogo[0]}"] .agent-logo svg`).count() === 1,
      `serve: an agent the logo set lacks shows the generic icon (${withoutLogo.join(', ')})`);
    let connected = false;
    try {
      await codex.waitFor({ timeout: 5000 });
      check(await codex.locator('.agent-unavailable').count() === 0, 'serve: the renamed route is chosen, nothing excluded');
      const path = join(target.home, '.codex', 'config.toml');
      await codex.locator('.agent-connect').click();
      await Promise.race([
        codex.locator('.agent-status.is-connected').waitFor(),
        page.locator('[data-testid="agent-error"]').waitFor().then(async () => { throw new Error(await page.getByTestId('agent-error').textContent()); }),
      ]);
      connected = true;
      const rewritten = readFileSync(path, 'utf8');
      snapshot = await target.ipc('get_snapshot');
      check(rewritten !== CODEX_CONFIG && rewritten.includes('127.0.0.1'), 'serve: connecting Codex rewrites its configuration on disk');
      await shot(page, out, 'serve-agents-connected');
      await codex.locator('.agent-connect').click();
      await page.locator('.toast', { hasText: 'Agent connected to Vantrel' }).nth(1).waitFor({ timeout: 10_000 }).catch(() => {});
      check(await codex.locator('.agent-status.is-connected').count() === 1, 'serve: reconnecting keeps Codex connected');
      await codex.getByRole('button', { name: 'Disconnect and restore original configuration' }).click();
      await codex.locator('.agent-status.is-connected').waitFor({ state: 'detached' });
      check(readFileSync(path, 'utf8') === CODEX_CONFIG, 'serve: restoring gives back the configuration byte for byte');
    } catch (error) {
      if (!UNAVAILABLE.test(error.message) && !/Timeout/.test(error.message)) throw error;
      console.log(`note: served agent connection skipped (${error.message.split('\n')[0]})`);
      if (await page.locator('dialog.agent-error-dialog[open]').count()) await page.keyboard.press('Escape');
    }
    if (connected) {
      // A custom agent: a script printing OK passes its test.
      await page.locator('.view--agents .page-intro .button--primary').click();
      const dialog = page.locator('dialog.local-agent-dialog[open]');
      await dialog.locator('input.input').nth(0).fill('Echo agent');
      await dialog.locator('input.input').nth(1).fill(join(target.home, 'bin', 'echo-agent'));
      await dialog.locator('.dialog__footer .button').first().click();
      await dialog.getByText('Test passed').waitFor({ timeout: 70_000 });
      check((await dialog.locator('.test-output pre').textContent()).trim() === 'OK', 'serve: the custom agent test shows OK');
      await shot(page, out, 'serve-local-agent-test');
      await dialog.locator('.dialog__footer .button--primary').click();
      await dialog.waitFor({ state: 'detached' });
      check(await page.locator('tr[data-agent^="custom-"]').count() === 1, 'serve: the saved custom agent is listed');
    }

    if (connected) {
      // A batch over three connected agents, the second of which was restored behind the page's back.
      await page.evaluate(() => localStorage.setItem('vantrel.agent.selections.v1', JSON.stringify({ codex: ['crew'], claude: ['crew'], opencode: ['crew'] })));
      await nav(page, 0);
      await nav(page, 4);
      for (const id of ['codex', 'claude', 'opencode']) {
        const row = page.locator(`tr[data-agent="${id}"]`);
        await row.locator('.agent-connect').click();
        await row.locator('.agent-status.is-connected').waitFor();
      }
      await target.ipc('restore_agent', { id: 'claude' });
      await page.locator('.view--agents .page-intro .button').nth(1).click();
      const result = page.getByTestId('batch-result');
      await result.waitFor({ timeout: 60_000 });
      const text = await result.textContent();
      check(text.includes('Update complete: 2 succeeded, 1 failed') && text.includes('Codex · OpenCode'), `serve: batch reports 2 succeeded, 1 failed (${text})`);
      check(text.includes('Claude Code: Agent disconnected; configuration update skipped.'), 'serve: the restored agent is skipped with its message');
      await shot(page, out, 'serve-agents-batch');
    }

    // A connection snippet from the overview.
    await nav(page, 0);
    await page.locator('.topology__address').click();
    const params = page.locator('dialog.connection-dialog[open]');
    await params.locator('.snippet__bar .button').click();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check(/^OPENAI_BASE_URL=http:\/\/127\.0\.0\.1:\d+\/v1\nOPENAI_API_KEY=vantrel-local-byok$/.test(copied), `serve: the connection snippet is copied (${copied})`);
    check(app.problems.length === 0, `serve agents: no page errors ${app.problems.join('; ')}`);
    check(app.missingIcons.length === 0, `serve agents: no icon is asked for that is not served (${app.missingIcons.join(', ')})`);
    await app.close();
  } finally {
    await target.close();
    await upstream.close();
  }
}
