// Small view helpers shared by the list, the detail pane and the timeline.
//
// `relativeTime` labels the age of a time in milliseconds since 1970: "<1m"
// below a minute (and for a time in the future), then whole minutes, hours
// or days with the unit letter. It is worked out when a view renders; no
// timer renders it again.

import type { KeyboardEvent } from 'react';
import type { ConversationSummary } from './records';

export { sourceLabel } from './i18n';

export function relativeTime(ms: number, now: number = Date.now()): string {
  const seconds = Math.max(0, Math.floor((now - ms) / 1000));
  if (seconds < 60) return '<1m';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h`;
  return `${Math.floor(seconds / 86400)}d`;
}

/** The title a conversation is shown by: the user's title when set, else its own. */
export function shownTitle(summary: ConversationSummary): string {
  return summary.displayTitle !== null && summary.displayTitle !== '' ? summary.displayTitle : summary.title;
}

/** The error of a failed command as the text the page shows: the raw error string. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * Enter or Space on a focusable row or card itself (not on a control inside
 * it) acts like a click on it.
 */
export function actOnKey(event: KeyboardEvent<HTMLElement>, act: () => void): void {
  if (event.target !== event.currentTarget || (event.key !== 'Enter' && event.key !== ' ')) return;
  event.preventDefault();
  act();
}
