import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';
import type { TaskThreadSummary } from './records';
import { sampleBootstrapState } from './standalone';
import { englishBootstrap, installShell, removeShell } from './testing';

afterEach(() => {
  cleanup();
  removeShell();
});

function scanButton(): HTMLButtonElement {
  return document.querySelector('.topbar-right .btn') as HTMLButtonElement;
}

async function startUpEnded(): Promise<void> {
  await waitFor(() => {
    expect(document.querySelectorAll('.source-row')).toHaveLength(12);
    expect(scanButton().disabled).toBe(false);
  });
}

describe('App', () => {
  it('renders the empty workspace on the sample data outside the shell', async () => {
    render(<App />);
    // Simplified Chinese until the bootstrap state says otherwise.
    expect(screen.getByText('全部对话')).toBeTruthy();
    await startUpEnded();
    expect(scanButton().textContent).toBe('立即扫描');
    expect(document.querySelector('.nav-row.selected .count')?.textContent).toBe('0');
    expect(document.querySelectorAll('.source-row .switch')).toHaveLength(10);
    expect(document.querySelectorAll('.source-row .status-dot.push')).toHaveLength(2);
    expect(screen.getByText('还没有对话。请打开左侧某个本地 Agent 的开关，然后点击“立即扫描”。')).toBeTruthy();
    expect(screen.getByText('选择一个对话以查看详情，或到其他 Agent 继续。')).toBeTruthy();
    expect(screen.getByText('MCP 0/4')).toBeTruthy();
    expect(screen.getByText('扩展未连接')).toBeTruthy();
  });

  it('starts up through the shell and reloads the list when a list input changes', async () => {
    const shell = installShell({ get_bootstrap_state: englishBootstrap(), list_conversations: [], list_task_threads: [] });
    render(<App />);
    await startUpEnded();
    expect(screen.getByText('All conversations')).toBeTruthy();
    expect(shell.calls.map((call) => call.cmd)).toEqual([
      'get_bootstrap_state',
      'list_conversations',
      'list_task_threads',
      'scan_now',
      'get_bootstrap_state',
      'list_task_threads',
    ]);
    expect(shell.argsOf('scan_now')).toEqual(['{}']);

    fireEvent.change(screen.getByPlaceholderText('Search conversations across Agents (⌘K)'), {
      target: { value: '  ' },
    });
    fireEvent.click(screen.getByText('Pinned'));
    fireEvent.click(screen.getByText('Cursor'));
    await waitFor(() => expect(shell.argsOf('list_conversations')).toHaveLength(4));
    expect(shell.argsOf('list_conversations')).toEqual([
      '{"payload":{"sourceId":null,"pinnedOnly":false,"favoritedOnly":false,"limit":150}}',
      '{"payload":{"sourceId":null,"pinnedOnly":false,"favoritedOnly":false,"limit":150}}',
      '{"payload":{"sourceId":null,"pinnedOnly":true,"favoritedOnly":false,"limit":150}}',
      '{"payload":{"sourceId":"cursor","pinnedOnly":true,"favoritedOnly":false,"limit":150}}',
    ]);
  });

  it('keeps what it had when the start-up scan fails, and enables the scan button again', async () => {
    installShell({
      get_bootstrap_state: sampleBootstrapState(),
      list_conversations: [],
      list_task_threads: [],
      scan_now: () => {
        throw 'scan_task_failed: boom';
      },
    });
    render(<App />);
    await startUpEnded();
  });

  it('shows stored text as text, never as markup or a link', async () => {
    const hostile: TaskThreadSummary = {
      id: 'thr_1',
      title: '<img src=x onerror="window.__owned=1"> see https://example.com',
      description: '',
      itemCount: 1,
      sourceIds: ['codex'],
      createdAt: 1,
      updatedAt: 1,
    };
    installShell({ get_bootstrap_state: sampleBootstrapState(), list_conversations: [], list_task_threads: [hostile] });
    render(<App />);
    await startUpEnded();
    fireEvent.click(screen.getByText('按任务线'));
    const title = await screen.findByText(hostile.title);
    expect(title.textContent).toBe(hostile.title);
    expect(document.querySelector('img')).toBeNull();
    expect(document.querySelector('a')).toBeNull();
  });
});
