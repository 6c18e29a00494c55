// Browser checks of the request logs, usage and debug views: against a page
// host that serves generated logs and scripted debug answers (any mode), and
// against the real gateway behind --serve-ui (serve mode).
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startFakeUpstream } from './fake-upstream.mjs';
import { axeCheck } from './axe.mjs';
import { openApp, overflowReport } from './harness.mjs';
import { startServeUi } from './serve-ui.mjs';

// A page host of our own: a snapshot, generated request logs, a debug turn
// that streams in pieces and a cURL run that streams until stopped.
export const SCRIPTED_SHELL = ({ rowCount }) => {
  const snapshot = {
    providers: [{ id: 'fake', name: 'Fake', kind: 'openai_compatible', base_url: 'http://127.0.0.1:1/v1', enabled: true, has_api_key: true }],
    models: [{ id: 'fast', provider_id: 'fake', model_id: 'fake-model', name: 'Fake model', tier: 'fast', enabled: true, supports_tools: true,
      supports_vision: false, supports_reasoning: false, context_window: 1000, input_cost_per_million: 1, output_cost_per_million: 2 }],
    routes: [{ id: 'support', name: 'Support', strategy: 'round_robin', model_ids: ['fast'], enabled: true }],
    agents: [], events: [], install_id: 'scripted',
    policy: { mode: 'auto', prefer_local: false, use_qel_when_ambiguous: true, qel_endpoint: '', qel_model: '', has_vantrel_key: false },
    proxy: { running: true, paused: false, port: 9526, base_url: 'http://127.0.0.1:9526' },
  };
  const agents = ['codex', 'claude', 'opencode'];
  const models = [['fake-model', 'Fake'], ['big-model', 'Other'], ['tiny', 'Fake']];
  let rows = null;
  function makeRows() {
    const now = Date.now();
    const out = [];
    let seed = 7;
    const rand = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
    for (let i = 0; i < rowCount; i++) {
      const at = new Date(now - Math.floor((i / rowCount) * 89.5 * 86400000) - 60000);
      const [model, provider] = models[i % 3];
      const failed = i % 17 === 5;
      out.push({
        id: rowCount - i, created_at: at.toISOString().replace('Z', '+00:00'), agent: agents[i % 3], endpoint: 'chat/completions',
        requested_model: i % 4 === 0 ? 'vantrel/support' : `vantrel/model/${model}`, route_id: i % 4 === 0 ? 'support' : null,
        route_strategy: i % 4 === 0 ? 'qel' : null, route_preference: i % 4 === 0 ? 'cost' : null,
        provider_name: provider, model_name: model, model_id: model, source: 'local', reason: 'Routine code edit', streaming: i % 2 === 0,
        status: failed ? 'error' : 'success', status_code: failed ? 502 : 200, duration_ms: 400 + Math.floor(rand() * 4000),
        first_byte_ms: 200 + Math.floor(rand() * 300), input_tokens: i % 23 === 3 ? null : 500 + Math.floor(rand() * 20000),
        output_tokens: 50 + Math.floor(rand() * 2000), cache_read_tokens: Math.floor(rand() * 400), cache_write_tokens: 0,
        estimated_cost: i % 11 === 0 ? null : rand() / 50, error: failed ? 'Upstream returned HTTP 502' : null,
        attempts: failed ? [{ provider, model, status: 502, duration_ms: 812 }] : [],
      });
    }
    return out;
  }
  const channels = new Map();
  let nextChannel = 1;
  const running = new Map();
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  window.__scripted = { logCalls: 0, cancels: [] };
  window.__VANTREL_SHELL__ = {
    kind: 'http',
    invoke: async (cmd, args = {}) => {
      const progress = (value) => channels.get(args.onProgress?.__channel)?.onmessage(value);
      switch (cmd) {
        case 'get_snapshot': return JSON.parse(JSON.stringify(snapshot));
        case 'get_request_logs': {
          window.__scripted.logCalls += 1;
          rows ??= makeRows();
          const since = Date.parse(args.since);
          return rows.filter((r) => Date.parse(r.created_at) >= since);
        }
        case 'debug_request': {
          const text = JSON.stringify(args.prompt);
          const limit = text.includes('limit');
          const pieces = limit ? ['Partial ', 'answer'] : ['Hello ', 'from **the** ', 'stream. <script>window.__owned=1</script>[x](javascript:alert(1))'];
          for (const piece of pieces) {
            await wait(350);
            progress({ text: piece });
          }
          const content = pieces.join('');
          const body = { id: 'x', choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: limit ? 'length' : 'stop' }], model: 'fake-model' };
          return { status: 200, body: JSON.stringify(body), parsed_body: body, request_body: { model: args.target, messages: [...args.history, { role: 'user', content: args.prompt }] },
            elapsed_ms: 1234, model: 'fake-model', source: 'local',
            telemetry: { model_id: 'fake-model', provider_name: 'Fake', source: 'local', reason: 'Routine code edit', first_byte_ms: 310, input_tokens: 12,
              output_tokens: 7, cache_read_tokens: 0, cache_write_tokens: 0, estimated_cost: 0.000026, attempts: [{ provider: 'Fake', model: 'fake-model', status: 200, duration_ms: 1200 }] } };
        }
        case 'debug_curl': {
          return new Promise((resolve, reject) => {
            running.set(args.id, reject);
            const bytes = [...new TextEncoder().encode('data: {"delta":"价格 €"}\n\n')];
            const split = bytes.indexOf(0xe2) + 1; // inside the euro sign
            progress({ started: true });
            setTimeout(() => progress({ status: 200, headers: { 'content-type': 'text/event-stream', 'x-request-id': 'abc' } }), 50);
            setTimeout(() => progress({ bytes: bytes.slice(0, split) }), 150);
            setTimeout(() => progress({ bytes: bytes.slice(split) }), 300);
          });
        }
        case 'cancel_debug_curl': {
          window.__scripted.cancels.push(args.id);
          running.get(args.id)?.('Request stopped');
          running.delete(args.id);
          return null;
        }
        default: throw new Error(`Command ${cmd} not found`);
      }
    },
    listen: async () => () => {},
    Channel: class { constructor() { this.id = nextChannel++; this.onmessage = () => {}; channels.set(this.id, this); } },
  };
};

const TEXT = {
  en: { logs: 'Logs', usage: 'Usage', debug: 'Debug', next: 'Next', details: 'Details', stopped: 'Request stopped', curl: 'cURL mode',
    execute: 'Execute', stop: 'Stop', send: 'Send test request', limit: 'Output limit reached; the answer is incomplete.', raw: 'Raw JSON response',
    routing: 'Request and routing details', paramName: 'Parameter name', paramValue: 'Parameter value', chart: 'Daily input and output tokens', status: 'Status', failed: 'Failed' },
  'zh-CN': { logs: '日志', usage: '用量', debug: '调试', next: '下一页', details: '详情', stopped: '请求已停止', curl: 'cURL 模式',
    execute: '执行', stop: '停止', send: '发送测试请求', limit: '已达到输出上限，回答不完整。', raw: '原始 JSON 响应',
    routing: '请求与路由详情', paramName: '参数名', paramValue: '参数值', chart: '每日输入和输出 Token', status: '状态', failed: '失败' },
};

async function nav(page, name) {
  await page.locator('.sidebar__nav .nav-item', { hasText: name }).first().click();
}

async function shot(page, out, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ animations: 'disabled', path: join(out, `${name}.png`) });
}

async function missing(page) {
  return page.evaluate(() => window.__vantrelMissingTexts?.() ?? ['(recording off)']);
}

/** The views against the scripted host, in both languages; the 100k-row load is timed. */
export async function scriptedChecks(launcher, url, check, out) {
  for (const language of ['en', 'zh-CN']) {
    const tx = TEXT[language];
    const theme = language === 'en' ? 'dark' : 'light';
    const rowCount = language === 'en' ? 100_000 : 8000;
    const app = await openAppScripted(launcher, url, { language, theme, rowCount });
    const { page } = app;
    const label = `scripted ${language}`;

    // Logs
    await nav(page, tx.logs);
    await page.locator('.requests-table tbody tr').first().waitFor({ timeout: 20_000 });
    check((await page.locator('.requests-table tbody tr').count()) === 25, `${label}: the logs table shows one page of 25 rows`);
    await page.getByRole('button', { name: tx.details }).nth(1).click();
    check(await page.locator('.requests-details').isVisible(), `${label}: a row's details open below it`);
    await shot(page, out, `scripted-${language}-logs`);
    await axeCheck(page, check, theme, `${label}: logs`);
    await page.getByRole('button', { name: tx.status }).click();
    await page.getByRole('option', { name: tx.failed }).click();
    const firstStatus = await page.locator('.requests-table tbody tr .status-label').first().textContent();
    check(firstStatus === tx.failed, `${label}: the status filter keeps failed rows (${firstStatus})`);
    await page.getByRole('button', { name: tx.next }).click();
    check(/2/.test(await page.locator('.pager > span').textContent()), `${label}: the pager moves to page 2`);
    let overflow = await overflowReport(page);
    check(overflow.length === 0, `${label}: the logs view fits ${overflow.join('; ')}`);

    // Usage, 90 days
    const started = Date.now();
    await nav(page, tx.usage);
    await page.locator('.daily-chart__column').first().waitFor({ timeout: 30_000 });
    const firstPaint = Date.now() - started;
    await page.locator('.requests-filters__select').first().click();
    const r0 = await page.evaluate(() => performance.now());
    await page.getByRole('option').last().click();
    await page.waitForFunction(() => document.querySelectorAll('.daily-chart__column').length === 90, null, { timeout: 30_000 });
    const ninety = Math.round((await page.evaluate(() => performance.now())) - r0);
    const columns = page.locator('.daily-chart__column');
    check((await columns.count()) === 90, `${label}: 90 days give 90 columns`);
    await columns.last().focus();
    const tip = await page.getByRole('tooltip').textContent();
    const aria = await columns.last().getAttribute('aria-label');
    check(/\d{4}-\d\d-\d\d/.test(tip) && aria.includes(': '), `${label}: a focused column shows its tip (${tip}) and label (${aria})`);
    await shot(page, out, `scripted-${language}-usage`);
    await axeCheck(page, check, theme, `${label}: usage`);
    // Responsiveness with all rows loaded: a grouping change and a filter round trip.
    const t0 = await page.evaluate(() => performance.now());
    await page.locator('.usage-group__select').scrollIntoViewIfNeeded();
    await page.locator('.usage-group__select button').first().click();
    await page.getByRole('option').nth(1).click();
    await page.locator('.usage-table th').first().filter({ hasText: language === 'en' ? 'Agent' : '智能体' }).waitFor();
    const t1 = await page.evaluate(() => performance.now());
    console.log(`measure ${label}: ${rowCount} rows, usage shown in ${firstPaint} ms (7 days), 90 days loaded and drawn in ${ninety} ms, grouping change ${Math.round(t1 - t0)} ms on 90 days`);
    overflow = await overflowReport(page);
    check(overflow.length === 0, `${label}: the usage view fits ${overflow.join('; ')}`);

    // Debug: a streamed turn.
    await nav(page, tx.debug);
    const prompt = page.locator('.debug__prompt');
    await prompt.waitFor();
    await prompt.fill(`Say hello${'\n…'.repeat(12)}`);
    const grown = await prompt.evaluate((el) => el.getBoundingClientRect().height);
    await prompt.press('Enter');
    const assistant = page.getByTestId('message-assistant').last();
    await assistant.locator('.message__body').waitFor();
    const partial = await assistant.locator('.message__body').textContent();
    await assistant.getByTestId('message-metrics').waitFor({ timeout: 10_000 });
    const whole = await assistant.locator('.message__body').textContent();
    const cleared = await prompt.evaluate((el) => el.getBoundingClientRect().height);
    check(grown >= 150 && cleared <= 40, `${label}: the prompt grows with its text and is one line again after a send (${grown} → ${cleared} px)`);
    check(partial.length < whole.length && whole.startsWith(partial.trim().slice(0, 5)), `${label}: the answer streams in (${JSON.stringify(partial)} → ${JSON.stringify(whole)})`);
    check(await page.evaluate(() => window.__owned === undefined) && (await assistant.locator('script, a[href^="javascript"]').count()) === 0,
      `${label}: model output with a script and a javascript: link stays inert`);
    await shot(page, out, `scripted-${language}-debug`);
    await axeCheck(page, check, theme, `${label}: debug`);
    await assistant.getByRole('button', { name: tx.routing }).click();
    await page.locator('dialog.detail-dialog[open]').waitFor();
    await shot(page, out, `scripted-${language}-debug-details`);
    await axeCheck(page, check, theme, `${label}: debug details`);
    await page.keyboard.press('Escape');
    await prompt.fill('hit the limit');
    await page.getByRole('button', { name: tx.send }).click();
    await page.locator('.message__warning', { hasText: tx.limit }).waitFor({ timeout: 10_000 });
    check(true, `${label}: an output-limit answer shows its warning`);
    overflow = await overflowReport(page);
    check(overflow.length === 0, `${label}: the debug view fits ${overflow.join('; ')}`);

    // cURL: stream, then Stop.
    await page.getByRole('tab', { name: tx.curl }).click();
    const editor = page.locator('.curl__editor');
    await editor.waitFor();
    check((await editor.inputValue()).startsWith('curl -N -X POST \\'), `${label}: the cURL text is generated from the conversation`);
    await page.getByRole('button', { name: tx.execute }).click();
    await page.getByTestId('curl-output').filter({ hasText: '€' }).waitFor({ timeout: 10_000 });
    const output = await page.getByTestId('curl-output').textContent();
    check(output.includes('价格 €') && !output.includes('\uFFFD'), `${label}: raw output streams, a split character decoded whole (${output.trim()})`);
    await shot(page, out, `scripted-${language}-curl`);
    await axeCheck(page, check, theme, `${label}: cURL output`);
    await page.getByRole('button', { name: tx.stop, exact: true }).click();
    await page.locator('.curl__pane [role="alert"]', { hasText: tx.stopped }).waitFor({ timeout: 10_000 });
    check(true, `${label}: Stop gives "${tx.stopped}"`);
    await shot(page, out, `scripted-${language}-curl-stopped`);
    // A run left running is cancelled when the mode closes.
    await page.getByRole('button', { name: tx.execute }).click();
    await page.getByRole('button', { name: tx.stop, exact: true }).waitFor();
    await page.getByRole('tab').first().click();
    await page.waitForFunction(() => window.__scripted.cancels.length === 2, null, { timeout: 5000 });
    check(true, `${label}: leaving the cURL mode cancels the running request`);
    check((await page.getByTestId('message-assistant').count()) === 2, `${label}: the conversation survives the cURL mode`);

    if (language === 'zh-CN') {
      // Agent, model names and reasons are data passed through the translator; only interface texts count.
      const data = new Set(['claude', 'codex', 'opencode', 'fake-model', 'tiny', 'big-model', 'Routine code edit']);
      const left = (await missing(page)).filter((text) => !data.has(text));
      check(left.length === 0, `${label}: no missing translation ${JSON.stringify(left)}`);
    }
    check(app.problems.length === 0, `${label}: no page errors ${app.problems.join('; ')}`);
    await app.close();
  }
}

/** The usage view in the smallest window, both languages: the breakdown fits its card. */
export async function narrowUsageChecks(launcher, url, check, out) {
  for (const [language, theme] of [['en', 'dark'], ['zh-CN', 'light']]) {
    const app = await openApp(launcher, url, { language, theme, width: 960, height: 640, init: { script: SCRIPTED_SHELL, arg: { rowCount: 300 } } });
    const { page } = app;
    await nav(page, TEXT[language].usage);
    const table = page.locator('.usage-table');
    await table.waitFor({ timeout: 20_000 });
    await shot(page, out, `scripted-${language}-960x640-usage`);
    await table.scrollIntoViewIfNeeded();
    await shot(page, out, `scripted-${language}-960x640-usage-breakdown`);
    const widths = await table.evaluate((el) => ({ table: el.scrollWidth, card: el.parentElement.clientWidth }));
    check(widths.table <= widths.card, `scripted ${language} 960x640: the usage breakdown fits its card (${widths.table} <= ${widths.card})`);
    await axeCheck(page, check, theme, `scripted ${language} 960x640: usage`);
    check(app.problems.length === 0, `scripted ${language} 960x640 usage: no page errors ${app.problems.join('; ')}`);
    await app.close();
  }
}

function openAppScripted(launcher, url, { language, theme, rowCount }) {
  return openApp(launcher, url, { language, theme, width: 1260, height: 800, init: { script: SCRIPTED_SHELL, arg: { rowCount } } });
}

/** The views against the real gateway behind --serve-ui, with the fake upstream seeded as provider "fake". */
export async function servedChecks(launcher, binary, distDir, check, out) {
  const upstream = await startFakeUpstream();
  // The configuration document written before the binary starts, as an older
  // run would have left it: one provider on the fake upstream and one model.
  const config = {
    performance_settings: { version: 1, enabled: false, interval_minutes: 30 }, performance_samples: {}, agent_catalogs: {}, agent_selections: {},
    agent_auto_connect: {}, custom_agents: [], routes: [], events: [], install_id: 'browser-suite', port: 0,
    gateway: { connect_timeout_seconds: 10, response_timeout_seconds: 60, stream_idle_seconds: 120, max_attempts: 4, failure_threshold: 3, cooldown_seconds: 30, proxy_mode: 'system', proxy_url: '' },
    policy: { mode: 'auto', prefer_local: false, use_qel_when_ambiguous: true, qel_endpoint: 'http://127.0.0.1:9/decisions', qel_model: 'qel-router-1', decision_preference: 'balanced', has_vantrel_key: false, savings_baseline_model_id: null },
    providers: [{ id: 'fake', name: 'Fake upstream', kind: 'openai_compatible', base_url: `${upstream.url}/v1`, enabled: true, preset: '', api_type: 'chat/completions', test_model: 'fake-model' }],
    models: [{ id: 'fake-model', provider_id: 'fake', model_id: 'fake-model', name: 'fake-model', tier: 'balanced', enabled: true, api_type: 'chat/completions',
      supports_tools: true, supports_vision: false, supports_reasoning: false, context_window: 128000, input_cost_per_million: 1, output_cost_per_million: 2, cache_cost_per_million: 0 }],
  };
  const target = await startServeUi(binary, {
    distDir,
    prepareHome: (home) => execFileSync('sqlite3', [join(home, '.vantrel', 'vantrel.db'),
      'CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);' +
      // A key in clear text, which the binary seals when it opens the store.
      "CREATE TABLE credentials (account TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO credentials VALUES ('provider:fake', 'sk-test');" +
      `INSERT INTO app_meta (key, value) VALUES ('config', '${JSON.stringify(config).replaceAll("'", "''")}');`]),
  });
  try {
    await servedViews(launcher, target, check, out);
  } finally {
    await target.close();
    await upstream.close();
  }
}

async function servedViews(launcher, target, check, out) {
  try {
    await target.ipc('start_proxy');
  } catch (error) {
    console.log(`note: start_proxy: ${error.message}`);
  }
  for (const language of ['en', 'zh-CN']) {
    const tx = TEXT[language];
    const label = `serve ${language}`;
    const app = await openApp(launcher, target.url, { language, theme: language === 'en' ? 'dark' : 'light', width: 1260, height: 800 });
    const { page } = app;
    await nav(page, tx.debug);
    const prompt = page.locator('.debug__prompt');
    await prompt.waitFor();
    // Ask the upstream for a stream, as a user would with a parameter row.
    await page.locator('.debug__params-head button').click();
    await page.getByLabel(tx.paramName).last().fill('stream');
    await page.getByLabel(tx.paramValue).last().fill('true');
    await prompt.fill('Please answer slowly');
    await prompt.press('Enter');
    const assistant = page.getByTestId('message-assistant').last();
    const seen = new Set();
    const metrics = assistant.getByTestId('message-metrics');
    for (let i = 0; i < 200 && !(await metrics.count()); i++) {
      const body = assistant.locator('.message__body');
      if (await body.count()) seen.add((await body.textContent()).trim());
      if ((await assistant.getAttribute('class')).includes('message--error')) break;
      await page.waitForTimeout(50);
    }
    const final = (await assistant.locator('.message__body').textContent().catch(() => '')).trim();
    check(final === 'Streamed in three pieces.', `${label}: a debug turn through the gateway answers (${final}; ${await assistant.locator('.message__warning').textContent().catch(() => '')})`);
    check([...seen].some((text) => text && text !== final), `${label}: the answer grows while it streams (${JSON.stringify([...seen])})`);
    check(/fake-model/.test(await metrics.textContent()), `${label}: metrics name the model (${await metrics.textContent()})`);
    await assistant.getByRole('button', { name: tx.routing }).click();
    const dialog = page.locator('dialog.detail-dialog[open]');
    await dialog.waitFor();
    check(/Fake upstream/.test(await dialog.textContent()), `${label}: the routing details name the provider`);
    await shot(page, out, `serve-${language}-debug-details`);
    await page.keyboard.press('Escape');
    await prompt.fill('Stop at the limit');
    await prompt.press('Enter');
    await page.locator('.message__warning', { hasText: tx.limit }).waitFor({ timeout: 15_000 });
    check(true, `${label}: an output-limit answer shows its warning`);
    await shot(page, out, `serve-${language}-debug`);

    // cURL against the gateway: raw output streams; Stop ends it.
    await prompt.fill('hold-open please');
    await page.getByRole('tab', { name: tx.curl }).click();
    const editor = page.locator('.curl__editor');
    await editor.waitFor();
    await editor.fill((await editor.inputValue()).replace('"model"', '"stream": true,\n    "model"'));
    await page.getByRole('button', { name: tx.execute }).click();
    await page.getByTestId('curl-output').filter({ hasText: 'Streamed' }).waitFor({ timeout: 15_000 });
    check(true, `${label}: the cURL run streams raw output`);
    await page.getByRole('button', { name: tx.stop, exact: true }).click();
    await page.locator('.curl__pane [role="alert"]', { hasText: tx.stopped }).waitFor({ timeout: 15_000 });
    check(true, `${label}: Stop gives "${tx.stopped}"`);
    await shot(page, out, `serve-${language}-curl`);

    // Logs and usage list those requests.
    await nav(page, tx.logs);
    await page.locator('.requests-table tbody tr').first().waitFor({ timeout: 15_000 });
    const rows = await page.locator('.requests-table tbody tr').count();
    check(rows >= 2, `${label}: the logs list the requests (${rows})`);
    await page.getByRole('button', { name: tx.details }).first().click();
    check(/Fake upstream|fake-model/.test(await page.locator('.requests-details').textContent()), `${label}: a row's details show its routing`);
    await shot(page, out, `serve-${language}-logs`);
    await page.getByRole('searchbox').fill('no-such-request');
    check((await page.locator('.requests-table').count()) === 0 && /1/.test(await page.locator('.pager > span').textContent()),
      `${label}: a search without match empties the table, page 1 of 1`);
    await nav(page, tx.usage);
    await page.locator('.daily-chart__column').first().waitFor({ timeout: 15_000 });
    check((await page.locator('.daily-chart__column').count()) === 7, `${label}: the usage chart has a column per day`);
    await page.locator('.daily-chart__column').last().focus();
    check(/\d/.test(await page.getByRole('tooltip').textContent()), `${label}: the focused column shows its tip`);
    await shot(page, out, `serve-${language}-usage`);
    check(app.problems.length === 0, `${label}: no page errors ${app.problems.join('; ')}`);
    await app.close();
  }
}
