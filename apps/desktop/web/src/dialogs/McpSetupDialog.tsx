// The MCP setup dialog: names the configuration file that will be backed up
// and merged, and after a failed attempt shows the snippet for setting the
// entry up by hand. The failure's code is told by a toast, not here.

import { sourceLabel, translate } from '../i18n';
import type { SourceId } from '../records';
import { DialogButtons, Modal } from './Modal';

export interface McpSetupState {
  sourceId: SourceId;
  configPath: string;
  manualSnippet?: string | null;
  errorCode?: string | null;
}

export interface McpSetupDialogProps {
  locale: string;
  state: McpSetupState;
  onConfirm: () => void;
  onClose: () => void;
}

export function McpSetupDialog({ locale, state, onConfirm, onClose }: McpSetupDialogProps) {
  return (
    <Modal
      locale={locale}
      title={translate(locale, 'mcp.modalTitle', { source: sourceLabel(locale, state.sourceId) })}
      onClose={onClose}
      footer={
        <DialogButtons
          cancelText={translate(locale, 'action.cancel')}
          confirmText={translate(locale, 'mcp.modalConfirm')}
          onCancel={onClose}
          onConfirm={onConfirm}
        />
      }
    >
      <p className="modal-body">{translate(locale, 'mcp.modalBody', { path: state.configPath })}</p>
      {typeof state.manualSnippet === 'string' && <pre className="snippet-box">{state.manualSnippet}</pre>}
    </Modal>
  );
}
