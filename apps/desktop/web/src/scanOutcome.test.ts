import { describe, expect, it } from 'vitest';
import { failedInReport, failingSources, lastScanFailureText, scanToastText } from './scanOutcome';
import { sampleBootstrapState } from './standalone';

const report = (warnings: string[]) => ({ scannedSources: 3, addedOrUpdated: 1, skippedUnchanged: 0, warnings });

describe('failedInReport', () => {
  it.each([
    [[], []],
    // Warnings about single files or folders fail nothing, whatever their text holds.
    [['codex:skipped_file', 'codex:walk_error:/a:scan_failed', 'cursor:file_limit_reached'], []],
    [['claude_code:scan_failed'], ['claude_code']],
    [['workbuddy:scan_failed', 'codex:scan_failed:disk_full'], ['workbuddy', 'codex']],
    [['cursor:scan_failed:storage_error', 'cursor:scan_failed'], ['cursor']],
    // Not a source, or not the whole name of the failure.
    [['nobody:scan_failed', 'codex:scan_failed_later', 'Codex:scan_failed', ':scan_failed'], []],
  ])('%j names %j', (warnings, failed) => {
    expect(failedInReport(report(warnings))).toEqual(failed);
  });
});

describe('failingSources', () => {
  it('takes the switched-on sources whose row holds an error code, in list order', () => {
    const sources = sampleBootstrapState().sources;
    const change = (id: string, enabled: boolean, lastErrorCode: string | null) =>
      Object.assign(sources.find((source) => source.id === id) ?? {}, { enabled, lastErrorCode });
    change('codex', true, null);
    change('cursor', true, 'disk_full');
    change('claude_code', true, 'scan_failed');
    change('workbuddy', false, 'scan_failed'); // switched off: not scanned, so not failing
    expect(failingSources(sources)).toEqual(['claude_code', 'cursor']);
  });
});

describe('texts', () => {
  it.each([
    ['en', 'Synced', 'Could not scan Claude Code', 'Could not scan Claude Code, Cursor, and WorkBuddy'],
    ['zh-CN', '已同步', '无法扫描 Claude Code', '无法扫描 Claude Code、Cursor和WorkBuddy'],
    ['zh-TW', '已同步', '無法掃描 Claude Code', '無法掃描 Claude Code、Cursor和WorkBuddy'],
    ['ko', '동기화됨', 'Claude Code을(를) 스캔하지 못했습니다', 'Claude Code, Cursor 및 WorkBuddy을(를) 스캔하지 못했습니다'],
    ['ja', '同期済み', 'Claude Code をスキャンできませんでした', 'Claude Code、Cursor、WorkBuddy をスキャンできませんでした'],
  ])('the toast after a scan in %s', (locale, none, one, three) => {
    expect(scanToastText(locale, [])).toBe(none);
    expect(scanToastText(locale, ['claude_code'])).toBe(one);
    expect(scanToastText(locale, ['claude_code', 'cursor', 'workbuddy'])).toBe(three);
  });

  it('names the sources in English for a language that is not one of the five', () => {
    expect(scanToastText('fr', ['codex', 'cursor'])).toBe('Could not scan Codex and Cursor');
  });

  it('tells a known failure in words and an unknown one by its code', () => {
    expect(lastScanFailureText('en', 'scan_failed')).toBe('Last scan failed: could not read its folder');
    expect(lastScanFailureText('en', 'disk_full')).toBe('Last scan failed: the disk is full');
    expect(lastScanFailureText('en', 'storage_error')).toBe("Last scan failed: Quorvel's local database could not be written");
    expect(lastScanFailureText('en', 'toString')).toBe('Last scan failed: toString');
    expect(lastScanFailureText('ja', 'scan_failed')).toBe('前回のスキャンに失敗しました: フォルダーを読み取れません');
  });
});
