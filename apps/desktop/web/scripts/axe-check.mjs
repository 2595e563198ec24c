// Runs axe-core over the built page against the fake shell, light and dark:
// the main view with a conversation's detail, its open handoff menu, and
// each dialog (settings, MCP setup over the settings, handoff preview,
// delete confirmation, refinement). A violation of impact "serious" or
// "critical" is a problem; lesser ones are left to review.
//
// `runAxeCheck` returns the problems found, each naming its view.

import AxeBuilder from '@axe-core/playwright';
import { openStartedPage } from './shell-page.mjs';
const BLOCKING = new Set(['serious', 'critical']);

async function violations(page, view, within) {
  // The page has no frames, so axe runs in the page itself, without the
  // blank page it would open to merge the results of frames.
  const builder = new AxeBuilder({ page }).setLegacyMode();
  if (within !== null) builder.include(within);
  const results = await builder.analyze();
  return results.violations
    .filter((violation) => BLOCKING.has(violation.impact))
    .map((violation) => {
      const where = violation.nodes.slice(0, 4).map((node) => node.target.join(' ')).join(', ');
      return `${view}: ${violation.id} (${violation.impact}) ${violation.help}, at ${where}`;
    });
}

const closeTopDialog = (page) => page.locator('.modal-header .icon-btn').last().click();

/**
 * The views to check: each opens its view, and `close` leaves the main view
 * again. The main view is checked whole; in the others only what they add.
 */
const VIEWS = [
  ['main view with the detail', async () => {}, async () => {}, null],
  [
    'handoff menu',
    (page) => page.locator('.detail-handoff-wrap .btn.primary').click(),
    (page) => page.keyboard.press('Escape'),
    '.handoff-popover',
  ],
  ['settings', (page) => page.locator('.topbar-right .icon-btn').click(), closeTopDialog, '.modal-backdrop'],
  [
    'MCP setup',
    async (page) => {
      await page.locator('.topbar-right .icon-btn').click();
      await page.locator('.mcp-row .btn.secondary').first().click();
      await page.locator('.modal').nth(1).waitFor();
    },
    async (page) => {
      await closeTopDialog(page);
      await closeTopDialog(page);
    },
    '.modal-backdrop',
  ],
  [
    'handoff preview',
    async (page) => {
      await page.locator('.detail-handoff-wrap .btn.primary').click();
      await page.locator('.detail-handoff-wrap .popover-item', { hasText: 'ChatGPT' }).click();
      await page.locator('.preview-textarea').waitFor();
    },
    closeTopDialog,
    '.modal-backdrop',
  ],
  ['delete confirmation', (page) => page.locator('.detail-actions .icon-btn.danger').click(), closeTopDialog, '.modal-backdrop'],
  [
    'refinement',
    async (page) => {
      await page.locator('.detail-actions .btn.secondary').click();
      await page.locator('.modal select, .modal .cli-guide-row').first().waitFor();
    },
    closeTopDialog,
    '.modal-backdrop',
  ],
];

export async function runAxeCheck(context, origin, _dir, watch) {
  const problems = [];
  const page = await openStartedPage(context, origin, watch);
  await page.locator('.detail-title').waitFor();
  try {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [view, open, close, within] of VIEWS) {
        await open(page);
        // Let the dialogs' and buttons' transitions end before looking.
        await page.waitForTimeout(250);
        problems.push(...(await violations(page, `${scheme} ${view}`, within)));
        await close(page);
        if ((await page.locator('.modal, .handoff-popover').count()) !== 0) {
          throw new Error(`${view} did not close`);
        }
      }
    }
  } finally {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.close();
  }
  return problems;
}
