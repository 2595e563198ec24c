// The page's root component: it holds the whole interface state, fills it
// through the command wrappers and keeps it current by a few refresh rules.
//
// - Start-up loads the bootstrap state with a scan and, at the same time,
//   the conversation list. The end of that scan does not reload the list.
// - A window focus refreshes the bootstrap state (without a scan) and the
//   list, at most once per FOCUS_REFRESH_MS.
// - The list is reloaded after every render in which one of its inputs (the
//   sidebar mode, the chosen thread, the source filter, the search text, the
//   filter chip, the selection) changed, and after each of the page's own
//   changes. Every list reply is applied; the last to arrive decides.
// - A change of the selection loads its detail, memory card and thread;
//   only the load that is still current applies its answers.
// - A memory card, thread or detail reply that an action asked for is
//   applied only while its conversation is still the selected one.
// - The end of every scan the page learns of (its own scan button,
//   switching a local source on, a scan from the tray) reloads the sources,
//   whose rows show a failed or partial last scan, and the toast names the
//   sources the scan could not read (else those it read in part). The end
//   of the start-up scan shows on the rows only.
// - A toast clears after TOAST_MS unless another text replaced it.
//
// A failed refresh shows nothing and keeps what it had set. A change the
// user makes (curation, deletion, memory card, task threads, handoffs, and
// in the settings a setting, an MCP entry set up or removed, the browser
// host registered) whose command fails shows the toast with the command's
// error and stops there, so what the user typed stays in its field to be
// saved again; the settings dialog then shows what the store holds, read
// again. A refresh after a change that was stored fails quietly. What the
// other failed actions show is decided action by action below.

import { useEffect, useRef, useState } from 'react';
import { onTrayScan } from './bridge';
import {
  addConversationToThread,
  buildListQuery,
  cancelRefinement,
  configureSourceMcp,
  createTaskThread,
  executeHandoff,
  getBootstrapState,
  getConversationDetail,
  getConversationThreadDetail,
  getMemoryCard,
  getTaskThreadDetail,
  listCliProviders,
  listConversations,
  listTaskThreads,
  mergeTaskThreads,
  prepareHandoff,
  previewMcpConfigPath,
  refineConversation,
  registerNativeMessaging,
  removeConversationFromThread,
  removeSourceMcp,
  saveMemoryCardEdits,
  saveSettings,
  scanNow,
  softDeleteConversation,
  toggleSource,
  updateCuration,
  type ListFilter,
} from './commands';
import { DeleteDialog } from './dialogs/DeleteDialog';
import { HandoffMenu } from './dialogs/HandoffMenu';
import { HandoffPreviewDialog, type HandoffPreviewState } from './dialogs/HandoffPreviewDialog';
import { McpSetupDialog, type McpSetupState } from './dialogs/McpSetupDialog';
import { RefineModal } from './dialogs/RefineModal';
import { SettingsDialog } from './dialogs/SettingsDialog';
import { errorText, shownTitle } from './format';
import { sourceLabel, translate, type TextKey, type TextParams } from './i18n';
import type {
  AppSourceInfo,
  CliProviderInfo,
  ConversationDetail,
  ConversationSummary,
  DesktopSettings,
  ExtensionConnectionStatus,
  HandoffPreview,
  MemoryCard,
  ScanReport,
  SourceId,
  TaskThreadDetail,
  TaskThreadSummary,
} from './records';
import { failedInReport, failingSources, scanToastText, skippingSources } from './scanOutcome';
import { defaultSettings } from './standalone';
import { DetailPane, NEW_THREAD_VALUE, type DetailTab } from './views/DetailPane';
import { ListPane } from './views/ListPane';
import type { MemoryCardEdits } from './views/MemoryCardPanel';
import { Sidebar, type SidebarMode } from './views/Sidebar';
import { TopBar } from './views/TopBar';

export const FOCUS_REFRESH_MS = 2000;
export const TOAST_MS = 4200;

/** The registration errors that mean the typed extension id is not valid. */
const INVALID_EXTENSION_ID = new Set(['extension_id_required', 'invalid_extension_id']);

function ignoreFailure(): void {
  // A failed refresh or action leaves the state as it was; the user sees nothing.
}

/** Runs an action whose failure shows nothing: it stops at the failed call. */
async function quietly(action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
  } catch {
    ignoreFailure();
  }
}

/** The toast of a failed change: a text given the error as `code`, or a function of the error. */
type FailureText = TextKey | ((code: string) => string);

function launchNoteKey(launchNote: string): TextKey {
  if (launchNote === 'mcp_guide_launched') return 'handoff.copiedMcpGuide';
  if (launchNote === 'clipboard_launched') return 'handoff.copiedClipboard';
  return 'handoff.copiedOnly';
}

export function App() {
  const [sources, setSources] = useState<AppSourceInfo[]>([]);
  const [settings, setSettings] = useState<DesktopSettings>(defaultSettings);
  const [sidebarMode, setSidebarMode] = useState<SidebarMode>('app');
  const [sourceFilter, setSourceFilter] = useState<string | null>(null);
  const [listFilter, setListFilter] = useState<ListFilter>('all');
  const [searchText, setSearchText] = useState('');
  const [conversations, setConversations] = useState<ConversationSummary[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [detail, setDetail] = useState<ConversationDetail | null>(null);
  const [detailTab, setDetailTab] = useState<DetailTab>('messages');
  const [scanning, setScanning] = useState(false);
  const [toast, setToast] = useState<string | null>(null);
  const [handoffMenuFor, setHandoffMenuFor] = useState<string | null>(null);
  const [handoffPreview, setHandoffPreview] = useState<HandoffPreviewState | null>(null);
  const [mcpSetup, setMcpSetup] = useState<McpSetupState | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<ConversationSummary | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [extensionStatus, setExtensionStatus] = useState<ExtensionConnectionStatus | null>(null);
  const [extensionIdInput, setExtensionIdInput] = useState('');
  const [threads, setThreads] = useState<TaskThreadSummary[]>([]);
  const [selectedThreadId, setSelectedThreadId] = useState<string | null>(null);
  const [newThreadTitle, setNewThreadTitle] = useState('');
  const [memoryCard, setMemoryCard] = useState<MemoryCard | null>(null);
  const [conversationThread, setConversationThread] = useState<TaskThreadDetail | null>(null);
  const [cliProviders, setCliProviders] = useState<CliProviderInfo[]>([]);
  const [refineOpen, setRefineOpen] = useState(false);
  const [refining, setRefining] = useState(false);
  const [refineError, setRefineError] = useState<string | null>(null);
  const [editingTitle, setEditingTitle] = useState(false);
  const [titleDraft, setTitleDraft] = useState('');
  const [noteDraft, setNoteDraft] = useState('');

  const searchInput = useRef<HTMLInputElement>(null);
  const lastFocusRefreshAt = useRef(0);
  // The selection as last set, for replies that must only apply to it.
  const selectedIdNow = useRef<string | null>(null);
  // The settings each save starts from: the last ones sent, so that two
  // quick changes to different controls do not undo each other; the last
  // ones stored, to fall back on when the latest save fails.
  const settingsToSend = useRef<DesktopSettings>(settings);
  const settingsStored = useRef<DesktopSettings>(settings);
  const settingsSaves = useRef(0);
  const toastTimers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const locale = settings.locale;
  const t = (key: TextKey, params?: TextParams) => translate(locale, key, params);
  const localSources = sources.filter((source) => source.kind === 'local');
  // The list shows a chosen thread's conversations, which no search narrows.
  const threadListed = sidebarMode === 'thread' && selectedThreadId !== null;
  const cloudSources = sources.filter((source) => source.kind === 'cloud');
  // The failed sources an empty list is explained by: those it would show.
  const failedListSources = threadListed
    ? []
    : failingSources(sources).filter((id) => sourceFilter === null || id === sourceFilter);

  const select = (conversationId: string | null) => {
    selectedIdNow.current = conversationId;
    setSelectedId(conversationId);
  };
  const stillSelected = (conversationId: string) => selectedIdNow.current === conversationId;

  const takeStoredSettings = (stored: DesktopSettings) => {
    setSettings(stored);
    settingsStored.current = stored;
    settingsToSend.current = stored;
  };

  // Refresh operations.

  const showToast = (text: string) => {
    setToast(text);
    const timer = setTimeout(() => {
      toastTimers.current.delete(timer);
      setToast((shown) => (shown === text ? null : shown));
    }, TOAST_MS);
    toastTimers.current.add(timer);
  };

  const reloadThreads = async () => {
    setThreads(await listTaskThreads());
  };

  const loadBootstrap = async (withScan: boolean) => {
    const state = await getBootstrapState();
    setSources(state.sources);
    takeStoredSettings(state.settings);
    setExtensionStatus(state.extensionStatus);
    const registeredId = state.extensionStatus.extensionId;
    if (typeof registeredId === 'string' && registeredId !== '') setExtensionIdInput(registeredId);
    await reloadThreads();
    if (!withScan) return;
    setScanning(true);
    try {
      await scanNow();
      const scanned = await getBootstrapState();
      setSources(scanned.sources);
      setExtensionStatus(scanned.extensionStatus);
      await reloadThreads();
    } finally {
      setScanning(false);
    }
  };

  // Uses the list inputs and the selection of the render it was made in,
  // that is as they were when the reload, or the action running it, began.
  const reloadList = async () => {
    const selectedAtStart = selectedId;
    let list: ConversationSummary[];
    if (threadListed && selectedThreadId !== null) {
      const thread = await getTaskThreadDetail(selectedThreadId);
      list = thread === null ? [] : thread.nodes.map((node) => node.summary);
    } else {
      list = await listConversations(buildListQuery(sourceFilter, searchText, listFilter));
    }
    setConversations(list);
    const first = list[0];
    if (first === undefined) {
      select(null);
      setDetail(null);
    } else if (selectedAtStart === null || !list.some((summary) => summary.id === selectedAtStart)) {
      select(first.id);
    }
  };

  const reloadCardAndThread = async (conversationId: string) => {
    const [card, thread] = await Promise.all([
      getMemoryCard(conversationId),
      getConversationThreadDetail(conversationId),
    ]);
    if (!stillSelected(conversationId)) return;
    setMemoryCard(card);
    setConversationThread(thread);
  };

  const reloadDetail = async (conversationId: string) => {
    const reloaded = await getConversationDetail(conversationId);
    if (reloaded !== null && stillSelected(conversationId)) setDetail(reloaded);
  };

  // After a scan that ended: the sources and the list again, and the toast
  // naming the sources it could not read.
  const refreshAfterScan = async (report: ScanReport) => {
    const state = await getBootstrapState();
    setSources(state.sources);
    await reloadList();
    showToast(scanToastText(locale, failedInReport(report), skippingSources(state.sources)));
  };

  // Start-up: the bootstrap state with a scan, and the list, together.
  useEffect(() => {
    loadBootstrap(true).catch(ignoreFailure);
    const timers = toastTimers.current;
    return () => {
      for (const timer of timers) clearTimeout(timer);
    };
    // Runs once, when the page starts.
  }, []);

  useEffect(() => {
    reloadList().catch(ignoreFailure);
    // The list inputs; no other change reloads the list by itself.
  }, [sidebarMode, selectedThreadId, sourceFilter, searchText, listFilter, selectedId]);

  // The selection's detail, card and thread, applied together and only
  // while this load is the current one.
  useEffect(() => {
    if (selectedId === null) {
      setDetail(null);
      setMemoryCard(null);
      setConversationThread(null);
      return;
    }
    let current = true;
    Promise.all([
      getConversationDetail(selectedId),
      getMemoryCard(selectedId),
      getConversationThreadDetail(selectedId),
    ]).then(([loaded, card, thread]) => {
      if (!current) return;
      setDetail(loaded);
      setMemoryCard(card);
      setConversationThread(thread);
      setTitleDraft(loaded === null ? '' : shownTitle(loaded.summary));
      setNoteDraft(loaded?.summary.userNote ?? '');
      setEditingTitle(false);
    }, ignoreFailure);
    return () => {
      current = false;
    };
  }, [selectedId]);

  // Window events call the refresh operations of the latest render.
  const latest = useRef({ loadBootstrap, reloadList, refreshAfterScan });
  latest.current = { loadBootstrap, reloadList, refreshAfterScan };

  useEffect(() => {
    const onFocus = () => {
      const now = Date.now();
      if (now - lastFocusRefreshAt.current < FOCUS_REFRESH_MS) return;
      lastFocusRefreshAt.current = now;
      latest.current.loadBootstrap(false).catch(ignoreFailure);
      latest.current.reloadList().catch(ignoreFailure);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === 'k') {
        event.preventDefault();
        searchInput.current?.focus();
      } else if (event.key === 'Escape') {
        setHandoffMenuFor(null);
      }
    };
    window.addEventListener('focus', onFocus);
    window.addEventListener('keydown', onKeyDown);
    const stopTrayScans = onTrayScan((report) => void quietly(() => latest.current.refreshAfterScan(report)));
    return () => {
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('keydown', onKeyDown);
      stopTrayScans();
    };
  }, []);

  /**
   * Runs a change the user made: `command` makes it; when the command fails,
   * the toast says so in the text of `failure` with the error as `code` (or
   * in the text `failure` gives for the error), nothing else happens and the
   * answer is false. Otherwise `then` goes on with the command's result, a
   * failure there showing nothing, and the answer is true.
   */
  const runChange = async <T,>(
    failure: FailureText,
    command: () => Promise<T>,
    then: (result: T) => Promise<unknown>,
  ): Promise<boolean> => {
    let result: T;
    try {
      result = await command();
    } catch (error) {
      const code = errorText(error);
      showToast(typeof failure === 'function' ? failure(code) : t(failure, { code }));
      return false;
    }
    await quietly(() => then(result));
    return true;
  };

  // Sources and scans.

  const scanAndRefresh = async () => {
    setScanning(true);
    await quietly(async () => refreshAfterScan(await scanNow()));
    setScanning(false);
  };

  const setSourceEnabled = async (source: AppSourceInfo, enabled: boolean) => {
    try {
      const result = await toggleSource(source.id, enabled);
      if (result.sources.length > 0) setSources(result.sources);
      else setSources((list) => list.map((entry) => (entry.id === source.id ? { ...entry, enabled } : entry)));
      // Switching a local source on scanned every switched-on one.
      const scanned = enabled && source.kind === 'local';
      const failed = scanned ? failingSources(result.sources) : [];
      const skipped = scanned ? skippingSources(result.sources) : [];
      if (failed.length > 0 || skipped.length > 0) showToast(scanToastText(locale, failed, skipped));
      await reloadList();
      if (enabled && source.mcpSupported && !source.mcpConfigured) {
        const configPath = await previewMcpConfigPath(source.id);
        setMcpSetup({ sourceId: source.id, configPath });
      }
    } catch (error) {
      showToast(t('error.switchSource', { source: sourceLabel(locale, source.id), code: errorText(error) }));
    }
  };

  const switchSource = (source: AppSourceInfo) => setSourceEnabled(source, !source.enabled);

  // Handoffs. A failure to prepare or deliver shows its error, since the
  // text the user may have edited is gone with the closed dialog.

  const deliverHandoff = async (
    preview: HandoffPreview,
    text: string,
    previewConfirmed: boolean,
    alwaysPreviewNextTime?: boolean,
  ) => {
    await runChange(
      'error.handoff',
      () =>
        executeHandoff({
          handoffId: preview.handoffId,
          fromConversationId: preview.fromConversationId,
          targetSourceId: preview.targetSourceId,
          payloadText: text,
          desensitized: preview.desensitized,
          previewConfirmed,
          ...(alwaysPreviewNextTime === undefined ? {} : { alwaysPreviewNextTime }),
        }),
      async ({ launchNote }) => {
        if (previewConfirmed) takeStoredSettings((await getBootstrapState()).settings);
        showToast(t(launchNoteKey(launchNote), { target: sourceLabel(locale, preview.targetSourceId) }));
      },
    );
  };

  const startHandoff = async (conversationId: string, targetSourceId: SourceId) => {
    setHandoffMenuFor(null);
    await runChange(
      'error.handoff',
      () => prepareHandoff({ conversationId, targetSourceId }),
      async (preview) => {
        if (preview.requiresPreviewModal) {
          setHandoffPreview({ preview, editableText: preview.payloadText, alwaysAsk: settings.alwaysPreviewBeforePush });
          return;
        }
        await deliverHandoff(preview, preview.payloadText, false);
      },
    );
  };

  const setPreviewRedaction = async (desensitize: boolean) => {
    if (handoffPreview === null) return;
    const { preview } = handoffPreview;
    await runChange(
      'error.handoff',
      () =>
        prepareHandoff({
          conversationId: preview.fromConversationId,
          targetSourceId: preview.targetSourceId,
          desensitizeOverride: desensitize,
        }),
      async (renewed) =>
        setHandoffPreview((open) =>
          open === null ? null : { preview: renewed, editableText: renewed.payloadText, alwaysAsk: open.alwaysAsk },
        ),
    );
  };

  const confirmHandoffPreview = async () => {
    if (handoffPreview === null) return;
    const { preview, editableText, alwaysAsk } = handoffPreview;
    setHandoffPreview(null);
    await deliverHandoff(preview, editableText, true, alwaysAsk);
  };

  const renderHandoffMenu = (summary: ConversationSummary) => (
    <HandoffMenu
      locale={locale}
      summary={summary}
      localSources={localSources}
      cloudSources={cloudSources}
      extensionStatus={extensionStatus}
      onPick={(target) => void startHandoff(summary.id, target)}
    />
  );

  const toggleHandoffMenu = (key: string) => setHandoffMenuFor((open) => (open === key ? null : key));

  // MCP entries, settings and the browser extension. A change made in the
  // settings that fails shows its reason like any other change; the dialog
  // then reads again what the store holds, since the change may have been
  // stored in part (a manifest written, a client file edited) or another
  // program may have changed it meanwhile.

  /**
   * Shows the sources, settings and extension status the store holds. The
   * settings are taken only when no save of them began meanwhile, so a
   * newer change is not undone.
   */
  const showStoredSetup = async () => {
    const saves = settingsSaves.current;
    const state = await getBootstrapState();
    setSources(state.sources);
    setExtensionStatus(state.extensionStatus);
    if (saves === settingsSaves.current) takeStoredSettings(state.settings);
  };

  /** Runs a change made in the settings as `runChange` does; when it fails, shows what is stored. */
  const runSetupChange = async <T,>(
    failure: FailureText,
    command: () => Promise<T>,
    then: (result: T) => Promise<unknown>,
  ) => {
    if (!(await runChange(failure, command, then))) await quietly(showStoredSetup);
  };

  const mcpFailure = (sourceId: SourceId) => (code: string) =>
    t('error.mcp', { source: sourceLabel(locale, sourceId), code });

  const openMcpSetup = async (sourceId: SourceId) => {
    await quietly(async () => {
      setMcpSetup({ sourceId, configPath: await previewMcpConfigPath(sourceId) });
    });
  };

  const confirmMcpSetup = async () => {
    if (mcpSetup === null) return;
    const { sourceId } = mcpSetup;
    const source = sourceLabel(locale, sourceId);
    await runSetupChange(mcpFailure(sourceId), () => configureSourceMcp(sourceId), async (result) => {
      setSources((await getBootstrapState()).sources);
      if (result.configured) {
        setMcpSetup(null);
        showToast(t('mcp.configuredToast', { source }));
      } else {
        setMcpSetup({
          sourceId,
          configPath: result.configPath,
          manualSnippet: result.manualSnippet,
          errorCode: result.errorCode,
        });
        showToast(t('mcp.errorToast', { source, code: result.errorCode ?? 'error' }));
      }
    });
  };

  // A removal that answers with an error code failed, and says why.
  const removeMcpEntry = async (sourceId: SourceId) => {
    const failure = mcpFailure(sourceId);
    await runSetupChange(failure, () => removeSourceMcp(sourceId), async (result) => {
      setSources((await getBootstrapState()).sources);
      const code = result.errorCode;
      showToast(typeof code === 'string' ? failure(code) : t('mcp.removedToast', { source: sourceLabel(locale, sourceId) }));
    });
  };

  // After a failed save, later saves start again from the settings last
  // stored, and the dialog shows the settings read again from the store.
  const applySettings = async (next: DesktopSettings) => {
    settingsToSend.current = next;
    const save = ++settingsSaves.current;
    const latestSave = () => save === settingsSaves.current;
    const saved = await runChange('error.change', () => saveSettings(next), async (stored) => {
      setSettings(stored);
      settingsStored.current = stored;
      if (latestSave()) settingsToSend.current = stored;
    });
    if (saved) return;
    if (latestSave()) settingsToSend.current = settingsStored.current;
    await quietly(showStoredSetup);
  };

  const changeSetting = (change: Partial<DesktopSettings>) =>
    applySettings({ ...settingsToSend.current, ...change });

  // An id the host refuses as not valid is told as such; the typed id stays.
  const registerExtension = async () => {
    await runSetupChange(
      (code) => (INVALID_EXTENSION_ID.has(code) ? t('settings.extensionRegisterError') : t('error.register', { code })),
      () => registerNativeMessaging(extensionIdInput),
      async (status) => {
        setExtensionStatus(status);
        showToast(t('settings.extensionRegisteredToast'));
      },
    );
  };

  // Curation and deletion. A failed change leaves the title editor open,
  // the note typed and the delete confirmation open.

  const saveTitle = async () => {
    if (detail === null) return;
    const conversationId = detail.summary.id;
    const title = titleDraft.trim();
    await runChange(
      'error.change',
      () => updateCuration({ conversationId, displayTitle: title === '' ? null : title }),
      async () => {
        setEditingTitle(false);
        await reloadList();
        await reloadDetail(conversationId);
      },
    );
  };

  const saveNote = async () => {
    if (detail === null) return;
    await runChange(
      'error.change',
      () => updateCuration({ conversationId: detail.summary.id, userNote: noteDraft }),
      async () => {
        await reloadList();
        showToast(t('action.save'));
      },
    );
  };

  const toggleFlag = async (flag: 'pinned' | 'favorited') => {
    if (detail === null) return;
    const conversationId = detail.summary.id;
    await runChange(
      'error.change',
      () =>
        updateCuration(
          flag === 'pinned'
            ? { conversationId, pinned: !detail.summary.pinned }
            : { conversationId, favorited: !detail.summary.favorited },
        ),
      async () => {
        await reloadList();
        await reloadDetail(conversationId);
      },
    );
  };

  const confirmDelete = async () => {
    if (deleteTarget === null) return;
    await runChange(
      'error.delete',
      () => softDeleteConversation(deleteTarget.id),
      async () => {
        setDeleteTarget(null);
        await reloadList();
      },
    );
  };

  // Refinement and memory cards.

  const openRefine = async () => {
    setRefineError(null);
    await quietly(async () => {
      setCliProviders(await listCliProviders());
      setRefineOpen(true);
    });
  };

  const recheckProviders = async () => {
    await quietly(async () => {
      setCliProviders(await listCliProviders());
    });
  };

  const startRefine = async (providerId: string) => {
    if (detail === null) return;
    const conversationId = detail.summary.id;
    setRefining(true);
    setRefineError(null);
    try {
      const card = await refineConversation(conversationId, providerId);
      if (stillSelected(conversationId)) setMemoryCard(card);
      setRefineOpen(false);
      setDetailTab('memory');
      await reloadList();
      showToast(t('refine.savedToast'));
    } catch (error) {
      setRefineError(errorText(error));
    } finally {
      setRefining(false);
    }
  };

  const cancelRefine = async () => {
    await quietly(async () => {
      await cancelRefinement();
    });
  };

  // A failed save keeps the card, so the panel keeps the edits as typed.
  const saveCardEdits = async (edits: MemoryCardEdits) => {
    if (detail === null) return;
    const conversationId = detail.summary.id;
    await runChange(
      'error.memoryCard',
      () => saveMemoryCardEdits({ conversationId, ...edits }),
      async (card) => {
        if (stillSelected(conversationId)) setMemoryCard(card);
        await reloadList();
        showToast(t('refine.savedToast'));
      },
    );
  };

  // Task threads. A failed creation keeps the typed title in its box.

  const createThread = async () => {
    const title = newThreadTitle.trim();
    if (title === '') return;
    await runChange(
      'error.thread',
      () => createTaskThread(title, null),
      async (thread) => {
        setNewThreadTitle('');
        await reloadThreads();
        setSelectedThreadId(thread.id);
      },
    );
  };

  /** Reloads what a change of a thread touches, one after another. */
  const afterThreadChange = async (conversationId: string) => {
    await reloadThreads();
    await reloadList();
    await reloadCardAndThread(conversationId);
  };

  const assignThread = async (value: string) => {
    if (detail === null) return;
    const conversationId = detail.summary.id;
    const assign = async () => {
      if (value === '') {
        if (conversationThread !== null) await removeConversationFromThread(conversationThread.thread.id, conversationId);
      } else if (value === NEW_THREAD_VALUE) {
        const thread = await createTaskThread(shownTitle(detail.summary), conversationId);
        setSelectedThreadId(thread.id);
      } else {
        await addConversationToThread(value, conversationId);
      }
    };
    await runChange('error.thread', assign, () => afterThreadChange(conversationId));
  };

  const openTimelineConversation = (conversationId: string) => {
    select(conversationId);
    setDetailTab('messages');
  };

  const removeFromThread = async (threadId: string, conversationId: string) => {
    await runChange(
      'error.thread',
      () => removeConversationFromThread(threadId, conversationId),
      () => afterThreadChange(conversationId),
    );
  };

  const mergeThread = async (sourceThreadId: string, targetThreadId: string) => {
    if (detail === null) return;
    const conversationId = detail.summary.id;
    await runChange(
      'error.thread',
      () => mergeTaskThreads(sourceThreadId, targetThreadId),
      () => afterThreadChange(conversationId),
    );
  };

  // Dialogs lie in this order, bottom to top: refine, handoff preview,
  // settings, MCP setup, delete confirmation; the toast above them all.
  return (
    <div className="app-shell" onClick={() => setHandoffMenuFor(null)}>
      <TopBar
        locale={locale}
        searchText={searchText}
        scanning={scanning}
        searchInput={searchInput}
        onSearchText={setSearchText}
        onScan={() => void scanAndRefresh()}
        onOpenSettings={() => setSettingsOpen(true)}
      />
      <div className="workspace">
        <Sidebar
          locale={locale}
          mode={sidebarMode}
          sources={sources}
          sourceFilter={sourceFilter}
          threads={threads}
          selectedThreadId={selectedThreadId}
          extensionStatus={extensionStatus}
          newThreadTitle={newThreadTitle}
          onMode={setSidebarMode}
          onSelectSource={setSourceFilter}
          onSwitchSource={(source) => void switchSource(source)}
          onSelectThread={setSelectedThreadId}
          onNewThreadTitle={setNewThreadTitle}
          onCreateThread={() => void createThread()}
        />
        <ListPane
          locale={locale}
          listFilter={listFilter}
          searchedFor={threadListed ? '' : searchText}
          failedSources={failedListSources}
          conversations={conversations}
          selectedId={selectedId}
          handoffMenuFor={handoffMenuFor}
          onListFilter={setListFilter}
          onSelect={select}
          onToggleHandoffMenu={toggleHandoffMenu}
          renderHandoffMenu={renderHandoffMenu}
        />
        <DetailPane
          locale={locale}
          detail={detail}
          showRedacted={settings.desensitizeDefault}
          detailTab={detailTab}
          editingTitle={editingTitle}
          titleDraft={titleDraft}
          noteDraft={noteDraft}
          memoryCard={memoryCard}
          conversationThread={conversationThread}
          threads={threads}
          refining={refining}
          handoffMenuOpen={handoffMenuFor === 'detail'}
          renderHandoffMenu={renderHandoffMenu}
          onTab={setDetailTab}
          onStartTitleEdit={() => setEditingTitle(true)}
          onCancelTitleEdit={() => setEditingTitle(false)}
          onTitleDraft={setTitleDraft}
          onSaveTitle={() => void saveTitle()}
          onNoteDraft={setNoteDraft}
          onSaveNote={() => void saveNote()}
          onTogglePin={() => void toggleFlag('pinned')}
          onToggleStar={() => void toggleFlag('favorited')}
          onDelete={() => setDeleteTarget(detail?.summary ?? null)}
          onOpenRefine={() => void openRefine()}
          onToggleHandoffMenu={() => toggleHandoffMenu('detail')}
          onAssignThread={(value) => void assignThread(value)}
          onSaveCardEdits={saveCardEdits}
          onOpenConversation={openTimelineConversation}
          onRemoveFromThread={(threadId, conversationId) => void removeFromThread(threadId, conversationId)}
          onMergeThread={(sourceThreadId, targetThreadId) => void mergeThread(sourceThreadId, targetThreadId)}
        />
      </div>

      {refineOpen && detail !== null && (
        <RefineModal
          locale={locale}
          providers={cliProviders}
          refining={refining}
          errorCode={refineError}
          onRecheck={() => void recheckProviders()}
          onStart={(providerId) => void startRefine(providerId)}
          onCancelRun={() => void cancelRefine()}
          onClose={() => setRefineOpen(false)}
        />
      )}
      {handoffPreview !== null && (
        <HandoffPreviewDialog
          locale={locale}
          state={handoffPreview}
          onEditText={(text) => setHandoffPreview((open) => (open === null ? null : { ...open, editableText: text }))}
          onAlwaysAsk={(alwaysAsk) => setHandoffPreview((open) => (open === null ? null : { ...open, alwaysAsk }))}
          onRedaction={(desensitize) => void setPreviewRedaction(desensitize)}
          onConfirm={() => void confirmHandoffPreview()}
          onClose={() => setHandoffPreview(null)}
        />
      )}
      {settingsOpen && (
        <SettingsDialog
          locale={locale}
          settings={settings}
          localSources={localSources}
          extensionStatus={extensionStatus}
          extensionIdInput={extensionIdInput}
          onChange={(change) => void changeSetting(change)}
          onConfigureMcp={(sourceId) => void openMcpSetup(sourceId)}
          onRemoveMcp={(sourceId) => void removeMcpEntry(sourceId)}
          onExtensionIdInput={setExtensionIdInput}
          onRegisterExtension={() => void registerExtension()}
          onClose={() => setSettingsOpen(false)}
        />
      )}
      {mcpSetup !== null && (
        <McpSetupDialog
          locale={locale}
          state={mcpSetup}
          onConfirm={() => void confirmMcpSetup()}
          onClose={() => setMcpSetup(null)}
        />
      )}
      {deleteTarget !== null && (
        <DeleteDialog
          locale={locale}
          target={deleteTarget}
          onConfirm={() => void confirmDelete()}
          onClose={() => setDeleteTarget(null)}
        />
      )}
      {toast !== null && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
    </div>
  );
}
