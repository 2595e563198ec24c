// Scans that could not read a source, or read it in part: the toast after
// the scan button, after switching a source on and after a tray scan, the
// source's row, and the empty list.

import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';
import { TRAY_SCAN_EVENT } from './bridge';
import { sourceLabel } from './i18n';
import type { AppSourceInfo, BootstrapState, ScanNote, ScanProblem, ScanReport, SourceId } from './records';
import {
  englishBootstrap,
  installShell,
  removeShell,
  scanButton,
  startApp,
  storeReplies,
  summary,
  toastText,
  type FakeShell,
} from './testing';

afterEach(() => {
  cleanup();
  removeShell();
});

const A = summary('conv_a', { title: 'Alpha' });

const report = (...warnings: string[]): ScanReport => ({ scannedSources: 3, addedOrUpdated: 0, skippedUnchanged: 0, warnings });

/** Codex, Claude Code and Cursor switched on, with these error codes and scan notes. */
function stored(
  codes: Partial<Record<SourceId, string>> = {},
  notes: Partial<Record<SourceId, ScanNote>> = {},
  locale: BootstrapState['settings']['locale'] = 'en',
): BootstrapState {
  return englishBootstrap((state) => {
    state.settings.locale = locale;
    for (const source of state.sources) {
      source.enabled = ['codex', 'claude_code', 'cursor'].includes(source.id);
      source.lastErrorCode = codes[source.id] ?? null;
      source.lastScanNote = notes[source.id] ?? null;
    }
  });
}

const linked = (reason: string, path: string): ScanProblem => ({ reason, path, variable: 'CLAUDE_CONFIG_DIR', detail: null });

/** Each local row as its label, its dot's classes and its tooltip. */
function localRows(): string[][] {
  return [...document.querySelectorAll('.source-row')].slice(0, 4).map((row) => [
    row.querySelector('.source-name')?.textContent ?? '',
    row.querySelector('.status-dot')?.className ?? '',
    row.querySelector('.source-row-main')?.getAttribute('title') ?? '',
  ]);
}

const HEALTHY = [
  ['Codex', 'status-dot on', ''],
  ['Claude Code', 'status-dot on', ''],
  ['Antigravity', 'status-dot off', ''],
  ['Cursor', 'status-dot on', ''],
];

const count = (shell: FakeShell, cmd: string) => shell.argsOf(cmd).length;

/** Starts the page on a store that each scan, the start-up one first, leaves as the next pair says. */
async function startWithScans(scans: Array<[ScanReport, BootstrapState]>): Promise<void> {
  let now = stored();
  await startApp(
    storeReplies([A], {
      get_bootstrap_state: () => now,
      scan_now: () => {
        const [scanned, after] = scans.shift() ?? [report(), now];
        now = after;
        return scanned;
      },
    }),
    'Alpha',
  );
}

describe('a scan that could not read a source', () => {
  it('is named by the scan button\'s toast and on its row until a scan of it succeeds', async () => {
    // Each scan leaves the store as the next bootstrap reply shows it.
    const scans: Array<[ScanReport, BootstrapState]> = [
      [report(), stored()],
      [report('codex:skipped_file', 'claude_code:scan_failed', 'cursor:scan_failed:disk_full'),
        stored({ claude_code: 'scan_failed', cursor: 'disk_full' })],
      [report('codex:skipped_file'), stored()],
    ];
    await startWithScans(scans);
    expect(localRows()).toEqual(HEALTHY);

    fireEvent.click(scanButton());
    await waitFor(() => expect(toastText()).toBe('Could not scan Claude Code and Cursor'));
    expect(localRows()).toEqual([
      ['Codex', 'status-dot on', ''],
      ['Claude Code', 'status-dot failed', 'Last scan failed: could not read its folder'],
      ['Antigravity', 'status-dot off', ''],
      ['Cursor', 'status-dot failed', 'Last scan failed: the disk is full'],
    ]);
    expect(screen.getByRole('img', { name: 'Last scan failed: the disk is full' })).toBeTruthy();

    await waitFor(() => expect(scanButton().disabled).toBe(false));
    fireEvent.click(scanButton());
    await waitFor(() => expect(toastText()).toBe('Synced'));
    expect(localRows()).toEqual(HEALTHY);
  });

  it.each([
    ['switching a source on names each switched-on source it could not scan', 'workbuddy',
      { codex: 'scan_failed', workbuddy: 'scan_failed' }, 'Could not scan Codex and WorkBuddy', ['Codex', 'WorkBuddy']],
    ['switching a source on tells nothing when every scan succeeds', 'workbuddy', {}, null, []],
    // Switching off scans nothing: a failure the rows still hold is not news.
    ['switching a source off tells nothing', 'cursor', { codex: 'scan_failed' }, null, ['Codex']],
  ] as const)('%s', async (_case, id, codes: Partial<Record<SourceId, string>>, toast, failedRows) => {
    const before = stored();
    const after = stored(codes);
    const switched = after.sources.find((source) => source.id === id) as AppSourceInfo;
    switched.enabled = !switched.enabled;
    const shell = await startApp(storeReplies([A], { get_bootstrap_state: before, toggle_source: { sources: after.sources } }), 'Alpha');
    fireEvent.click(screen.getByRole('checkbox', { name: sourceLabel('en', id) }));
    await waitFor(() => expect(count(shell, 'list_conversations')).toBe(3));
    expect(toastText()).toBe(toast);
    const failed = [...document.querySelectorAll('.source-row')].filter((row) => row.querySelector('.status-dot.failed'));
    expect(failed.map((row) => row.querySelector('.source-name')?.textContent)).toEqual(failedRows);
  });

  it('started from the tray refreshes the rows and the list and names the failed source', async () => {
    let now = stored();
    const shell = await startApp(storeReplies([A], { get_bootstrap_state: () => now }), 'Alpha');
    const trayScan = async (scanned: ScanReport) => {
      await act(async () => {
        window.dispatchEvent(new CustomEvent(TRAY_SCAN_EVENT, { detail: scanned }));
      });
    };
    const listsBefore = count(shell, 'list_conversations');

    now = stored({ claude_code: 'scan_failed' });
    await trayScan(report('claude_code:scan_failed'));
    await waitFor(() => expect(toastText()).toBe('Could not scan Claude Code'));
    expect(localRows()[1]).toEqual(['Claude Code', 'status-dot failed', 'Last scan failed: could not read its folder']);
    expect(count(shell, 'list_conversations')).toBe(listsBefore + 1);

    now = stored();
    await trayScan(report());
    await waitFor(() => expect(toastText()).toBe('Synced'));
    expect(localRows()).toEqual(HEALTHY);
    // The tray scanned; the page only reads what it left.
    expect(count(shell, 'scan_now')).toBe(1);
  });

  it('is what an empty list tells, instead of asking to switch a source on', async () => {
    await startApp(storeReplies([], { get_bootstrap_state: stored({ claude_code: 'scan_failed' }) }));
    const emptyText = () => document.querySelector('.card-list .empty-state')?.textContent;
    expect(emptyText()).toBe('No conversations yet. The last scan of Claude Code failed; the red dot on the left tells why.');
    // The list of a source that did not fail tells nothing about the other.
    fireEvent.click(screen.getByText('Codex'));
    await waitFor(() =>
      expect(emptyText()).toBe('No conversations yet. Enable a local Agent switch on the left and click Scan now.'),
    );
  });

  it('names the source in the toast, and its row\'s tooltip carries the cause and the fix', async () => {
    const failure = { ...linked('linked_sessions_folder', '/home/me/.claude/projects'), detail: '/data/dotfiles/claude' };
    let now = stored();
    await startApp(
      storeReplies([A], {
        get_bootstrap_state: () => now,
        scan_now: () => {
          now = stored({ claude_code: 'scan_failed' }, { claude_code: { scannedAt: 1, failure, skippedCount: 0, skipped: [] } });
          return report('claude_code:scan_failed');
        },
      }),
      'Alpha',
    );
    fireEvent.click(scanButton());
    await waitFor(() => expect(toastText()).toBe('Could not scan Claude Code'));
    const told =
      "Last scan failed: /home/me/.claude/projects is a symbolic link; agents' folders are read only when reached " +
      'without links (set CLAUDE_CONFIG_DIR=/data/dotfiles/claude, or put the real folder in place of the link)';
    expect(localRows()[1]).toEqual(['Claude Code', 'status-dot failed', told]);
    expect(screen.getByRole('img', { name: told })).toBeTruthy();
  });
});

describe('a scan that read a source in part', () => {
  const partly: ScanNote = {
    scannedAt: 1,
    failure: null,
    skippedCount: 3,
    skipped: [linked('linked', '/home/me/.claude/projects/dotfiles-app'), linked('linked', '/home/me/.claude/projects/p/s.jsonl')],
  };

  it('is told by the toast and on its row, with how many it skipped and why, until a scan reads it all', async () => {
    const scans: Array<[ScanReport, BootstrapState]> = [
      [report(), stored()],
      [report('claude_code:walk_error:/home/me/.claude/projects/dotfiles-app is a symbolic link', 'claude_code:skipped_file'),
        stored({}, { claude_code: partly })],
      [report(), stored()],
    ];
    await startWithScans(scans);
    expect(localRows()).toEqual(HEALTHY);

    fireEvent.click(scanButton());
    await waitFor(() => expect(toastText()).toBe('Synced; some files of Claude Code were not read'));
    const told = [
      'Files or folders the last scan skipped: 3',
      '/home/me/.claude/projects/dotfiles-app is a symbolic link; sessions reached through links are not read (put what it points to in place of the link)',
      '/home/me/.claude/projects/p/s.jsonl is a symbolic link; sessions reached through links are not read (put what it points to in place of the link)',
      '…and 1 more',
    ].join('\n');
    expect(localRows()).toEqual([
      ['Codex', 'status-dot on', ''],
      ['Claude Code', 'status-dot partial', told],
      ['Antigravity', 'status-dot off', ''],
      ['Cursor', 'status-dot on', ''],
    ]);
    expect(document.querySelector('.source-row .skip-count')?.textContent).toBe('3 skipped');
    expect(screen.getByRole('img', { name: told })).toBeTruthy();

    await waitFor(() => expect(scanButton().disabled).toBe(false));
    fireEvent.click(scanButton());
    await waitFor(() => expect(toastText()).toBe('Synced'));
    expect(localRows()).toEqual(HEALTHY);
    expect(document.querySelector('.skip-count')).toBeNull();
  });

  it('is told on its row without a skip count when the scan only stopped at its file limit', async () => {
    const limited: ScanNote = { scannedAt: 1, failure: null, skippedCount: 0, skipped: [], fileLimitReached: true };
    await startWithScans([
      [report(), stored()],
      [report('codex:file_limit_reached'), stored({}, { codex: limited })],
      [report(), stored()],
    ]);
    fireEvent.click(scanButton());
    await waitFor(() => expect(toastText()).toBe('Synced; some files of Codex were not read'));
    const told = 'The last scan stopped at its limit on files per scan; the next scan goes on from there';
    expect(localRows()[0]).toEqual(['Codex', 'status-dot partial', told]);
    expect(screen.getByRole('img', { name: told })).toBeTruthy();
    expect(document.querySelector('.skip-count')).toBeNull();

    await waitFor(() => expect(scanButton().disabled).toBe(false));
    fireEvent.click(scanButton());
    await waitFor(() => expect(toastText()).toBe('Synced'));
    expect(localRows()).toEqual(HEALTHY);
  });

  it('is named by the toast after switching a source on', async () => {
    const after = stored({}, { codex: partly });
    const workbuddy = after.sources.find((source) => source.id === 'workbuddy') as AppSourceInfo;
    workbuddy.enabled = true;
    await startApp(storeReplies([A], { get_bootstrap_state: stored(), toggle_source: { sources: after.sources } }), 'Alpha');
    fireEvent.click(screen.getByRole('checkbox', { name: 'WorkBuddy' }));
    await waitFor(() => expect(toastText()).toBe('Synced; some files of Codex were not read'));
    expect(localRows()[0]?.[1]).toBe('status-dot partial');
  });

  // The note is the store's: a window started again shows it from the first
  // reply, in its language, the paths as they are.
  it('shows on its row after a restart, in the interface language', async () => {
    installShell(storeReplies([A], { get_bootstrap_state: stored({}, { claude_code: partly }, 'ja') }));
    render(<App />);
    await screen.findByRole('heading', { name: 'Alpha' });
    const row = [...document.querySelectorAll('.source-row')][1];
    await waitFor(() => expect(row?.querySelector('.skip-count')?.textContent).toBe('3 件スキップ'));
    expect(row?.querySelector('.source-row-main')?.getAttribute('title')?.split('\n')).toEqual([
      '前回のスキャンで 3 件のファイルまたはフォルダーをスキップしました',
      '/home/me/.claude/projects/dotfiles-app はシンボリックリンクです。リンク経由の会話は読み取りません（リンクの場所にリンク先を置いてください）',
      '/home/me/.claude/projects/p/s.jsonl はシンボリックリンクです。リンク経由の会話は読み取りません（リンクの場所にリンク先を置いてください）',
      '…ほか 1 件',
    ]);
  });
});
