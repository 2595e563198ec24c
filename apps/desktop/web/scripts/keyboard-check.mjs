// Works the page with the keyboard alone, from its start: Tab and Enter
// open and close the settings (the focus goes into the dialog and comes back
// to its button), choose a conversation, reach that card's handoff button and
// open its menu, whose first entry Tab reaches next. Screenshots of the
// settings and the menu as reached from the keyboard go to the results. After every key the
// focused element must show a ring (a computed outline or box shadow), and
// Tab must never stop on the handoff button of a card that is neither
// hovered nor focused.
//
// `runKeyboardCheck` returns the problems found.

import { join } from 'node:path';
import { openStartedPage } from './shell-page.mjs';
const MAX_TABS = 80;

// Runs in the page: the focused element and whether it shows a ring.
function focusState() {
  const element = document.activeElement;
  if (element === null || element === document.body) return { where: 'body', ring: true };
  const style = getComputedStyle(element);
  const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
  const card = element.closest('.conv-card');
  const cards = [...document.querySelectorAll('.conv-card')];
  return {
    where: `${element.tagName.toLowerCase()}.${element.className}`.slice(0, 60),
    text: (element.getAttribute('aria-label') ?? element.textContent ?? '').trim().slice(0, 40),
    ring: outline || style.boxShadow !== 'none',
    settingsButton: element.matches('.topbar-right .icon-btn'),
    inDialog: element.closest('.modal') !== null,
    dialogClose: element.matches('.modal-header .icon-btn'),
    card: element.matches('.conv-card') ? cards.indexOf(element) : -1,
    handoffButtonOf: element.matches('.hover-handoff-btn') ? cards.indexOf(card) : -1,
    menuItem: element.matches('.handoff-popover .popover-item'),
  };
}

export async function runKeyboardCheck(context, origin, dir, watch) {
  const problems = [];
  const page = await openStartedPage(context, origin, watch);

  const press = async (key) => {
    await page.keyboard.press(key);
    const state = await page.evaluate(focusState);
    if (!state.ring) problems.push(`no focus ring on ${state.where} "${state.text}" after ${key}`);
    return state;
  };
  // A card's handoff button is reached only from its card, which shows it.
  const tabUntil = async (wanted, what) => {
    let previous = await page.evaluate(focusState);
    for (let tabs = 0; tabs < MAX_TABS; tabs += 1) {
      const state = await press('Tab');
      if (state.handoffButtonOf >= 0 && previous.card !== state.handoffButtonOf) {
        problems.push(`Tab stopped on the hidden handoff button of card ${state.handoffButtonOf}`);
      }
      if (wanted(state)) return state;
      previous = state;
    }
    throw new Error(`Tab did not reach ${what}`);
  };

  try {
    await tabUntil((state) => state.settingsButton, 'the settings button');
    let state = await press('Enter');
    if (!state.inDialog) throw new Error(`the settings did not take the focus: ${JSON.stringify(state)}`);
    await page.keyboard.press('Tab');
    await page.screenshot({ path: join(dir, 'keyboard-settings.png') });
    await page.keyboard.press('Shift+Tab');
    if (!state.dialogClose) state = await tabUntil((s) => s.dialogClose, 'the close button of the settings');
    state = await press('Enter');
    if ((await page.locator('.modal').count()) !== 0) throw new Error('Enter on the close button left the settings open');
    if (!state.settingsButton) problems.push(`the focus did not return to the settings button: ${JSON.stringify(state)}`);

    state = await tabUntil((s) => s.card === 1, 'the second card');
    await press('Enter');
    const selected = await page.evaluate(() => [...document.querySelectorAll('.conv-card')].findIndex((card) => card.classList.contains('selected')));
    if (selected !== 1) problems.push(`Enter on the second card selected card ${selected}`);
    const title = await page.locator('.conv-card').nth(1).locator('.conv-title').textContent();
    await page.locator('.detail-title', { hasText: title }).waitFor();

    state = await press('Tab');
    if (state.handoffButtonOf !== 1) throw new Error(`Tab from the card went to ${JSON.stringify(state)}, not its handoff button`);
    await press('Enter');
    await page.locator('.conv-card').nth(1).locator('.handoff-popover').waitFor();
    state = await press('Tab');
    if (!state.menuItem) problems.push(`Tab from the handoff button went to ${JSON.stringify(state)}, not the menu`);
    await page.screenshot({ path: join(dir, 'keyboard-menu.png') });
  } finally {
    await page.close();
  }
  return problems;
}
