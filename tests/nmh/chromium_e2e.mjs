// End-to-end test of quorvel-nmh with the system's Chromium.
//
//   node tests/nmh/chromium_e2e.mjs QUORVEL_NMH NMH_E2E_SEED
//
// Prepares a store with the store code (nmh_e2e_seed), registers the host
// for a fresh browser profile (NativeMessagingHosts/com.quorvel.desktop.json
// pointing at the built program, the test extension's origin allowed),
// starts Chromium headless with the test extension (fixed key, so a fixed
// id) and QUORVEL_DATA_DIR set, and has the extension's service worker
// ping the host, store a conversation, store one in three chunks of about
// 600 KB, claim the pending handoff twice, and claim replies of exactly
// 1 MiB and one byte more, and finally be turned away once another
// extension is registered. Then checks the replies and the store. Exits
// non-zero on any failure.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(resolve(here, '../../apps/desktop/web/package.json'));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.QUORVEL_CHROMIUM ?? '/usr/bin/chromium';
const EXTENSION_DIR = join(here, 'extension');
const EXTENSION_ID = 'mpamnjfkjhkdmgmffhojebghombcgigp';
const HOST_NAME = 'com.quorvel.desktop';
const MAX_FRAME = 1048576;

const [hostPath, seedPath] = process.argv.slice(2).map((p) => resolve(p));
if (!hostPath || !seedPath) {
  console.error('usage: chromium_e2e.mjs QUORVEL_NMH NMH_E2E_SEED');
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), 'quorvel-nmh-e2e-'));
const dataDir = join(work, 'data');
const profile = join(work, 'profile');
const dbPath = join(dataDir, 'quorvel.db');

function seedTool(...args) {
  return JSON.parse(execFileSync(seedPath, args, { encoding: 'utf8', maxBuffer: 64 << 20 }));
}

function registerHost() {
  const dir = join(profile, 'NativeMessagingHosts');
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, `${HOST_NAME}.json`),
    JSON.stringify({
      name: HOST_NAME,
      description: 'Quorvel browser bridge',
      path: hostPath,
      type: 'stdio',
      allowed_origins: [`chrome-extension://${EXTENSION_ID}/`],
    }),
  );
}

function chunk(index, text) {
  return {
    action: 'upsert_conversation_chunk',
    transferId: 'transfer-1',
    chunkIndex: index,
    totalChunks: 3,
    sourceId: 'claude',
    externalId: 'web-chunked',
    title: 'Chunked web conversation',
    messages: [{ role: index % 2 ? 'assistant' : 'user', text, createdAt: 1_700_000_000_000 + index }],
  };
}

async function serviceWorker(context) {
  const [existing] = context.serviceWorkers();
  const worker = existing ?? (await context.waitForEvent('serviceworker', { timeout: 20000 }));
  assert.equal(new URL(worker.url()).host, EXTENSION_ID, 'the extension id comes from its key');
  return worker;
}

async function main() {
  mkdirSync(dataDir, { recursive: true });
  const seed = seedTool('seed', dbPath, EXTENSION_ID);
  registerHost();

  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    ignoreDefaultArgs: ['--disable-extensions'],
    args: [
      '--headless=new',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--disable-extensions-except=${EXTENSION_DIR}`,
      `--load-extension=${EXTENSION_DIR}`,
    ],
    env: { ...process.env, QUORVEL_DATA_DIR: dataDir },
  });
  try {
    const worker = await serviceWorker(context);

    const one = await worker.evaluate((request) => self.sendOne(request), { action: 'ping' });
    assert.equal(one.error, undefined, `one-shot ping: ${one.error}`);
    const pong = {
      appVersion: '0.2.0',
      enabledCloudSources: ['chatgpt', 'claude'],
      locale: 'zh-CN',
      ok: true,
    };
    assert.deepEqual(one.reply, pong);

    const parts = ['first part ', 'second part ', 'third part '].map((w) => w.repeat(50000));
    const requests = [
      { action: 'ping' },
      {
        action: 'upsert_conversation',
        conversation: {
          sourceId: 'chatgpt',
          externalId: 'web-1',
          title: 'A web conversation',
          messages: [
            { role: 'user', text: 'Hello from the page', createdAt: 1_700_000_000_000 },
            { role: 'assistant', text: 'Hello back', createdAt: 1_700_000_000_500 },
          ],
        },
      },
      chunk(0, parts[0]),
      chunk(1, parts[1]),
      chunk(2, parts[2]),
      { action: 'claim_injection', token: ` ${seed.token} `, targetSourceId: 'claude' },
      { action: 'claim_injection', token: seed.token, targetSourceId: 'claude' },
      { action: 'claim_injection', token: seed.ceilingToken, targetSourceId: 'claude' },
      { action: 'claim_injection', token: seed.overToken, targetSourceId: 'claude' },
      ['ping'],
    ];
    const frames = requests.map((r) => Buffer.byteLength(JSON.stringify(r)));
    assert.ok(frames[2] > 500000 && frames.every((n) => n <= MAX_FRAME), 'chunk frames are large');

    const { replies, disconnected } = await worker.evaluate((r) => self.exchange(r), requests);
    assert.equal(disconnected, undefined, `port ended early after ${replies.length} replies`);
    assert.equal(replies.length, requests.length);
    assert.deepEqual(replies[0], pong);
    assert.equal(replies[1].ok, true);
    assert.equal(replies[1].stored, true);
    assert.match(replies[1].conversationId, /^conv_[0-9a-f]{16}$/);
    assert.equal(replies[1].threadId, null);
    assert.deepEqual(replies[2], { ok: true, reason: 'chunk_buffered', stored: false });
    assert.deepEqual(replies[3], { ok: true, reason: 'chunk_buffered', stored: false });
    assert.equal(replies[4].stored, true);
    assert.deepEqual(replies[5], {
      found: true,
      handoffId: seed.handoffId,
      ok: true,
      payloadText: seed.payloadText,
      targetSourceId: 'claude',
    });
    assert.deepEqual(replies[6], { found: false, ok: true });
    // The largest reply a host may send arrives whole.
    assert.equal(replies[7].found, true);
    assert.equal(replies[7].payloadText.length, seed.ceilingPayloadBytes);
    assert.equal(Buffer.byteLength(JSON.stringify(replies[7])), MAX_FRAME);
    assert.deepEqual(replies[8], { error: 'response_too_large', ok: false });
    assert.deepEqual(replies[9], pong);

    // The host checks the origin Chromium passes it against the registered
    // extension: with another one registered, this caller is turned away.
    seedTool('register', dbPath, 'abcdefghijklmnopabcdefghijklmnop');
    const refused = await worker.evaluate((request) => self.sendOne(request), { action: 'ping' });
    assert.deepEqual(refused.reply, { error: 'origin_not_allowed', ok: false });
  } finally {
    await context.close();
  }

  const store = seedTool('report', dbPath);
  assert.deepEqual(
    store.conversations.map((c) => [c.sourceId, c.externalId, c.messageCount]),
    [
      ['chatgpt', 'web-1', 2],
      ['claude', 'web-chunked', 3],
    ],
  );
  assert.equal(store.conversations[0].texts, 'Hello from the page|Hello back');
  assert.ok(store.conversations[1].texts.startsWith('first part first part'));
  assert.equal(store.stagedChunks, 0);
  assert.equal(store.pendingInjections, 1, 'only the oversized injection is left');
  assert.ok(store.heartbeat > 0);
  console.log('chromium e2e: ok');
}

try {
  await main();
} catch (error) {
  console.error(`chromium e2e: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  rmSync(work, { recursive: true, force: true });
}
