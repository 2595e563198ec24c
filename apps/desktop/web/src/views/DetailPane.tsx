// The detail column: the selected conversation's header (title editor,
// curation buttons, refine and handoff), its meta bar with the thread
// selector, and the body of the current tab: the messages with the personal
// note, the memory card, or the handoff timeline.

import { ArrowUpRight, Pin, Sparkles, Star, Trash2 } from 'lucide-react';
import type { ReactNode } from 'react';
import { shownTitle } from '../format';
import { sourceLabel, translate } from '../i18n';
import type {
  ConversationDetail,
  ConversationMessage,
  ConversationSummary,
  MemoryCard,
  TaskThreadDetail,
  TaskThreadSummary,
} from '../records';
import { HandoffTimeline } from './HandoffTimeline';
import { MemoryCardPanel, type MemoryCardEdits } from './MemoryCardPanel';

export type DetailTab = 'messages' | 'memory' | 'timeline';

/** The thread selector's value that creates a new thread. */
export const NEW_THREAD_VALUE = '__new__';

const TABS: ReadonlyArray<[DetailTab, 'detail.tabMessages' | 'detail.tabMemory' | 'detail.tabTimeline']> = [
  ['messages', 'detail.tabMessages'],
  ['memory', 'detail.tabMemory'],
  ['timeline', 'detail.tabTimeline'],
];

export interface DetailPaneProps {
  locale: string;
  detail: ConversationDetail | null;
  showRedacted: boolean;
  detailTab: DetailTab;
  editingTitle: boolean;
  titleDraft: string;
  noteDraft: string;
  memoryCard: MemoryCard | null;
  conversationThread: TaskThreadDetail | null;
  threads: TaskThreadSummary[];
  refining: boolean;
  handoffMenuOpen: boolean;
  renderHandoffMenu: (summary: ConversationSummary) => ReactNode;
  onTab: (tab: DetailTab) => void;
  onStartTitleEdit: () => void;
  onCancelTitleEdit: () => void;
  onTitleDraft: (text: string) => void;
  onSaveTitle: () => void;
  onNoteDraft: (text: string) => void;
  onSaveNote: () => void;
  onTogglePin: () => void;
  onToggleStar: () => void;
  onDelete: () => void;
  onOpenRefine: () => void;
  onToggleHandoffMenu: () => void;
  onAssignThread: (value: string) => void;
  onSaveCardEdits: (edits: MemoryCardEdits) => Promise<void>;
  onOpenConversation: (conversationId: string) => void;
  onRemoveFromThread: (threadId: string, conversationId: string) => void;
  onMergeThread: (sourceThreadId: string, targetThreadId: string) => void;
}

export function DetailPane(props: DetailPaneProps) {
  const { locale, detail } = props;
  if (detail === null) {
    return (
      <main className="detail-pane">
        <div className="empty-state center">{translate(locale, 'detail.emptySelection')}</div>
      </main>
    );
  }
  return (
    <main className="detail-pane">
      <DetailHeader {...props} detail={detail} />
      <DetailBody {...props} detail={detail} />
    </main>
  );
}

interface ShownProps extends DetailPaneProps {
  detail: ConversationDetail;
}

function DetailHeader(props: ShownProps) {
  const { locale, detail, memoryCard } = props;
  const { summary } = detail;
  return (
    <div className="detail-header">
      <div className="detail-title-row">
        <TitleEditor {...props} />
        <div className="detail-actions">
          <FlagButton
            on={summary.pinned}
            title={translate(locale, summary.pinned ? 'action.unpin' : 'action.pin')}
            icon={<Pin size={15} />}
            onClick={props.onTogglePin}
          />
          <FlagButton
            on={summary.favorited}
            title={translate(locale, summary.favorited ? 'action.unstar' : 'action.star')}
            icon={<Star size={15} />}
            onClick={props.onToggleStar}
          />
          <button
            type="button"
            className="icon-btn danger"
            title={translate(locale, 'action.deleteLocal')}
            onClick={props.onDelete}
          >
            <Trash2 size={15} />
          </button>
          <button type="button" className="btn secondary small" onClick={props.onOpenRefine}>
            <Sparkles size={13} />
            {translate(locale, memoryCard !== null ? 'action.reRefine' : 'action.refineM3')}
          </button>
          <span className="detail-handoff-wrap" onClick={(event) => event.stopPropagation()}>
            <button type="button" className="btn primary" onClick={props.onToggleHandoffMenu}>
              {translate(locale, 'action.continueInOther')}
              <ArrowUpRight size={14} />
            </button>
            {props.handoffMenuOpen && props.renderHandoffMenu(summary)}
          </span>
        </div>
      </div>
      <MetaBar {...props} />
      <div className="detail-tabs" role="tablist">
        {TABS.map(([tab, key]) => (
          <button
            type="button"
            role="tab"
            aria-selected={tab === props.detailTab}
            key={tab}
            className={tab === props.detailTab ? 'active' : undefined}
            onClick={() => props.onTab(tab)}
          >
            {translate(locale, key)}
          </button>
        ))}
      </div>
    </div>
  );
}

interface FlagButtonProps {
  on: boolean;
  title: string;
  icon: ReactNode;
  onClick: () => void;
}

/** The pin and star buttons: accented while their flag is set. */
function FlagButton({ on, title, icon, onClick }: FlagButtonProps) {
  return (
    <button type="button" className={on ? 'icon-btn active' : 'icon-btn'} title={title} onClick={onClick}>
      {icon}
    </button>
  );
}

function TitleEditor({ locale, detail, editingTitle, titleDraft, ...props }: ShownProps) {
  if (!editingTitle) {
    // At most three lines are shown; the tooltip holds the whole title. A
    // double click, or Enter while it has the focus, opens the editor.
    const title = shownTitle(detail.summary);
    return (
      <h2
        className="detail-title"
        title={title}
        tabIndex={0}
        onDoubleClick={props.onStartTitleEdit}
        onKeyDown={(event) => {
          if (event.key === 'Enter') props.onStartTitleEdit();
        }}
      >
        {title}
      </h2>
    );
  }
  return (
    <div className="inline-edit">
      <input
        type="text"
        value={titleDraft}
        autoFocus
        aria-label={translate(locale, 'action.rename')}
        onChange={(event) => props.onTitleDraft(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && !event.nativeEvent.isComposing) props.onSaveTitle();
          else if (event.key === 'Escape') props.onCancelTitleEdit();
        }}
      />
      <button type="button" className="btn primary small" onClick={props.onSaveTitle}>
        {translate(locale, 'action.save')}
      </button>
    </div>
  );
}

function MetaBar({ locale, detail, conversationThread, threads, onAssignThread }: ShownProps) {
  const { summary } = detail;
  return (
    <div className="detail-meta-bar">
      <span className="source-badge">{sourceLabel(locale, summary.sourceId)}</span>
      {summary.projectLabel !== null && summary.projectLabel !== '' && (
        <span className="pill subtle">{summary.projectLabel}</span>
      )}
      <span className="muted">{translate(locale, 'detail.messagesCount', { count: summary.messageCount })}</span>
      {summary.redactedCount > 0 && (
        <span className="redacted-tag">{translate(locale, 'detail.redactedBadge', { count: summary.redactedCount })}</span>
      )}
      <select
        className="compact-select"
        aria-label={translate(locale, 'thread.assignLabel')}
        value={conversationThread?.thread.id ?? ''}
        onChange={(event) => onAssignThread(event.target.value)}
      >
        <option value="">{translate(locale, 'thread.unassigned')}</option>
        {threads.map((thread) => (
          <option key={thread.id} value={thread.id}>
            {thread.title}
          </option>
        ))}
        <option value={NEW_THREAD_VALUE}>{`+ ${translate(locale, 'thread.new')}`}</option>
      </select>
    </div>
  );
}

function DetailBody(props: ShownProps) {
  const { locale, detail } = props;
  if (props.detailTab === 'memory') {
    return (
      <MemoryCardPanel
        locale={locale}
        card={props.memoryCard}
        refining={props.refining}
        onOpenRefine={props.onOpenRefine}
        onSaveEdits={props.onSaveCardEdits}
      />
    );
  }
  if (props.detailTab === 'timeline') {
    return (
      <HandoffTimeline
        locale={locale}
        currentConversationId={detail.summary.id}
        threadDetail={props.conversationThread}
        allThreads={props.threads}
        onSelectConversation={props.onOpenConversation}
        onRemoveFromThread={props.onRemoveFromThread}
        onMergeIntoThread={props.onMergeThread}
      />
    );
  }
  return (
    <div className="detail-body">
      <div className="message-stream">
        {detail.messages.map((message) => (
          <MessageBubble key={message.seq} locale={locale} message={message} showRedacted={props.showRedacted} />
        ))}
      </div>
      <div className="note-box">
        <label htmlFor="detail-note">{translate(locale, 'detail.noteLabel')}</label>
        <div className="note-row">
          <input
            id="detail-note"
            type="text"
            value={props.noteDraft}
            placeholder={translate(locale, 'detail.notePlaceholder')}
            onChange={(event) => props.onNoteDraft(event.target.value)}
          />
          <button type="button" className="btn secondary small" onClick={props.onSaveNote}>
            {translate(locale, 'action.save')}
          </button>
        </div>
      </div>
    </div>
  );
}

interface MessageBubbleProps {
  locale: string;
  message: ConversationMessage;
  showRedacted: boolean;
}

function MessageBubble({ locale, message, showRedacted }: MessageBubbleProps) {
  return (
    <div className={`msg-bubble ${message.role}`}>
      <div className="msg-role">{translate(locale, message.role === 'user' ? 'role.user' : 'role.assistant')}</div>
      <pre className="msg-text">{showRedacted ? message.contentRedacted : message.contentRaw}</pre>
    </div>
  );
}
