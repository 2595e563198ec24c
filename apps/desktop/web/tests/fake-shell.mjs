// A stand-in for the desktop shell's bridge object, for driving the built
// page in a browser. `installFakeShell` runs in the page before its script
// (as an init script, so it must not use anything outside its own body): it
// places `window.__QUORVEL_SHELL__` and answers every command from a small
// in-memory store built from tests/fixtures.json.
//
// Every call is recorded in `window.__fake.calls` as its command name and
// the exact JSON text of its argument object. The test steers the store
// through `window.__fake`: `setProviders(ids)` chooses the installed
// refinement tools, `setRefine(mode)` makes the next refinements succeed
// ("ok"), fail with a code ("fail:<code>") or wait until cancelled ("wait"),
// `failScans(ids)` makes the next scans fail for those of the given
// sources that are switched on, as a store would record it, and
// `refuseNext(cmd, error)` makes the next call of one command reject with
// `error` and change nothing, as a store held by another program does.

export function installFakeShell(fixtures) {
  const loadedAt = Date.now();
  const at = (time) => (time <= 0 ? loadedAt + time : time);
  const clone = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

  const MCP_CAPABLE = ['codex', 'claude_code', 'antigravity', 'cursor'];
  const CLOUD = ['chatgpt', 'claude', 'gemini', 'deepseek'];
  const PUSH_ONLY = ['grok_bot', 'doubao_work'];

  let settings = clone(fixtures.settings);
  const extensionStatus = clone(fixtures.extensionStatus);
  extensionStatus.lastHeartbeatAt = at(extensionStatus.lastHeartbeatAt);

  const sources = fixtures.sources.map((entry) => ({
    id: entry.id,
    kind: CLOUD.includes(entry.id) ? 'cloud' : 'local',
    capability: PUSH_ONLY.includes(entry.id) ? 'push_only' : 'read_write',
    milestone: MCP_CAPABLE.includes(entry.id) ? 'M1' : CLOUD.includes(entry.id) ? 'M2' : 'M3',
    enabled: entry.enabled,
    mcpSupported: MCP_CAPABLE.includes(entry.id),
    mcpConfigured: entry.mcpConfigured,
    installDetected: entry.installDetected,
    conversationCount: 0,
    lastScanAt: null,
    lastErrorCode: null,
    lastScanNote: null,
  }));

  const conversations = fixtures.conversations.map((entry) => ({
    summary: {
      id: entry.id,
      sourceId: entry.sourceId,
      externalId: entry.id.slice(5),
      title: entry.title,
      displayTitle: entry.displayTitle,
      projectLabel: entry.projectLabel,
      previewText: entry.previewText,
      messageCount: entry.messages.length,
      firstMessageAt: at(entry.lastMessageAt) - 600000,
      lastMessageAt: at(entry.lastMessageAt),
      pinned: entry.pinned,
      favorited: entry.favorited,
      archived: false,
      userNote: entry.userNote,
      tags: [],
      redactedCount: entry.redactedCount,
      hasMemoryCard: false,
      threadId: null,
      threadTitle: null,
      partialWarnings: [],
    },
    messages: entry.messages.map((message, index) => ({
      seq: index,
      role: message.role,
      contentRaw: message.contentRaw,
      contentRedacted: message.contentRedacted,
      redactedCount: message.contentRaw === message.contentRedacted ? 0 : 1,
      createdAt: null,
    })),
    deleted: false,
  }));

  const cards = new Map();
  for (const [conversationId, card] of Object.entries(fixtures.memoryCards)) {
    cards.set(conversationId, { conversationId, sourceContentHash: 'v2:00', renderedMarkdown: '', createdAt: loadedAt, updatedAt: loadedAt, ...card });
  }

  let threads = fixtures.threads.map((thread) => ({
    id: thread.id,
    title: thread.title,
    createdAt: loadedAt,
    updatedAt: loadedAt,
    nodes: thread.nodes.map((node) => ({ ...node })),
  }));

  const providers = clone(fixtures.cliProviders);
  let installedProviders = providers.map((provider) => provider.id);
  let refineMode = 'ok';
  let failingScans = [];
  let skippedInScans = {};
  let waitingRefinement = null;
  let handoffs = 0;
  let threadsMade = 0;

  const find = (conversationId) => conversations.find((entry) => entry.summary.id === conversationId && !entry.deleted);
  const threadOf = (conversationId) => threads.find((thread) => thread.nodes.some((node) => node.conversationId === conversationId));

  function summaryOf(entry) {
    const thread = threadOf(entry.summary.id);
    return {
      ...clone(entry.summary),
      hasMemoryCard: cards.has(entry.summary.id),
      threadId: thread ? thread.id : null,
      threadTitle: thread ? thread.title : null,
    };
  }

  function threadSummary(thread) {
    const live = thread.nodes.map((node) => find(node.conversationId)).filter(Boolean);
    return {
      id: thread.id,
      title: thread.title,
      description: '',
      itemCount: thread.nodes.length,
      sourceIds: [...new Set(live.map((entry) => entry.summary.sourceId))],
      createdAt: thread.createdAt,
      updatedAt: thread.updatedAt,
    };
  }

  function threadDetail(thread) {
    if (!thread) return null;
    return {
      thread: threadSummary(thread),
      nodes: thread.nodes
        .filter((node) => find(node.conversationId))
        .map((node, position) => ({
          threadId: thread.id,
          conversationId: node.conversationId,
          parentConversationId: null,
          linkOrigin: node.linkOrigin,
          handoffId: null,
          position,
          linkedAt: loadedAt,
          summary: summaryOf(find(node.conversationId)),
        })),
    };
  }

  function unlink(conversationId) {
    for (const thread of threads) thread.nodes = thread.nodes.filter((node) => node.conversationId !== conversationId);
  }

  function sourceList() {
    return sources.map((source) => ({
      ...source,
      conversationCount: conversations.filter((entry) => !entry.deleted && entry.summary.sourceId === source.id).length,
    }));
  }

  function bootstrap() {
    return { sources: sourceList(), settings: clone(settings), mcpBinaryPath: '/opt/quorvel/quorvel-mcp', extensionStatus: clone(extensionStatus) };
  }

  function listConversations({ payload }) {
    const search = (payload.search ?? '').toLowerCase();
    return conversations
      .filter((entry) => !entry.deleted)
      .filter((entry) => payload.sourceId === null || entry.summary.sourceId === payload.sourceId)
      .filter((entry) => !payload.pinnedOnly || entry.summary.pinned)
      .filter((entry) => !payload.favoritedOnly || entry.summary.favorited)
      .filter((entry) => search === '' || `${entry.summary.title} ${entry.summary.displayTitle ?? ''} ${entry.summary.previewText}`.toLowerCase().includes(search))
      .sort((a, b) => Number(b.summary.pinned) - Number(a.summary.pinned) || b.summary.lastMessageAt - a.summary.lastMessageAt)
      .slice(0, payload.limit)
      .map(summaryOf);
  }

  function prepareHandoff({ payload }) {
    const entry = find(payload.conversationId);
    if (!entry) throw 'conversation_not_found';
    const target = sources.find((source) => source.id === payload.targetSourceId);
    if (!target) throw `unknown_source:${payload.targetSourceId}`;
    const desensitized = payload.desensitizeOverride ?? settings.desensitizeDefault;
    const from = entry.summary.sourceId;
    const toCloud = CLOUD.includes(target.id) && !CLOUD.includes(from);
    handoffs += 1;
    const text = entry.messages.map((message) => `${message.role}: ${desensitized ? message.contentRedacted : message.contentRaw}`).join('\n\n');
    return {
      handoffId: `hf_${String(handoffs).padStart(10, '0')}`,
      fromConversationId: entry.summary.id,
      fromSourceId: from,
      targetSourceId: target.id,
      deliveryMode: target.mcpSupported ? 'mcp_guide' : CLOUD.includes(target.id) ? 'web_inject' : 'clipboard',
      requiresPreviewModal: toCloud || settings.alwaysPreviewBeforePush,
      isCrossBoundaryToCloud: toCloud,
      desensitized,
      redactedCount: desensitized ? entry.summary.redactedCount : 0,
      payloadText: `# ${entry.summary.title}\n\n${text}`,
      targetInstallDetected: target.installDetected,
    };
  }

  function executeHandoff({ payload }) {
    if (payload.previewConfirmed && payload.alwaysPreviewNextTime !== undefined) {
      settings = { ...settings, alwaysPreviewBeforePush: payload.alwaysPreviewNextTime, firstLocalToCloudPreviewDone: true };
    }
    const target = sources.find((source) => source.id === payload.targetSourceId);
    const launchNote = target.mcpSupported ? 'mcp_guide_launched' : CLOUD.includes(target.id) ? 'web_inject_launched' : 'clipboard_launched';
    return { handoffId: payload.handoffId, deliveryMode: 'clipboard', copiedToClipboard: true, launchedTarget: true, launchNote };
  }

  function refine({ conversationId, cliProvider }) {
    if (!installedProviders.includes(cliProvider)) return Promise.reject('cli_not_installed');
    if (refineMode.startsWith('fail:')) return Promise.reject(refineMode.slice(5));
    if (refineMode === 'wait') {
      return new Promise((resolve, reject) => {
        waitingRefinement = () => reject('cli_cancelled');
      });
    }
    const card = {
      conversationId,
      cliProvider,
      sourceContentHash: 'v2:01',
      isStale: false,
      goal: 'Ship the 0.2 release.',
      decisions: ['Sign the bundle', 'Build the page first'],
      constraints: ['Redact every token'],
      openQuestions: [],
      renderedMarkdown: '',
      createdAt: Date.now(),
      updatedAt: Date.now(),
    };
    cards.set(conversationId, card);
    return Promise.resolve(card);
  }

  const handlers = {
    get_bootstrap_state: bootstrap,
    scan_now: () => {
      const scanned = sources.filter((source) => source.enabled && source.kind === 'local');
      const warnings = [];
      for (const source of scanned) {
        source.lastErrorCode = failingScans.includes(source.id) ? 'scan_failed' : null;
        if (source.lastErrorCode !== null) warnings.push(`${source.id}:scan_failed`);
        const skipped = skippedInScans[source.id];
        source.lastScanNote = skipped === undefined ? null : { scannedAt: 1, failure: null, skippedCount: 1, skipped: [skipped] };
        if (skipped !== undefined) warnings.push(`${source.id}:skipped_file`);
      }
      return { scannedSources: scanned.length, addedOrUpdated: 0, skippedUnchanged: 4, warnings };
    },
    toggle_source: ({ sourceId, enabled }) => {
      const source = sources.find((entry) => entry.id === sourceId);
      if (!source) throw `unknown_source:${sourceId}`;
      source.enabled = enabled;
      return { sources: sourceList() };
    },
    list_conversations: listConversations,
    get_conversation_detail: ({ conversationId }) => {
      const entry = find(conversationId);
      return entry ? { summary: summaryOf(entry), messages: clone(entry.messages) } : null;
    },
    update_curation: ({ payload }) => {
      const entry = find(payload.conversationId);
      if (!entry) throw 'conversation_not_found';
      if ('displayTitle' in payload) {
        const title = payload.displayTitle === null ? '' : payload.displayTitle.trim();
        entry.summary.displayTitle = title === '' ? null : title;
      }
      for (const key of ['pinned', 'favorited', 'userNote']) {
        if (payload[key] !== undefined && payload[key] !== null) entry.summary[key] = payload[key];
      }
      return null;
    },
    soft_delete_conversation: ({ conversationId }) => {
      const entry = find(conversationId);
      if (entry) entry.deleted = true;
      return null;
    },
    get_memory_card: ({ conversationId }) => clone(cards.get(conversationId)),
    save_memory_card_edits: ({ payload }) => {
      const card = { ...(cards.get(payload.conversationId) ?? { cliProvider: 'manual', createdAt: Date.now() }), ...payload, isStale: false, updatedAt: Date.now() };
      cards.set(payload.conversationId, card);
      return clone(card);
    },
    list_cli_providers: () => providers.map((provider) => {
      const installed = installedProviders.includes(provider.id);
      return { ...provider, installed, binaryPath: installed ? provider.binaryPath : null };
    }),
    refine_conversation: refine,
    cancel_refinement: () => {
      if (waitingRefinement) waitingRefinement();
      waitingRefinement = null;
      return null;
    },
    prepare_handoff: prepareHandoff,
    execute_handoff: executeHandoff,
    save_settings: ({ settings: next }) => {
      settings = { ...next, defaultMaxChars: Math.min(32000, Math.max(2048, next.defaultMaxChars)) };
      return clone(settings);
    },
    configure_source_mcp: ({ sourceId }) => {
      const source = sources.find((entry) => entry.id === sourceId);
      if (sourceId === 'cursor') {
        return {
          sourceId,
          configured: false,
          configPath: '/home/u/.cursor/mcp.json',
          backupPath: null,
          errorCode: 'config_parse_failed',
          manualSnippet: '{"mcpServers":{"quorvel_handoff":{"command":"/opt/quorvel/quorvel-mcp","args":["--client","cursor"]}}}',
        };
      }
      source.mcpConfigured = true;
      return { sourceId, configured: true, configPath: `/home/u/.${sourceId}/config`, backupPath: '/data/mcp-backups/1', errorCode: null, manualSnippet: null };
    },
    remove_source_mcp: ({ sourceId }) => {
      sources.find((entry) => entry.id === sourceId).mcpConfigured = false;
      return { sourceId, configured: false, configPath: `/home/u/.${sourceId}/config`, backupPath: null, errorCode: null, manualSnippet: null };
    },
    preview_mcp_config_path: ({ sourceId }) => {
      if (!MCP_CAPABLE.includes(sourceId)) throw 'mcp_not_supported';
      return `/home/u/.${sourceId}/config`;
    },
    register_native_messaging: ({ extensionId }) => {
      if (extensionId.trim() === '') throw 'extension_id_required';
      if (!/^[a-p]{32}$/.test(extensionId)) throw 'invalid_extension_id';
      extensionStatus.extensionId = extensionId;
      for (const browser of extensionStatus.browsers) browser.registered = browser.detected;
      return clone(extensionStatus);
    },
    list_task_threads: () => [...threads].sort((a, b) => b.updatedAt - a.updatedAt).map(threadSummary),
    get_task_thread_detail: ({ threadId }) => threadDetail(threads.find((thread) => thread.id === threadId)),
    get_conversation_thread_detail: ({ conversationId }) => threadDetail(threadOf(conversationId)),
    create_task_thread: ({ title, initialConversationId }) => {
      threadsMade += 1;
      const thread = { id: `thr_${String(threadsMade).padStart(12, '0')}`, title, createdAt: Date.now(), updatedAt: Date.now() + threadsMade, nodes: [] };
      if (initialConversationId !== null) {
        if (!find(initialConversationId)) throw 'conversation_not_found';
        unlink(initialConversationId);
        thread.nodes.push({ conversationId: initialConversationId, linkOrigin: 'manual' });
      }
      threads.push(thread);
      return threadSummary(thread);
    },
    add_conversation_to_thread: ({ threadId, conversationId }) => {
      unlink(conversationId);
      threads.find((thread) => thread.id === threadId).nodes.push({ conversationId, linkOrigin: 'manual' });
      return null;
    },
    remove_conversation_from_thread: ({ threadId, conversationId }) => {
      const thread = threads.find((entry) => entry.id === threadId);
      thread.nodes = thread.nodes.filter((node) => node.conversationId !== conversationId);
      return null;
    },
    merge_task_threads: ({ sourceThreadId, targetThreadId }) => {
      const from = threads.find((thread) => thread.id === sourceThreadId);
      const into = threads.find((thread) => thread.id === targetThreadId);
      into.nodes.push(...from.nodes);
      threads = threads.filter((thread) => thread !== from);
      return null;
    },
  };

  const calls = [];
  const refusals = new Map();
  window.__fake = {
    calls,
    setProviders: (ids) => {
      installedProviders = ids;
    },
    setRefine: (mode) => {
      refineMode = mode;
    },
    failScans: (ids) => {
      failingScans = ids;
    },
    // Each scan of these sources skips the one file or folder given (a ScanProblem).
    skipInScans: (problems) => {
      skippedInScans = problems;
    },
    refuseNext: (cmd, error) => {
      refusals.set(cmd, error);
    },
  };
  window.__QUORVEL_SHELL__ = {
    invoke(cmd, args) {
      calls.push({ cmd, json: JSON.stringify(args) });
      if (refusals.has(cmd)) {
        const error = refusals.get(cmd);
        refusals.delete(cmd);
        return Promise.reject(error);
      }
      const handler = handlers[cmd];
      if (!handler) return Promise.reject(`unknown_command:${cmd}`);
      try {
        // Replies cross the bridge as JSON, so the page never shares objects with the store.
        return Promise.resolve(handler(JSON.parse(JSON.stringify(args)))).then(clone);
      } catch (error) {
        return Promise.reject(error);
      }
    },
  };
}
