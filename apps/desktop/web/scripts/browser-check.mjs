// Opens the built page in the system's Chromium, served from loopback under
// the content security policy the desktop shell sends, and checks that
//  - without a shell it renders the empty workspace on the sample data, in
//    the light and the dark scheme;
//  - against the fake shell of tests/fake-shell.mjs a user can work through
//    every view, dialog and action (scripts/shell-scenario.mjs);
//  - nothing is pushed out of the window with long titles, at both window
//    sizes, in both schemes and all five languages (scripts/fit-check.mjs);
//  - the keyboard alone works the page, with a visible focus ring
//    (scripts/keyboard-check.mjs);
//  - axe-core finds no serious or critical violation in the main view and
//    each dialog (scripts/axe-check.mjs);
// each with no console error, no page error, no failed request and no policy
// violation. Screenshots go to test-results/. Exits non-zero on any failure.
// Needs no display.

import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { readDist } from './dist-files.mjs';
import { runAxeCheck } from './axe-check.mjs';
import { runFitCheck } from './fit-check.mjs';
import { runKeyboardCheck } from './keyboard-check.mjs';
import { runShellScenario } from './shell-scenario.mjs';

const CHROMIUM = process.env.QUORVEL_CHROMIUM ?? '/usr/bin/chromium';
const RESULTS_DIR = fileURLToPath(new URL('../test-results', import.meta.url));
const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

const SCHEMES = [
  { name: 'light', background: 'rgb(246, 247, 249)', surface: 'rgb(255, 255, 255)' },
  { name: 'dark', background: 'rgb(17, 19, 24)', surface: 'rgb(24, 27, 34)' },
];

/** Serves the three files as the shell does: every other path gets the page. */
function startServer(dist) {
  const policy = `${POLICY}; script-src 'self' ${dist.scriptHash}`;
  const files = new Map([
    [dist.script.path, { type: 'text/javascript; charset=utf-8', body: dist.script.bytes }],
    [dist.style.path, { type: 'text/css; charset=utf-8', body: dist.style.bytes }],
  ]);
  const page = { type: 'text/html; charset=utf-8', body: Buffer.from(dist.html), policy };
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://127.0.0.1').pathname;
    const file = files.get(path) ?? page;
    response.writeHead(200, {
      'Content-Type': file.type,
      ...(file.policy ? { 'Content-Security-Policy': file.policy } : {}),
    });
    response.end(file.body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

/** Records every sign of trouble a page gives. */
function watch(page, problems) {
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
  });
}

// Runs before the page's own script, outside its policy.
function collectViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

async function checkScheme(context, origin, scheme) {
  const problems = [];
  const page = await context.newPage();
  watch(page, problems);
  await page.emulateMedia({ colorScheme: scheme.name });
  await page.goto(`${origin}/`);

  // The start-up sequence has ended once the 12 sources are shown and the
  // scan button is enabled again.
  await page.locator('.source-row').nth(11).waitFor();
  await page.locator('.topbar-right .btn:not([disabled])').waitFor();

  const seen = await page.evaluate(() => ({
    violations: window.__violations,
    sourceRows: document.querySelectorAll('.sidebar-scroll .source-row').length,
    switches: document.querySelectorAll('.source-row .switch').length,
    pushOnly: document.querySelectorAll('.source-row .status-dot.push').length,
    allCount: document.querySelector('.nav-row.selected .count')?.textContent,
    emptyList: document.querySelector('.card-list .empty-state')?.textContent,
    emptyDetail: document.querySelector('.detail-pane .empty-state.center')?.textContent,
    links: document.querySelectorAll('a').length,
    background: getComputedStyle(document.body).backgroundColor,
    surface: getComputedStyle(document.querySelector('.topbar')).backgroundColor,
    scrolls: document.documentElement.scrollHeight > window.innerHeight,
  }));
  for (const violation of seen.violations) problems.push(`policy violation: ${violation}`);
  const expect = (condition, what) => condition || problems.push(`${what}: ${JSON.stringify(seen)}`);
  expect(seen.sourceRows === 12, 'twelve source rows');
  expect(seen.switches === 10 && seen.pushOnly === 2, 'ten switches and two push-only sources');
  expect(seen.allCount === '0', 'all-conversations count 0');
  expect(seen.emptyList === '还没有对话。请打开左侧某个本地 Agent 的开关，然后点击“立即扫描”。', 'empty list text');
  expect(seen.emptyDetail === '选择一个对话以查看详情，或到其他 Agent 继续。', 'empty detail text');
  expect(seen.links === 0, 'no links');
  expect(seen.background === scheme.background, `${scheme.name} page ground`);
  expect(seen.surface === scheme.surface, `${scheme.name} surface`);
  expect(!seen.scrolls, 'the page does not scroll');

  await page.screenshot({ path: join(RESULTS_DIR, `workspace-${scheme.name}.png`) });

  // The dialogs work without a shell too: the settings, and the MCP setup
  // whose path comes from the sample data; writing the entry needs the shell
  // and fails, which the toast names, leaving the dialog open.
  await page.locator('.topbar-right .icon-btn').click();
  await page.locator('.modal-header h3', { hasText: '偏好设置' }).waitFor();
  await page.locator('.mcp-row').first().locator('.btn.secondary').click();
  await page.locator('.modal-body', { hasText: '~/.config/mcp.json' }).waitFor();
  await page.locator('.modal-footer .btn.primary').last().click();
  await page.locator('.toast', { hasText: '无法更新 Codex 的配置：' }).waitFor();
  const dialogs = await page.locator('.modal').count();
  expect(dialogs === 2, 'the MCP setup stays open over the settings after a failed write');
  await page.locator('.modal-footer .btn.secondary').last().click();
  await page.locator('.modal-backdrop').click({ position: { x: 8, y: 8 } });
  expect((await page.locator('.modal').count()) === 0, 'the dialogs close');
  await page.close();
  return problems;
}

async function checkShell(context, origin) {
  const problems = [];
  try {
    const violations = await runShellScenario(context, origin, RESULTS_DIR, (page) => watch(page, problems));
    for (const violation of violations) problems.push(`policy violation: ${violation}`);
  } catch (error) {
    problems.push(error.message);
  }
  return problems.map((problem) => `with the shell: ${problem}`);
}

/** Runs one check that returns its problems; one that throws is one problem. */
async function checkWith(name, check, context, origin) {
  const problems = [];
  try {
    problems.push(...(await check(context, origin, RESULTS_DIR, (page) => watch(page, problems))));
  } catch (error) {
    problems.push(error.message);
  }
  return problems.map((problem) => `${name}: ${problem}`);
}

// Proves the violation probe works: an inline script must be refused.
async function checkProbe(context, origin) {
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  await page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.body.append(script);
  });
  const { violations, ran } = await page.evaluate(() => ({
    violations: window.__violations.length,
    ran: window.__inlineRan === true,
  }));
  await page.close();
  return violations >= 1 && !ran ? [] : ['the policy did not refuse an inline script'];
}

async function main() {
  const dist = readDist();
  mkdirSync(RESULTS_DIR, { recursive: true });
  const server = await startServer(dist);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), 'quorvel-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      chromiumSandbox: false,
      viewport: { width: 1220, height: 800 },
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    await context.addInitScript(collectViolations);
    const problems = [];
    for (const scheme of SCHEMES) {
      problems.push(...(await checkScheme(context, origin, scheme)).map((p) => `${scheme.name}: ${p}`));
    }
    problems.push(...(await checkShell(context, origin)));
    problems.push(...(await checkWith('fit', runFitCheck, context, origin)));
    problems.push(...(await checkWith('keyboard', runKeyboardCheck, context, origin)));
    problems.push(...(await checkWith('axe', runAxeCheck, context, origin)));
    problems.push(...(await checkProbe(context, origin)));
    if (problems.length > 0) {
      for (const problem of problems) console.error(problem);
      process.exitCode = 1;
    } else {
      console.log(`browser check passed; screenshots in ${RESULTS_DIR}`);
    }
  } finally {
    await context?.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(`browser check failed: ${error.stack ?? error}`);
  process.exit(1);
});
