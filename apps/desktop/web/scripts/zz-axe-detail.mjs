import { chromium } from 'playwright-core';
import AxeBuilder from '@axe-core/playwright';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { readDist } from '/work/wt23/apps/desktop/web/scripts/dist-files.mjs';
import { installFakeShell } from '/work/wt23/apps/desktop/web/tests/fake-shell.mjs';
const FIXTURES = JSON.parse(readFileSync('/work/wt23/apps/desktop/web/tests/fixtures.json','utf8'));
const dist = readDist();
const files = new Map([[dist.script.path, ['text/javascript', dist.script.bytes]], [dist.style.path, ['text/css', dist.style.bytes]]]);
const server = createServer((q, r) => { const f = files.get(new URL(q.url,'http://x').pathname) ?? ['text/html', Buffer.from(dist.html)]; r.writeHead(200, {'Content-Type': f[0]}); r.end(f[1]); });
await new Promise((res) => server.listen(0, '127.0.0.1', res));
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox','--headless'] });
const ctx = await browser.newContext({ viewport: { width: 1220, height: 800 } }); const page = await ctx.newPage();
await page.addInitScript(installFakeShell, FIXTURES);
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.locator('.conv-card').nth(3).waitFor();
await page.locator('.topbar-right .btn:not([disabled])').waitFor();
for (const scheme of ['light','dark']) {
  await page.emulateMedia({ colorScheme: scheme });
  await page.waitForTimeout(300);
  if (process.argv[2]) { await page.locator('.topbar-right .icon-btn').click(); await page.waitForTimeout(300); }
  const t0 = Date.now();
  const r = await new AxeBuilder({ page }).withRules(['color-contrast']).analyze();
  console.log(scheme, Date.now()-t0, 'ms');
  for (const v of r.violations) for (const n of v.nodes) console.log(' ', n.target.join(' '), '|', n.any[0]?.data && JSON.stringify({fg:n.any[0].data.fgColor,bg:n.any[0].data.bgColor,r:n.any[0].data.contrastRatio,size:n.any[0].data.fontSize}));
  if (process.argv[2]) await page.locator('.modal-header .icon-btn').click();
}
await browser.close(); server.close();
