// The conversation list column: the filter chips and one card per
// conversation, each with its handoff button and, while open, its menu.
// A card takes the focus and is chosen by Enter or Space as by a click; its
// handoff button shows, and Tab reaches it, only while the card is hovered
// or has the keyboard focus, or its menu is open (the style sheet hides it
// otherwise). An empty list after a search says that nothing matched; one
// without a search names the switched-on sources whose last scan failed,
// when there are any, rather than asking to switch a source on.

import { ArrowUpRight, Clock, Pin, Star } from 'lucide-react';
import type { ReactNode } from 'react';
import type { ListFilter } from '../commands';
import { actOnKey, relativeTime, shownTitle } from '../format';
import { sourceLabel, translate } from '../i18n';
import type { ConversationSummary, SourceId } from '../records';
import { sourceList } from '../scanOutcome';

const FILTERS: readonly ListFilter[] = ['all', 'pinned', 'favorited'];

export interface ListPaneProps {
  locale: string;
  listFilter: ListFilter;
  /** The search text the list was asked for, empty when none narrowed it. */
  searchedFor: string;
  /** The switched-on sources of the list whose last scan failed. */
  failedSources: SourceId[];
  conversations: ConversationSummary[];
  selectedId: string | null;
  handoffMenuFor: string | null;
  onListFilter: (filter: ListFilter) => void;
  onSelect: (conversationId: string) => void;
  onToggleHandoffMenu: (key: string) => void;
  renderHandoffMenu: (summary: ConversationSummary) => ReactNode;
}

export function ListPane(props: ListPaneProps) {
  const { locale, listFilter, conversations, onListFilter } = props;
  const query = props.searchedFor.trim();
  const emptyText = () => {
    if (query !== '') return translate(locale, 'detail.noMatches', { query });
    if (props.failedSources.length === 0) return translate(locale, 'detail.emptyList');
    return translate(locale, 'detail.emptyListScanFailed', { sources: sourceList(locale, props.failedSources) });
  };
  return (
    <section className="list-pane">
      <div className="list-filters">
        {FILTERS.map((filter) => (
          <button
            type="button"
            key={filter}
            className={filter === listFilter ? 'chip active' : 'chip'}
            onClick={() => onListFilter(filter)}
          >
            {translate(locale, `filter.${filter}`)}
          </button>
        ))}
      </div>
      <div className="card-list">
        {conversations.length === 0 && <div className="empty-state">{emptyText()}</div>}
        {conversations.map((summary) => (
          <ConversationCard key={summary.id} summary={summary} {...props} />
        ))}
      </div>
    </section>
  );
}

interface CardProps extends ListPaneProps {
  summary: ConversationSummary;
}

function ConversationCard({ locale, summary, selectedId, handoffMenuFor, onSelect, onToggleHandoffMenu, renderHandoffMenu }: CardProps) {
  const menuOpen = handoffMenuFor === summary.id;
  const classes = ['conv-card'];
  if (summary.id === selectedId) classes.push('selected');
  if (menuOpen) classes.push('menu-open');
  return (
    <article
      className={classes.join(' ')}
      tabIndex={0}
      aria-current={summary.id === selectedId ? 'true' : undefined}
      onClick={() => onSelect(summary.id)}
      onKeyDown={(event) => actOnKey(event, () => onSelect(summary.id))}
    >
      <div className="conv-card-top">
        <span className="source-badge">{sourceLabel(locale, summary.sourceId)}</span>
        <span className="conv-time">
          {summary.pinned && <Pin size={11} />}
          {summary.favorited && <Star size={11} />}
          <Clock size={11} />
          {relativeTime(summary.lastMessageAt)}
        </span>
      </div>
      <div className="conv-title">{shownTitle(summary)}</div>
      <div className="conv-preview">{summary.previewText}</div>
      <div className="conv-card-footer">
        <span className="conv-meta">
          <span>{translate(locale, 'detail.messagesCount', { count: summary.messageCount })}</span>
          {summary.threadTitle !== null && summary.threadTitle !== '' && (
            <span className="thread-badge">{summary.threadTitle}</span>
          )}
          {summary.hasMemoryCard && <span className="pill ok">{`✨ ${translate(locale, 'memory.badgeRefined')}`}</span>}
          {summary.redactedCount > 0 && (
            <span className="redacted-tag">{translate(locale, 'detail.redactedBadge', { count: summary.redactedCount })}</span>
          )}
        </span>
        <span className="hover-handoff-wrap" onClick={(event) => event.stopPropagation()}>
          <button type="button" className="hover-handoff-btn" onClick={() => onToggleHandoffMenu(summary.id)}>
            {translate(locale, 'action.continueInOther')}
            <ArrowUpRight size={13} />
          </button>
          {menuOpen && renderHandoffMenu(summary)}
        </span>
      </div>
    </article>
  );
}
