// Updates end to end: a copy of the test build of `vantrel --serve-ui`, a
// loopback update server, and a release signed at test time by minisign.
//   node tests/browser/updates.mjs <vantrel test build>
// The copy is what gets replaced, so the built binary stays as it was.
// Screenshots go to build/ui-artifacts/; any failed check exits 1.
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { artifactsDir, CHROMIUM, launchBrowser, openApp } from './harness.mjs';
import { CODEX_CONFIG, prepareAgentsHome } from './overview-routes-agents.mjs';
import { startServeUi } from './serve-ui.mjs';

const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const repoRoot = resolve(webRoot, '..');
const binary = process.argv[2];

const failures = [];
function check(condition, what) {
  if (!condition) failures.push(what);
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}`);
}

const MARKER = 'VANTREL_UPDATED_RELEASE';

/** The "release": a script that prints the marker and its pid, padded so the download comes in many pieces. */
function releaseScript() {
  const padding = `${'#'.repeat(1023)}\n`.repeat(1536);
  return `#!/bin/sh\necho "${MARKER} pid=$$"\nexit 0\n${padding}`;
}

/** Serves the manifest and the release; the release in paced pieces so the page sees the progress rise. */
async function startUpdateServer(release) {
  const state = { manifest: '{}' };
  const server = createServer(async (req, res) => {
    if (req.url === '/latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(state.manifest);
      return;
    }
    if (req.url === '/vantrel-0.2.0') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': release.length });
      const piece = 64 * 1024;
      for (let at = 0; at < release.length; at += piece) {
        if (!res.write(release.subarray(at, at + piece))) await new Promise((r) => res.once('drain', r));
        await new Promise((r) => setTimeout(r, 15));
      }
      res.end();
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { state, url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

/** The About section in English and Chinese at both window sizes; leaves the page in English at 1260 x 800. */
async function shootBoth(page, dialog, out, state) {
  const languages = [['en', 'English', 'General', 'About'], ['zh-CN', '简体中文', '通用', '关于']];
  for (const [index, [language]] of languages.entries()) {
    for (const [width, height] of [[1260, 800], [960, 640]]) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ animations: 'disabled', path: join(out, `updates-${language}-${state}-${width}x${height}.png`) });
    }
    // Over to the other language, through the General section's drop-down.
    const [, , general] = languages[index];
    const [, nextLabel, , nextAbout] = languages[(index + 1) % 2];
    await dialog.getByRole('navigation').getByRole('button', { name: general }).click();
    await dialog.locator('#settings-language').click();
    await page.getByRole('option', { name: nextLabel }).click();
    await dialog.getByRole('navigation').getByRole('button', { name: nextAbout }).click();
  }
  await page.setViewportSize({ width: 1260, height: 800 });
}

async function main() {
  if (!existsSync(CHROMIUM)) {
    console.log(`skipped: ${CHROMIUM} is missing`);
    process.exit(77);
  }
  if (!binary) throw new Error('usage: updates.mjs <vantrel test build>');
  const out = artifactsDir(repoRoot);
  const work = mkdtempSync(join(tmpdir(), 'vantrel-updates-'));
  const installed = join(work, 'vantrel');
  copyFileSync(binary, installed);
  chmodSync(installed, 0o750);

  execFileSync('minisign', ['-G', '-W', '-p', join(work, 'key.pub'), '-s', join(work, 'key.sec')], { stdio: 'ignore' });
  const release = Buffer.from(releaseScript());
  writeFileSync(join(work, 'release'), release);
  execFileSync('minisign', ['-S', '-s', join(work, 'key.sec'), '-m', join(work, 'release'), '-x', join(work, 'release.minisig'),
    '-t', 'timestamp:1 version:0.2.0 platform:linux-x86_64'], { stdio: 'ignore' });
  const signature = readFileSync(join(work, 'release.minisig')).toString('base64');
  const server = await startUpdateServer(release);
  const withoutPlatform = JSON.stringify({ version: '0.2.0', notes: 'Faster routing.', platforms: { 'darwin-aarch64': { url: `${server.url}/x`, signature } } });
  const good = JSON.stringify({ version: '0.2.0', notes: 'Faster routing.\nSafer updates.', platforms: { 'linux-x86_64': { url: `${server.url}/vantrel-0.2.0`, signature } } });
  server.state.manifest = withoutPlatform;

  // A temporary HOME with a Codex of the user's own, which gets connected
  // before installing: the installation must give its file back first.
  const target = await startServeUi(installed, {
    distDir: join(webRoot, 'dist'),
    prepareHome: prepareAgentsHome,
    env: (home) => ({
      PATH: `${join(home, 'bin')}:${process.env.PATH}`, SHELL: '/bin/sh',
      VANTREL_UPDATER_ENDPOINT: `${server.url}/latest.json`, VANTREL_UPDATER_PUBKEY: readFileSync(join(work, 'key.pub')).toString('base64'),
    }),
  });
  const codexConfig = join(target.home, '.codex', 'config.toml');
  const launcher = await launchBrowser();
  try {
    await target.ipc('start_proxy').catch(() => {});
    await target.ipc('save_provider', { provider: { id: 'fake', name: 'Fake upstream', kind: 'openai_compatible', base_url: `${server.url}/v1`,
      enabled: true, preset: '', api_type: '', test_model: 'fake-model', has_api_key: false }, apiKey: 'sk-test', creating: true, addTestModel: true });
    const model = `model/${(await target.ipc('get_snapshot')).models[0].id}`;
    await target.ipc('connect_agent', { id: 'codex', routeId: model, routeIds: [model], onlyConnected: false });
    check(readFileSync(codexConfig, 'utf8') !== CODEX_CONFIG, 'the fixture Codex is connected (its configuration rewritten on disk)');
    const app = await openApp(launcher, target.url, { language: 'en', theme: 'dark', width: 1260, height: 800, autoCheckUpdates: true });
    const { page } = app;
    await page.keyboard.press('Control+Comma');
    const dialog = page.locator('dialog.settings-dialog[open]');
    await dialog.getByRole('button', { name: 'About' }).click();
    const panel = dialog.getByTestId('update-panel');
    const button = panel.getByRole('button');

    // The automatic check 3 s after start meets a manifest without this platform.
    await panel.getByRole('alert').waitFor({ timeout: 20_000 });
    check((await panel.getByRole('alert').textContent()) === 'This release does not include an update for your platform yet.',
      'the automatic check after start shows the missing-platform text for a manifest without this platform');

    server.state.manifest = good;
    await button.click();
    await panel.getByRole('heading', { name: 'Version 0.2.0 is available' }).waitFor({ timeout: 20_000 });
    check(true, 'a newer signed release shows "Version 0.2.0 is available"');
    check((await panel.locator('pre').textContent()) === 'Faster routing.\nSafer updates.', 'the release notes are shown as they came');
    await shootBoth(page, dialog, out, 'available');

    // Every text of the progress line while installing, as the page showed it.
    await page.evaluate(() => {
      window.__updateLines = [];
      const line = document.querySelector('[data-testid="update-line"]');
      // Several figures can be drawn within one task: each record's old value is one of them.
      const record = (records) => {
        for (const r of records) if (r.type === 'characterData') window.__updateLines.push(r.oldValue);
        window.__updateLines.push(line.textContent);
      };
      new MutationObserver(record).observe(line, { childList: true, characterData: true, characterDataOldValue: true, subtree: true });
    });
    await button.click();
    await panel.getByText(/Downloading and installing… \d+%/).waitFor();
    // Installing began only after stopping the gateway, which gave Codex its own file back.
    check(readFileSync(codexConfig).equals(Buffer.from(CODEX_CONFIG)), 'by the time the download runs, Codex\'s configuration is back byte for byte');
    await page.screenshot({ animations: 'disabled', path: join(out, 'updates-en-installing.png') });
    await panel.getByRole('heading', { name: 'Update installed' }).waitFor({ timeout: 60_000 });
    const lines = await page.evaluate(() => window.__updateLines);
    const percents = lines.map((l) => /(\d+)%$/.exec(l)).filter(Boolean).map((m) => Number(m[1]));
    check(percents[0] === 0, `the progress starts at 0 % (${percents.slice(0, 3).join(', ')})`);
    check(percents.every((p, i) => i === 0 || p >= percents[i - 1]), 'the progress never falls');
    const beforeEnd = percents.slice(0, percents.lastIndexOf(99) + 1);
    check(Math.max(...beforeEnd) <= 99 && percents.indexOf(100) > percents.lastIndexOf(99),
      `the progress stays at most 99 % until the installation completes, then shows 100 % (${[...new Set(percents)].slice(-3).join(', ')})`);
    check(new Set(percents).size >= 3, `the progress rises in steps (${new Set(percents).size} figures)`);
    check(lines.at(-1) === 'Restart Vantrel when your agents have finished their requests.', 'the panel then asks for a restart');
    await shootBoth(page, dialog, out, 'installed');

    check(readFileSync(installed).equals(release), 'the installed executable is the signed release');
    check((statSync(installed).mode & 0o777) === 0o750, 'the executable keeps its mode');
    const snapshot = await target.ipc('get_snapshot');
    check(snapshot.proxy.running === false, 'the gateway was stopped before installing');
    check(snapshot.agents.find((a) => a.id === 'codex')?.connected === false, 'Codex is no longer connected after installing');

    // The restart replaces this process, which ends the page's call without
    // an answer: the page takes that as the restart it asked for.
    await button.click();
    await target.exited;
    await page.waitForFunction(() => {
      const panelNow = document.querySelector('[data-testid="update-panel"]');
      return panelNow?.querySelector('[role="alert"]') || panelNow?.querySelector('button')?.disabled;
    }, null, { timeout: 20_000 });
    const alert = panel.getByRole('alert');
    check(await alert.count() === 0, `a restart that happened is not reported as a failure ${await alert.count() ? await alert.textContent() : ''}`);
    check(await button.isDisabled(), 'the restart button is not offered again');
    check(await panel.getByRole('heading', { name: 'Update installed' }).count() === 1, 'the panel still says the update is installed');
    await shootBoth(page, dialog, out, 'restarted');
    const printed = target.stdout();
    check(printed.includes(`${MARKER} pid=${target.pid}`), `the restart ran the new file under the same pid (${printed.split('\n').filter((l) => l.includes(MARKER)).join('; ')})`);
    check(app.problems.filter((p) => !/Failed to fetch|ERR_|net::/.test(p)).length === 0, `no page errors ${app.problems.join('; ')}`);
    await app.close();
  } finally {
    await launcher.close();
    server.close();
    await target.close();
    rmSync(work, { recursive: true, force: true });
  }
  if (failures.length) {
    console.error(`${failures.length} check(s) failed`);
    process.exit(1);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
