import { afterEach, describe, expect, it } from 'vitest';
import { invokeCommand, isInShell } from './bridge';
import * as commands from './commands';
import type { DesktopSettings, HandoffExecutePayload } from './records';
import { holdsUndefined, installShell, removeShell } from './testing';

afterEach(removeShell);

const WRAPPERS = Object.entries(commands)
  .filter(([name, value]) => typeof value === 'function' && name !== 'buildListQuery')
  .map(([name]) => name)
  .sort();

const settings: DesktopSettings = {
  locale: 'ko',
  autostart: true,
  desensitizeDefault: false,
  firstLocalToCloudPreviewDone: true,
  alwaysPreviewBeforePush: true,
  defaultMaxChars: 4096,
};

const delivery: HandoffExecutePayload = {
  handoffId: 'hf_0123456789',
  fromConversationId: 'conv_a',
  targetSourceId: 'chatgpt',
  payloadText: 'text',
  desensitized: true,
  previewConfirmed: false,
};

// Every wrapper, called inside the shell, with the command it must reach and
// the exact JSON text of the argument object.
const CALLS: Array<[string, () => Promise<unknown>, string, string]> = [
  ['getBootstrapState', () => commands.getBootstrapState(), 'get_bootstrap_state', '{}'],
  ['scanNow', () => commands.scanNow(), 'scan_now', '{}'],
  ['toggleSource', () => commands.toggleSource('codex', true), 'toggle_source', '{"sourceId":"codex","enabled":true}'],
  [
    'listConversations, all sources, no search',
    () => commands.listConversations(commands.buildListQuery(null, '   ', 'all')),
    'list_conversations',
    '{"payload":{"sourceId":null,"pinnedOnly":false,"favoritedOnly":false,"limit":150}}',
  ],
  [
    'listConversations, one source, trimmed search, pinned',
    () => commands.listConversations(commands.buildListQuery('cursor', '  fts query ', 'pinned')),
    'list_conversations',
    '{"payload":{"sourceId":"cursor","search":"fts query","pinnedOnly":true,"favoritedOnly":false,"limit":150}}',
  ],
  [
    'listConversations, favorited',
    () => commands.listConversations(commands.buildListQuery(null, '', 'favorited')),
    'list_conversations',
    '{"payload":{"sourceId":null,"pinnedOnly":false,"favoritedOnly":true,"limit":150}}',
  ],
  ['getConversationDetail', () => commands.getConversationDetail('conv_a'), 'get_conversation_detail', '{"conversationId":"conv_a"}'],
  [
    'updateCuration, title cleared',
    () => commands.updateCuration({ conversationId: 'conv_a', displayTitle: null }),
    'update_curation',
    '{"payload":{"conversationId":"conv_a","displayTitle":null}}',
  ],
  [
    'updateCuration, title set',
    () => commands.updateCuration({ conversationId: 'conv_a', displayTitle: 'New' }),
    'update_curation',
    '{"payload":{"conversationId":"conv_a","displayTitle":"New"}}',
  ],
  [
    'updateCuration, note with blanks kept',
    () => commands.updateCuration({ conversationId: 'conv_a', userNote: ' note ' }),
    'update_curation',
    '{"payload":{"conversationId":"conv_a","userNote":" note "}}',
  ],
  [
    'updateCuration, pinned',
    () => commands.updateCuration({ conversationId: 'conv_a', pinned: true }),
    'update_curation',
    '{"payload":{"conversationId":"conv_a","pinned":true}}',
  ],
  [
    'updateCuration, favorited',
    () => commands.updateCuration({ conversationId: 'conv_a', favorited: false }),
    'update_curation',
    '{"payload":{"conversationId":"conv_a","favorited":false}}',
  ],
  ['softDeleteConversation', () => commands.softDeleteConversation('conv_a'), 'soft_delete_conversation', '{"conversationId":"conv_a"}'],
  [
    'prepareHandoff from a menu',
    () => commands.prepareHandoff({ conversationId: 'conv_a', targetSourceId: 'claude' }),
    'prepare_handoff',
    '{"payload":{"conversationId":"conv_a","targetSourceId":"claude"}}',
  ],
  [
    'prepareHandoff from the redaction box',
    () => commands.prepareHandoff({ conversationId: 'conv_a', targetSourceId: 'claude', desensitizeOverride: false }),
    'prepare_handoff',
    '{"payload":{"conversationId":"conv_a","targetSourceId":"claude","desensitizeOverride":false}}',
  ],
  [
    'executeHandoff without the dialog',
    () => commands.executeHandoff(delivery),
    'execute_handoff',
    '{"payload":{"handoffId":"hf_0123456789","fromConversationId":"conv_a","targetSourceId":"chatgpt","payloadText":"text","desensitized":true,"previewConfirmed":false}}',
  ],
  [
    'executeHandoff after the dialog',
    () => commands.executeHandoff({ ...delivery, previewConfirmed: true, alwaysPreviewNextTime: false }),
    'execute_handoff',
    '{"payload":{"handoffId":"hf_0123456789","fromConversationId":"conv_a","targetSourceId":"chatgpt","payloadText":"text","desensitized":true,"previewConfirmed":true,"alwaysPreviewNextTime":false}}',
  ],
  ['previewMcpConfigPath', () => commands.previewMcpConfigPath('cursor'), 'preview_mcp_config_path', '{"sourceId":"cursor"}'],
  ['configureSourceMcp', () => commands.configureSourceMcp('codex'), 'configure_source_mcp', '{"sourceId":"codex"}'],
  ['removeSourceMcp', () => commands.removeSourceMcp('codex'), 'remove_source_mcp', '{"sourceId":"codex"}'],
  [
    'saveSettings',
    () => commands.saveSettings(settings),
    'save_settings',
    '{"settings":{"locale":"ko","autostart":true,"desensitizeDefault":false,"firstLocalToCloudPreviewDone":true,"alwaysPreviewBeforePush":true,"defaultMaxChars":4096}}',
  ],
  ['listCliProviders', () => commands.listCliProviders(), 'list_cli_providers', '{}'],
  ['getMemoryCard', () => commands.getMemoryCard('conv_a'), 'get_memory_card', '{"conversationId":"conv_a"}'],
  [
    'refineConversation',
    () => commands.refineConversation('conv_a', 'codex'),
    'refine_conversation',
    '{"conversationId":"conv_a","cliProvider":"codex"}',
  ],
  ['cancelRefinement', () => commands.cancelRefinement(), 'cancel_refinement', '{}'],
  [
    'saveMemoryCardEdits',
    () =>
      commands.saveMemoryCardEdits({
        conversationId: 'conv_a',
        goal: ' goal ',
        decisions: ['d'],
        constraints: [],
        openQuestions: ['q1', 'q2'],
      }),
    'save_memory_card_edits',
    '{"payload":{"conversationId":"conv_a","goal":" goal ","decisions":["d"],"constraints":[],"openQuestions":["q1","q2"]}}',
  ],
  ['listTaskThreads', () => commands.listTaskThreads(), 'list_task_threads', '{}'],
  ['getTaskThreadDetail', () => commands.getTaskThreadDetail('thr_1'), 'get_task_thread_detail', '{"threadId":"thr_1"}'],
  [
    'getConversationThreadDetail',
    () => commands.getConversationThreadDetail('conv_a'),
    'get_conversation_thread_detail',
    '{"conversationId":"conv_a"}',
  ],
  [
    'createTaskThread without a first conversation',
    () => commands.createTaskThread('Plan'),
    'create_task_thread',
    '{"title":"Plan","initialConversationId":null}',
  ],
  [
    'createTaskThread with a first conversation',
    () => commands.createTaskThread('Plan', 'conv_a'),
    'create_task_thread',
    '{"title":"Plan","initialConversationId":"conv_a"}',
  ],
  [
    'addConversationToThread',
    () => commands.addConversationToThread('thr_1', 'conv_a'),
    'add_conversation_to_thread',
    '{"threadId":"thr_1","conversationId":"conv_a"}',
  ],
  [
    'removeConversationFromThread',
    () => commands.removeConversationFromThread('thr_1', 'conv_a'),
    'remove_conversation_from_thread',
    '{"threadId":"thr_1","conversationId":"conv_a"}',
  ],
  [
    'mergeTaskThreads',
    () => commands.mergeTaskThreads('thr_1', 'thr_2'),
    'merge_task_threads',
    '{"sourceThreadId":"thr_1","targetThreadId":"thr_2"}',
  ],
  [
    'registerNativeMessaging',
    () => commands.registerNativeMessaging(' id '),
    'register_native_messaging',
    '{"extensionId":" id "}',
  ],
];

describe('inside the shell', () => {
  it.each(CALLS)('%s sends exactly its argument object', async (_name, call, cmd, json) => {
    const shell = installShell();
    await call();
    expect(shell.calls.map((c) => c.cmd)).toEqual([cmd]);
    expect(JSON.stringify(shell.calls[0]?.args)).toBe(json);
    // A key the JSON text leaves out must be absent, not hold undefined.
    expect(holdsUndefined(shell.calls[0]?.args)).toBe(false);
  });

  it('covers every wrapper, 26 commands, never delete_task_thread', () => {
    const named = new Set(CALLS.map(([name]) => name.split(/[ ,]/)[0]));
    expect([...named].sort()).toEqual(WRAPPERS);
    const sent = new Set(CALLS.map(([, , cmd]) => cmd));
    expect(sent.size).toBe(26);
    expect(sent.has('delete_task_thread')).toBe(false);
  });

  it('leaves out an optional key the caller set to undefined', async () => {
    const shell = installShell();
    const loose = { conversationId: 'conv_a', targetSourceId: 'gemini', desensitizeOverride: undefined };
    await commands.prepareHandoff(loose as unknown as Parameters<typeof commands.prepareHandoff>[0]);
    await commands.executeHandoff({ ...delivery, alwaysPreviewNextTime: undefined } as unknown as HandoffExecutePayload);
    expect(shell.calls.map((c) => Object.keys(c.args['payload'] as object))).toEqual([
      ['conversationId', 'targetSourceId'],
      ['handoffId', 'fromConversationId', 'targetSourceId', 'payloadText', 'desensitized', 'previewConfirmed'],
    ]);
  });

  it('resolves with the result as it came, or without a value for the commands that return nothing', async () => {
    const thread = { id: 'thr_9', title: 'T', description: '', itemCount: 0, sourceIds: [], createdAt: 1, updatedAt: 1 };
    installShell({
      create_task_thread: thread,
      update_curation: 'ignored',
      merge_task_threads: 'ignored',
      cancel_refinement: 'ignored',
    });
    await expect(commands.createTaskThread('T')).resolves.toBe(thread);
    await expect(commands.updateCuration({ conversationId: 'c', pinned: true })).resolves.toBeUndefined();
    await expect(commands.mergeTaskThreads('a', 'b')).resolves.toBeUndefined();
    await expect(commands.cancelRefinement()).resolves.toBeUndefined();
  });

  it('passes a command error on unchanged', async () => {
    installShell({
      list_conversations: () => {
        throw 'unknown_source:nope';
      },
      update_curation: () => {
        throw 'db_lock_poisoned';
      },
    });
    await expect(commands.listConversations(commands.buildListQuery('nope', '', 'all'))).rejects.toBe(
      'unknown_source:nope',
    );
    await expect(commands.updateCuration({ conversationId: 'c', favorited: true })).rejects.toBe('db_lock_poisoned');
  });

  it('tests for the bridge object at every call, by its presence', async () => {
    expect(isInShell()).toBe(false);
    await expect(commands.listTaskThreads()).resolves.toEqual([]);
    const shell = installShell({ list_task_threads: ['from the shell'] });
    await expect(commands.listTaskThreads()).resolves.toEqual(['from the shell']);
    expect(shell.calls).toHaveLength(1);
    Reflect.set(window, '__QUORVEL_SHELL__', undefined);
    expect(isInShell()).toBe(true);
  });

  it('invokeCommand sends an empty object by default', async () => {
    const shell = installShell({ scan_now: 7 });
    await expect(invokeCommand('scan_now')).resolves.toBe(7);
    expect(shell.argsOf('scan_now')).toEqual(['{}']);
  });
});

// The sample sources outside the shell: id, kind, capability, milestone,
// MCP support, installation.
const SAMPLE_SOURCES: Array<[string, string, string, string, boolean, boolean]> = [
  ['codex', 'local', 'read_write', 'M1', true, true],
  ['claude_code', 'local', 'read_write', 'M1', true, true],
  ['antigravity', 'local', 'read_write', 'M1', true, true],
  ['cursor', 'local', 'read_write', 'M1', true, true],
  ['workbuddy', 'local', 'read_write', 'M3', false, false],
  ['deepseek_harness', 'local', 'read_write', 'M3', false, false],
  ['grok_bot', 'local', 'push_only', 'M3', false, false],
  ['doubao_work', 'local', 'push_only', 'M3', false, false],
  ['chatgpt', 'cloud', 'read_write', 'M2', false, true],
  ['claude', 'cloud', 'read_write', 'M2', false, true],
  ['gemini', 'cloud', 'read_write', 'M2', false, true],
  ['deepseek', 'cloud', 'read_write', 'M2', false, true],
];

describe('outside the shell', () => {
  it('answers the bootstrap state with the sample data, a new object every call', async () => {
    const first = await commands.getBootstrapState();
    const expected = {
      sources: SAMPLE_SOURCES.map(([id, kind, capability, milestone, mcpSupported, installDetected]) => ({
        id,
        kind,
        capability,
        milestone,
        enabled: false,
        mcpSupported,
        mcpConfigured: false,
        installDetected,
        conversationCount: 0,
        lastScanAt: null,
        lastErrorCode: null,
        lastScanNote: null,
      })),
      settings: {
        locale: 'zh-CN',
        autostart: false,
        desensitizeDefault: true,
        firstLocalToCloudPreviewDone: false,
        alwaysPreviewBeforePush: false,
        defaultMaxChars: 12000,
      },
      mcpBinaryPath: 'quorvel-mcp',
      extensionStatus: {
        hostName: 'com.quorvel.desktop',
        nmhBinaryPath: 'quorvel-nmh',
        extensionId: null,
        lastHeartbeatAt: null,
        connectedRecently: false,
        browsers: [],
      },
    };
    expect(JSON.stringify(first)).toBe(JSON.stringify(expected));
    first.sources.length = 0;
    const second = await commands.getBootstrapState();
    expect(second).not.toBe(first);
    expect(second.sources).toHaveLength(12);
  });

  const STANDALONE: Array<[string, () => Promise<unknown>, string | undefined]> = [
    ['scanNow', () => commands.scanNow(), '{"scannedSources":0,"addedOrUpdated":0,"skippedUnchanged":0,"warnings":[]}'],
    ['toggleSource', () => commands.toggleSource('codex', true), '{"sources":[]}'],
    ['listConversations', () => commands.listConversations(commands.buildListQuery(null, 'x', 'all')), '[]'],
    ['getConversationDetail', () => commands.getConversationDetail('conv_a'), 'null'],
    ['updateCuration', () => commands.updateCuration({ conversationId: 'c', pinned: true }), undefined],
    ['softDeleteConversation', () => commands.softDeleteConversation('c'), undefined],
    ['previewMcpConfigPath', () => commands.previewMcpConfigPath('antigravity'), '"~/.config/mcp.json"'],
    ['listCliProviders', () => commands.listCliProviders(), '[]'],
    ['getMemoryCard', () => commands.getMemoryCard('c'), 'null'],
    ['cancelRefinement', () => commands.cancelRefinement(), undefined],
    ['listTaskThreads', () => commands.listTaskThreads(), '[]'],
    ['getTaskThreadDetail', () => commands.getTaskThreadDetail('thr_1'), 'null'],
    ['getConversationThreadDetail', () => commands.getConversationThreadDetail('c'), 'null'],
  ];

  it.each(STANDALONE)('%s answers alone', async (_name, call, json) => {
    const result = await call();
    expect(result === undefined ? undefined : JSON.stringify(result)).toBe(json);
  });

  it('saveSettings hands back the very object it was given', async () => {
    await expect(commands.saveSettings(settings)).resolves.toBe(settings);
  });

  const REJECTING: Array<[string, () => Promise<unknown>]> = [
    ['prepareHandoff', () => commands.prepareHandoff({ conversationId: 'c', targetSourceId: 'claude' })],
    ['executeHandoff', () => commands.executeHandoff(delivery)],
    ['configureSourceMcp', () => commands.configureSourceMcp('codex')],
    ['removeSourceMcp', () => commands.removeSourceMcp('codex')],
    ['refineConversation', () => commands.refineConversation('c', 'claude')],
    ['saveMemoryCardEdits', () =>
      commands.saveMemoryCardEdits({ conversationId: 'c', goal: '', decisions: [], constraints: [], openQuestions: [] })],
    ['createTaskThread', () => commands.createTaskThread('T')],
    ['addConversationToThread', () => commands.addConversationToThread('t', 'c')],
    ['removeConversationFromThread', () => commands.removeConversationFromThread('t', 'c')],
    ['mergeTaskThreads', () => commands.mergeTaskThreads('a', 'b')],
    ['registerNativeMessaging', () => commands.registerNativeMessaging('x')],
  ];

  it.each(REJECTING)('%s calls the missing bridge and rejects', async (_name, call) => {
    await expect(call()).rejects.toBeInstanceOf(TypeError);
  });

  it('sorts every wrapper into fifteen that answer alone and eleven that reject', () => {
    const alone = [...STANDALONE.map(([name]) => name), 'getBootstrapState', 'saveSettings'];
    expect(alone).toHaveLength(15);
    expect(REJECTING).toHaveLength(11);
    expect([...alone, ...REJECTING.map(([name]) => name)].sort()).toEqual(WRAPPERS);
  });
});
