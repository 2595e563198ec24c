// The handoff menu: every target a conversation can be handed to, the eight
// local sources and then the four web chat services, each with the way the
// handoff will be delivered. The conversation's own source stays in the list
// (marked "current source") and can be chosen. Clicks inside the menu do not
// reach the page, so they do not close it.

import { sourceLabel, translate } from '../i18n';
import type { AppSourceInfo, ConversationSummary, ExtensionConnectionStatus, SourceId } from '../records';

export interface HandoffMenuProps {
  locale: string;
  summary: ConversationSummary;
  localSources: AppSourceInfo[];
  cloudSources: AppSourceInfo[];
  extensionStatus: ExtensionConnectionStatus | null;
  onPick: (targetSourceId: SourceId) => void;
}

/** How a handoff to the source will be delivered, as its label key. */
export function deliveryLabelKey(
  source: AppSourceInfo,
  extensionConnected: boolean,
): 'status.notInstalled' | 'delivery.mcpGuide' | 'delivery.clipboard' | 'delivery.webInject' {
  if (source.kind === 'cloud') return extensionConnected ? 'delivery.webInject' : 'delivery.clipboard';
  if (!source.installDetected) return 'status.notInstalled';
  return source.mcpSupported ? 'delivery.mcpGuide' : 'delivery.clipboard';
}

export function HandoffMenu({ locale, summary, localSources, cloudSources, extensionStatus, onPick }: HandoffMenuProps) {
  const connected = extensionStatus?.connectedRecently === true;
  const item = (source: AppSourceInfo) => (
    <button type="button" key={source.id} className="popover-item" onClick={() => onPick(source.id)}>
      <span className="popover-item-name">
        {sourceLabel(locale, source.id)}
        {source.id === summary.sourceId && (
          <span className="pill subtle">{translate(locale, 'handoff.currentSource')}</span>
        )}
      </span>
      <span className="popover-item-meta">{translate(locale, deliveryLabelKey(source, connected))}</span>
    </button>
  );
  return (
    <div className="handoff-popover" onClick={(event) => event.stopPropagation()}>
      <div className="popover-header">{translate(locale, 'handoff.menuTitle')}</div>
      <div className="popover-group-label">{translate(locale, 'nav.localApps')}</div>
      {localSources.map(item)}
      <div className="popover-group-label">{translate(locale, 'nav.cloudApps')}</div>
      {cloudSources.map(item)}
    </div>
  );
}
