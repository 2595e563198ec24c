// Texts of the page by key, in five languages, with English as the fallback.
//
// `translate(locale, key, params)` picks the language's table (an unknown tag
// picks English), takes the key's text (a key the table lacks falls back to
// English; a key no table holds gives the empty text), and fills its
// placeholders (`{name}`) in one pass over the template: a value is never
// scanned again, so a value that itself holds "{code}" is inserted as it is.
// A placeholder without a value stays as written. Numbers are written in
// plain decimal digits.
//
// On Linux the texts that name macOS keys or places use the Linux wording;
// the shell's bridge object tells the platform.

import { shellPlatform, type ShellPlatform } from '../bridge';
import type { ReleaseLocale, SourceId } from '../records';
import { ENGLISH, type Language, type TextKey } from './en';
import { JAPANESE } from './ja';
import { KOREAN } from './ko';
import { SIMPLIFIED_CHINESE } from './zh-CN';
import { TRADITIONAL_CHINESE } from './zh-TW';

export type { TextKey } from './en';

export type TextParams = Readonly<Record<string, string | number>>;

/** The interface languages in selector order, each named in its own language. */
export const LANGUAGE_NAMES: ReadonlyArray<{ tag: ReleaseLocale; name: string }> = [
  { tag: 'en', name: 'English' },
  { tag: 'zh-CN', name: '简体中文' },
  { tag: 'zh-TW', name: '繁體中文' },
  { tag: 'ko', name: '한국어' },
  { tag: 'ja', name: '日本語' },
];

export const LANGUAGES: Readonly<Record<ReleaseLocale, Language>> = {
  en: ENGLISH,
  'zh-CN': SIMPLIFIED_CHINESE,
  'zh-TW': TRADITIONAL_CHINESE,
  ko: KOREAN,
  ja: JAPANESE,
};

type Table = Readonly<Record<string, string>>;

function tablesFor(platform: ShellPlatform): Readonly<Record<string, Table>> {
  const tables: Record<string, Table> = {};
  for (const [tag, language] of Object.entries(LANGUAGES)) {
    tables[tag] = platform === 'linux' ? { ...language.texts, ...language.linux } : language.texts;
  }
  return tables;
}

const TABLES: Readonly<Record<ShellPlatform, Readonly<Record<string, Table>>>> = {
  macos: tablesFor('macos'),
  linux: tablesFor('linux'),
};

/** Placeholder names are letters and digits in braces. */
const PLACEHOLDER = /\{([A-Za-z0-9]+)\}/g;

export function lookup(tables: Readonly<Record<string, Table>>, locale: string, key: string): string | undefined {
  const english = tables['en'] as Table;
  const chosen = Object.hasOwn(tables, locale) ? (tables[locale] as Table) : english;
  if (Object.hasOwn(chosen, key)) return chosen[key];
  return Object.hasOwn(english, key) ? english[key] : undefined;
}

export function fillPlaceholders(template: string, params: TextParams): string {
  return template.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole,
  );
}

export function translate(locale: string, key: TextKey, params?: TextParams): string {
  const text = lookup(TABLES[shellPlatform()], locale, key);
  if (text === undefined) return '';
  return params === undefined ? text : fillPlaceholders(text, params);
}

/** The label of a source: the text under `app.` and its id. */
export function sourceLabel(locale: string, sourceId: SourceId): string {
  return translate(locale, `app.${sourceId}` as const);
}
