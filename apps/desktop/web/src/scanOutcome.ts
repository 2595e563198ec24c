// What the page tells of a scan: which sources it could not read.
//
// A scan reply names each source whose scan failed by a warning
// "{slug}:scan_failed", followed by ":{code}" when the store refused the
// source's writes ("disk_full", "storage_error"); its other warnings are
// about single files or folders and fail nothing. The store keeps a failed
// source's code as the `lastErrorCode` of its row until a scan of it
// succeeds, so a switched-on source whose row holds a code is one whose last
// scan failed; a switched-off source keeps its old code but is not scanned,
// so it counts as nothing.

import { RELEASE_LOCALES, SOURCE_IDS, type AppSourceInfo, type ScanReport, type SourceId } from './records';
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

/** The sources' labels as one list in the language's own way ("A, B and C"). */
export function sourceList(locale: string, ids: readonly SourceId[]): string {
  const tag = RELEASE_LOCALES.find((known) => known === locale) ?? 'en';
  return new Intl.ListFormat(tag, { type: 'conjunction' }).format(ids.map((id) => sourceLabel(locale, id)));
}

/** The toast after a scan: the sources it could not read, or "Synced". */
export function scanToastText(locale: string, failed: readonly SourceId[]): string {
  if (failed.length === 0) return translate(locale, 'status.synced');
  return translate(locale, 'status.scanFailed', { sources: sourceList(locale, failed) });
}

const KNOWN_CODES: Readonly<Record<string, TextKey>> = {
  scan_failed: 'scanError.scan_failed',
  disk_full: 'scanError.disk_full',
  storage_error: 'scanError.storage_error',
};

/** The tooltip of a failed source's row: the failure in words, or its code. */
export function lastScanFailureText(locale: string, code: string): string {
  const key = Object.hasOwn(KNOWN_CODES, code) ? KNOWN_CODES[code] : undefined;
  return translate(locale, 'status.lastScanFailed', { reason: key === undefined ? code : translate(locale, key) });
}
