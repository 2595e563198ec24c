// The page's root component: it holds the interface state, fills it through
// the command wrappers and renders the top bar over the three columns.
//
// At start-up it loads the bootstrap state with a scan and, at the same
// time, the conversation list; the list is loaded again whenever one of its
// inputs changes. A failed refresh shows nothing and keeps what it had set.

import { useCallback, useEffect, useState } from 'react';
import {
  buildListQuery,
  getBootstrapState,
  getTaskThreadDetail,
  listConversations,
  listTaskThreads,
  scanNow,
  type ListFilter,
} from './commands';
import type {
  AppSourceInfo,
  ConversationDetail,
  ConversationSummary,
  DesktopSettings,
  ExtensionConnectionStatus,
  TaskThreadSummary,
} from './records';
import { defaultSettings } from './standalone';
import { DetailPane } from './views/DetailPane';
import { ListPane } from './views/ListPane';
import { Sidebar, type SidebarMode } from './views/Sidebar';
import { TopBar } from './views/TopBar';

function ignoreFailure(): void {
  // A failed refresh leaves the state as it was; the user sees nothing.
}

export function App() {
  const [sources, setSources] = useState<AppSourceInfo[]>([]);
  const [settings, setSettings] = useState<DesktopSettings>(defaultSettings);
  const [extensionStatus, setExtensionStatus] = useState<ExtensionConnectionStatus | null>(null);
  const [threads, setThreads] = useState<TaskThreadSummary[]>([]);
  const [scanning, setScanning] = useState(false);

  const [sidebarMode, setSidebarMode] = useState<SidebarMode>('app');
  const [sourceFilter, setSourceFilter] = useState<string | null>(null);
  const [selectedThreadId, setSelectedThreadId] = useState<string | null>(null);
  const [listFilter, setListFilter] = useState<ListFilter>('all');
  const [searchText, setSearchText] = useState('');
  const [conversations, setConversations] = useState<ConversationSummary[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [detail, setDetail] = useState<ConversationDetail | null>(null);

  const locale = settings.locale;

  const reloadThreads = useCallback(async () => {
    setThreads(await listTaskThreads());
  }, []);

  const loadBootstrap = useCallback(
    async (withScan: boolean) => {
      const state = await getBootstrapState();
      setSources(state.sources);
      setSettings(state.settings);
      setExtensionStatus(state.extensionStatus);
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
    },
    [reloadThreads],
  );

  // Uses the list inputs and the selection as they were when it began.
  const reloadList = useCallback(async () => {
    const list =
      sidebarMode === 'thread' && selectedThreadId !== null
        ? ((await getTaskThreadDetail(selectedThreadId))?.nodes.map((node) => node.summary) ?? [])
        : await listConversations(buildListQuery(sourceFilter, searchText, listFilter));
    setConversations(list);
    const first = list[0];
    if (first === undefined) {
      setSelectedId(null);
      setDetail(null);
    } else if (selectedId === null || !list.some((summary) => summary.id === selectedId)) {
      setSelectedId(first.id);
    }
  }, [sidebarMode, selectedThreadId, sourceFilter, searchText, listFilter, selectedId]);

  useEffect(() => {
    loadBootstrap(true).catch(ignoreFailure);
  }, [loadBootstrap]);

  useEffect(() => {
    reloadList().catch(ignoreFailure);
  }, [reloadList]);

  return (
    <div className="app-shell">
      <TopBar locale={locale} searchText={searchText} scanning={scanning} onSearchText={setSearchText} />
      <div className="workspace">
        <Sidebar
          locale={locale}
          mode={sidebarMode}
          sources={sources}
          sourceFilter={sourceFilter}
          threads={threads}
          selectedThreadId={selectedThreadId}
          extensionStatus={extensionStatus}
          onMode={setSidebarMode}
          onSelectSource={setSourceFilter}
          onSelectThread={setSelectedThreadId}
        />
        <ListPane
          locale={locale}
          listFilter={listFilter}
          conversations={conversations}
          onListFilter={setListFilter}
        />
        <DetailPane locale={locale} detail={detail} />
      </div>
    </div>
  );
}
