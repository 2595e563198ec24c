// The sidebar: the mode switch, the sources (or the task threads) and the
// status footer.

import { Layers, Plus, Sparkles } from 'lucide-react';
import { actOnKey } from '../format';
import { sourceLabel, translate } from '../i18n';
import type { AppSourceInfo, ExtensionConnectionStatus, TaskThreadSummary } from '../records';
import { lastScanFailed, lastScanFailureText, lastScanSkipped, lastScanSkippedText } from '../scanOutcome';

export type SidebarMode = 'app' | 'thread';

export interface SidebarProps {
  locale: string;
  mode: SidebarMode;
  sources: AppSourceInfo[];
  sourceFilter: string | null;
  threads: TaskThreadSummary[];
  selectedThreadId: string | null;
  extensionStatus: ExtensionConnectionStatus | null;
  newThreadTitle: string;
  onMode: (mode: SidebarMode) => void;
  onSelectSource: (sourceId: string | null) => void;
  onSwitchSource: (source: AppSourceInfo) => void;
  onSelectThread: (threadId: string) => void;
  onNewThreadTitle: (title: string) => void;
  onCreateThread: () => void;
}

export function Sidebar(props: SidebarProps) {
  const { locale, mode, onMode } = props;
  return (
    <aside className="sidebar">
      <div className="segmented">
        <button type="button" className={mode === 'app' ? 'active' : undefined} onClick={() => onMode('app')}>
          {translate(locale, 'nav.byApp')}
        </button>
        <button type="button" className={mode === 'thread' ? 'active' : undefined} onClick={() => onMode('thread')}>
          {translate(locale, 'nav.byThread')}
        </button>
      </div>
      <div className="sidebar-scroll">{mode === 'app' ? <SourceList {...props} /> : <ThreadList {...props} />}</div>
      <SidebarFooter locale={locale} sources={props.sources} extensionStatus={props.extensionStatus} />
    </aside>
  );
}

function SourceList({ locale, sources, sourceFilter, onSelectSource, onSwitchSource }: SidebarProps) {
  const total = sources.reduce((sum, source) => sum + source.conversationCount, 0);
  const local = sources.filter((source) => source.kind === 'local');
  const cloud = sources.filter((source) => source.kind === 'cloud');
  const row = (source: AppSourceInfo) => (
    <SourceRow
      key={source.id}
      locale={locale}
      source={source}
      selected={sourceFilter === source.id}
      onSelect={() => onSelectSource(source.id)}
      onSwitch={() => onSwitchSource(source)}
    />
  );
  return (
    <>
      <button
        type="button"
        className={sourceFilter === null ? 'nav-row selected' : 'nav-row'}
        onClick={() => onSelectSource(null)}
      >
        <span className="nav-label">
          <Layers size={14} />
          {translate(locale, 'nav.allConversations')}
        </span>
        <span className="count">{total}</span>
      </button>
      <div className="nav-section-title">{translate(locale, 'nav.localApps')}</div>
      {local.map(row)}
      <div className="nav-section-title">{translate(locale, 'nav.cloudApps')}</div>
      {cloud.map(row)}
    </>
  );
}

function statusDotClass(source: AppSourceInfo): string {
  if (source.enabled) return 'on';
  return source.kind === 'local' && source.capability === 'push_only' ? 'push' : 'off';
}

interface SourceRowProps {
  locale: string;
  source: AppSourceInfo;
  selected: boolean;
  onSelect: () => void;
  onSwitch: () => void;
}

// A switched-on source whose last scan failed has a red dot; one whose last
// scan read it in part (it skipped files or folders, or stopped at its
// limit on files) has an amber dot, and a badge with how many files and
// folders it skipped when it skipped any. The row's name and dot carry the
// cause, and what to do, as their tooltip.
function SourceRow({ locale, source, selected, onSelect, onSwitch }: SourceRowProps) {
  const failure = lastScanFailed(source)
    ? lastScanFailureText(locale, source.lastErrorCode, source.lastScanNote)
    : null;
  const skipped = lastScanSkipped(source) ? source.lastScanNote : null;
  const told = failure ?? (skipped === null ? null : lastScanSkippedText(locale, skipped));
  let dot = <span className={`status-dot ${statusDotClass(source)}`} />;
  if (told !== null) {
    dot = <span className={failure === null ? 'status-dot partial' : 'status-dot failed'} role="img" aria-label={told} />;
  }
  return (
    <div
      className={selected ? 'source-row selected' : 'source-row'}
      tabIndex={0}
      aria-current={selected ? 'true' : undefined}
      onClick={onSelect}
      onKeyDown={(event) => actOnKey(event, onSelect)}
    >
      <span className="source-row-main" title={told ?? undefined}>
        {dot}
        <span className="source-label">
          <span className="source-name">{sourceLabel(locale, source.id)}</span>
          {source.conversationCount > 0 && <span className="count">{source.conversationCount}</span>}
          {skipped !== null && skipped.skippedCount > 0 && (
            <span className="count skip-count">{translate(locale, 'status.skippedBadge', { count: skipped.skippedCount })}</span>
          )}
        </span>
      </span>
      {source.capability === 'push_only' ? (
        <span className="pill subtle">{translate(locale, 'status.pushOnly')}</span>
      ) : (
        // The switch keeps its clicks from the row, so it does not filter.
        <label className="switch" onClick={(event) => event.stopPropagation()}>
          <input
            type="checkbox"
            checked={source.enabled}
            aria-label={sourceLabel(locale, source.id)}
            onChange={onSwitch}
          />
          <span className="slider" />
        </label>
      )}
    </div>
  );
}

function ThreadList(props: SidebarProps) {
  const { locale, threads, selectedThreadId, onSelectThread } = props;
  return (
    <>
      <ThreadCreateRow {...props} />
      {threads.length === 0 && (
        <div className="empty-pane-hint">
          <Sparkles size={18} />
          <p>{translate(locale, 'thread.emptyList')}</p>
        </div>
      )}
      {threads.map((thread) => (
        <button
          type="button"
          key={thread.id}
          className={thread.id === selectedThreadId ? 'thread-row selected' : 'thread-row'}
          onClick={() => onSelectThread(thread.id)}
        >
          <span className="thread-row-title">{thread.title}</span>
          <span className="thread-row-chain">
            <span>{threadChain(locale, thread)}</span>
            <span className="count">{thread.itemCount}</span>
          </span>
        </button>
      ))}
    </>
  );
}

/** A new thread is created only from a title that is not blank. */
function ThreadCreateRow({ locale, newThreadTitle, onNewThreadTitle, onCreateThread }: SidebarProps) {
  const create = () => {
    if (newThreadTitle.trim() !== '') onCreateThread();
  };
  return (
    <div className="thread-create-row">
      <input
        type="text"
        value={newThreadTitle}
        placeholder={translate(locale, 'thread.newPlaceholder')}
        onChange={(event) => onNewThreadTitle(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && !event.nativeEvent.isComposing) create();
        }}
      />
      <button type="button" className="btn secondary small" title={translate(locale, 'thread.new')} onClick={create}>
        <Plus size={13} />
      </button>
    </div>
  );
}

/** The labels of the first four sources of a thread, or a dash when it has none. */
export function threadChain(locale: string, thread: TaskThreadSummary): string {
  if (thread.sourceIds.length === 0) return '—';
  return thread.sourceIds
    .slice(0, 4)
    .map((id) => sourceLabel(locale, id))
    .join(' → ');
}

interface FooterProps {
  locale: string;
  sources: AppSourceInfo[];
  extensionStatus: ExtensionConnectionStatus | null;
}

function SidebarFooter({ locale, sources, extensionStatus }: FooterProps) {
  const mcpCapable = sources.filter((source) => source.kind === 'local' && source.mcpSupported);
  const ready = mcpCapable.filter((source) => source.mcpConfigured).length;
  return (
    <div className="sidebar-footer">
      <div className="footer-status-row">
        <span>{translate(locale, 'status.mcpReady', { ready, total: mcpCapable.length })}</span>
        {extensionStatus?.connectedRecently ? (
          <span className="pill ok">{translate(locale, 'status.extensionConnected')}</span>
        ) : (
          <span className="muted">{translate(locale, 'status.extensionDisconnected')}</span>
        )}
      </div>
      <div className="footer-readonly">{translate(locale, 'status.readOnlyNotice')}</div>
    </div>
  );
}
