// The conversation list column: the filter chips and the cards.

import type { ListFilter } from '../commands';
import { translate } from '../i18n';
import type { ConversationSummary } from '../records';

const FILTERS: readonly ListFilter[] = ['all', 'pinned', 'favorited'];

export interface ListPaneProps {
  locale: string;
  listFilter: ListFilter;
  conversations: ConversationSummary[];
  onListFilter: (filter: ListFilter) => void;
}

export function ListPane({ locale, listFilter, conversations, onListFilter }: ListPaneProps) {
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
        {conversations.length === 0 && <div className="empty-state">{translate(locale, 'detail.emptyList')}</div>}
      </div>
    </section>
  );
}
