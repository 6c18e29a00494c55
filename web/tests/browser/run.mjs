// Browser suite of the front end.
//   node tests/browser/run.mjs --demo              web/dist from a static server ("Browser preview")
//   node tests/browser/run.mjs --serve <vantrel>   the real binary's --serve-ui, temporary HOME
// Screenshots go to build/ui-artifacts/; any failed check exits 1.
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { artifactsDir, CHROMIUM, FAKE_WINDOW_SHELL, launchBrowser, openApp, overflowReport } from './harness.mjs';
import { startStaticServer } from './static-server.mjs';
import { startServeUi } from './serve-ui.mjs';
import { startFakeUpstream } from './fake-upstream.mjs';
import { axeCheck, axeSummary } from './axe.mjs';
import { narrowUsageChecks, scriptedChecks, servedChecks } from './requests-debug.mjs';
import { pickerChecks, scriptedAgentChecks, servedAgentChecks, viewLooks } from './overview-routes-agents.mjs';
import { catalogLookChecks, catalogServedChecks } from './providers-models.mjs';

const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const repoRoot = resolve(webRoot, '..');
const mode = process.argv[2] === '--serve' ? 'serve' : 'demo';
const binary = process.argv[3];

const failures = [];
function check(condition, what) {
  if (!condition) failures.push(what);
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}`);
}

const TEXTS = {
  en: { online: 'Proxy online', paused: 'Gateway paused', started: 'Proxy started', stopped: 'Gateway stopped; agent configurations restored', pause: 'Pause service', stop: 'Stop and restore configurations', settings: 'Settings' },
  'zh-CN': { online: '代理在线', paused: '网关已暂停', started: '代理已启动', stopped: '网关已停止，智能体配置已恢复', pause: '暂停服务', stop: '停止并恢复配置', settings: '设置' },
};

async function waitToast(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 10_000 });
}

/** Seeds a provider on the fake upstream and a model through /ipc, as outside scripts would. */
async function seed(target, checkFn) {
  const upstream = await startFakeUpstream();
  target.upstream = upstream;
  const provider = { id: 'fake', name: 'Fake upstream', kind: 'openai_compatible', base_url: `${upstream.url}/v1`, enabled: true, preset: '',
    api_type: '', test_model: 'fake-model', has_api_key: false };
  try {
    await target.ipc('save_provider', { provider, apiKey: 'sk-test', creating: true, addTestModel: true });
    const snapshot = await target.ipc('get_snapshot');
    checkFn(snapshot.providers.some((p) => p.id === 'fake'), 'serve: a provider seeded through /ipc is in the snapshot');
  } catch (error) {
    if (!/is not available in this build/.test(error.message)) throw error;
    console.log(`note: seeding skipped (${error.message})`);
  }
}

const SECTION_TEXTS = {
  en: { sections: ['General', 'Appearance', 'Gateway and routing', 'About'], tabs: ['Decision model', 'Gateway settings', 'Model speed tests'] },
  'zh-CN': { sections: ['通用', '外观', '网关与路由', '关于'], tabs: ['决策模型', '网关设置', '模型测速'] },
};

/** Every section of the settings dialog (and each gateway tab): a screenshot and the overflow check. */
async function settingsSections(page, dialog, label, file, language, theme, withAxe) {
  const { sections, tabs } = SECTION_TEXTS[language];
  for (const [index, name] of sections.entries()) {
    await dialog.getByRole('navigation').getByRole('button', { name }).click();
    const shots = index === 2 ? tabs : [null];
    for (const tab of shots) {
      if (tab) await dialog.getByRole('tab', { name: tab }).click();
      await page.evaluate(() => document.fonts.ready);
      const suffix = tab ? `${index}-${shots.indexOf(tab)}` : `${index}`;
      await page.screenshot({ animations: 'disabled', path: join(out(), `${file}-settings-${suffix}.png`) });
      const overflow = await overflowReport(page);
      check(overflow.length === 0, `${label}: settings "${name}${tab ? ` / ${tab}` : ''}" fits ${overflow.join('; ')}`);
      if (withAxe) await axeCheck(page, check, theme, `${label}: settings "${name}${tab ? ` / ${tab}` : ''}"`);
    }
  }
  await dialog.getByRole('navigation').getByRole('button', { name: sections[0] }).click();
}

/** Settings behaviour in the page itself: preferences at once, the gateway form's checks. */
async function settingsBehaviour(launcher, url) {
  const app = await openApp(launcher, url, { language: 'en', theme: 'dark', width: 1260, height: 800 });
  const { page } = app;
  await page.keyboard.press('Control+Comma');
  const dialog = page.locator('dialog.settings-dialog[open]');
  await dialog.getByRole('navigation').getByRole('button', { name: 'Appearance' }).click();
  await dialog.getByRole('button', { name: 'Light' }).click();
  check((await page.getAttribute('html', 'data-theme')) === 'light', 'settings: the theme applies at once');
  await dialog.getByRole('button', { name: 'Dark' }).click();
  await dialog.getByRole('navigation').getByRole('button', { name: 'Gateway and routing' }).click();
  await dialog.getByRole('tab', { name: 'Gateway settings' }).click();
  const running = (await page.getByTestId('gateway-status').textContent()) !== 'Proxy stopped';
  check(await dialog.getByLabel('Connection timeout (seconds)').isDisabled() === running,
    `settings: the connection time-out is ${running ? 'locked while the gateway runs' : 'editable while it is stopped'}`);
  const attempts = dialog.getByLabel('Maximum attempts per request');
  const save = dialog.getByRole('button', { name: 'Save gateway settings' });
  for (const value of ['0', '17', '2.5']) {
    await attempts.fill(value);
    await save.click();
    const blocked = await attempts.evaluate((el) => !el.validity.valid && el.matches(':invalid'));
    check(blocked && (await dialog.getByRole('status').count()) === 0, `settings: ${value} attempts keep the form from being submitted`);
  }
  await attempts.fill('5');
  await save.click();
  await dialog.getByRole('status').waitFor({ timeout: 10_000 });
  check((await dialog.getByRole('status').textContent()) === 'Saved', 'settings: a valid form saves');
  await dialog.getByRole('navigation').getByRole('button', { name: 'General' }).click();
  await dialog.locator('#settings-language').click();
  await page.getByRole('option', { name: '简体中文' }).click();
  check(await dialog.getByRole('heading', { name: '设置' }).isVisible(), 'settings: the language applies at once');
  check(app.problems.length === 0, `settings: no page errors ${app.problems.join('; ')}`);
  await app.close();
}

let outDir = null;
const out = () => outDir;

async function main() {
  if (!existsSync(CHROMIUM)) {
    console.log(`skipped: ${CHROMIUM} is missing (scripts/install-deps installs chromium)`);
    process.exit(77);
  }
  if (mode === 'demo' && !existsSync(join(webRoot, 'dist', 'index.html'))) {
    throw new Error('web/dist is missing: run scripts/build (or scripts/build-web) first');
  }
  const out = artifactsDir(repoRoot);
  outDir = out;
  let target;
  if (mode === 'demo') {
    const server = await startStaticServer(join(webRoot, 'dist'));
    target = { url: server.url, close: server.close, startRequests: null };
  } else {
    if (!binary) throw new Error('usage: run.mjs --serve <path to vantrel>');
    target = await startServeUi(binary, {
      distDir: join(webRoot, 'dist'),
      // A directory where the agent-configuration lock file belongs makes the
      // reconnection at start fail: the lifecycle error the page must show once.
      prepareHome: (home) => mkdirSync(join(home, '.vantrel', 'agent-config.lock'), { recursive: true }),
    });
    if (target.proxied) console.log('note: the binary serves its placeholder page; web/dist is served by the suite, /ipc goes to the binary');
  }
  const launcher = await launchBrowser();
  const frameTimes = [];
  try {
    if (mode === 'serve') {
      const app = await openApp(launcher, target.url, { language: 'en', theme: 'dark', width: 1260, height: 800 });
      await app.firstAlert;
      check(/./.test(app.alerts[0] ?? ''), `serve: the lifecycle error raised at start is shown (${app.alerts[0]})`);
      check(!(await app.page.evaluate(() => location.href)).includes('token'), 'serve: the token left the address bar');
      check(await app.page.evaluate(() => Object.keys(localStorage).every((k) => !localStorage.getItem(k).includes(sessionStorage.getItem('vantrel.ui.token')))),
        'serve: the token is not in localStorage');
      await app.page.reload();
      await app.page.waitForSelector('[data-testid="frame"]');
      await app.page.getByTestId('gateway-status').waitFor();
      await app.page.evaluate(() => fetch('/ipc/get_snapshot', { method: 'POST', headers: { Authorization: `Bearer ${sessionStorage.getItem('vantrel.ui.token')}` }, body: '{}' }).then((r) => r.text()));
      check(app.alerts.length === 1, `serve: the lifecycle error is shown once (${app.alerts.length})`);
      await app.close();
      rmSync(join(target.home, '.vantrel', 'agent-config.lock'), { recursive: true, force: true });
      await seed(target, check);
    }
    // Looks: English dark and Chinese light, both sizes.
    for (const [language, theme] of [['en', 'dark'], ['zh-CN', 'light']]) {
      for (const [width, height] of [[1260, 800], [960, 640]]) {
        const label = `${mode} ${language} ${theme} ${width}x${height}`;
        const app = await openApp(launcher, target.url, { language, theme, width, height });
        const probe = await app.page.evaluate(() => window.__probe);
        check(probe.bootBeforeFrame, `${label}: boot screen shown before the frame`);
        frameTimes.push(probe.frameAt);
        await app.page.evaluate(() => document.fonts.ready);
        await app.page.screenshot({ animations: 'disabled', path: join(out, `${mode}-${language}-${theme}-${width}x${height}.png`) });
        check((await app.page.getAttribute('html', 'lang')) === language, `${label}: document language ${language}`);
        check((await app.page.getAttribute('html', 'data-theme')) === theme, `${label}: theme ${theme}`);
        const overflow = await overflowReport(app.page);
        check(overflow.length === 0, `${label}: nothing overflows ${overflow.join('; ')}`);
        if (width === 1260) await axeCheck(app.page, check, theme, `${label}: view 1`);
        // Every view fits too.
        const entries = app.page.locator('.sidebar__nav .nav-item');
        for (let i = 1; i < (await entries.count()); i++) {
          await entries.nth(i).click();
          const viewOverflow = await overflowReport(app.page);
          check(viewOverflow.length === 0, `${label}: view ${i + 1} fits ${viewOverflow.join('; ')}`);
          if (width === 1260) await axeCheck(app.page, check, theme, `${label}: view ${i + 1}`);
          if (i === 4) await app.page.screenshot({ animations: 'disabled', path: join(out, `${mode}-${language}-${theme}-${width}x${height}-agents.png`) });
        }
        await entries.first().click();
        // Settings through the shortcut.
        await app.page.keyboard.press('Control+Comma');
        const dialog = app.page.locator('dialog.settings-dialog[open]');
        await dialog.waitFor({ timeout: 5000 });
        check(await dialog.getByRole('heading', { name: TEXTS[language].settings }).isVisible(), `${label}: Ctrl+, opens the settings dialog`);
        await app.page.screenshot({ animations: 'disabled', path: join(out, `${mode}-${language}-${theme}-${width}x${height}-settings.png`) });
        const dialogOverflow = await overflowReport(app.page);
        check(dialogOverflow.length === 0, `${label}: settings dialog fits ${dialogOverflow.join('; ')}`);
        // The language drop-down: its pop-over sits over the dialog; Escape closes only the pop-over.
        await dialog.locator('#settings-language').click();
        await app.page.getByRole('listbox').waitFor();
        await app.page.screenshot({ animations: 'disabled', path: join(out, `${mode}-${language}-${theme}-${width}x${height}-select.png`) });
        const popOverflow = await overflowReport(app.page);
        check(popOverflow.length === 0, `${label}: the open drop-down fits ${popOverflow.join('; ')}`);
        if (width === 1260) await axeCheck(app.page, check, theme, `${label}: the open drop-down`);
        await app.page.keyboard.press('Escape');
        check((await app.page.getByRole('listbox').count()) === 0 && (await dialog.count()) === 1,
          `${label}: Escape in the drop-down closes only the drop-down`);
        await settingsSections(app.page, dialog, label, `${mode}-${language}-${theme}-${width}x${height}`, language, theme, width === 1260);
        await app.page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached', timeout: 5000 });
        if (language === 'zh-CN') {
          const missing = await app.page.evaluate(() => window.__vantrelMissingTexts?.() ?? ['(recording off)']);
          check(missing.length === 0, `${label}: no missing translation ${JSON.stringify(missing)}`);
        }
        const after = await app.page.evaluate(() => window.__probe);
        check(after.csp.length === 0, `${label}: no policy violation ${after.csp.join('; ')}`);
        check(app.problems.length === 0, `${label}: no page errors ${app.problems.join('; ')}`);
        await app.close();
      }
    }

    await settingsBehaviour(launcher, target.url);

    // Gateway power: pause, start, stop, and a quick double press that starts once.
    for (const language of ['en', 'zh-CN']) {
      const text = TEXTS[language];
      const app = await openApp(launcher, target.url, { language, theme: language === 'en' ? 'dark' : 'light', width: 1260, height: 800 });
      const { page } = app;
      page.on('request', (request) => target.countRequest?.(request.url()));
      const power = page.locator('.power-button');
      const status = page.getByTestId('gateway-status');
      if ((await status.textContent()) !== TEXTS[language].online) {
        await power.click();
        await waitToast(page, text.started);
      }
      await power.click();
      await page.getByRole('menu').waitFor();
      await page.screenshot({ animations: 'disabled', path: join(out, `${mode}-${language}-gateway-menu.png`) });
      check(await page.getByRole('menuitem', { name: new RegExp(text.pause) }).evaluate((el) => el === document.activeElement),
        `${language}: the menu's first item has the focus`);
      await page.getByRole('menuitem', { name: new RegExp(text.pause) }).click();
      await waitToast(page, text.paused);
      await page.screenshot({ animations: 'disabled', path: join(out, `${mode}-${language}-toast-paused.png`) });
      check((await status.textContent()) === text.paused, `${language}: status reads paused`);
      await power.click();
      await waitToast(page, text.started);
      await power.click();
      await page.getByRole('menuitem', { name: new RegExp(text.stop) }).click();
      await waitToast(page, text.stopped);
      check((await page.getByRole('menu').count()) === 0, `${language}: the menu closes after the action`);
      const before = await page.evaluate(() => window.__probe.toasts.length);
      const starts = target.startRequests ? target.startRequests() : 0;
      await power.dblclick();
      await waitToast(page, text.started);
      await page.waitForFunction(() => !document.querySelector('.power-button')?.disabled);
      const toasts = await page.evaluate(() => window.__probe.toasts.slice());
      check(toasts.length - before === 1, `${language}: a double press shows one toast (${toasts.slice(before).join(' | ')})`);
      if (target.startRequests) check(target.startRequests() - starts === 1, `${language}: a double press calls start_proxy once`);
      const probe = await page.evaluate(() => window.__probe);
      check(probe.csp.length === 0, `${language}: no policy violation during gateway actions`);
      check(app.problems.length === 0, `${language}: no page errors during gateway actions ${app.problems.join('; ')}`);
      if (language === 'zh-CN') {
        const missing = await page.evaluate(() => window.__vantrelMissingTexts?.() ?? ['(recording off)']);
        check(missing.length === 0, `${language}: no missing translation after gateway actions ${JSON.stringify(missing)}`);
      }
      await app.close();
    }

    // Logs, usage and the debug console against a scripted page host.
    await scriptedChecks(launcher, target.url, check, out);
    await narrowUsageChecks(launcher, target.url, check, out);
    if (mode === 'serve') await servedChecks(launcher, binary, join(webRoot, 'dist'), check, out);

    // Overview, routes and agents.
    if (mode === 'demo') await viewLooks(launcher, target.url, check, out, 'demo');
    await scriptedAgentChecks(launcher, target.url, check, out, join(webRoot, 'tests', 'browser', 'fixture-300x100.png'));
    await pickerChecks(launcher, target.url, check, out);
    if (mode === 'serve') await servedAgentChecks(launcher, binary, join(webRoot, 'dist'), check, out);

    // Providers and models: looks in both languages and sizes; the real commands in serve mode.
    await catalogLookChecks(launcher, target.url, mode, check, out);
    if (mode === 'serve') await catalogServedChecks(launcher, binary, join(webRoot, 'dist'), check, out);

    if (mode === 'demo') {
      // The desktop look: window chrome, rounded window, Ctrl+W closes (hides) the window.
      const { page, close } = await launcher.newPage({ viewport: { width: 1260, height: 800 }, colorScheme: 'dark' });
      await page.addInitScript(FAKE_WINDOW_SHELL);
      await page.goto(target.url);
      await page.waitForSelector('[data-testid="frame"]');
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ animations: 'disabled', path: join(out, 'demo-desktop-window-en-dark-1260x800.png') });
      check(await page.locator('.chrome-control').count() === 3, 'desktop: three window controls');
      check((await page.locator('.chrome-resize').count()) === 8, 'desktop: eight resize handles');
      await page.keyboard.press('Control+w');
      await page.keyboard.press('Control+Shift+w');
      await page.mouse.move(400, 16);
      await page.mouse.dblclick(400, 16);
      await page.mouse.move(1258, 400);
      await page.mouse.down();
      await page.mouse.up();
      const ops = await page.evaluate(() => window.__windowOps);
      check(ops.close === 1, `desktop: Ctrl+W closes once, Ctrl+Shift+W not at all (${ops.close})`);
      check(ops.toggleMaximize === 1, `desktop: a double-click on the drag strip toggles maximize once (${ops.toggleMaximize})`);
      check(ops.startResize.join() === 'East', `desktop: the right edge resizes East (${ops.startResize.join()})`);
      await close();
    }
    if (target.afterPages) await target.afterPages(launcher, check, out);
  } finally {
    await launcher.close();
    await target.upstream?.close();
    const exit = await target.close();
    if (mode === 'serve') check(exit === 0, `vantrel exits 0 on SIGTERM (got ${exit})`);
  }
  console.log(axeSummary());
  const sorted = frameTimes.filter((x) => x !== null).sort((a, b) => a - b);
  console.log(`navigation to frame: median ${sorted[Math.floor(sorted.length / 2)]?.toFixed(0)} ms, max ${sorted.at(-1)?.toFixed(0)} ms`);
  if (failures.length) {
    console.error(`${failures.length} check(s) failed`);
    process.exit(1);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
