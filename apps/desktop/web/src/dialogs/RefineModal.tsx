// The refine dialog: runs a local agent tool over the shown conversation to
// make its memory card. With no tool installed it lists how to install each
// and offers to look again; otherwise it offers the installed tools, with
// the chosen one kept here. While a run is in progress the dialog can only
// be left through its Cancel button, which cancels the run.

import { RefreshCw, Sparkles } from 'lucide-react';
import { useState } from 'react';
import { translate } from '../i18n';
import type { CliProviderInfo } from '../records';
import { Modal } from './Modal';

/** The tool chosen while none is installed. */
const FALLBACK_PROVIDER = 'claude';

export interface RefineModalProps {
  locale: string;
  providers: CliProviderInfo[];
  refining: boolean;
  errorCode: string | null;
  onRecheck: () => void;
  onStart: (providerId: string) => void;
  onCancelRun: () => void;
  onClose: () => void;
}

export function RefineModal(props: RefineModalProps) {
  const { locale, providers, refining, errorCode } = props;
  const installed = providers.filter((provider) => provider.installed);
  const [choice, setChoice] = useState(() => installed[0]?.id ?? FALLBACK_PROVIDER);
  // When the installed list changes and no longer holds the choice, the
  // choice moves to the first installed tool.
  const first = installed[0];
  if (first !== undefined && !installed.some((provider) => provider.id === choice)) setChoice(first.id);

  const chosenName = installed.find((provider) => provider.id === choice)?.displayName ?? choice;
  const onClose = refining ? null : props.onClose;
  const title = translate(locale, 'refine.modalTitle');

  if (first === undefined) {
    return (
      <Modal
        locale={locale}
        title={title}
        onClose={onClose}
        footer={
          <>
            <button type="button" className="btn secondary" onClick={props.onClose}>
              {translate(locale, 'action.close')}
            </button>
            <button type="button" className="btn primary" onClick={props.onRecheck}>
              <RefreshCw size={13} />
              {translate(locale, 'refine.recheckCli')}
            </button>
          </>
        }
      >
        <div className="warning-banner">
          <strong>{translate(locale, 'refine.noCliTitle')}</strong>
          <div>{translate(locale, 'refine.noCliBody')}</div>
        </div>
        {providers.map((provider) => (
          <div className="cli-guide-row" key={provider.id}>
            <span className="setting-label">{provider.displayName}</span>
            <code className="cli-cmd">{provider.installHint}</code>
          </div>
        ))}
      </Modal>
    );
  }

  return (
    <Modal
      locale={locale}
      title={title}
      onClose={onClose}
      footer={
        refining ? (
          <>
            <span className="muted">{translate(locale, 'refine.running', { cli: chosenName })}</span>
            <button type="button" className="btn danger" onClick={props.onCancelRun}>
              {translate(locale, 'action.cancel')}
            </button>
          </>
        ) : (
          <>
            <button type="button" className="btn secondary" onClick={props.onClose}>
              {translate(locale, 'action.cancel')}
            </button>
            <button type="button" className="btn primary" onClick={() => props.onStart(choice)}>
              <Sparkles size={14} />
              {translate(locale, 'refine.start')}
            </button>
          </>
        )
      }
    >
      <div className="setting-item">
        <span className="setting-label">{translate(locale, 'refine.selectCli')}</span>
        <select
          value={choice}
          disabled={refining}
          aria-label={translate(locale, 'refine.selectCli')}
          onChange={(event) => setChoice(event.target.value)}
        >
          {installed.map((provider) => (
            <option key={provider.id} value={provider.id}>
              {provider.displayName}
            </option>
          ))}
        </select>
      </div>
      <div className="warning-banner">{translate(locale, 'refine.quotaNotice', { cli: chosenName })}</div>
      {errorCode !== null && (
        <div className="error-banner">{translate(locale, 'refine.failed', { code: errorCode })}</div>
      )}
    </Modal>
  );
}
