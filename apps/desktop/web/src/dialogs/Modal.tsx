// The common frame of every dialog: a veil over the window that centres the
// box, a header with the title and a close button, the body and a footer
// whose buttons sit at the right.
//
// A click on the veil closes the dialog as its close button does; clicks
// inside the box reach neither the veil nor the page. A dialog without
// buttons of its own has no footer. A dialog that cannot
// be closed at the moment (`onClose` null) has no close button and its veil
// ignores clicks.
//
// Focus: an opened dialog takes the focus (its first control, else the box
// itself); while it is the topmost dialog, Tab and Shift+Tab cycle through
// its controls and focus that lands elsewhere is brought back. Once closed
// it gives the focus back to the element that had it when it opened, when
// that element is still on the page.

import { X } from 'lucide-react';
import { useEffect, useRef, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { translate } from '../i18n';

export interface ModalProps {
  locale: string;
  title: string;
  wide?: boolean;
  onClose: (() => void) | null;
  footer?: ReactNode;
  children?: ReactNode;
}

const FOCUSABLE = [
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

/** The controls of a box that Tab reaches, in document order. */
function focusableIn(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !element.closest('[hidden], [inert]') && element.getAttribute('aria-hidden') !== 'true',
  );
}

/** The box of the dialog drawn last, which lies above the others. */
function topmostDialog(): HTMLElement | null {
  const boxes = document.querySelectorAll<HTMLElement>('.modal[role="dialog"]');
  return boxes.length === 0 ? null : (boxes[boxes.length - 1] as HTMLElement);
}

function useDialogFocus(box: RefObject<HTMLDivElement | null>) {
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const own = box.current;
    if (own !== null) (focusableIn(own)[0] ?? own).focus();
    const keepInside = (event: FocusEvent) => {
      if (own === null || topmostDialog() !== own) return;
      if (event.target instanceof Node && !own.contains(event.target)) (focusableIn(own)[0] ?? own).focus();
    };
    document.addEventListener('focusin', keepInside);
    return () => {
      document.removeEventListener('focusin', keepInside);
      if (opener !== null && opener.isConnected) opener.focus();
    };
    // The dialog's lifetime: it opens once and closes once.
  }, []);
}

/** Tab and Shift+Tab wrap around at the ends of the box's controls. */
function cycleFocus(event: KeyboardEvent<HTMLDivElement>) {
  if (event.key !== 'Tab') return;
  const controls = focusableIn(event.currentTarget);
  const first = controls[0];
  const last = controls[controls.length - 1];
  if (first === undefined || last === undefined) {
    event.preventDefault();
    return;
  }
  const active = document.activeElement;
  if (event.shiftKey && (active === first || active === event.currentTarget)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}

export function Modal({ locale, title, wide = false, onClose, footer, children }: ModalProps) {
  const box = useRef<HTMLDivElement>(null);
  useDialogFocus(box);
  return (
    <div className="modal-backdrop" onClick={() => onClose?.()}>
      <div
        ref={box}
        className={wide ? 'modal wide' : 'modal'}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        onKeyDown={cycleFocus}
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <h3>{title}</h3>
          {onClose !== null && (
            <button type="button" className="icon-btn" aria-label={translate(locale, 'action.close')} onClick={onClose}>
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
