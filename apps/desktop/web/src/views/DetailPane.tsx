// The detail column: the selected conversation, or a hint without one.

import { translate } from '../i18n';
import type { ConversationDetail } from '../records';

export interface DetailPaneProps {
  locale: string;
  detail: ConversationDetail | null;
}

export function DetailPane({ locale, detail }: DetailPaneProps) {
  return (
    <main className="detail-pane">
      {detail === null && <div className="empty-state center">{translate(locale, 'detail.emptySelection')}</div>}
    </main>
  );
}
