// Drives the built page against the fake shell of tests/fake-shell.mjs, as a
// user would: start-up, the language switch, settings, search, curation,
// handoffs with and without the preview, refinement, task threads, deletion,
// the source switch and a scan that fails, and a click through the toast on
// what lies under it. Each step checks what the page
// shows and the exact JSON of the commands it sent. Takes screenshots of the main window, the
// memory card, the timeline, the preview dialog and the settings dialog in
// both colour schemes.
//
// `runShellScenario` throws an Error naming the first step that failed.

import { join } from 'node:path';
import { installFakeShell } from '../tests/fake-shell.mjs';
import { FIXTURES } from './shell-page.mjs';

const C1 = 'conv_1111111111111111'; // Codex, two redacted secrets, in "Release 0.2"
const C2 = 'conv_2222222222222222'; // Claude Code, markup in its title and messages
const C4 = 'conv_4444444444444444'; // Claude Code, newest, in "Desktop shell"
const HOSTILE_TITLE = FIXTURES.conversations[1].title;

function check(condition, what, seen) {
  if (!condition) throw new Error(seen === undefined ? what : `${what}: ${JSON.stringify(seen)}`);
}

function equal(actual, expected, what) {
  check(JSON.stringify(actual) === JSON.stringify(expected), `${what}: expected ${JSON.stringify(expected)}`, actual);
}

/** The recorded calls, as { cmd, json }. */
const calls = (page) => page.evaluate(() => window.__fake.calls.map((call) => ({ ...call })));

/** Runs an action and returns the calls it caused once `settled` holds for them. */
async function callsOf(page, action, settled) {
  const before = (await calls(page)).length;
  await action();
  let made = [];
  for (let tries = 0; tries < 100; tries += 1) {
    made = (await calls(page)).slice(before);
    if (settled(made)) {
      // Give a late extra call the chance to show up.
      await page.waitForTimeout(150);
      return (await calls(page)).slice(before);
    }
    await page.waitForTimeout(30);
  }
  throw new Error(`calls did not settle: ${JSON.stringify(made)}`);
}

const has = (cmd) => (made) => made.some((call) => call.cmd === cmd);
const jsonOf = (made, cmd) => made.filter((call) => call.cmd === cmd).map((call) => call.json);

async function toast(page, text) {
  await page.locator('.toast', { hasText: text }).waitFor();
}

async function shoot(page, dir, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(100);
    await page.screenshot({ path: join(dir, `${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

/** Text the page shows, the option lists of selectors excepted. */
function shownText() {
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const parts = [];
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    if (node.parentElement?.closest('option, script, style') == null) parts.push(node.textContent);
  }
  const attributes = [...document.querySelectorAll('[placeholder], [title], [aria-label]')].flatMap((element) =>
    ['placeholder', 'title', 'aria-label'].map((name) => element.getAttribute(name) ?? ''),
  );
  return [...parts, ...attributes].join('\n');
}
const HAN = /[\u3400-\u9fff]/;

async function selectCard(page, conversationId) {
  const title = FIXTURES.conversations.find((entry) => entry.id === conversationId);
  await page.locator('.conv-card', { hasText: title.displayTitle ?? title.title }).first().click();
  await page.locator('.detail-title', { hasText: title.displayTitle ?? title.title }).waitFor();
}

async function startUp(page) {
  await page.locator('.conv-card').nth(3).waitFor();
  await page.locator('.topbar-right .btn:not([disabled])').waitFor();
  await page.locator('.detail-title', { hasText: 'Tray icon on Linux' }).waitFor();
  const made = await calls(page);
  equal(
    made.slice(0, 2).map((call) => call.cmd),
    ['get_bootstrap_state', 'list_conversations'],
    'start-up begins with the bootstrap state and the list, together',
  );
  equal(
    made[1].json,
    '{"payload":{"sourceId":null,"pinnedOnly":false,"favoritedOnly":false,"limit":150}}',
    'the first list call',
  );
  check(made.some((call) => call.cmd === 'scan_now' && call.json === '{}'), 'start-up scans', made);
  equal(await page.locator('.conv-card.selected .conv-title').textContent(), 'Tray icon on Linux', 'the first card is selected');
  check(HAN.test(await page.evaluate(shownText)), 'the page starts in Simplified Chinese');
  equal(await page.locator('.footer-status-row .pill.ok').textContent(), '扩展已连接', 'the extension shows as connected');
}

async function settingsAndLanguage(page, dir) {
  await page.locator('.topbar-right .icon-btn').click();
  const made = await callsOf(page, () => page.locator('.modal select').selectOption('en'), has('save_settings'));
  equal(
    jsonOf(made, 'save_settings'),
    ['{"settings":{"locale":"en","autostart":false,"desensitizeDefault":true,"firstLocalToCloudPreviewDone":false,"alwaysPreviewBeforePush":false,"defaultMaxChars":12000}}'],
    'the language switch saves the whole settings',
  );
  await page.locator('.modal-header h3', { hasText: 'Settings' }).waitFor();
  const text = await page.evaluate(shownText);
  check(!HAN.test(text), 'every text is English after the switch', text.split('\n').filter((line) => HAN.test(line)));

  equal(await page.locator('.setting-item strong').textContent(), '12000', 'the stored budget is shown as stored');
  equal(await page.locator('.mcp-row').count(), 4, 'one MCP row per MCP-capable agent');
  equal(await page.locator('.browser-pills .pill').allTextContents(), [' Chrome', ' Brave'], 'the detected browsers');
  await shoot(page, dir, 'settings');

  let saved = await callsOf(page, () => page.getByText('Launch Quorvel at login').click(), has('save_settings'));
  check(jsonOf(saved, 'save_settings')[0].includes('"autostart":true'), 'the autostart box saves', saved);
  await page.locator('.modal input[type=range]').focus();
  saved = await callsOf(page, () => page.keyboard.press('ArrowRight'), has('save_settings'));
  const budget = JSON.parse(jsonOf(saved, 'save_settings')[0]).settings.defaultMaxChars;
  check((budget - 2048) % 1024 === 0 && budget > 12000, 'the slider saves a position', saved);
  equal(await page.locator('.setting-item strong').textContent(), String(budget), 'the budget text follows the slider');

  // A failed MCP setup keeps its dialog open above the settings, with the snippet.
  await page.locator('.mcp-row', { hasText: 'Cursor' }).getByText('Configure MCP').click();
  await page.getByText('Auto-configure local MCP for Cursor').waitFor();
  equal(await page.locator('.modal-backdrop').count(), 2, 'the MCP dialog lies over the settings');
  await page.getByText('Backup & write config').click();
  await toast(page, 'Could not update Cursor config (config_parse_failed). Use the manual snippet below.');
  await page.locator('.snippet-box', { hasText: 'quorvel_handoff' }).waitFor();
  await page.locator('.modal-backdrop').last().getByText('Cancel').click();

  await page.locator('.mcp-row', { hasText: 'Claude Code' }).getByText('Configure MCP').click();
  await page.getByText('Backup & write config').click();
  await toast(page, 'MCP configured for Claude Code. Restart the client if needed.');
  equal(await page.locator('.modal-backdrop').count(), 1, 'a successful MCP setup closes its dialog');
  await page.locator('.mcp-row', { hasText: 'Claude Code' }).locator('.pill.ok').waitFor();

  const idBox = page.getByPlaceholder('Chrome extension ID (32 letters, copy it from chrome://extensions)');
  await idBox.fill('not an id');
  await page.getByText('Register host').click();
  await toast(page, 'Enter a valid Chrome extension ID (alphanumeric).');
  await idBox.fill('abcdefghijklmnopabcdefghijklmnop');
  saved = await callsOf(page, () => page.getByText('Register host').click(), has('register_native_messaging'));
  equal(jsonOf(saved, 'register_native_messaging'), ['{"extensionId":"abcdefghijklmnopabcdefghijklmnop"}'], 'registration');
  await toast(page, 'Registered Native Messaging host for detected browsers.');
  equal(await page.locator('.browser-pills .pill.ok').count(), 2, 'both detected browsers registered');

  await page.locator('.modal-backdrop').click({ position: { x: 8, y: 8 } });
  equal(await page.locator('.modal-backdrop').count(), 0, 'a click on the veil closes the settings');
}

async function search(page) {
  const box = page.getByPlaceholder('Search conversations across Agents (⌘K)');
  await page.locator('.brand-title').click();
  await page.keyboard.press('Control+k');
  check(await box.evaluate((element) => element === document.activeElement), 'Ctrl+K focuses the search box');
  const made = await callsOf(page, () => page.keyboard.type('Tray', { delay: 40 }), (list) => jsonOf(list, 'list_conversations').length >= 4);
  equal(
    jsonOf(made, 'list_conversations').map((json) => JSON.parse(json).payload.search),
    ['T', 'Tr', 'Tra', 'Tray'],
    'one list call per keystroke',
  );
  equal(await page.locator('.conv-card').count(), 1, 'the search narrows the list');
  const cleared = await callsOf(page, () => page.locator('.topbar-search .icon-btn').click(), has('list_conversations'));
  equal(
    jsonOf(cleared, 'list_conversations'),
    ['{"payload":{"sourceId":null,"pinnedOnly":false,"favoritedOnly":false,"limit":150}}'],
    'clearing the search',
  );
  await page.locator('.conv-card').nth(3).waitFor();
}

async function hostileText(page) {
  await page.locator('.conv-card').nth(2).click();
  await page.locator('.msg-bubble').nth(1).waitFor();
  const seen = await page.evaluate(() => ({
    title: document.querySelector('.detail-title')?.textContent,
    messages: [...document.querySelectorAll('.msg-text')].map((element) => element.textContent),
    preview: document.querySelector('.conv-card.selected .conv-preview')?.textContent,
    images: document.querySelectorAll('img').length,
    scripts: document.body.querySelectorAll('script').length,
    bold: document.querySelectorAll('.card-list b').length,
    links: document.querySelectorAll('a').length,
    owned: window.__owned ?? null,
  }));
  equal(seen.title, HOSTILE_TITLE, 'the hostile title is shown as text');
  equal(seen.messages, FIXTURES.conversations[1].messages.map((message) => message.contentRedacted), 'hostile messages as text');
  equal(seen.preview, FIXTURES.conversations[1].previewText, 'the hostile preview as text');
  equal([seen.images, seen.scripts, seen.bold, seen.links, seen.owned], [0, 0, 0, 0, null], 'no element from stored text');
}

async function tabs(page) {
  await page.getByRole('tab', { name: 'Memory Card' }).click();
  await page.getByText('No Memory Card yet').waitFor();
  await page.getByRole('tab', { name: 'Handoff Timeline' }).click();
  await page.locator('.detail-pane .empty-state', { hasText: 'not part of a cross-Agent thread' }).waitFor();
  await page.getByRole('tab', { name: 'Messages' }).click();
  await page.locator('.message-stream').waitFor();
}

async function curation(page) {
  let made = await callsOf(page, () => page.getByTitle('Pin', { exact: true }).click(), has('get_conversation_detail'));
  equal(jsonOf(made, 'update_curation'), [`{"payload":{"conversationId":"${C2}","pinned":true}}`], 'pin');
  await page.getByTitle('Unpin').waitFor();
  equal(await page.locator('.conv-card').first().locator('.conv-title').textContent(), HOSTILE_TITLE, 'a pinned card comes first');

  await page.locator('.detail-title').dblclick();
  await page.getByLabel('Rename title').fill('  Markup sample  ');
  made = await callsOf(page, () => page.getByLabel('Rename title').press('Enter'), has('get_conversation_detail'));
  equal(jsonOf(made, 'update_curation'), [`{"payload":{"conversationId":"${C2}","displayTitle":"Markup sample"}}`], 'rename');
  await page.locator('.detail-title', { hasText: 'Markup sample' }).waitFor();

  await page.locator('.detail-title').dblclick();
  await page.getByLabel('Rename title').fill('   ');
  made = await callsOf(page, () => page.getByLabel('Rename title').press('Enter'), has('get_conversation_detail'));
  equal(jsonOf(made, 'update_curation'), [`{"payload":{"conversationId":"${C2}","displayTitle":null}}`], 'a blank title is sent as null');
  await page.waitForFunction((title) => document.querySelector('.detail-title')?.textContent === title, HOSTILE_TITLE);

  // A note the store refuses names the reason in the toast, which lies over
  // the note's save button; a click there reaches the button all the same
  // and saves the note kept in its field.
  await page.getByPlaceholder('Add a note or reminder for this conversation…').fill('  keep  blanks  ');
  await page.evaluate(() => window.__fake.refuseNext('update_curation', 'database is locked'));
  await page.locator('.note-row .btn').click();
  await toast(page, 'Could not save the change: database is locked');
  const save = await page.locator('.note-row .btn').boundingBox();
  const at = { x: save.x + save.width / 2, y: save.y + save.height / 2 };
  const covered = await page.evaluate(({ x, y }) => {
    const box = document.querySelector('.toast').getBoundingClientRect();
    return box.left <= x && x <= box.right && box.top <= y && y <= box.bottom;
  }, at);
  check(covered, 'the toast lies over the note\'s save button', { at, viewport: page.viewportSize() });
  made = await callsOf(page, () => page.mouse.click(at.x, at.y), has('list_conversations'));
  equal(jsonOf(made, 'update_curation'), [`{"payload":{"conversationId":"${C2}","userNote":"  keep  blanks  "}}`], 'a note keeps its blanks');
  await toast(page, 'Save');
}

async function handoffMenu(page) {
  await selectCard(page, C1);
  const detailButton = page.locator('.detail-handoff-wrap .btn.primary');
  await detailButton.click();
  const items = await page.locator('.detail-handoff-wrap .popover-item').evaluateAll((elements) =>
    elements.map((element) => [
      element.querySelector('.popover-item-name')?.textContent,
      element.querySelector('.popover-item-meta')?.textContent,
    ]),
  );
  equal(
    items,
    [
      ['CodexCurrent source', 'MCP'],
      ['Claude Code', 'MCP'],
      ['Antigravity', 'Not detected'],
      ['Cursor', 'MCP'],
      ['WorkBuddy', 'Clipboard'],
      ['DeepSeek Harness', 'Not detected'],
      ['Grok Bot', 'Not detected'],
      ['Doubao Work', 'Not detected'],
      ['ChatGPT', 'Auto inject'],
      ['Claude', 'Auto inject'],
      ['Gemini', 'Auto inject'],
      ['DeepSeek', 'Auto inject'],
    ],
    'the handoff targets and their delivery',
  );
  await page.keyboard.press('Escape');
  equal(await page.locator('.handoff-popover').count(), 0, 'Escape closes the menu');

  const card = page.locator('.conv-card', { hasText: 'Migrations' });
  await card.hover();
  await card.locator('.hover-handoff-btn').click();
  check(await card.evaluate((element) => element.classList.contains('menu-open')), 'the card shows its open menu');
  await page.locator('.footer-readonly').click();
  equal(await page.locator('.handoff-popover').count(), 0, 'a click on the page closes the menu');

  await detailButton.click();
  const made = await callsOf(
    page,
    () => page.locator('.detail-handoff-wrap .popover-item', { hasText: 'Claude Code' }).click(),
    has('execute_handoff'),
  );
  const prepared = jsonOf(made, 'prepare_handoff');
  equal(prepared, [`{"payload":{"conversationId":"${C1}","targetSourceId":"claude_code"}}`], 'prepare from the menu');
  const delivery = JSON.parse(jsonOf(made, 'execute_handoff')[0]).payload;
  equal(
    Object.keys(delivery),
    ['handoffId', 'fromConversationId', 'targetSourceId', 'payloadText', 'desensitized', 'previewConfirmed'],
    'a direct delivery sends no always-preview key',
  );
  equal([delivery.targetSourceId, delivery.desensitized, delivery.previewConfirmed], ['claude_code', true, false], 'direct delivery');
  await toast(page, 'Handoff prompt copied and Claude Code opened. Press ⌘V to send and pull context via MCP.');
}

async function previewDelivery(page, dir) {
  await page.locator('.detail-handoff-wrap .btn.primary').click();
  await page.locator('.detail-handoff-wrap .popover-item', { hasText: 'ChatGPT' }).click();
  await page.getByText('Review before sending to ChatGPT').waitFor();
  await page.getByText('This sends context from local Codex to cloud ChatGPT.', { exact: false }).waitFor();
  await page.getByText('2 secret pattern(s) automatically redacted').waitFor();
  const area = page.locator('.preview-textarea');
  check((await area.inputValue()).includes('[REDACTED:api_key]'), 'the preview is redacted');
  await shoot(page, dir, 'preview');

  await area.fill('edited once');
  const renewed = await callsOf(page, () => page.getByText('Auto-redact secrets and tokens').click(), has('prepare_handoff'));
  equal(
    jsonOf(renewed, 'prepare_handoff'),
    [`{"payload":{"conversationId":"${C1}","targetSourceId":"chatgpt","desensitizeOverride":false}}`],
    'unticking redaction prepares again',
  );
  await page.waitForFunction(() => document.querySelector('.preview-textarea')?.value.includes('sk-live-1234567890'));
  await page.getByText('Redaction is off: secrets and tokens are sent as they are').waitFor();

  await area.fill('final text\n</textarea>');
  await page.getByText('Always show preview before sending to cloud').click();
  const made = await callsOf(page, () => page.getByText('Confirm & open ChatGPT').click(), has('get_bootstrap_state'));
  equal(await page.locator('.modal-backdrop').count(), 0, 'confirming closes the preview');
  const delivery = JSON.parse(jsonOf(made, 'execute_handoff')[0]).payload;
  equal(
    delivery,
    {
      handoffId: 'hf_0000000003',
      fromConversationId: C1,
      targetSourceId: 'chatgpt',
      payloadText: 'final text\n</textarea>',
      desensitized: false,
      previewConfirmed: true,
      alwaysPreviewNextTime: true,
    },
    'the delivery through the preview',
  );
  await toast(page, 'Context copied to clipboard. Open ChatGPT and press ⌘V to paste.');

  // The hostile conversation's text stays text inside the preview, and
  // closing the dialog delivers nothing.
  await selectCard(page, C2);
  await page.locator('.detail-handoff-wrap .btn.primary').click();
  await page.locator('.detail-handoff-wrap .popover-item', { hasText: 'Gemini' }).click();
  await page.getByText('Review before sending to Gemini').waitFor();
  check((await area.inputValue()).includes('</textarea><script>window.__owned=4</script>'), 'the preview keeps markup as text');
  equal(await page.evaluate(() => document.body.querySelectorAll('script').length), 0, 'no script element');
  const closed = await callsOf(page, () => page.locator('.modal-footer').getByText('Cancel').click(), () => true);
  equal(jsonOf(closed, 'execute_handoff'), [], 'cancel delivers nothing');
}

async function refinement(page, dir) {
  await selectCard(page, C1);
  await page.evaluate(() => window.__fake.setProviders([]));
  await page.locator('.detail-actions .btn.secondary').click();
  await page.getByText('No supported local CLI detected').waitFor();
  equal(
    await page.locator('.cli-cmd').allTextContents(),
    ['npm install -g @anthropic-ai/claude-code', 'npm install -g @openai/codex'],
    'install hints of both tools',
  );
  await page.evaluate(() => window.__fake.setProviders(['codex']));
  await page.getByText('Re-detect CLI').click();
  await page.getByLabel('Local CLI engine').waitFor();
  equal(await page.getByLabel('Local CLI engine').inputValue(), 'codex', 'the installed tool is chosen');

  await page.evaluate(() => window.__fake.setRefine('wait'));
  await page.getByText('Run deep refine').click();
  await page.getByText('Refining with Codex CLI…').waitFor();
  equal(await page.locator('.modal-header .icon-btn').count(), 0, 'no close button while running');
  check(await page.getByLabel('Local CLI engine').isDisabled(), 'the selector is disabled while running');
  await page.locator('.modal-backdrop').click({ position: { x: 8, y: 8 } });
  equal(await page.locator('.modal-backdrop').count(), 1, 'the veil ignores clicks while running');
  const cancelled = await callsOf(page, () => page.locator('.modal-footer .btn.danger').click(), has('cancel_refinement'));
  equal(jsonOf(cancelled, 'cancel_refinement'), ['{}'], 'cancel');
  await page.getByText('Refinement did not complete (cli_cancelled).', { exact: false }).waitFor();

  await page.evaluate(() => window.__fake.setRefine('fail:cli_timeout'));
  await page.getByText('Run deep refine').click();
  await page.getByText('Refinement did not complete (cli_timeout).', { exact: false }).waitFor();

  await page.evaluate(() => window.__fake.setRefine('ok'));
  const made = await callsOf(page, () => page.getByText('Run deep refine').click(), has('list_conversations'));
  equal(jsonOf(made, 'refine_conversation'), [`{"conversationId":"${C1}","cliProvider":"codex"}`], 'refine');
  await toast(page, 'Memory Card saved locally.');
  equal(await page.locator('.modal-backdrop').count(), 0, 'a finished refinement closes the dialog');
  await page.locator('.memory-panel .pill.ok', { hasText: 'CLI: codex' }).waitFor();
  equal(await page.locator('.detail-tabs .active').textContent(), 'Memory Card', 'the memory tab is shown');
  await shoot(page, dir, 'memory');

  await page.getByLabel('Agreed decisions (one per line)').fill('  first  \n\n second\n   ');
  const saved = await callsOf(page, () => page.locator('.memory-actions .btn').click(), has('save_memory_card_edits'));
  equal(
    jsonOf(saved, 'save_memory_card_edits'),
    [
      `{"payload":{"conversationId":"${C1}","goal":"Ship the 0.2 release.","decisions":["first","second"],"constraints":["Redact every token"],"openQuestions":[]}}`,
    ],
    'card edits are sent as trimmed lines',
  );
  await page.getByRole('tab', { name: 'Messages' }).click();
}

async function threads(page, dir) {
  await page.getByText('By Thread').click();
  const box = page.getByPlaceholder('Thread or project title…');
  await box.fill('  New project  ');
  const made = await callsOf(page, () => box.press('Enter'), has('get_task_thread_detail'));
  equal(jsonOf(made, 'create_task_thread'), ['{"title":"New project","initialConversationId":null}'], 'a thread from the sidebar');
  await page.locator('.thread-row.selected', { hasText: 'New project' }).waitFor();
  await page.locator('.card-list .empty-state').waitFor();
  await page.locator('.thread-row', { hasText: 'Release 0.2' }).click();
  await page.locator('.conv-card').nth(1).waitFor();
  equal(await page.locator('.conv-card .conv-title').allTextContents(), ['Release checklist for the 0.2 build', 'Migrations'], 'the thread lists its conversations');
  await page.getByText('By App').click();
  await page.locator('.conv-card').nth(3).waitFor();

  await selectCard(page, C4);
  const selector = page.getByLabel('Task thread');
  let changed = await callsOf(page, () => selector.selectOption('thr_aaaaaaaaaaaa'), has('get_conversation_thread_detail'));
  equal(jsonOf(changed, 'add_conversation_to_thread'), [`{"threadId":"thr_aaaaaaaaaaaa","conversationId":"${C4}"}`], 'assign');
  equal(changed.map((call) => call.cmd).slice(1), ['list_task_threads', 'list_conversations', 'get_memory_card', 'get_conversation_thread_detail'], 'reloads after assigning');
  await page.waitForFunction(() => document.querySelector('select[aria-label="Task thread"]')?.value === 'thr_aaaaaaaaaaaa');

  changed = await callsOf(page, () => selector.selectOption('__new__'), has('get_conversation_thread_detail'));
  equal(jsonOf(changed, 'create_task_thread'), [`{"title":"Tray icon on Linux","initialConversationId":"${C4}"}`], 'a new thread from the selector');
  const newThread = JSON.parse(jsonOf(changed, 'create_task_thread')[0]);
  check(newThread.title === 'Tray icon on Linux', 'new thread title');

  await page.getByRole('tab', { name: 'Handoff Timeline' }).click();
  await page.locator('.timeline-header strong', { hasText: 'Tray icon on Linux' }).waitFor();
  changed = await callsOf(page, () => page.getByLabel('Merge into…').selectOption({ label: 'Release 0.2' }), has('get_conversation_thread_detail'));
  equal(jsonOf(changed, 'merge_task_threads'), ['{"sourceThreadId":"thr_000000000002","targetThreadId":"thr_aaaaaaaaaaaa"}'], 'merge');
  await page.locator('.timeline-header strong', { hasText: 'Release 0.2' }).waitFor();
  equal(await page.locator('.timeline-item').count(), 3, 'the merged thread holds three conversations');
  equal(await page.locator('.timeline-line').count(), 2, 'no line under the last node');
  equal(await page.locator('.timeline-card.current .conv-title').textContent(), 'Tray icon on Linux', 'the shown conversation is current');
  await shoot(page, dir, 'timeline');

  changed = await callsOf(page, () => page.getByText('Remove from thread').click(), has('get_conversation_thread_detail'));
  equal(jsonOf(changed, 'remove_conversation_from_thread'), [`{"threadId":"thr_aaaaaaaaaaaa","conversationId":"${C4}"}`], 'remove from thread');
  await page.locator('.detail-pane .empty-state', { hasText: 'not part of a cross-Agent thread' }).waitFor();
  await page.getByRole('tab', { name: 'Messages' }).click();
}

async function deletion(page) {
  const second = await page.locator('.conv-card').nth(1).locator('.conv-title').textContent();
  await page.locator('.conv-card').nth(1).click();
  await page.locator('.detail-title', { hasText: second }).waitFor();
  await page.getByTitle('Remove from Quorvel').click();
  await page.getByText('Remove from Quorvel?').waitFor();
  const made = await callsOf(page, () => page.locator('.modal-footer .btn.danger').click(), has('get_conversation_detail'));
  check(jsonOf(made, 'soft_delete_conversation').length === 1, 'delete', made);
  equal(await page.locator('.modal-backdrop').count(), 0, 'the confirmation closes');
  const first = await page.locator('.conv-card').first().locator('.conv-title').textContent();
  await page.locator('.detail-title', { hasText: first }).waitFor();
  check(await page.locator('.conv-card').first().evaluate((element) => element.classList.contains('selected')), 'the first card is selected');
  equal(await page.locator('.conv-card').count(), 3, 'three conversations are left');
}

async function sourcesAndScan(page) {
  const cursor = page.locator('.source-row', { hasText: 'Cursor' });
  const made = await callsOf(page, () => cursor.locator('.switch').click(), has('preview_mcp_config_path'));
  equal(jsonOf(made, 'toggle_source'), ['{"sourceId":"cursor","enabled":true}'], 'switching a source on');
  await page.getByText('Auto-configure local MCP for Cursor').waitFor();
  await page.getByText('/home/u/.cursor/config', { exact: false }).waitFor();
  check(!(await cursor.evaluate((element) => element.classList.contains('selected'))), 'the switch does not filter');
  await page.locator('.modal-footer').getByText('Cancel').click();

  const scanned = await callsOf(page, () => page.getByText('Scan now').click(), has('list_conversations'));
  equal(scanned.map((call) => call.cmd), ['scan_now', 'get_bootstrap_state', 'list_conversations'], 'the scan button');
  await toast(page, 'Synced');

  // A scan that cannot read Cursor says so, and its row keeps a red dot
  // with the failure as its tooltip until a scan of it succeeds.
  await page.emulateMedia({ colorScheme: 'light' });
  await page.evaluate(() => window.__fake.failScans(['cursor']));
  await page.getByText('Scan now').click();
  await toast(page, 'Could not scan Cursor');
  const dot = cursor.locator('.status-dot');
  equal(await dot.getAttribute('class'), 'status-dot failed', 'the failed source\'s dot');
  equal(await dot.evaluate((element) => getComputedStyle(element).backgroundColor), 'rgb(220, 38, 38)', 'the failed dot\'s colour');
  equal(await cursor.locator('.source-row-main').getAttribute('title'), 'Last scan failed: could not read its folder', 'the tooltip');
  await page.evaluate(() => window.__fake.failScans([]));
  await page.getByText('Scan now').click();
  await toast(page, 'Synced');
  equal(await dot.getAttribute('class'), 'status-dot on', 'the dot after a scan that succeeds');

  // A scan that reads Cursor in part says so; its row shows how many files
  // it skipped, and why as its tooltip, until a scan reads everything.
  await page.evaluate(() =>
    window.__fake.skipInScans({ cursor: { reason: 'linked', path: '/home/u/.cursor/projects/shop', variable: null, detail: null } }),
  );
  await page.getByText('Scan now').click();
  await toast(page, 'Synced; some files of Cursor were not read');
  equal(await dot.getAttribute('class'), 'status-dot partial', 'the dot of a source read in part');
  equal(await cursor.locator('.skip-count').textContent(), '1 skipped', 'the count of what it skipped');
  equal(
    await cursor.locator('.source-row-main').getAttribute('title'),
    'Files or folders the last scan skipped: 1\n/home/u/.cursor/projects/shop is a symbolic link; sessions reached through ' +
      'links are not read (put what it points to in place of the link)',
    'the tooltip of a source read in part',
  );
  await page.evaluate(() => window.__fake.skipInScans({}));
  await page.getByText('Scan now').click();
  await toast(page, 'Synced');
  equal(await cursor.locator('.skip-count').count(), 0, 'no count after a scan that read everything');
}

/**
 * Runs every step on one page; `watch` attaches the caller's listeners for
 * console errors and failed requests before the page loads. Returns the
 * policy violations the page reported; throws on the first failed step.
 */
export async function runShellScenario(context, origin, dir, watch) {
  const page = await context.newPage();
  watch(page);
  await page.addInitScript(installFakeShell, FIXTURES);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.goto(`${origin}/`);
  const steps = [
    ['start-up', () => startUp(page)],
    ['settings and language', () => settingsAndLanguage(page, dir)],
    ['search', () => search(page)],
    ['hostile text', () => hostileText(page)],
    ['tabs', () => tabs(page)],
    ['curation', () => curation(page)],
    ['handoff menu and direct delivery', () => handoffMenu(page)],
    ['delivery through the preview', () => previewDelivery(page, dir)],
    ['main window screenshots', () => selectCard(page, C1).then(() => shoot(page, dir, 'main'))],
    ['refinement', () => refinement(page, dir)],
    ['task threads', () => threads(page, dir)],
    ['deletion', () => deletion(page)],
    ['sources and scan', () => sourcesAndScan(page)],
  ];
  try {
    for (const [name, step] of steps) {
      try {
        await step();
      } catch (error) {
        await page.screenshot({ path: join(dir, 'failed-step.png') }).catch(() => {});
        throw new Error(`${name}: ${error.message}`);
      }
    }
    return await page.evaluate(() => window.__violations);
  } finally {
    await page.close();
  }
}
