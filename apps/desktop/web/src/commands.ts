// One wrapper per desktop command the page uses (26 of the 27; the page
// never deletes a task thread). Each builds the command's argument object
// and returns the command's result; the page's actions call these, never
// `invokeCommand` directly.
//
// Argument objects are built key by key, because the commands tell apart a
// key left out, a key holding null and a key holding a value: an optional
// key that has no value is absent from the object, never set to undefined.
//
// Outside the shell fifteen wrappers answer alone with fixed sample data (or
// do nothing); the other eleven call the missing bridge and reject. No
// wrapper catches anything: a rejection reaches the caller unchanged.

import { invokeCommand, isInShell } from './bridge';
import type {
  BootstrapState,
  CliProviderInfo,
  ConversationDetail,
  ConversationSummary,
  CurationPayload,
  DesktopSettings,
  ExtensionConnectionStatus,
  HandoffExecutePayload,
  HandoffExecuteResult,
  HandoffPreparePayload,
  HandoffPreview,
  ListQuery,
  McpConfigureResult,
  MemoryCard,
  SaveMemoryCardPayload,
  ScanReport,
  TaskThreadDetail,
  TaskThreadSummary,
  ToggleSourceResult,
} from './records';
import {
  SAMPLE_MCP_CONFIG_PATH,
  emptyScanReport,
  sampleBootstrapState,
} from './standalone';

export const LIST_LIMIT = 150;

export type ListFilter = 'all' | 'pinned' | 'favorited';

/** The `list_conversations` payload for the list inputs of the page. */
export function buildListQuery(
  sourceFilter: string | null,
  searchText: string,
  listFilter: ListFilter,
): ListQuery {
  const search = searchText.trim();
  return {
    sourceId: sourceFilter,
    ...(search === '' ? {} : { search }),
    pinnedOnly: listFilter === 'pinned',
    favoritedOnly: listFilter === 'favorited',
    limit: LIST_LIMIT,
  };
}

// Sources, scans and settings.

export async function getBootstrapState(): Promise<BootstrapState> {
  if (!isInShell()) return sampleBootstrapState();
  return invokeCommand<BootstrapState>('get_bootstrap_state');
}

export async function scanNow(): Promise<ScanReport> {
  if (!isInShell()) return emptyScanReport();
  return invokeCommand<ScanReport>('scan_now');
}

export async function toggleSource(sourceId: string, enabled: boolean): Promise<ToggleSourceResult> {
  if (!isInShell()) return { sources: [] };
  return invokeCommand<ToggleSourceResult>('toggle_source', { sourceId, enabled });
}

export async function saveSettings(settings: DesktopSettings): Promise<DesktopSettings> {
  if (!isInShell()) return settings;
  return invokeCommand<DesktopSettings>('save_settings', { settings });
}

// Conversations and curation.

export async function listConversations(payload: ListQuery): Promise<ConversationSummary[]> {
  if (!isInShell()) return [];
  const query: ListQuery = {
    sourceId: payload.sourceId,
    ...(payload.search === undefined ? {} : { search: payload.search }),
    pinnedOnly: payload.pinnedOnly,
    favoritedOnly: payload.favoritedOnly,
    limit: payload.limit,
  };
  return invokeCommand<ConversationSummary[]>('list_conversations', { payload: query });
}

export async function getConversationDetail(conversationId: string): Promise<ConversationDetail | null> {
  if (!isInShell()) return null;
  return invokeCommand<ConversationDetail | null>('get_conversation_detail', { conversationId });
}

export async function updateCuration(payload: CurationPayload): Promise<void> {
  if (!isInShell()) return;
  const { conversationId, ...change } = payload;
  await invokeCommand('update_curation', { payload: { conversationId, ...change } });
}

export async function softDeleteConversation(conversationId: string): Promise<void> {
  if (!isInShell()) return;
  await invokeCommand('soft_delete_conversation', { conversationId });
}

// Handoffs.

export async function prepareHandoff(payload: HandoffPreparePayload): Promise<HandoffPreview> {
  const prepared: HandoffPreparePayload = {
    conversationId: payload.conversationId,
    targetSourceId: payload.targetSourceId,
  };
  if (payload.desensitizeOverride !== undefined) {
    prepared.desensitizeOverride = payload.desensitizeOverride;
  }
  return invokeCommand<HandoffPreview>('prepare_handoff', { payload: prepared });
}

export async function executeHandoff(payload: HandoffExecutePayload): Promise<HandoffExecuteResult> {
  const delivery: HandoffExecutePayload = {
    handoffId: payload.handoffId,
    fromConversationId: payload.fromConversationId,
    targetSourceId: payload.targetSourceId,
    payloadText: payload.payloadText,
    desensitized: payload.desensitized,
    previewConfirmed: payload.previewConfirmed,
  };
  if (payload.alwaysPreviewNextTime !== undefined) {
    delivery.alwaysPreviewNextTime = payload.alwaysPreviewNextTime;
  }
  return invokeCommand<HandoffExecuteResult>('execute_handoff', { payload: delivery });
}

// MCP entries and the browser host.

export async function previewMcpConfigPath(sourceId: string): Promise<string> {
  if (!isInShell()) return SAMPLE_MCP_CONFIG_PATH;
  return invokeCommand<string>('preview_mcp_config_path', { sourceId });
}

export async function configureSourceMcp(sourceId: string): Promise<McpConfigureResult> {
  return invokeCommand<McpConfigureResult>('configure_source_mcp', { sourceId });
}

export async function removeSourceMcp(sourceId: string): Promise<McpConfigureResult> {
  return invokeCommand<McpConfigureResult>('remove_source_mcp', { sourceId });
}

export async function registerNativeMessaging(extensionId: string): Promise<ExtensionConnectionStatus> {
  return invokeCommand<ExtensionConnectionStatus>('register_native_messaging', { extensionId });
}

// Memory cards and refinement.

export async function listCliProviders(): Promise<CliProviderInfo[]> {
  if (!isInShell()) return [];
  return invokeCommand<CliProviderInfo[]>('list_cli_providers');
}

export async function getMemoryCard(conversationId: string): Promise<MemoryCard | null> {
  if (!isInShell()) return null;
  return invokeCommand<MemoryCard | null>('get_memory_card', { conversationId });
}

export async function refineConversation(conversationId: string, cliProvider: string): Promise<MemoryCard> {
  return invokeCommand<MemoryCard>('refine_conversation', { conversationId, cliProvider });
}

export async function cancelRefinement(): Promise<void> {
  if (!isInShell()) return;
  await invokeCommand('cancel_refinement');
}

export async function saveMemoryCardEdits(payload: SaveMemoryCardPayload): Promise<MemoryCard> {
  const edits: SaveMemoryCardPayload = {
    conversationId: payload.conversationId,
    goal: payload.goal,
    decisions: payload.decisions,
    constraints: payload.constraints,
    openQuestions: payload.openQuestions,
  };
  return invokeCommand<MemoryCard>('save_memory_card_edits', { payload: edits });
}

// Task threads.

export async function listTaskThreads(): Promise<TaskThreadSummary[]> {
  if (!isInShell()) return [];
  return invokeCommand<TaskThreadSummary[]>('list_task_threads');
}

export async function getTaskThreadDetail(threadId: string): Promise<TaskThreadDetail | null> {
  if (!isInShell()) return null;
  return invokeCommand<TaskThreadDetail | null>('get_task_thread_detail', { threadId });
}

export async function getConversationThreadDetail(conversationId: string): Promise<TaskThreadDetail | null> {
  if (!isInShell()) return null;
  return invokeCommand<TaskThreadDetail | null>('get_conversation_thread_detail', { conversationId });
}

export async function createTaskThread(
  title: string,
  initialConversationId?: string | null,
): Promise<TaskThreadSummary> {
  return invokeCommand<TaskThreadSummary>('create_task_thread', {
    title,
    initialConversationId: initialConversationId ?? null,
  });
}

export async function addConversationToThread(threadId: string, conversationId: string): Promise<void> {
  await invokeCommand('add_conversation_to_thread', { threadId, conversationId });
}

export async function removeConversationFromThread(threadId: string, conversationId: string): Promise<void> {
  await invokeCommand('remove_conversation_from_thread', { threadId, conversationId });
}

export async function mergeTaskThreads(sourceThreadId: string, targetThreadId: string): Promise<void> {
  await invokeCommand('merge_task_threads', { sourceThreadId, targetThreadId });
}
