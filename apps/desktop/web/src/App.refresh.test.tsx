// The refresh rules of the page: start-up, focus refreshes, list reloads,
// the selection rule and its late replies, toasts and the keyboard.

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import type { ConversationDetail, ScanReport } from './records';
import {
  deferred,
  detailOf,
  englishBootstrap,
  installShell,
  memoryCard,
  removeShell,
  scanButton,
  startApp,
  storeReplies,
  summary,
  threadDetail,
  toastText,
  type FakeShell,
} from './testing';

const A = summary('conv_a', { title: 'Alpha' });
const B = summary('conv_b', { title: 'Beta', sourceId: 'claude_code' });

afterEach(() => {
  cleanup();
  removeShell();
  vi.useRealTimers();
});

const count = (shell: FakeShell, cmd: string) => shell.argsOf(cmd).length;

// Testing Library's waitFor needs a real setTimeout, so the tests that fake
// it settle the page's replies by a macrotask instead.
async function settle(): Promise<void> {
  await act(async () => {
    for (let round = 0; round < 5; round += 1) await new Promise((done) => setImmediate(done));
  });
}

async function advance(ms: number): Promise<void> {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await settle();
}

/** Fakes the clock and timers once start-up has ended. */
function fakeClock(): void {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
}

describe('start-up', () => {
  it('ends with an empty list, no selection and no detail on an empty store', async () => {
    const shell = await startApp(storeReplies([]));
    expect(screen.getByText('No conversations yet. Enable a local Agent switch on the left and click Scan now.')).toBeTruthy();
    expect(screen.getByText('Select a conversation to inspect or continue in another Agent.')).toBeTruthy();
    expect(count(shell, 'list_conversations')).toBe(1);
    expect(count(shell, 'get_conversation_detail')).toBe(0);
  });

  it('says that a search found nothing, and keeps the empty-store text for an empty store', async () => {
    await startApp(storeReplies([]));
    fireEvent.change(screen.getByPlaceholderText(/Search conversations/), { target: { value: '  tray  ' } });
    await screen.findByText('No conversation matches “tray”.');
    fireEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    await screen.findByText('No conversations yet. Enable a local Agent switch on the left and click Scan now.');
  });

  it('selects the first conversation, loads its three parts together and reloads the list once more', async () => {
    const shell = await startApp(storeReplies([A, B], { get_memory_card: memoryCard('conv_a') }));
    await screen.findByRole('heading', { name: 'Alpha' });
    const selectionCalls = shell.calls
      .map((call) => call.cmd)
      .filter((cmd) => ['get_conversation_detail', 'get_memory_card', 'get_conversation_thread_detail'].includes(cmd));
    expect(selectionCalls).toEqual(['get_conversation_detail', 'get_memory_card', 'get_conversation_thread_detail']);
    expect(shell.argsOf('get_memory_card')).toEqual(['{"conversationId":"conv_a"}']);
    expect(count(shell, 'list_conversations')).toBe(2);
    expect(document.querySelector('.conv-card.selected .conv-title')?.textContent).toBe('Alpha');
  });

  it('does not reload the list when the start-up scan ends, but shows its counts', async () => {
    const scan = deferred<ScanReport>();
    const after = englishBootstrap((state) => {
      (state.sources[0] as { conversationCount: number }).conversationCount = 7;
    });
    let bootstraps = 0;
    const shell = installShell(
      storeReplies([], {
        scan_now: () => scan.promise,
        get_bootstrap_state: () => (++bootstraps === 1 ? englishBootstrap() : after),
      }),
    );
    render(<App />);
    await waitFor(() => expect(scanButton().disabled).toBe(true));
    expect(scanButton().textContent).toBe('Scanning…');
    await act(async () => scan.resolve({ scannedSources: 1, addedOrUpdated: 7, skippedUnchanged: 0, warnings: [] }));
    await waitFor(() => expect(scanButton().disabled).toBe(false));
    expect(document.querySelector('.nav-row .count')?.textContent).toBe('7');
    expect(count(shell, 'list_conversations')).toBe(1);
    expect(count(shell, 'list_task_threads')).toBe(2);
  });
});

describe('window focus', () => {
  const focus = async () => {
    fireEvent.focus(window);
    await settle();
  };

  it('refreshes at most once per 2000 ms, without a scan', async () => {
    const shell = await startApp(storeReplies([]));
    fakeClock();
    const before = { bootstrap: count(shell, 'get_bootstrap_state'), list: count(shell, 'list_conversations') };
    const refreshes = () => ({
      bootstrap: count(shell, 'get_bootstrap_state') - before.bootstrap,
      list: count(shell, 'list_conversations') - before.list,
    });

    await focus(); // the first focus after start-up always refreshes
    expect(refreshes()).toEqual({ bootstrap: 1, list: 1 });
    await advance(1999);
    await focus();
    expect(refreshes()).toEqual({ bootstrap: 1, list: 1 });
    await advance(1);
    await focus();
    expect(refreshes()).toEqual({ bootstrap: 2, list: 2 });
    await advance(2000);
    await focus();
    expect(refreshes()).toEqual({ bootstrap: 3, list: 3 });
    expect(count(shell, 'scan_now')).toBe(1);
  });

  it('puts a registered extension id into the box, over what the user typed', async () => {
    const registered = englishBootstrap((state) => {
      state.extensionStatus.extensionId = 'abcdefghijklmnopabcdefghijklmnop';
    });
    await startApp(storeReplies([], { get_bootstrap_state: registered }));
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    const box = screen.getByPlaceholderText('Chrome extension ID (32 letters, copy it from chrome://extensions)') as HTMLInputElement;
    expect(box.value).toBe('abcdefghijklmnopabcdefghijklmnop');
    fireEvent.change(box, { target: { value: 'typing another' } });
    expect(box.value).toBe('typing another');
    await focus();
    expect(box.value).toBe('abcdefghijklmnopabcdefghijklmnop');
  });
});

describe('the list and the selection', () => {
  it('shows only the second selection when the first one answers late', async () => {
    const slowA = deferred<ConversationDetail>();
    let firstA = true;
    await startApp(
      storeReplies([A, B], {
        get_conversation_detail: (args) => {
          if (args['conversationId'] === 'conv_b') return detailOf(B);
          if (!firstA) return detailOf(A);
          firstA = false;
          return slowA.promise;
        },
        get_memory_card: (args) => memoryCard(args['conversationId'] as string, { cliProvider: `for ${String(args['conversationId'])}` }),
      }),
    );
    fireEvent.click(screen.getByText('Beta'));
    await screen.findByRole('heading', { name: 'Beta' });
    await act(async () => slowA.resolve(detailOf(A)));
    expect(screen.getByRole('heading', { name: 'Beta' })).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'Memory Card' }));
    expect(screen.getByText('CLI: for conv_b')).toBeTruthy();
  });

  it('in thread mode with a chosen thread lists the thread, whatever the filters say', async () => {
    const threads = [{ id: 'thr_1', title: 'Launch', description: '', itemCount: 1, sourceIds: [], createdAt: 0, updatedAt: 0 }];
    const shell = await startApp(
      storeReplies([A, B], {
        list_task_threads: threads,
        get_task_thread_detail: threadDetail('thr_1', 'Launch', [B]),
      }),
    );
    await screen.findByRole('heading', { name: 'Alpha' });
    fireEvent.click(screen.getByText('By Thread'));
    // No thread chosen yet: the filtered conversation list.
    await waitFor(() => expect(document.querySelectorAll('.conv-card')).toHaveLength(2));
    const listCalls = count(shell, 'list_conversations');

    fireEvent.click(document.querySelector('.thread-row') as HTMLElement);
    await waitFor(() => expect(document.querySelectorAll('.conv-card')).toHaveLength(1));
    fireEvent.change(screen.getByPlaceholderText('Search conversations across Agents (⌘K)'), { target: { value: 'zzz' } });
    fireEvent.click(screen.getByText('Pinned'));
    fireEvent.click(screen.getByText('By App'));
    fireEvent.click(screen.getByText('By Thread'));
    await waitFor(() => expect(count(shell, 'get_task_thread_detail')).toBeGreaterThanOrEqual(4));
    expect(shell.argsOf('get_task_thread_detail').every((json) => json === '{"threadId":"thr_1"}')).toBe(true);
    expect([...document.querySelectorAll('.conv-card .conv-title')].map((title) => title.textContent)).toEqual(['Beta']);
    // Only the switch to app mode asked for the conversation list meanwhile.
    expect(count(shell, 'list_conversations')).toBe(listCalls + 1);
  });

  it('sends one list call per keystroke, with the trimmed search text', async () => {
    const shell = await startApp(storeReplies([]));
    const box = screen.getByPlaceholderText('Search conversations across Agents (⌘K)');
    for (const text of [' r', ' re ', '']) fireEvent.change(box, { target: { value: text } });
    await waitFor(() => expect(count(shell, 'list_conversations')).toBe(4));
    expect(shell.argsOf('list_conversations').slice(1).map((json) => JSON.parse(json).payload.search)).toEqual([
      'r',
      're',
      undefined,
    ]);
  });
});

describe('toasts', () => {
  it('clears a toast 4200 ms after it was shown, unless another text replaced it', async () => {
    await startApp(storeReplies([A]));
    await screen.findByRole('heading', { name: 'Alpha' });
    fakeClock();
    const scan = async () => {
      fireEvent.click(scanButton());
      await settle();
      expect(toastText()).toBe('Synced');
    };

    await scan();
    await advance(2000);
    await scan(); // the same text again: it still goes 4200 ms after the first
    await advance(2199);
    expect(toastText()).toBe('Synced');
    await advance(1);
    expect(toastText()).toBeNull();

    await scan();
    await advance(3000);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(toastText()).toBe('Save');
    await advance(1200); // the first toast's time is up, but it was replaced
    expect(toastText()).toBe('Save');
    await advance(2999);
    expect(toastText()).toBe('Save');
    await advance(1);
    expect(toastText()).toBeNull();
  });
});

describe('keyboard and clicks', () => {
  it('focuses the search box on Ctrl+K or Cmd+K and closes the handoff menu on Escape or a click', async () => {
    await startApp(storeReplies([A]));
    await screen.findByRole('heading', { name: 'Alpha' });
    const box = screen.getByPlaceholderText('Search conversations across Agents (⌘K)');
    for (const press of [{ key: 'k', ctrlKey: true }, { key: 'K', metaKey: true }]) {
      box.blur();
      const event = new KeyboardEvent('keydown', { ...press, bubbles: true, cancelable: true });
      window.dispatchEvent(event);
      expect(document.activeElement).toBe(box);
      expect(event.defaultPrevented).toBe(true);
    }

    const openMenu = () => fireEvent.click(document.querySelector('.hover-handoff-btn') as HTMLElement);
    openMenu();
    expect(document.querySelector('.conv-card.menu-open .handoff-popover')).not.toBeNull();
    fireEvent.click(screen.getByText('Continue this conversation in…')); // inside the menu: stays open
    expect(document.querySelector('.handoff-popover')).not.toBeNull();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.querySelector('.handoff-popover')).toBeNull();
    openMenu();
    openMenu(); // its own button closes it again
    expect(document.querySelector('.handoff-popover')).toBeNull();
    openMenu();
    fireEvent.click(document.querySelector('.sidebar-footer') as HTMLElement);
    expect(document.querySelector('.handoff-popover')).toBeNull();
    fireEvent.click(document.querySelector('.detail-handoff-wrap .btn.primary') as HTMLElement);
    expect(document.querySelector('.detail-handoff-wrap .handoff-popover')).not.toBeNull();
  });
});
