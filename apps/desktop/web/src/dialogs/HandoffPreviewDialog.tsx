// The handoff preview: the text about to be delivered, editable, with the
// redaction box (which prepares a new preview and replaces the text) and the
// always-preview box. Closing it delivers nothing; confirming closes it and
// delivers the edited text.

import type { HandoffPreview } from '../records';
import { sourceLabel, translate } from '../i18n';
import { CheckboxRow, DialogButtons, Modal } from './Modal';

export interface HandoffPreviewState {
  preview: HandoffPreview;
  editableText: string;
  alwaysAsk: boolean;
}

export interface HandoffPreviewDialogProps {
  locale: string;
  state: HandoffPreviewState;
  onEditText: (text: string) => void;
  onAlwaysAsk: (alwaysAsk: boolean) => void;
  onRedaction: (desensitize: boolean) => void;
  onConfirm: () => void;
  onClose: () => void;
}

/** What the preview's redaction did: off, how many it masked, or none found. */
export function redactionSummary(locale: string, preview: HandoffPreview): string {
  if (!preview.desensitized) return translate(locale, 'handoff.previewRedactionOff');
  if (preview.redactedCount > 0) return translate(locale, 'handoff.previewRedactedCount', { count: preview.redactedCount });
  return translate(locale, 'handoff.previewNoSecrets');
}

export function HandoffPreviewDialog(props: HandoffPreviewDialogProps) {
  const { locale, state, onClose } = props;
  const { preview } = state;
  const target = sourceLabel(locale, preview.targetSourceId);
  return (
    <Modal
      locale={locale}
      wide
      title={translate(locale, 'handoff.previewTitle', { target })}
      onClose={onClose}
      footer={
        <DialogButtons
          cancelText={translate(locale, 'action.cancel')}
          confirmText={translate(locale, 'handoff.previewConfirm', { target })}
          onCancel={onClose}
          onConfirm={props.onConfirm}
        />
      }
    >
      {preview.isCrossBoundaryToCloud && (
        <div className="warning-banner">
          {translate(locale, 'handoff.previewCloudWarning', {
            source: sourceLabel(locale, preview.fromSourceId),
            target,
          })}
        </div>
      )}
      <div className="preview-controls">
        <span className="pill subtle">{redactionSummary(locale, preview)}</span>
        <CheckboxRow checked={preview.desensitized} onChange={props.onRedaction}>
          {translate(locale, 'handoff.previewDesensitizeToggle')}
        </CheckboxRow>
      </div>
      <textarea
        className="preview-textarea"
        aria-label={translate(locale, 'handoff.previewTitle', { target })}
        value={state.editableText}
        spellCheck={false}
        onChange={(event) => props.onEditText(event.target.value)}
      />
      <CheckboxRow checked={state.alwaysAsk} onChange={props.onAlwaysAsk}>
        {translate(locale, 'handoff.previewAlwaysAsk')}
      </CheckboxRow>
    </Modal>
  );
}
