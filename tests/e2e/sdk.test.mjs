// quorvel-mcp driven by the official MCP TypeScript SDK client.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { after, before, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION, McpError } from '@modelcontextprotocol/sdk/types.js';

import { makeFixture, serverBin } from './helpers.mjs';

let fixture;
before(() => {
  fixture = makeFixture();
});
after(() => fixture.cleanup());

// Records the protocol version the client negotiated (the client hands it
// to any transport that takes it).
class RecordingTransport extends StdioClientTransport {
  setProtocolVersion(version) {
    this.negotiated = version;
  }
}

async function connect(args) {
  const transport = new RecordingTransport({
    command: serverBin,
    args,
    env: fixture.env,
    stderr: 'pipe',
  });
  const client = new Client({ name: 'quorvel-e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

function bodyOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

test('a session lists and calls both tools, then ends with the input', async () => {
  const { client, transport } = await connect(['--db', fixture.db, '--client', 'codex']);
  // The SDK offers its newest version, which the server accepts as it is.
  assert.equal(LATEST_PROTOCOL_VERSION, '2025-11-25');
  assert.equal(transport.negotiated, '2025-11-25');
  assert.deepEqual(client.getServerVersion(), { name: 'quorvel_handoff', version: '0.2.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(client.getInstructions(), /^When the user asks to continue/);

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['find_context', 'get_context_pack']);
  for (const tool of tools) assert.equal(tool.annotations.readOnlyHint, true);

  // Codex started the server: its own conversation is left out.
  const found = bodyOf(await client.callTool({ name: 'find_context', arguments: { topic: 'parser' } }));
  assert.equal(found.status, 'ok');
  assert.deepEqual(found.warnings, []);
  assert.equal(found.best_id, fixture.ids.conversations.claude);
  assert.deepEqual(found.candidates.map((c) => c.source), ['claude_code']);
  assert.equal(found.candidates[0].has_memory_card, true);
  assert.equal(found.candidates[0].thread_title, 'Parser work');
  assert.doesNotMatch(JSON.stringify(found), /sk-ant-api03-abcdef|abcdef0123456789abcdef/);

  const pack = await client.callTool({
    name: 'get_context_pack',
    arguments: { ids: [found.best_id], max_chars: 2048, handoff_id: 'hf_0123456789' },
  });
  assert.equal(pack.isError, undefined);
  const text = pack.content[0].text;
  assert.match(text, /Add parser tests/);
  assert.match(text, /\[REDACTED:/);
  assert.doesNotMatch(text, /sk-ant-api03-abcdef/);
  assert.ok([...text].length <= 2048);

  // The long conversation is read through a window and still ends right.
  const long = await client.callTool({
    name: 'get_context_pack',
    arguments: { ids: [fixture.ids.conversations.long] },
  });
  assert.match(long.content[0].text, /LONG-END/);

  // A missing conversation is a tool failure, not a protocol error.
  const missing = await client.callTool({
    name: 'get_context_pack',
    arguments: { ids: ['conv_0000000000000000'] },
  });
  assert.equal(missing.isError, true);
  assert.deepEqual(bodyOf(missing), {
    code: 'context_not_found',
    message: 'context_not_found',
    retryable: false,
  });

  // Invalid arguments are a JSON-RPC error.
  for (const args of [{ topic: 'parser', limit: 0 }, { topic: 'parser', extra: true }, {}]) {
    await assert.rejects(client.callTool({ name: 'find_context', arguments: args }), (e) => {
      assert.ok(e instanceof McpError);
      assert.equal(e.code, -32602);
      assert.match(e.message, /invalid_params/);
      return true;
    });
  }

  // Closing ends the server's input: it exits by itself, with status 0.
  const child = transport._process;
  const exited = once(child, 'exit');
  await client.close();
  const [code, signal] = await exited;
  assert.equal(signal, null);
  assert.equal(code, 0);
  assert.deepEqual(fixture.tempEntries(), []);
});

test('without a client the answers carry the warning, and a missing store is no error', async () => {
  const { client } = await connect(['--db', `${fixture.dir}/absent/quorvel.db`]);
  const found = bodyOf(await client.callTool({ name: 'find_context', arguments: { topic: 'parser' } }));
  assert.deepEqual(found, {
    candidates: [],
    reason: 'database_not_initialized',
    recent_sessions: [],
    status: 'not_found',
    warnings: ['current_client_unknown'],
  });
  const pack = await client.callTool({ name: 'get_context_pack', arguments: { ids: ['conv_x'] } });
  assert.equal(pack.isError, true);
  assert.equal(bodyOf(pack).code, 'context_not_found');
  await client.close();
});

test('a store path that is a folder is a retryable database error', async () => {
  const { client } = await connect(['--db', fixture.dir, '--client', 'cursor']);
  const result = await client.callTool({ name: 'find_context', arguments: { topic: 'parser' } });
  assert.equal(result.isError, true);
  assert.deepEqual(bodyOf(result), { code: 'database_error', message: 'database_error', retryable: true });
  await client.close();
});
