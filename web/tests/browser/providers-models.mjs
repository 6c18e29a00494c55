// Browser checks of the providers and models views: their looks in both
// languages and sizes (any mode), and against the real binary behind
// --serve-ui with a fake upstream on loopback (serve mode).
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeUpstream } from './fake-upstream.mjs';
import { axeCheck } from './axe.mjs';
import { openApp, overflowReport } from './harness.mjs';
import { startServeUi } from './serve-ui.mjs';

const NAV = { en: { providers: 'Providers', models: 'Models' }, 'zh-CN': { providers: '服务商', models: '模型' } };
const ADD = { en: { provider: 'Add provider', model: 'Add model' }, 'zh-CN': { provider: '添加服务商', model: '添加模型' } };

async function nav(page, name) {
  await page.locator('.sidebar__nav .nav-item', { hasText: name }).first().click();
}

async function shot(page, out, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ animations: 'disabled', path: join(out, `${name}.png`) });
}

async function waitToast(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 15_000 });
}

/** Opens a dialog with its button, checks focus stays in it and returns to the button on Escape. */
async function dialogRoundTrip(page, buttonName, label, check, out, name, theme) {
  const button = page.getByRole('button', { name: buttonName, exact: true });
  await button.click();
  const dialog = page.locator('dialog.catalog-dialog[open]');
  await dialog.waitFor({ timeout: 5000 });
  await shot(page, out, name);
  const overflow = await overflowReport(page);
  check(overflow.length === 0, `${label}: the dialog fits ${overflow.join('; ')}`);
  if (theme) await axeCheck(page, check, theme, `${label}: the dialog`);
  for (let i = 0; i < 14; i++) await page.keyboard.press('Tab');
  check(await dialog.evaluate((el) => el.contains(document.activeElement)), `${label}: Tab keeps the focus inside the dialog`);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached', timeout: 5000 });
  check(await button.evaluate((el) => el === document.activeElement), `${label}: closing returns the focus to "${buttonName}"`);
}

/** Both views and both dialogs, English dark and Chinese light, at both window sizes. */
export async function catalogLookChecks(launcher, url, mode, check, out) {
  for (const [language, theme] of [['en', 'dark'], ['zh-CN', 'light']]) {
    for (const [width, height] of [[1260, 800], [960, 640]]) {
      const label = `${mode} ${language} ${width}x${height}`;
      const app = await openApp(launcher, url, { language, theme, width, height });
      const { page } = app;
      for (const view of ['providers', 'models']) {
        await nav(page, NAV[language][view]);
        await page.locator('.catalog-table').waitFor();
        await shot(page, out, `${mode}-${language}-${theme}-${width}x${height}-${view}`);
        const overflow = await overflowReport(page);
        check(overflow.length === 0, `${label}: the ${view} view fits ${overflow.join('; ')}`);
        if (width === 1260) await axeCheck(page, check, theme, `${label}: the ${view} view`);
        await dialogRoundTrip(page, ADD[language][view === 'providers' ? 'provider' : 'model'], `${label} ${view}`, check, out,
          `${mode}-${language}-${theme}-${width}x${height}-${view}-dialog`, width === 1260 ? theme : null);
      }
      if (language === 'zh-CN') {
        const missing = await page.evaluate(() => window.__vantrelMissingTexts?.() ?? ['(recording off)']);
        check(missing.length === 0, `${label}: no missing translation in the providers and models views ${JSON.stringify(missing)}`);
      }
      check(app.problems.length === 0, `${label}: no page errors in the providers and models views ${app.problems.join('; ')}`);
      await app.close();
    }
  }
}

// A CC Switch database as that app leaves it: one Claude entry on the fake
// upstream and one entry of a kind the import does not take.
function writeCcSwitchFixture(home, upstreamUrl) {
  mkdirSync(join(home, '.cc-switch'), { recursive: true });
  const claude = JSON.stringify({ env: { ANTHROPIC_BASE_URL: upstreamUrl, ANTHROPIC_AUTH_TOKEN: 'sk-imported', ANTHROPIC_MODEL: 'claude-fake' } });
  execFileSync('sqlite3', [join(home, '.cc-switch', 'cc-switch.db'),
    'CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT);' +
    `INSERT INTO providers VALUES ('p1', 'claude', 'Relay Claude', '${claude.replaceAll("'", "''")}');` +
    "INSERT INTO providers VALUES ('p2', 'gemini', 'Other', '{}');"]);
}

const SECRET = 'sk-browser-secret-5c1e';

/** The real commands: add, test, toggle, edit, models, speed tests, cool-down and import. */
export async function catalogServedChecks(launcher, binary, distDir, check, out) {
  const upstream = await startFakeUpstream();
  const target = await startServeUi(binary, { distDir, prepareHome: (home) => writeCcSwitchFixture(home, upstream.url) });
  try {
    await target.ipc('start_proxy');
    const app = await openApp(launcher, target.url, { language: 'en', theme: 'dark', width: 1260, height: 800 });
    const { page } = app;
    const dialog = page.locator('dialog.catalog-dialog[open]');
    const field = (name) => dialog.locator(`input[name="${name}"]`);
    const lastAuth = () => upstream.requests.at(-1)?.headers.authorization ?? null;

    // Add a provider on the fake upstream, test it with a typed key, save it.
    await nav(page, 'Providers');
    await page.getByRole('button', { name: 'Add provider', exact: true }).click();
    await dialog.locator('#provider-type').click();
    await page.getByRole('option', { name: 'OpenAI Compatible' }).click();
    await field('provider-id').fill('loop');
    await field('provider-name').fill('Loopback');
    await field('base-url').fill(`${upstream.url}/v1`);
    await field('api-key').fill(SECRET);
    await field('test-model').fill('loop-model');
    await dialog.getByRole('button', { name: 'Test', exact: true }).click();
    await dialog.getByText('Test request succeeded.').waitFor({ timeout: 15_000 });
    check(lastAuth() === `Bearer ${SECRET}`, `serve: the test carries the typed key (${lastAuth()})`);
    check(upstream.requests.at(-1).url === '/v1/chat/completions', `serve: the test reaches the shown endpoint (${upstream.requests.at(-1).url})`);
    await shot(page, out, 'serve-en-provider-dialog-tested');
    await dialog.getByRole('button', { name: 'Save provider' }).click();
    await waitToast(page, 'Provider saved');
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    check(!(await page.content()).includes(SECRET) && !storage.includes(SECRET), 'serve: the key is nowhere in the page or its storage after saving');
    check(await page.getByText('API key saved locally').isVisible(), 'serve: the row says the key is saved');
    await nav(page, 'Models');
    check(await page.locator('.catalog-name__sub', { hasText: 'loop/loop-model' }).count() === 1, 'serve: the tested model was added to the pool');
    await nav(page, 'Providers');

    // The switch.
    const toggle = page.getByRole('switch', { name: 'Enable Loopback' });
    await toggle.click();
    await waitToast(page, 'Provider disabled');
    await toggle.click();
    await waitToast(page, 'Provider enabled');

    // Editing: the stored key serves while the URL is the saved one; an upstream 401 is formatted.
    const row = page.getByRole('row').filter({ hasText: 'Loopback' });
    await row.getByRole('button', { name: 'Configure' }).click();
    check(await field('api-key').inputValue() === '', 'serve: the key field of a saved provider starts empty');
    await field('test-model').fill('unauthorized');
    await dialog.getByRole('button', { name: 'Test', exact: true }).click();
    const alert = dialog.getByRole('alert');
    await alert.waitFor({ timeout: 15_000 });
    const alertText = await alert.textContent();
    check(alertText.startsWith('Provider returned HTTP 401. Check the API type, URL, key and model.\n') && alertText.split('\n')[1].length > 0,
      `serve: an upstream 401 shows the formatted error and its detail (${JSON.stringify(alertText)})`);
    check(lastAuth() === `Bearer ${SECRET}`, 'serve: testing the saved URL uses the stored key');
    await shot(page, out, 'serve-en-provider-dialog-401');
    await field('test-model').fill('loop-model');
    await field('base-url').fill(`${upstream.url}/moved/v1`);
    const before = upstream.requests.length;
    await dialog.getByRole('button', { name: 'Test', exact: true }).click();
    await dialog.getByText('Test request succeeded.').waitFor({ timeout: 15_000 });
    const moved = upstream.requests.slice(before).find((r) => r.url.startsWith('/moved/'));
    check(moved && !JSON.stringify(moved.headers).includes(SECRET), `serve: a changed URL is tested without the stored key (${JSON.stringify(moved?.headers.authorization ?? null)})`);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });

    // Models: add two, edit one, delete one.
    await nav(page, 'Models');
    for (const id of ['slowly-a', 'slowly-b', 'rate-limited']) {
      await page.getByRole('button', { name: 'Add model', exact: true }).click();
      await field('model-id').fill(id);
      await dialog.getByRole('button', { name: 'Save model' }).click();
      await waitToast(page, 'Model saved');
      await dialog.waitFor({ state: 'detached' });
    }
    const modelRow = (text) => page.getByRole('row').filter({ has: page.locator('.catalog-name__sub', { hasText: `/${text}` }) });
    await modelRow('slowly-b').getByRole('button', { name: 'Configure' }).click();
    await field('model-name').fill('Slow B');
    await dialog.getByRole('button', { name: 'Save model' }).click();
    await waitToast(page, 'Model saved');
    check(await modelRow('slowly-b').getByText('Slow B').isVisible(), 'serve: an edited model shows its new name');
    await modelRow('loop-model').getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    await waitToast(page, 'Model removed');
    check(await modelRow('loop-model').count() === 0, 'serve: a deleted model leaves the table');

    // A speed test over two models: the spinner, then the measurements.
    await page.getByRole('checkbox', { name: 'Select model for speed test: loop/slowly-a' }).check();
    await page.getByRole('checkbox', { name: 'Select model for speed test: loop/slowly-b' }).check();
    await page.getByRole('button', { name: 'Test selected (2)' }).click();
    await page.locator('.speed-cell--testing').first().waitFor({ timeout: 15_000 });
    check(true, 'serve: a running speed test shows its spinner');
    await shot(page, out, 'serve-en-models-speed-test');
    for (const id of ['slowly-a', 'slowly-b']) {
      const cell = modelRow(id).locator('.speed-cell');
      await page.waitForFunction((el) => /\d+ ms \/ \d+\.\d tok\/s/.test(el.textContent), await cell.elementHandle(), { timeout: 90_000 }).catch(() => {});
      check(/^\d+ ms \/ \d+\.\d tok\/s$/.test(await cell.textContent()), `serve: ${id} shows "ms / tok/s" (${await cell.textContent()})`);
    }

    // An upstream 429 cools the model down; "Clear cooldown" clears it.
    const snapshot = await target.ipc('get_snapshot');
    const limited = snapshot.models.find((m) => m.model_id === 'rate-limited');
    const answer = await fetch(`${snapshot.proxy.base_url}/v1/chat/completions`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: `vantrel/model/${limited.id}`, messages: [{ role: 'user', content: 'hi' }] }),
    });
    await answer.text();
    const circuit = modelRow('rate-limited').locator('.circuit__text');
    await circuit.waitFor({ timeout: 15_000 });
    check(/^Cooling down · \d+s$/.test(await circuit.textContent()), `serve: an upstream 429 shows the cool-down (${await circuit.textContent()})`);
    check(await modelRow('rate-limited').locator('.circuit').getAttribute('title') === 'HTTP 429', 'serve: the cool-down names the status');
    await shot(page, out, 'serve-en-models-cooldown');
    await page.getByRole('button', { name: /^Clear cooldown: rate-limited/ }).click();
    await waitToast(page, 'Cooldown cleared');
    check(await modelRow('rate-limited').locator('.circuit').count() === 0, 'serve: "Clear cooldown" clears the state');

    // Import from a CC Switch database.
    await nav(page, 'Providers');
    await page.getByRole('button', { name: 'Import' }).click();
    await page.getByRole('menuitem', { name: 'Import from CC Switch' }).click();
    await waitToast(page, '1 providers imported; 1 existing or incompatible entries skipped.');
    check(await page.getByText('Relay Claude').isVisible(), 'serve: the imported provider is listed');
    check(app.problems.length === 0, `serve: no page errors in the providers and models views ${app.problems.join('; ')}`);
    await app.close();

    // The same data in Chinese.
    const zh = await openApp(launcher, target.url, { language: 'zh-CN', theme: 'light', width: 1260, height: 800 });
    for (const view of ['providers', 'models']) {
      await nav(zh.page, NAV['zh-CN'][view]);
      await zh.page.locator('.catalog-table').waitFor();
      await shot(zh.page, out, `serve-zh-CN-${view}`);
    }
    const missing = await zh.page.evaluate(() => window.__vantrelMissingTexts?.() ?? ['(recording off)']);
    check(missing.length === 0, `serve zh-CN: no missing translation in the providers and models views ${JSON.stringify(missing)}`);
    await zh.close();
  } finally {
    await target.close();
    await upstream.close();
  }
}
