// quorvel-mcp as the Claude Code command-line client starts it: from the
// `quorvel_handoff` entry of a user's .claude.json, in a trusted folder.
// `claude mcp list` starts each configured server and performs the MCP
// handshake; it needs no network and no sign-in.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { claudeBin, makeFixture, serverBin } from './helpers.mjs';

const run = promisify(execFile);

let fixture;
before(() => {
  fixture = makeFixture();
});
after(() => fixture.cleanup());

// A temporary home whose .claude.json holds one server entry (as the
// desktop application writes it) and trusts the working folder.
function claudeHome(name, args) {
  const home = path.join(fixture.dir, name, 'home');
  const work = path.join(fixture.dir, name, 'work');
  mkdirSync(home, { recursive: true });
  mkdirSync(work, { recursive: true });
  writeFileSync(
    path.join(home, '.claude.json'),
    JSON.stringify({
      mcpServers: { quorvel_handoff: { command: serverBin, args, type: 'stdio' } },
      projects: { [work]: { hasTrustDialogAccepted: true } },
    }),
  );
  return { home, work };
}

async function mcpList(home, work) {
  const { stdout } = await run(claudeBin, ['mcp', 'list'], {
    cwd: work,
    timeout: 120_000,
    env: {
      ...process.env,
      ...fixture.env,
      HOME: home,
      DISABLE_AUTOUPDATER: '1',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    },
  });
  return stdout;
}

test('claude mcp list reports the server as connected', async () => {
  const { home, work } = claudeHome('good', ['--client', 'claude_code', '--db', fixture.db]);
  const out = await mcpList(home, work);
  assert.match(out, /quorvel_handoff: .*quorvel-mcp --client claude_code --db .* - ✔ Connected/);
  // Claude Code keeps files of its own in the shared TMPDIR.
  assert.deepEqual(fixture.tempEntries().filter((n) => n.startsWith('quorvel')), []);
});

test('a server that refuses its command line is reported as failed', async () => {
  const { home, work } = claudeHome('bad', ['--client', 'workbuddy', '--db', fixture.db]);
  const out = await mcpList(home, work);
  assert.match(out, /quorvel_handoff: .* - \S+ Failed to connect/);
});
