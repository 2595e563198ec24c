// Scans that could not read a source: the toast after the scan button,
// after switching a source on and after a tray scan, the source's row, and
// the empty list.

import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TRAY_SCAN_EVENT } from './bridge';
import { sourceLabel } from './i18n';
import type { AppSourceInfo, BootstrapState, ScanReport, SourceId } from './records';
import {
  englishBootstrap,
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

/** Codex, Claude Code and Cursor switched on, with these error codes. */
function stored(codes: Partial<Record<SourceId, string>> = {}): BootstrapState {
  return englishBootstrap((state) => {
    for (const source of state.sources) {
      source.enabled = ['codex', 'claude_code', 'cursor'].includes(source.id);
      source.lastErrorCode = codes[source.id] ?? null;
    }
  });
}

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

describe('a scan that could not read a source', () => {
  it('is named by the scan button\'s toast and on its row until a scan of it succeeds', async () => {
    // Each scan leaves the store as the next bootstrap reply shows it.
    const scans: Array<[ScanReport, BootstrapState]> = [
      [report(), stored()],
      [report('codex:skipped_file', 'claude_code:scan_failed', 'cursor:scan_failed:disk_full'),
        stored({ claude_code: 'scan_failed', cursor: 'disk_full' })],
      [report('codex:skipped_file'), stored()],
    ];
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
});
