// The delete confirmation: removing a conversation from the store only,
// never from its source's own files.

import { sourceLabel, translate } from '../i18n';
import type { ConversationSummary } from '../records';
import { DialogButtons, Modal } from './Modal';

export interface DeleteDialogProps {
  locale: string;
  target: ConversationSummary;
  onConfirm: () => void;
  onClose: () => void;
}

export function DeleteDialog({ locale, target, onConfirm, onClose }: DeleteDialogProps) {
  return (
    <Modal
      locale={locale}
      title={translate(locale, 'delete.confirmTitle')}
      onClose={onClose}
      footer={
        <DialogButtons
          danger
          cancelText={translate(locale, 'action.cancel')}
          confirmText={translate(locale, 'action.deleteLocal')}
          onCancel={onClose}
          onConfirm={onConfirm}
        />
      }
    >
      <p className="modal-body">
        {translate(locale, 'delete.confirmBody', { source: sourceLabel(locale, target.sourceId) })}
      </p>
    </Modal>
  );
}
