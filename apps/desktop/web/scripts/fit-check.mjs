// Checks that nothing is pushed out of the window: the built page against
// the fake shell, on a store whose conversation titles are 300 characters
// without a break and whose thread titles are 200, at the smallest and the
// default window size, light and dark, in all five languages. For each it
// checks the detail of a conversation (its messages and its timeline):
//  - every header action, every text of the meta bar and "Remove from
//    thread" lie inside the viewport, whole;
//  - the title shows at most three lines and holds the whole title in its
//    tooltip;
//  - no text anywhere is laid out one character per line.
// One page serves the whole matrix; screenshots of each size and scheme in
// English and Japanese go to the results folder.
//
// `runFitCheck` returns the problems found, each naming its case.

import { join } from 'node:path';
import { FIXTURES, openStartedPage } from './shell-page.mjs';

export const SIZES = [
  { width: 940, height: 620 },
  { width: 1220, height: 800 },
];
export const LOCALES = ['en', 'zh-CN', 'zh-TW', 'ko', 'ja'];
const SHOT_LOCALES = new Set(['en', 'ja']);

/** A text of `length` characters without a place to break, such as an address. */
function unbroken(prefix, length) {
  const body = 'a1b2c3d4e5f6g7h8i9j0'.repeat(Math.ceil(length / 20));
  return `${prefix}${body}`.slice(0, length);
}

/** The fixtures with long titles: the store as a long-title user has it. */
export function longTitleFixtures() {
  const fixtures = structuredClone(FIXTURES);
  fixtures.conversations.forEach((entry, index) => {
    entry.title = unbroken(`https://example.invalid/${index}/`, 300);
    entry.displayTitle = null;
  });
  fixtures.threads.forEach((thread, index) => {
    thread.title = unbroken(`thread-${index}-`, 200);
  });
  return fixtures;
}

// Runs in the page: what lies out of view or is squeezed, in the shown view.
function fitProblems() {
  const problems = [];
  const width = window.innerWidth;
  const height = window.innerHeight;
  const name = (element) => (element.textContent || element.getAttribute('title') || element.className).trim().slice(0, 40);
  const whole = (element, what) => {
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) {
      problems.push(`${what} "${name(element)}" is not shown`);
    } else if (box.left < 0 || box.top < 0 || box.right > width + 0.5 || box.bottom > height + 0.5) {
      problems.push(`${what} "${name(element)}" lies out of view at ${[box.left, box.top, box.right, box.bottom].map(Math.round)}`);
    }
  };
  const actions = document.querySelectorAll('.detail-actions > button, .detail-actions .detail-handoff-wrap > .btn');
  if (actions.length !== 5) problems.push(`${actions.length} header actions`);
  actions.forEach((element) => whole(element, 'header action'));
  document.querySelectorAll('.detail-meta-bar > *').forEach((element) => {
    whole(element, 'meta bar item');
    if (element.tagName !== 'SELECT' && element.scrollWidth > element.clientWidth + 1) {
      problems.push(`meta bar text "${name(element)}" is cut`);
    }
  });
  const remove = document.querySelector('.timeline-header .btn.ghost');
  if (document.querySelector('.timeline-panel') !== null) {
    if (remove === null) problems.push('no "Remove from thread"');
    else whole(remove, 'timeline action');
  }

  const title = document.querySelector('.detail-title');
  if (title !== null) {
    const lineHeight = parseFloat(getComputedStyle(title).lineHeight);
    if (title.getBoundingClientRect().height > 3 * lineHeight + 1) problems.push('the title shows more than three lines');
    if (title.getAttribute('title') !== title.textContent) problems.push('the title tooltip is not the whole title');
  }

  // Text laid out one character per line: as many lines as characters.
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const chars = node.textContent.replace(/\s/g, '').length;
    if (chars < 2 || node.parentElement?.closest('option, textarea') != null) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
    if (lines.size >= 2 && chars / lines.size < 2) {
      problems.push(`"${node.textContent.trim().slice(0, 30)}" is laid out ${lines.size} lines for ${chars} characters`);
    }
  }
  return problems;
}

async function switchLanguage(page, locale) {
  await page.locator('.topbar-right .icon-btn').click();
  await page.locator('.modal select').first().selectOption(locale);
  await page.waitForFunction((tag) => document.querySelector('.modal select')?.value === tag, locale);
  await page.locator('.modal-header .icon-btn').click();
}

async function showTab(page, index) {
  await page.locator('.detail-tabs button').nth(index).click();
  await page.locator('.detail-tabs button.active').nth(0).waitFor();
  await page.waitForFunction((i) => document.querySelectorAll('.detail-tabs button')[i]?.classList.contains('active'), index);
}

export async function runFitCheck(context, origin, dir, watch) {
  const problems = [];
  const page = await openStartedPage(context, origin, watch, longTitleFixtures());
  // The Codex conversation: a project label, masked secrets and a thread.
  await page.locator('.conv-card', { hasText: 'https://example.invalid/0/' }).click();
  await page.locator('.detail-title', { hasText: 'https://example.invalid/0/' }).waitFor();
  try {
    for (const locale of LOCALES) {
      await page.setViewportSize(SIZES[1]);
      await switchLanguage(page, locale);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (const scheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme: scheme });
          const at = `${locale} ${size.width}x${size.height} ${scheme}`;
          for (const [tab, view] of [[0, 'messages'], [2, 'timeline']]) {
            await showTab(page, tab);
            for (const problem of await page.evaluate(fitProblems)) problems.push(`${at} ${view}: ${problem}`);
            if (SHOT_LOCALES.has(locale)) {
              await page.screenshot({ path: join(dir, `fit-${locale}-${size.width}-${view}-${scheme}.png`) });
            }
          }
        }
      }
    }
  } finally {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.close();
  }
  return problems;
}
