// The built page against the fake shell of tests/fake-shell.mjs, for the
// browser checks: the store fixtures, and a page opened on them that has
// finished its start-up (the four conversations listed and the start-up
// scan over).

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { installFakeShell } from '../tests/fake-shell.mjs';

export const FIXTURES = JSON.parse(readFileSync(fileURLToPath(new URL('../tests/fixtures.json', import.meta.url)), 'utf8'));

/** A new page of `context` on `fixtures`; `watch` attaches the caller's listeners first. */
export async function openStartedPage(context, origin, watch, fixtures = FIXTURES) {
  const page = await context.newPage();
  watch(page);
  await page.addInitScript(installFakeShell, fixtures);
  await page.goto(`${origin}/`);
  await page.locator('.conv-card').nth(3).waitFor();
  await page.locator('.topbar-right .btn:not([disabled])').waitFor();
  return page;
}
