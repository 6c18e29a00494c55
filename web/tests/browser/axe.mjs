// Accessibility checks of the browser suite: axe-core over the page as it
// stands. Serious and critical findings fail the suite, except contrast
// findings that one of the interface's fixed colours causes (listed below,
// the only exceptions). Every finding is counted per rule and theme for the
// summary printed at the end of the run.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Colours the interface shows exactly as given and may not adjust for
// contrast: the accent colours of both themes (buttons, selections and
// highlights in the accent, and text on them), the accent swatches of the
// settings dialog and the three window controls.
export const FIXED_COLOURS = new Set([
  '#f26122', '#e5551a', // orange: dark, light
  '#5b9dff', '#2563eb', // blue
  '#3fbf8a', '#138a5a', // green
  '#a184f5', '#7047d6', // violet
  '#3b82f6', '#239b72', '#9b72e8', // swatches (orange's is the dark accent)
  '#ff5f57', '#febc2e', '#28c840', // window controls
]);

const FAILING = new Set(['serious', 'critical']);

/** Whether a contrast finding comes from a fixed colour: one of its two sides is one. */
function causedByFixedColour(node) {
  const data = node.data;
  if (!data) return false;
  return FIXED_COLOURS.has(String(data.fgColor).toLowerCase()) || FIXED_COLOURS.has(String(data.bgColor).toLowerCase());
}

const tally = new Map(); // `${theme} ${rule}` -> { impact, nodes, excused }
const excusedPairs = new Set(); // `${theme} ${fg} on ${bg}`

/** Runs axe on the page; returns the findings that fail (a list of short texts) and counts all of them. */
export async function axeFailures(page, theme) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => ({
        impact: n.impact,
        target: n.target.join(' '),
        data: [...n.any, ...n.all, ...n.none].map((c) => c.data).find((d) => d && typeof d === 'object' && 'fgColor' in d) ?? null,
      })),
    }));
  });
  const failures = [];
  for (const v of violations) {
    const key = `${theme} ${v.id}`;
    const entry = tally.get(key) ?? { impact: v.impact, nodes: 0, excused: 0 };
    for (const node of v.nodes) {
      entry.nodes += 1;
      const excused = v.id === 'color-contrast' && causedByFixedColour(node);
      if (excused) {
        entry.excused += 1;
        excusedPairs.add(`${theme} ${node.data.fgColor} on ${node.data.bgColor}`);
      }
      if (!excused && FAILING.has(node.impact ?? v.impact)) {
        const colours = node.data ? ` ${node.data.fgColor} on ${node.data.bgColor} ${node.data.contrastRatio}:1` : '';
        failures.push(`${v.id} ${node.target}${colours}`);
      }
    }
    tally.set(key, entry);
  }
  return failures;
}

/** A check on the page as it stands: fails with the first few findings. */
export async function axeCheck(page, check, theme, label) {
  const failures = await axeFailures(page, theme);
  check(failures.length === 0, `${label}: no serious accessibility findings ${failures.slice(0, 6).join('; ')}${failures.length > 6 ? ` (+${failures.length - 6})` : ''}`);
}

/** The findings of the whole run, per theme and rule (elements found, of which excused). */
export function axeSummary() {
  if (tally.size === 0) return 'axe: no findings';
  const lines = [...tally.entries()].sort(([a], [b]) => a.localeCompare(b))
    .map(([key, e]) => `axe: ${key} (${e.impact}): ${e.nodes} found${e.excused ? `, ${e.excused} from fixed colours` : ''}`);
  const pairs = [...excusedPairs].sort().map((p) => `axe: from fixed colours: ${p}`);
  return [...lines, ...pairs].join('\n');
}
