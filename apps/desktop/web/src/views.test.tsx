// The views and dialogs that keep something of their own or work labels out:
// the handoff menu, the timeline, the memory-card panel, the refine dialog and
// the top bar's left space.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { HandoffMenu } from './dialogs/HandoffMenu';
import { RefineModal, type RefineModalProps } from './dialogs/RefineModal';
import type { CliProviderInfo, ExtensionConnectionStatus } from './records';
import { sampleBootstrapState } from './standalone';
import { deferred, installShell, memoryCard, removeShell, summary, threadDetail } from './testing';
import { HandoffTimeline } from './views/HandoffTimeline';
import { MemoryCardPanel } from './views/MemoryCardPanel';
import { threadChain } from './views/Sidebar';
import { TopBar } from './views/TopBar';

afterEach(cleanup);

describe('HandoffMenu', () => {
  const sources = sampleBootstrapState().sources;
  const extension = (connectedRecently: boolean): ExtensionConnectionStatus => ({
    ...sampleBootstrapState().extensionStatus,
    connectedRecently,
  });

  it.each([
    [false, 'Clipboard'],
    [true, 'Auto inject'],
  ])('with the extension connected %s lists every target and how it is delivered', (connected, cloudDelivery) => {
    const onPick = vi.fn();
    render(
      <HandoffMenu
        locale="en"
        summary={summary('conv_a', { sourceId: 'grok_bot' })}
        localSources={sources.filter((source) => source.kind === 'local')}
        cloudSources={sources.filter((source) => source.kind === 'cloud')}
        extensionStatus={extension(connected)}
        onPick={onPick}
      />,
    );
    const rows = [...document.querySelectorAll('.popover-item')].map((item) => [
      item.querySelector('.popover-item-name')?.textContent,
      item.querySelector('.popover-item-meta')?.textContent,
    ]);
    expect(rows).toEqual([
      ['Codex', 'MCP'],
      ['Claude Code', 'MCP'],
      ['Antigravity', 'MCP'],
      ['Cursor', 'MCP'],
      ['WorkBuddy', 'Not detected'],
      ['DeepSeek Harness', 'Not detected'],
      ['Grok BotCurrent source', 'Not detected'],
      ['Doubao Work', 'Not detected'],
      ['ChatGPT', cloudDelivery],
      ['Claude', cloudDelivery],
      ['Gemini', cloudDelivery],
      ['DeepSeek', cloudDelivery],
    ]);
    fireEvent.click(screen.getByText('Grok Bot'));
    fireEvent.click(screen.getByText('Doubao Work'));
    expect(onPick.mock.calls).toEqual([['grok_bot'], ['doubao_work']]);
  });
});

describe('HandoffTimeline', () => {
  const A = summary('conv_a', { title: 'Alpha', sourceId: 'codex' });
  const B = summary('conv_b', { title: 'Beta', displayTitle: '', sourceId: 'chatgpt' });
  const C = summary('conv_c', { title: 'Gamma', displayTitle: 'Mine', sourceId: 'gemini' });
  const detail = threadDetail('thr_1', 'Launch', [A, B, C]);
  detail.nodes.forEach((node, index) => {
    node.linkOrigin = ['auto_push', 'auto_pull', 'imported'][index] as string;
  });
  const other = { ...detail.thread, id: 'thr_2', title: 'Later' };

  function show(allThreads = [detail.thread, other]) {
    const handlers = { onSelectConversation: vi.fn(), onRemoveFromThread: vi.fn(), onMergeIntoThread: vi.fn() };
    render(
      <HandoffTimeline locale="en" currentConversationId="conv_b" threadDetail={detail} allThreads={allThreads} {...handlers} />,
    );
    return handlers;
  }

  it('draws one node per conversation with its origin, the current one marked and no line under the last', () => {
    const handlers = show();
    const cards = [...document.querySelectorAll('.timeline-card')];
    expect(cards.map((card) => card.querySelector('.conv-title')?.textContent)).toEqual(['Alpha', 'Beta', 'Mine']);
    expect(cards.map((card) => card.querySelector('.pill')?.textContent)).toEqual(['Auto push', 'MCP pull', 'Manual']);
    expect(cards.map((card) => card.classList.contains('current'))).toEqual([false, true, false]);
    expect(document.querySelectorAll('.timeline-dot.current')).toHaveLength(1);
    expect(document.querySelectorAll('.timeline-line')).toHaveLength(2);
    expect(screen.getByText('3 chats')).toBeTruthy();
    fireEvent.click(cards[2] as Element);
    fireEvent.click(screen.getByText('Remove from thread'));
    expect(handlers.onSelectConversation.mock.calls).toEqual([['conv_c']]);
    expect(handlers.onRemoveFromThread.mock.calls).toEqual([['thr_1', 'conv_b']]);
  });

  it('merges into another thread and shows its first entry again', () => {
    const handlers = show();
    const merge = screen.getByLabelText('Merge into…') as HTMLSelectElement;
    expect([...merge.options].map((option) => [option.text, option.disabled])).toEqual([
      ['Merge into…', true],
      ['Later', false],
    ]);
    fireEvent.change(merge, { target: { value: 'thr_2' } });
    expect(handlers.onMergeIntoThread.mock.calls).toEqual([['thr_1', 'thr_2']]);
    expect(merge.value).toBe('');
  });

  it('has no merge selector without another thread, and a hint without a thread', () => {
    show([detail.thread]);
    expect(screen.queryByLabelText('Merge into…')).toBeNull();
    cleanup();
    render(
      <HandoffTimeline
        locale="en"
        currentConversationId="conv_b"
        threadDetail={null}
        allThreads={[]}
        onSelectConversation={vi.fn()}
        onRemoveFromThread={vi.fn()}
        onMergeIntoThread={vi.fn()}
      />,
    );
    expect(screen.getByText(/not part of a cross-Agent thread yet/)).toBeTruthy();
  });

  it('names a thread by the chain of its first four sources, or a dash', () => {
    expect(threadChain('en', { ...detail.thread, sourceIds: [] })).toBe('—');
    const six = ['codex', 'chatgpt', 'claude', 'gemini', 'cursor', 'deepseek'] as const;
    expect(threadChain('en', { ...detail.thread, sourceIds: [...six] })).toBe('Codex → ChatGPT → Claude → Gemini');
  });
});

describe('MemoryCardPanel', () => {
  const card = memoryCard('conv_a', { goal: 'Goal', decisions: ['one', 'two'], constraints: ['c'], openQuestions: [] });

  it('sends the goal as typed and the lists as trimmed lines, and keeps edits when saving fails', async () => {
    const save = deferred<void>();
    const onSaveEdits = vi.fn(() => save.promise);
    render(<MemoryCardPanel locale="en" card={card} refining={false} onOpenRefine={vi.fn()} onSaveEdits={onSaveEdits} />);
    expect((screen.getByLabelText('Agreed decisions (one per line)') as HTMLTextAreaElement).value).toBe('one\ntwo');
    fireEvent.change(screen.getByLabelText('Goal & context'), { target: { value: '  padded goal ' } });
    fireEvent.change(screen.getByLabelText('Agreed decisions (one per line)'), { target: { value: ' a \n\n  b\n   \n' } });
    const saveButton = screen.getByText('Save') as HTMLButtonElement;
    fireEvent.click(saveButton);
    expect(saveButton.disabled).toBe(true);
    expect(onSaveEdits.mock.calls).toEqual([
      [{ goal: '  padded goal ', decisions: ['a', 'b'], constraints: ['c'], openQuestions: [] }],
    ]);
    await act(async () => save.reject('db_lock_poisoned'));
    expect(saveButton.disabled).toBe(false);
    expect((screen.getByLabelText('Goal & context') as HTMLTextAreaElement).value).toBe('  padded goal ');
  });

  it('takes the texts of every new card and drops unsaved edits', () => {
    const props = { locale: 'en', refining: true, onOpenRefine: vi.fn(), onSaveEdits: vi.fn(async () => {}) };
    const { rerender } = render(<MemoryCardPanel {...props} card={card} />);
    fireEvent.change(screen.getByLabelText('Goal & context'), { target: { value: 'unsaved' } });
    expect((screen.getByText('Re-refine').closest('button') as HTMLButtonElement).disabled).toBe(true);
    rerender(<MemoryCardPanel {...props} card={{ ...card, goal: 'Other goal', isStale: true }} />);
    expect((screen.getByLabelText('Goal & context') as HTMLTextAreaElement).value).toBe('Other goal');
    expect(screen.getByText('The conversation has newer messages since this card was generated.')).toBeTruthy();
    rerender(<MemoryCardPanel {...props} card={null} />);
    expect(screen.getByText('No Memory Card yet')).toBeTruthy();
    expect((screen.getByText('Deep refine').closest('button') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('RefineModal', () => {
  const tool = (id: string, installed: boolean): CliProviderInfo => ({
    id,
    displayName: `${id} CLI`,
    installed,
    binaryPath: null,
    installHint: `install ${id}`,
  });
  const props = (providers: CliProviderInfo[], change: Partial<RefineModalProps> = {}): RefineModalProps => ({
    locale: 'en',
    providers,
    refining: false,
    errorCode: null,
    onRecheck: vi.fn(),
    onStart: vi.fn(),
    onCancelRun: vi.fn(),
    onClose: vi.fn(),
    ...change,
  });

  it('starts with claude while nothing is installed, and moves to the first installed tool', () => {
    const none = props([tool('claude', false), tool('codex', false)]);
    const { rerender } = render(<RefineModal {...none} />);
    expect(screen.getByText('install claude')).toBeTruthy();
    fireEvent.click(screen.getByText('Close'));
    expect(none.onClose).toHaveBeenCalled();

    const codexOnly = props([tool('claude', false), tool('codex', true)]);
    rerender(<RefineModal {...codexOnly} />);
    expect((screen.getByLabelText('Local CLI engine') as HTMLSelectElement).value).toBe('codex');
    fireEvent.click(screen.getByText('Run deep refine'));
    expect(codexOnly.onStart).toHaveBeenCalledWith('codex');

    // A choice that stays installed stays chosen.
    const both = props([tool('claude', true), tool('codex', true)]);
    rerender(<RefineModal {...both} />);
    expect((screen.getByLabelText('Local CLI engine') as HTMLSelectElement).value).toBe('codex');
    fireEvent.change(screen.getByLabelText('Local CLI engine'), { target: { value: 'claude' } });
    expect(screen.getByText(/invokes your local claude CLI/)).toBeTruthy();
  });
});

describe('TopBar', () => {
  afterEach(() => {
    removeShell();
    document.head.replaceChildren();
  });

  // The page's own style sheet decides the space, so the test applies it.
  function leftPadding(): string {
    const style = document.createElement('style');
    style.textContent = readFileSync(join(import.meta.dirname, 'styles.css'), 'utf8');
    document.head.append(style);
    render(
      <TopBar
        locale="en"
        searchText=""
        scanning={false}
        searchInput={null}
        onSearchText={() => {}}
        onScan={() => {}}
        onOpenSettings={() => {}}
      />,
    );
    return getComputedStyle(document.querySelector('.topbar') as Element).paddingLeft;
  }

  it.each([
    ['on Linux', 'linux', '16px'],
    ['on macOS, beside the window buttons', 'macos', '80px'],
    ['outside the shell, as on macOS', null, '80px'],
  ])('has its left padding %s', (_case, platform, padding) => {
    if (platform !== null) installShell({}, platform);
    expect(leftPadding()).toBe(padding);
  });
});
