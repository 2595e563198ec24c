import { describe, expect, it } from 'vitest';
import type { ScanNote, ScanProblem } from './records';
import {
  failedInReport,
  failingSources,
  lastScanFailureText,
  lastScanSkippedText,
  scanProblemText,
  scanToastText,
  skippingSources,
} from './scanOutcome';
import { sampleBootstrapState } from './standalone';
import { translate } from './i18n';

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

const problem = (reason: string, path: string | null, change: Partial<ScanProblem> = {}): ScanProblem => ({
  reason,
  path,
  variable: null,
  detail: null,
  ...change,
});

const note = (change: Partial<ScanNote>): ScanNote => ({
  scannedAt: 1,
  failure: null,
  skippedCount: 0,
  skipped: [],
  ...change,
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

describe('skippingSources', () => {
  it('takes the switched-on sources whose last scan skipped something without failing, in list order', () => {
    const sources = sampleBootstrapState().sources;
    const change = (id: string, enabled: boolean, lastErrorCode: string | null, skippedCount: number, fileLimitReached = false) =>
      Object.assign(sources.find((source) => source.id === id) ?? {}, {
        enabled,
        lastErrorCode,
        lastScanNote: note({ skippedCount, fileLimitReached }),
      });
    change('codex', true, null, 2);
    change('cursor', true, 'disk_full', 1); // failed: told as a failure
    change('deepseek_harness', false, null, 3); // switched off: not scanned
    change('workbuddy', true, null, 0, false);
    change('antigravity', true, null, 1);
    change('claude_code', true, null, 0, true); // stopped at its file limit, skipping nothing
    expect(skippingSources(sources)).toEqual(['codex', 'claude_code', 'antigravity']);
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

  it.each([
    ['en', 'Synced; some files of Codex and Cursor were not read'],
    ['zh-CN', '已同步；Codex和Cursor 有部分文件未读取'],
    ['ja', '同期済み。Codex、Cursor の一部のファイルは読み取られませんでした'],
  ])('the toast after a scan in %s that read sources in part, unless another failed', (locale, partial) => {
    expect(scanToastText(locale, [], ['codex', 'cursor'])).toBe(partial);
    expect(scanToastText(locale, ['claude_code'], ['codex'])).toBe(scanToastText(locale, ['claude_code']));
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

  // Paths, variables and values stay as they are; the words around them are
  // the language's.
  it.each([
    [problem('linked_agent_folder', '/h/.claude', { variable: 'CLAUDE_CONFIG_DIR' }),
      "/h/.claude is a symbolic link; agents' folders are read only when reached without links (set CLAUDE_CONFIG_DIR to the real folder)"],
    // A linked sessions folder: the value to set when the link's target says it, else only the other fix.
    [problem('linked_sessions_folder', '/h/.claude/projects', { variable: 'CLAUDE_CONFIG_DIR', detail: '/data/dotfiles/claude' }),
      "/h/.claude/projects is a symbolic link; agents' folders are read only when reached without links (set CLAUDE_CONFIG_DIR=/data/dotfiles/claude, or put the real folder in place of the link)"],
    [problem('linked_sessions_folder', '/h/.claude/projects', { variable: 'CLAUDE_CONFIG_DIR' }),
      "/h/.claude/projects is a symbolic link; agents' folders are read only when reached without links (put the real folder in place of the link)"],
    [problem('linked', '/h/.claude/projects/p'),
      '/h/.claude/projects/p is a symbolic link; sessions reached through links are not read (put what it points to in place of the link)'],
    [problem('too_large', '/h/big.jsonl', { detail: '128 MiB' }), '/h/big.jsonl is larger than 128 MiB; larger session files are not read'],
    [problem('changed', '/h/s.jsonl'), '/h/s.jsonl changed while it was read; the next scan reads it again'],
    [problem('hard_links', '/h/s.jsonl'),
      '/h/s.jsonl has more than one hard link; such files are not read (replace it with a copy of its own)'],
    [problem('not_a_file', '/h/d.jsonl'), '/h/d.jsonl is not a regular file'],
    [problem('error', '/h/closed', { detail: 'Permission denied' }), '/h/closed was not read: Permission denied'],
    // Without a path, or of a reason this page does not know: the system's words.
    [problem('error', null, { detail: 'the store refused its writes: disk I/O error' }), 'the store refused its writes: disk I/O error'],
    [problem('new_reason', '/h/x', { detail: 'something new' }), 'something new'],
  ])('words %j', (told, text) => {
    expect(scanProblemText('en', told)).toBe(text);
  });

  it.each([
    ['zh-CN', '/家/.claude/projects 是符号链接；只读取不经链接到达的 Agent 文件夹（请设置 CLAUDE_CONFIG_DIR=/数据/claude，或用真实文件夹替换该链接）',
      '/家/.claude/projects 是符号链接；只读取不经链接到达的 Agent 文件夹（请用真实文件夹替换该链接）'],
    ['zh-TW', '/家/.claude/projects 是符號連結；只讀取不經連結到達的 Agent 資料夾（請設定 CLAUDE_CONFIG_DIR=/数据/claude，或以實際資料夾取代該連結）',
      '/家/.claude/projects 是符號連結；只讀取不經連結到達的 Agent 資料夾（請以實際資料夾取代該連結）'],
    ['ko', '/家/.claude/projects은(는) 심볼릭 링크입니다. 에이전트 폴더는 링크를 거치지 않고 닿을 때만 읽습니다(CLAUDE_CONFIG_DIR=/数据/claude(으)로 설정하거나, 링크 자리에 실제 폴더를 두세요)',
      '/家/.claude/projects은(는) 심볼릭 링크입니다. 에이전트 폴더는 링크를 거치지 않고 닿을 때만 읽습니다(링크 자리에 실제 폴더를 두세요)'],
    ['ja', '/家/.claude/projects はシンボリックリンクです。エージェントのフォルダーはリンクを経由せずに到達できる場合のみ読み取ります（CLAUDE_CONFIG_DIR=/数据/claude と設定するか、リンクの場所に実際のフォルダーを置いてください）',
      '/家/.claude/projects はシンボリックリンクです。エージェントのフォルダーはリンクを経由せずに到達できる場合のみ読み取ります（リンクの場所に実際のフォルダーを置いてください）'],
  ])('words a linked sessions folder in %s, with the value to set and without', (locale, withValue, inPlace) => {
    const linked = problem('linked_sessions_folder', '/家/.claude/projects', { variable: 'CLAUDE_CONFIG_DIR' });
    expect(scanProblemText(locale, { ...linked, detail: '/数据/claude' })).toBe(withValue);
    expect(scanProblemText(locale, linked)).toBe(inPlace);
  });

  it('tells a failure by its cause and fix, then what the scan skipped before', () => {
    const linked = problem('linked_sessions_folder', '/h/.codex/sessions', { variable: 'CODEX_HOME' });
    expect(lastScanFailureText('en', 'scan_failed', note({ failure: linked }))).toBe(
      `Last scan failed: ${scanProblemText('en', linked)}`,
    );
    const storeError = problem('error', null, { detail: 'the store refused its writes: database or disk is full' });
    const skipped = problem('changed', '/h/s.jsonl');
    expect(lastScanFailureText('en', 'disk_full', note({ failure: storeError, skippedCount: 1, skipped: [skipped] }))).toBe(
      [
        'Last scan failed: the disk is full: the store refused its writes: database or disk is full',
        'Files or folders the last scan skipped: 1',
        '/h/s.jsonl changed while it was read; the next scan reads it again',
      ].join('\n'),
    );
  });

  it('tells a scan read in part by how many it skipped and why, one a line, with the unlisted counted', () => {
    const skipped = [problem('linked', '/h/p/a'), problem('too_large', '/h/p/b.jsonl', { detail: '128 MiB' })];
    expect(lastScanSkippedText('en', note({ skippedCount: 25, skipped }))).toBe(
      [
        'Files or folders the last scan skipped: 25',
        '/h/p/a is a symbolic link; sessions reached through links are not read (put what it points to in place of the link)',
        '/h/p/b.jsonl is larger than 128 MiB; larger session files are not read',
        '…and 23 more',
      ].join('\n'),
    );
    expect(lastScanSkippedText('ko', note({ skippedCount: 1, skipped: [problem('not_a_file', '/h/x')] }))).toBe(
      '마지막 스캔에서 파일 또는 폴더 1개를 건너뛰었습니다\n/h/x은(는) 일반 파일이 아닙니다',
    );
  });

  it.each([
    ['en', 'The last scan stopped at its limit on files per scan; the next scan goes on from there'],
    ['zh-CN', '上次扫描达到单次扫描的文件数量上限后停止；下次扫描会从停止处继续读取'],
    ['zh-TW', '上次掃描達到單次掃描的檔案數量上限後停止；下次掃描會從停止處繼續讀取'],
    ['ko', '마지막 스캔은 한 번에 읽는 파일 수 한도에서 멈췄습니다. 다음 스캔에서 이어서 읽습니다'],
    ['ja', '前回のスキャンは 1 回あたりのファイル数の上限で停止しました。次回のスキャンで続きから読み取ります'],
  ])('tells in %s a scan that stopped at its file limit, before what it skipped and after a failure', (locale, stopped) => {
    expect(lastScanSkippedText(locale, note({ fileLimitReached: true }))).toBe(stopped);
    const skipped = note({ fileLimitReached: true, skippedCount: 1, skipped: [problem('changed', '/h/s.jsonl')] });
    expect(lastScanSkippedText(locale, skipped).split('\n')).toEqual([
      stopped,
      translate(locale, 'status.lastScanSkipped', { count: 1 }),
      scanProblemText(locale, problem('changed', '/h/s.jsonl')),
    ]);
    expect(lastScanFailureText(locale, 'scan_failed', note({ fileLimitReached: true })).split('\n')).toEqual([
      lastScanFailureText(locale, 'scan_failed'),
      stopped,
    ]);
  });
});
