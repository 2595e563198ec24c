// The records that cross the invoke bridge, as the desktop commands send and
// receive them: JSON objects with camelCase keys, enumerated values as
// snake_case strings (the locale tags excepted), times in milliseconds since
// 1970 (UTC). A field typed `T | null` is sent as JSON null when it has no
// value; an optional field (`?`) is left out of the JSON text.

export const SOURCE_IDS = [
  'codex',
  'claude_code',
  'antigravity',
  'cursor',
  'workbuddy',
  'deepseek_harness',
  'grok_bot',
  'doubao_work',
  'chatgpt',
  'claude',
  'gemini',
  'deepseek',
] as const;

export type SourceId = (typeof SOURCE_IDS)[number];

export const RELEASE_LOCALES = ['en', 'zh-CN', 'zh-TW', 'ko', 'ja'] as const;

export type ReleaseLocale = (typeof RELEASE_LOCALES)[number];

export interface AppSourceInfo {
  id: SourceId;
  kind: 'local' | 'cloud';
  capability: 'read_write' | 'push_only';
  milestone: string;
  enabled: boolean;
  mcpSupported: boolean;
  mcpConfigured: boolean;
  installDetected: boolean;
  conversationCount: number;
  lastScanAt: number | null;
  lastErrorCode: string | null;
  /** What the last scan could not read; null when it read everything. */
  lastScanNote: ScanNote | null;
}

/**
 * A file or folder a scan did not read, or why a source's scan failed:
 * `reason` names the case and its fix, `path` the file or folder (or the
 * link on the way to it), `variable` the variable naming the agent's folder,
 * `detail` the size limit or the system's words.
 */
export interface ScanProblem {
  reason: string;
  path: string | null;
  variable: string | null;
  detail: string | null;
}

/**
 * How a source's last scan failed, how many files and folders it skipped
 * (the first of them listed), and whether it stopped at its limit on files
 * with files left for the next scan (absent from notes of older versions).
 */
export interface ScanNote {
  scannedAt: number;
  failure: ScanProblem | null;
  skippedCount: number;
  skipped: ScanProblem[];
  fileLimitReached?: boolean;
}

export interface DesktopSettings {
  locale: ReleaseLocale;
  autostart: boolean;
  desensitizeDefault: boolean;
  firstLocalToCloudPreviewDone: boolean;
  alwaysPreviewBeforePush: boolean;
  defaultMaxChars: number;
}

export interface BrowserHostStatus {
  browser: string;
  manifestPath: string;
  detected: boolean;
  registered: boolean;
}

export interface ExtensionConnectionStatus {
  hostName: string;
  nmhBinaryPath: string;
  extensionId: string | null;
  lastHeartbeatAt: number | null;
  connectedRecently: boolean;
  browsers: BrowserHostStatus[];
}

export interface BootstrapState {
  sources: AppSourceInfo[];
  settings: DesktopSettings;
  mcpBinaryPath: string;
  extensionStatus: ExtensionConnectionStatus;
}

export interface ToggleSourceResult {
  sources: AppSourceInfo[];
}

export interface ScanReport {
  scannedSources: number;
  addedOrUpdated: number;
  skippedUnchanged: number;
  warnings: string[];
}

export interface ConversationSummary {
  id: string;
  sourceId: SourceId;
  externalId: string;
  title: string;
  displayTitle: string | null;
  projectLabel: string | null;
  previewText: string;
  messageCount: number;
  firstMessageAt: number;
  lastMessageAt: number;
  pinned: boolean;
  favorited: boolean;
  archived: boolean;
  userNote: string;
  tags: string[];
  redactedCount: number;
  hasMemoryCard: boolean;
  threadId: string | null;
  threadTitle: string | null;
  partialWarnings: string[];
}

export interface ConversationMessage {
  seq: number;
  role: string;
  contentRaw: string;
  contentRedacted: string;
  redactedCount: number;
  createdAt: number | null;
}

export interface ConversationDetail {
  summary: ConversationSummary;
  messages: ConversationMessage[];
}

export interface MemoryCard {
  conversationId: string;
  cliProvider: string;
  sourceContentHash: string;
  isStale: boolean;
  goal: string;
  decisions: string[];
  constraints: string[];
  openQuestions: string[];
  renderedMarkdown: string;
  createdAt: number;
  updatedAt: number;
}

export interface TaskThreadSummary {
  id: string;
  title: string;
  description: string;
  itemCount: number;
  sourceIds: SourceId[];
  createdAt: number;
  updatedAt: number;
}

export interface TaskThreadNode {
  threadId: string;
  conversationId: string;
  parentConversationId: string | null;
  linkOrigin: string;
  handoffId: string | null;
  position: number;
  linkedAt: number;
  summary: ConversationSummary;
}

export interface TaskThreadDetail {
  thread: TaskThreadSummary;
  nodes: TaskThreadNode[];
}

export interface CliProviderInfo {
  id: string;
  displayName: string;
  installed: boolean;
  binaryPath: string | null;
  installHint: string;
}

export type HandoffDeliveryMode = 'mcp_guide' | 'web_inject' | 'clipboard';

export interface HandoffPreview {
  handoffId: string;
  fromConversationId: string;
  fromSourceId: SourceId;
  targetSourceId: SourceId;
  deliveryMode: HandoffDeliveryMode;
  requiresPreviewModal: boolean;
  isCrossBoundaryToCloud: boolean;
  desensitized: boolean;
  redactedCount: number;
  payloadText: string;
  targetInstallDetected: boolean;
}

export interface HandoffExecuteResult {
  handoffId: string;
  deliveryMode: HandoffDeliveryMode;
  copiedToClipboard: boolean;
  launchedTarget: boolean;
  launchNote: string;
}

export interface McpConfigureResult {
  sourceId: SourceId;
  configured: boolean;
  configPath: string;
  backupPath: string | null;
  errorCode: string | null;
  manualSnippet: string | null;
}

// Argument records built by the page.

/** `list_conversations`: `search` is left out when the trimmed text is empty. */
export interface ListQuery {
  sourceId: string | null;
  search?: string;
  pinnedOnly: boolean;
  favoritedOnly: boolean;
  limit: number;
}

/** `update_curation`: the conversation and exactly one change. */
export type CurationChange =
  | { displayTitle: string | null }
  | { userNote: string }
  | { pinned: boolean }
  | { favorited: boolean };

export type CurationPayload = { conversationId: string } & CurationChange;

/** `prepare_handoff`: `desensitizeOverride` only from the preview dialog. */
export interface HandoffPreparePayload {
  conversationId: string;
  targetSourceId: string;
  desensitizeOverride?: boolean;
}

/** `execute_handoff`: `alwaysPreviewNextTime` is left out without the dialog. */
export interface HandoffExecutePayload {
  handoffId: string;
  fromConversationId: string;
  targetSourceId: string;
  payloadText: string;
  desensitized: boolean;
  previewConfirmed: boolean;
  alwaysPreviewNextTime?: boolean;
}

export interface SaveMemoryCardPayload {
  conversationId: string;
  goal: string;
  decisions: string[];
  constraints: string[];
  openQuestions: string[];
}
