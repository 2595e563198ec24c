// The timeline tab: the task thread that holds the shown conversation, one
// node per conversation in thread order, with merging into another thread
// and removing the shown conversation from this one.

import { GitBranch } from 'lucide-react';
import { shownTitle } from '../format';
import { sourceLabel, translate, type TextKey } from '../i18n';
import type { TaskThreadDetail, TaskThreadSummary } from '../records';

export interface HandoffTimelineProps {
  locale: string;
  currentConversationId: string;
  threadDetail: TaskThreadDetail | null;
  allThreads: TaskThreadSummary[];
  onSelectConversation: (conversationId: string) => void;
  onRemoveFromThread: (threadId: string, conversationId: string) => void;
  onMergeIntoThread: (sourceThreadId: string, targetThreadId: string) => void;
}

export function originLabelKey(linkOrigin: string): TextKey {
  if (linkOrigin === 'auto_push') return 'thread.originAutoPush';
  if (linkOrigin === 'auto_pull') return 'thread.originAutoPull';
  return 'thread.originManual';
}

export function HandoffTimeline(props: HandoffTimelineProps) {
  const { locale, currentConversationId, threadDetail, allThreads } = props;
  if (threadDetail === null || threadDetail.nodes.length === 0) {
    return (
      <div className="empty-state center">
        <GitBranch size={24} />
        <p>{translate(locale, 'thread.emptyTimeline')}</p>
      </div>
    );
  }
  const { thread, nodes } = threadDetail;
  const others = allThreads.filter((other) => other.id !== thread.id);
  return (
    <div className="timeline-panel">
      <div className="timeline-header">
        <span className="memory-meta">
          <strong>{thread.title}</strong>
          <span className="pill subtle">{translate(locale, 'thread.nodesCount', { count: nodes.length })}</span>
        </span>
        <span className="mcp-row-actions">
          {others.length > 0 && (
            // Holds no value of its own: it shows its first entry whenever shown.
            <select
              className="compact-select"
              value=""
              aria-label={translate(locale, 'thread.mergeInto')}
              onChange={(event) => {
                if (event.target.value !== '') props.onMergeIntoThread(thread.id, event.target.value);
              }}
            >
              <option value="" disabled>
                {translate(locale, 'thread.mergeInto')}
              </option>
              {others.map((other) => (
                <option key={other.id} value={other.id}>
                  {other.title}
                </option>
              ))}
            </select>
          )}
          <button
            type="button"
            className="btn ghost small"
            onClick={() => props.onRemoveFromThread(thread.id, currentConversationId)}
          >
            {translate(locale, 'thread.removeFromThread')}
          </button>
        </span>
      </div>
      <div className="timeline-list">
        {nodes.map((node, index) => {
          const current = node.conversationId === currentConversationId;
          return (
            <div className="timeline-item" key={node.conversationId}>
              <div className="timeline-rail">
                <span className={current ? 'timeline-dot current' : 'timeline-dot'} />
                {index < nodes.length - 1 && <span className="timeline-line" />}
              </div>
              <button
                type="button"
                className={current ? 'timeline-card current' : 'timeline-card'}
                onClick={() => props.onSelectConversation(node.conversationId)}
              >
                <div className="timeline-card-top">
                  <span className="source-badge">{sourceLabel(locale, node.summary.sourceId)}</span>
                  <span className="pill subtle">{translate(locale, originLabelKey(node.linkOrigin))}</span>
                </div>
                <div className="conv-title">{shownTitle(node.summary)}</div>
                <div className="conv-preview">{node.summary.previewText}</div>
              </button>
            </div>
          );
        })}
      </div>
    </div>
  );
}
