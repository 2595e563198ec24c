// Fixed sample data for the page opened outside the desktop shell: a
// complete but empty workspace, with every source switched off. Each call
// builds new objects, so callers may keep or change what they get.

import {
  SOURCE_IDS,
  type AppSourceInfo,
  type BootstrapState,
  type DesktopSettings,
  type ScanReport,
  type SourceId,
} from './records';

const MCP_CAPABLE: ReadonlySet<SourceId> = new Set(['codex', 'claude_code', 'antigravity', 'cursor']);
const PUSH_ONLY: ReadonlySet<SourceId> = new Set(['grok_bot', 'doubao_work']);
const CLOUD: ReadonlySet<SourceId> = new Set(['chatgpt', 'claude', 'gemini', 'deepseek']);

export function defaultSettings(): DesktopSettings {
  return {
    locale: 'zh-CN',
    autostart: false,
    desensitizeDefault: true,
    firstLocalToCloudPreviewDone: false,
    alwaysPreviewBeforePush: false,
    defaultMaxChars: 12000,
  };
}

function milestoneOf(id: SourceId): string {
  if (MCP_CAPABLE.has(id)) return 'M1';
  return CLOUD.has(id) ? 'M2' : 'M3';
}

function sampleSource(id: SourceId): AppSourceInfo {
  const mcpSupported = MCP_CAPABLE.has(id);
  return {
    id,
    kind: CLOUD.has(id) ? 'cloud' : 'local',
    capability: PUSH_ONLY.has(id) ? 'push_only' : 'read_write',
    milestone: milestoneOf(id),
    enabled: false,
    mcpSupported,
    mcpConfigured: false,
    installDetected: mcpSupported || CLOUD.has(id),
    conversationCount: 0,
    lastScanAt: null,
    lastErrorCode: null,
    lastScanNote: null,
  };
}

export function sampleBootstrapState(): BootstrapState {
  return {
    sources: SOURCE_IDS.map(sampleSource),
    settings: defaultSettings(),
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
}

export function emptyScanReport(): ScanReport {
  return { scannedSources: 0, addedOrUpdated: 0, skippedUnchanged: 0, warnings: [] };
}

export const SAMPLE_MCP_CONFIG_PATH = '~/.config/mcp.json';
