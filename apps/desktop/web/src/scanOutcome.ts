// What the page tells of a scan: which sources it could not read, and
// which it read in part.
//
// A scan reply names each source whose scan failed by a warning
// "{slug}:scan_failed", followed by ":{code}" when the store refused the
// source's writes ("disk_full", "storage_error"); its other warnings are
// about single files or folders and fail nothing. The store keeps a failed
// source's code as the `lastErrorCode` of its row until a scan of it
// succeeds, so a switched-on source whose row holds a code is one whose last
// scan failed; a switched-off source keeps its old code but is not scanned,
// so it counts as nothing. Beside the code, the row's `lastScanNote` says
// why the last scan failed, whether it stopped at its limit on files (the
// next scan goes on from there) and what it skipped (how many files and
// folders, and the first of them, each with its cause); a switched-on
// source without a code whose note counts skips or a reached limit was read
// in part. The causes are worded in the interface language, their paths,
// variables and values as they are (the scan writes paths with control
// characters escaped, one line each).

import {
  RELEASE_LOCALES,
  SOURCE_IDS,
  type AppSourceInfo,
  type ScanNote,
  type ScanProblem,
  type ScanReport,
  type SourceId,
} from './records';
import { sourceLabel, translate, type TextKey } from './i18n';

const FAILED_WARNING = /^([a-z_]+):scan_failed(?::|$)/;

/** The sources a scan reply names as failed, in the reply's order, each once. */
export function failedInReport(report: ScanReport): SourceId[] {
  const failed: SourceId[] = [];
  for (const warning of report.warnings) {
    const slug = FAILED_WARNING.exec(warning)?.[1];
    const id = SOURCE_IDS.find((known) => known === slug);
    if (id !== undefined && !failed.includes(id)) failed.push(id);
  }
  return failed;
}

/** Whether the source is switched on and its last scan failed. */
export function lastScanFailed(source: AppSourceInfo): source is AppSourceInfo & { lastErrorCode: string } {
  return source.enabled && source.lastErrorCode !== null;
}

/** The ids of the switched-on sources whose last scan failed, in list order. */
export function failingSources(sources: readonly AppSourceInfo[]): SourceId[] {
  return sources.filter(lastScanFailed).map((source) => source.id);
}

/** Whether the note tells of files the scan did not read: skipped ones, or ones left at its file limit. */
function readInPart(note: ScanNote | null): note is ScanNote {
  return note !== null && (note.skippedCount > 0 || note.fileLimitReached === true);
}

/** Whether the source is switched on and its last scan, which did not fail, read it in part. */
export function lastScanSkipped(source: AppSourceInfo): source is AppSourceInfo & { lastScanNote: ScanNote } {
  return source.enabled && source.lastErrorCode === null && readInPart(source.lastScanNote);
}

/** The ids of the switched-on sources whose last scan read them in part without failing, in list order. */
export function skippingSources(sources: readonly AppSourceInfo[]): SourceId[] {
  return sources.filter(lastScanSkipped).map((source) => source.id);
}

/** The sources' labels as one list in the language's own way ("A, B and C"). */
export function sourceList(locale: string, ids: readonly SourceId[]): string {
  const tag = RELEASE_LOCALES.find((known) => known === locale) ?? 'en';
  return new Intl.ListFormat(tag, { type: 'conjunction' }).format(ids.map((id) => sourceLabel(locale, id)));
}

/** The toast after a scan: the sources it could not read, else those it read in part, else "Synced". */
export function scanToastText(locale: string, failed: readonly SourceId[], skipped: readonly SourceId[] = []): string {
  if (failed.length > 0) return translate(locale, 'status.scanFailed', { sources: sourceList(locale, failed) });
  if (skipped.length > 0) return translate(locale, 'status.syncedWithSkips', { sources: sourceList(locale, skipped) });
  return translate(locale, 'status.synced');
}

const PROBLEM_KEYS: Readonly<Record<string, TextKey>> = {
  linked_agent_folder: 'scanProblem.linked_agent_folder',
  linked_sessions_folder: 'scanProblem.linked_sessions_folder',
  linked: 'scanProblem.linked',
  too_large: 'scanProblem.too_large',
  changed: 'scanProblem.changed',
  hard_links: 'scanProblem.hard_links',
  not_a_file: 'scanProblem.not_a_file',
  error: 'scanProblem.error',
};

/**
 * A file or folder a scan did not read, or why it failed, in words: the
 * cause and its fix around the path and variable as they are. A linked
 * sessions folder's detail is the value its variable takes to reach the
 * real folder; without one, the fix is only to put that folder in place of
 * the link. Without a path, or with a reason this page does not know, the
 * system's words alone.
 */
export function scanProblemText(locale: string, problem: ScanProblem): string {
  let key = Object.hasOwn(PROBLEM_KEYS, problem.reason) ? PROBLEM_KEYS[problem.reason] : undefined;
  if (key === undefined || problem.path === null) return problem.detail ?? problem.path ?? problem.reason;
  if (key === 'scanProblem.linked_sessions_folder' && !problem.detail) key = 'scanProblem.linked_sessions_folder_in_place';
  return translate(locale, key, {
    path: problem.path,
    variable: problem.variable ?? '',
    detail: problem.detail ?? '',
  });
}

/**
 * What a scan did not read, one a line: that it stopped at its file limit,
 * then how many files and folders it skipped and each listed one with its
 * cause.
 */
function unreadLines(locale: string, note: ScanNote): string[] {
  const lines: string[] = [];
  if (note.fileLimitReached === true) lines.push(translate(locale, 'status.fileLimitReached'));
  if (note.skippedCount === 0) return lines;
  lines.push(translate(locale, 'status.lastScanSkipped', { count: note.skippedCount }));
  for (const problem of note.skipped) lines.push(scanProblemText(locale, problem));
  const unlisted = note.skippedCount - note.skipped.length;
  if (unlisted > 0) lines.push(translate(locale, 'status.moreSkipped', { count: unlisted }));
  return lines;
}

/** The tooltip of a source read in part: whether it stopped at its file limit, how many files and folders it skipped, and why. */
export function lastScanSkippedText(locale: string, note: ScanNote): string {
  return unreadLines(locale, note).join('\n');
}

const KNOWN_CODES: Readonly<Record<string, TextKey>> = {
  scan_failed: 'scanError.scan_failed',
  disk_full: 'scanError.disk_full',
  storage_error: 'scanError.storage_error',
};

/**
 * The tooltip of a failed source's row: the failure in words (the cause the
 * note holds, else the code's meaning with the system's words, else the
 * code), then what the scan did not read before it failed.
 */
export function lastScanFailureText(locale: string, code: string, note: ScanNote | null = null): string {
  const key = Object.hasOwn(KNOWN_CODES, code) ? KNOWN_CODES[code] : undefined;
  const meaning = key === undefined ? code : translate(locale, key);
  const failure = note?.failure ?? null;
  let reason = meaning;
  if (failure !== null && failure.path !== null) reason = scanProblemText(locale, failure);
  else if (failure?.detail) reason = `${meaning}: ${failure.detail}`;
  const lines = [translate(locale, 'status.lastScanFailed', { reason })];
  if (note !== null) lines.push(...unreadLines(locale, note));
  return lines.join('\n');
}
