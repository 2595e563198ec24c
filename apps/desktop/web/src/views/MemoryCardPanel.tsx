// The memory tab: the conversation's memory card as four editable fields,
// or an invitation to refine when it has none. The edited texts follow the
// card: whenever another card is given (another conversation's, a saved or a
// freshly refined one, or none) they are set from it and unsaved edits go.

import { Sparkles } from 'lucide-react';
import { useState } from 'react';
import { translate, type TextKey } from '../i18n';
import type { MemoryCard } from '../records';

export interface MemoryCardEdits {
  goal: string;
  decisions: string[];
  constraints: string[];
  openQuestions: string[];
}

export interface MemoryCardPanelProps {
  locale: string;
  card: MemoryCard | null;
  refining: boolean;
  onOpenRefine: () => void;
  onSaveEdits: (edits: MemoryCardEdits) => Promise<void>;
}

interface Drafts {
  goal: string;
  decisions: string;
  constraints: string;
  openQuestions: string;
}

const FIELDS: ReadonlyArray<[keyof Drafts, TextKey, number]> = [
  ['goal', 'memory.goalLabel', 2],
  ['decisions', 'memory.decisionsLabel', 4],
  ['constraints', 'memory.constraintsLabel', 3],
  ['openQuestions', 'memory.openQuestionsLabel', 3],
];

function draftsOf(card: MemoryCard | null): Drafts {
  return {
    goal: card?.goal ?? '',
    decisions: card?.decisions.join('\n') ?? '',
    constraints: card?.constraints.join('\n') ?? '',
    openQuestions: card?.openQuestions.join('\n') ?? '',
  };
}

/** One entry per line: every line trimmed, empty lines dropped. */
export function splitLines(text: string): string[] {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

export function MemoryCardPanel({ locale, card, refining, onOpenRefine, onSaveEdits }: MemoryCardPanelProps) {
  const [shownCard, setShownCard] = useState(card);
  const [drafts, setDrafts] = useState(() => draftsOf(card));
  const [saving, setSaving] = useState(false);
  if (card !== shownCard) {
    setShownCard(card);
    setDrafts(draftsOf(card));
  }

  if (card === null) {
    return (
      <div className="empty-state center">
        <Sparkles size={24} />
        <strong>{translate(locale, 'memory.emptyTitle')}</strong>
        <p>{translate(locale, 'memory.emptyBody')}</p>
        <button type="button" className="btn primary" disabled={refining} onClick={onOpenRefine}>
          <Sparkles size={14} />
          {translate(locale, 'action.refineM3')}
        </button>
      </div>
    );
  }

  const save = async () => {
    setSaving(true);
    try {
      await onSaveEdits({
        goal: drafts.goal,
        decisions: splitLines(drafts.decisions),
        constraints: splitLines(drafts.constraints),
        openQuestions: splitLines(drafts.openQuestions),
      });
    } catch {
      // A failed save keeps the texts as typed and shows nothing more here.
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="memory-panel">
      <div className="memory-panel-head">
        <span className="memory-meta">
          <span className="pill ok">{`CLI: ${card.cliProvider}`}</span>
          {card.isStale && <span className="redacted-tag">{translate(locale, 'memory.staleNotice')}</span>}
        </span>
        <button type="button" className="btn secondary small" disabled={refining} onClick={onOpenRefine}>
          <Sparkles size={13} />
          {translate(locale, 'action.reRefine')}
        </button>
      </div>
      {FIELDS.map(([field, key, rows]) => (
        <div className="memory-field" key={field}>
          <label htmlFor={`memory-${field}`}>{translate(locale, key)}</label>
          <textarea
            id={`memory-${field}`}
            rows={rows}
            value={drafts[field]}
            onChange={(event) => {
              const text = event.target.value;
              setDrafts((current) => ({ ...current, [field]: text }));
            }}
          />
        </div>
      ))}
      <div className="memory-actions">
        <button type="button" className="btn primary" disabled={saving} onClick={() => void save()}>
          {translate(locale, 'action.save')}
        </button>
      </div>
    </div>
  );
}
