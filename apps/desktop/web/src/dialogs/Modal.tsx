// The common frame of every dialog: a veil over the window that centres the
// box, a header with the title and a close button, the body and a footer
// whose buttons sit at the right.
//
// A click on the veil closes the dialog as its close button does; clicks
// inside the box reach neither the veil nor the page. A dialog without
// buttons of its own has no footer. A dialog that cannot
// be closed at the moment (`onClose` null) has no close button and its veil
// ignores clicks.

import { X } from 'lucide-react';
import type { ReactNode } from 'react';

export interface ModalProps {
  title: string;
  wide?: boolean;
  onClose: (() => void) | null;
  footer?: ReactNode;
  children?: ReactNode;
}

export function Modal({ title, wide = false, onClose, footer, children }: ModalProps) {
  return (
    <div className="modal-backdrop" onClick={() => onClose?.()}>
      <div
        className={wide ? 'modal wide' : 'modal'}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <h3>{title}</h3>
          {onClose !== null && (
            <button type="button" className="icon-btn" onClick={onClose}>
              <X size={16} />
            </button>
          )}
        </div>
        {children}
        {footer !== undefined && <div className="modal-footer">{footer}</div>}
      </div>
    </div>
  );
}

export interface DialogButtonsProps {
  cancelText: string;
  confirmText: string;
  danger?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

/** The footer of a dialog that is confirmed or cancelled. */
export function DialogButtons({ cancelText, confirmText, danger = false, onCancel, onConfirm }: DialogButtonsProps) {
  return (
    <>
      <button type="button" className="btn secondary" onClick={onCancel}>
        {cancelText}
      </button>
      <button type="button" className={danger ? 'btn danger' : 'btn primary'} onClick={onConfirm}>
        {confirmText}
      </button>
    </>
  );
}

export interface CheckboxRowProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  children: ReactNode;
}

/** A checkbox with its text, as one label: a click anywhere on it flips the box. */
export function CheckboxRow({ checked, onChange, children }: CheckboxRowProps) {
  return (
    <label className="checkbox-row">
      <input type="checkbox" checked={checked} onChange={(event) => onChange(event.target.checked)} />
      {children}
    </label>
  );
}
