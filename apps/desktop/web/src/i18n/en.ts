// English texts: the reference table and the fallback of every language.
// Every other language holds exactly these keys and, per key, exactly the
// placeholders of the English text.

/** The sources' product names, which most languages keep as they are. */
export const PRODUCT_NAMES = {
  'app.codex': 'Codex',
  'app.claude_code': 'Claude Code',
  'app.antigravity': 'Antigravity',
  'app.cursor': 'Cursor',
  'app.workbuddy': 'WorkBuddy',
  'app.deepseek_harness': 'DeepSeek Harness',
  'app.grok_bot': 'Grok Bot',
  'app.doubao_work': 'Doubao Work',
  'app.chatgpt': 'ChatGPT',
  'app.claude': 'Claude',
  'app.gemini': 'Gemini',
  'app.deepseek': 'DeepSeek',
} as const;

export const EN = {
  'brand.name': 'Quorvel',

  'nav.byApp': 'By App',
  'nav.byThread': 'By Thread',
  'nav.allConversations': 'All conversations',
  'nav.localApps': 'Local Agents',
  'nav.cloudApps': 'Cloud Web AI',

  'search.placeholder': 'Search conversations across Agents (⌘K)',
  'search.clear': 'Clear search',

  'filter.all': 'All',
  'filter.pinned': 'Pinned',
  'filter.favorited': 'Starred',

  'status.localOnly': 'Local only',
  'status.scanning': 'Scanning…',
  'status.synced': 'Synced',
  'status.scanFailed': 'Could not scan {sources}',
  'status.lastScanFailed': 'Last scan failed: {reason}',
  'status.syncedWithSkips': 'Synced; some files of {sources} were not read',
  'status.lastScanSkipped': 'Files or folders the last scan skipped: {count}',
  'status.moreSkipped': '…and {count} more',
  'status.skippedBadge': '{count} skipped',
  'status.fileLimitReached': 'The last scan stopped at its limit on files per scan; the next scan goes on from there',
  'status.mcpReady': 'MCP {ready}/{total}',
  'status.extensionConnected': 'Extension connected',
  'status.extensionDisconnected': 'Extension not connected',
  'status.notInstalled': 'Not detected',
  'status.pushOnly': 'Push only',
  'status.readOnlyNotice': 'Read-only scan · original Agent files are never modified',

  'settings.extensionSection': 'Chrome extension local bridge (Native Messaging)',
  'settings.extensionIdPlaceholder': 'Chrome extension ID (32 letters, copy it from chrome://extensions)',
  'settings.extensionRegister': 'Register host',
  'settings.extensionRegisteredToast': 'Registered Native Messaging host for detected browsers.',
  'settings.extensionRegisterError': 'Enter a valid Chrome extension ID (alphanumeric).',
  'settings.title': 'Settings',
  'settings.language': 'Interface & handoff language',
  'settings.languageHint': 'Applies to desktop UI, extension, handoff guide prompts, and Context Pack headers.',
  'settings.autostart': 'Launch Quorvel at login',
  'settings.desensitizeDefault': 'Auto-redact secrets by default',
  'settings.alwaysPreview': 'Always preview before sending to another Agent',
  'settings.defaultBudget': 'Default Context Pack budget (characters)',
  'settings.mcpSection': 'Local MCP integrations',
  'settings.trayHint':
    'Closing the main window keeps Quorvel in the macOS menu bar. Even if you quit completely, local MCP still serves context directly from SQLite.',
  'settings.trayHintNoTray': 'Closing the main window quits Quorvel. Even after it quits, local MCP still serves context directly from SQLite.',

  'action.scanNow': 'Scan now',
  'action.continueInOther': 'Continue in another Agent',
  'action.pin': 'Pin',
  'action.unpin': 'Unpin',
  'action.star': 'Star',
  'action.unstar': 'Unstar',
  'action.rename': 'Rename title',
  'action.save': 'Save',
  'action.cancel': 'Cancel',
  'action.deleteLocal': 'Remove from Quorvel',
  'action.configureMcp': 'Configure MCP',
  'action.removeMcp': 'Remove MCP',
  'action.refineM3': 'Deep refine',
  'action.reRefine': 'Re-refine',
  'action.close': 'Close',

  'refine.modalTitle': 'Deep refine with local CLI',
  'refine.quotaNotice':
    'This invokes your local {cli} and uses your own CLI subscription quota. Only redacted text is sent; results are cached locally for instant reuse.',
  'refine.selectCli': 'Local CLI engine',
  'refine.running': 'Refining with {cli}…',
  'refine.start': 'Run deep refine',
  'refine.noCliTitle': 'No supported local CLI detected',
  'refine.noCliBody':
    'Install and sign in to Claude Code CLI or Codex CLI locally to enable on-demand deep memory extraction. Rule-based Context Packs remain available at zero cost.',
  'refine.recheckCli': 'Re-detect CLI',
  'refine.failed': 'Refinement did not complete ({code}). Existing rule-based Context Pack is unaffected.',
  'refine.savedToast': 'Memory Card saved locally.',

  'memory.staleNotice': 'The conversation has newer messages since this card was generated.',
  'memory.goalLabel': 'Goal & context',
  'memory.decisionsLabel': 'Agreed decisions (one per line)',
  'memory.constraintsLabel': 'Key constraints (one per line)',
  'memory.openQuestionsLabel': 'Open questions & next steps (one per line)',
  'memory.emptyTitle': 'No Memory Card yet',
  'memory.emptyBody':
    'Conversations default to zero-cost rule packs. Click Deep refine to extract structured decisions and constraints using your local CLI.',
  'memory.badgeRefined': 'Refined',

  'thread.new': 'New thread',
  'thread.newPlaceholder': 'Thread or project title…',
  'thread.emptyList':
    'No task threads yet. Handing off across Agents links conversations automatically, or create one manually.',
  'thread.assignLabel': 'Task thread',
  'thread.unassigned': 'No thread',
  'thread.removeFromThread': 'Remove from thread',
  'thread.mergeInto': 'Merge into…',
  'thread.originAutoPush': 'Auto push',
  'thread.originAutoPull': 'MCP pull',
  'thread.originManual': 'Manual',
  'thread.nodesCount': '{count} chats',
  'thread.emptyTimeline':
    'This conversation is not part of a cross-Agent thread yet. Assign it to a thread or hand it off to another Agent to start an A → B → C chain.',

  'delivery.mcpGuide': 'MCP',
  'delivery.webInject': 'Auto inject',
  'delivery.clipboard': 'Clipboard',

  'handoff.menuTitle': 'Continue this conversation in…',
  'handoff.currentSource': 'Current source',
  'handoff.copiedMcpGuide': 'Handoff prompt copied and {target} opened. Press ⌘V to send and pull context via MCP.',
  'handoff.copiedClipboard': 'Context copied to clipboard and {target} opened. Press ⌘V to paste.',
  'handoff.copiedOnly': 'Context copied to clipboard. Open {target} and press ⌘V to paste.',
  'handoff.previewTitle': 'Review before sending to {target}',
  'handoff.previewCloudWarning':
    'This sends context from local {source} to cloud {target}. Review and verify secrets are masked.',
  'handoff.previewRedactedCount': '{count} secret pattern(s) automatically redacted',
  'handoff.previewNoSecrets': 'No common secret patterns detected',
  'handoff.previewRedactionOff': 'Redaction is off: secrets and tokens are sent as they are',
  'handoff.previewDesensitizeToggle': 'Auto-redact secrets and tokens',
  'handoff.previewAlwaysAsk': 'Always show preview before sending to cloud',
  'handoff.previewConfirm': 'Confirm & open {target}',

  'mcp.modalTitle': 'Auto-configure local MCP for {source}',
  'mcp.modalBody':
    'Quorvel will create a timestamped backup before safely merging quorvel_handoff into {path}. Other MCP servers and settings stay untouched.',
  'mcp.modalConfirm': 'Backup & write config',
  'mcp.configuredToast': 'MCP configured for {source}. Restart the client if needed.',
  'mcp.removedToast': 'Removed Quorvel MCP entry from {source}.',
  'mcp.errorToast': 'Could not update {source} config ({code}). Use the manual snippet below.',

  'delete.confirmTitle': 'Remove from Quorvel?',
  'delete.confirmBody':
    "This only removes the entry from Quorvel's local database. Your original {source} files on disk are never modified or deleted.",

  'detail.tabMessages': 'Messages',
  'detail.tabMemory': 'Memory Card',
  'detail.tabTimeline': 'Handoff Timeline',
  'detail.messagesCount': '{count} messages',
  'detail.redactedBadge': '{count} redacted',
  'detail.noteLabel': 'Personal note',
  'detail.notePlaceholder': 'Add a note or reminder for this conversation…',
  'detail.emptySelection': 'Select a conversation to inspect or continue in another Agent.',
  'detail.emptyList': 'No conversations yet. Enable a local Agent switch on the left and click Scan now.',
  'detail.emptyListScanFailed':
    'No conversations yet. The last scan of {sources} failed; the red dot on the left tells why.',
  'detail.noMatches': 'No conversation matches “{query}”.',

  'error.switchSource': 'Could not switch {source}: {code}',
  'error.handoff': 'Could not hand off: {code}',
  'error.register': 'Could not register host: {code}',
  'error.change': 'Could not save the change: {code}',
  'error.memoryCard': 'Could not save the Memory Card: {code}',
  'error.thread': 'Could not update task threads: {code}',
  'error.delete': 'Could not remove from Quorvel: {code}',
  'error.mcp': 'Could not update {source} config: {code}',

  'scanError.scan_failed': 'could not read its folder',
  'scanError.disk_full': 'the disk is full',
  'scanError.storage_error': "Quorvel's local database could not be written",

  'scanProblem.linked_agent_folder':
    "{path} is a symbolic link; agents' folders are read only when reached without links (set {variable} to the real folder)",
  'scanProblem.linked_sessions_folder':
    "{path} is a symbolic link; agents' folders are read only when reached without links (set {variable}={detail}, or put the real folder in place of the link)",
  'scanProblem.linked_sessions_folder_in_place':
    "{path} is a symbolic link; agents' folders are read only when reached without links (put the real folder in place of the link)",
  'scanProblem.linked':
    '{path} is a symbolic link; sessions reached through links are not read (put what it points to in place of the link)',
  'scanProblem.too_large': '{path} is larger than {detail}; larger session files are not read',
  'scanProblem.changed': '{path} changed while it was read; the next scan reads it again',
  'scanProblem.hard_links':
    '{path} has more than one hard link; such files are not read (replace it with a copy of its own)',
  'scanProblem.not_a_file': '{path} is not a regular file',
  'scanProblem.error': '{path} was not read: {detail}',

  'role.user': 'User',
  'role.assistant': 'Assistant',

  ...PRODUCT_NAMES,
} as const;

export type TextKey = keyof typeof EN;

/** The texts that name keys or places of the desktop, which differ by platform. */
export const DESKTOP_TEXT_KEYS = [
  'search.placeholder',
  'handoff.copiedMcpGuide',
  'handoff.copiedClipboard',
  'handoff.copiedOnly',
  'settings.trayHint',
] as const satisfies readonly TextKey[];

export type DesktopTextKey = (typeof DESKTOP_TEXT_KEYS)[number];

/** The language's main table and its Linux wording of the desktop texts. */
export interface Language {
  texts: Record<TextKey, string>;
  linux: Record<DesktopTextKey, string>;
}

export const ENGLISH: Language = {
  texts: EN,
  linux: {
    'search.placeholder': 'Search conversations across Agents (Ctrl+K)',
    'handoff.copiedMcpGuide':
      'Handoff prompt copied and {target} opened. Press Ctrl+V to send and pull context via MCP.',
    'handoff.copiedClipboard': 'Context copied to clipboard and {target} opened. Press Ctrl+V to paste.',
    'handoff.copiedOnly': 'Context copied to clipboard. Open {target} and press Ctrl+V to paste.',
    'settings.trayHint':
      'Closing the main window keeps Quorvel in the system tray. Even if you quit completely, local MCP still serves context directly from SQLite.',
  },
};
