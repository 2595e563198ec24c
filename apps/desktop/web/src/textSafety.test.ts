// Every text from a conversation, a setting, a path or an error is shown as
// text. This keeps the page free of the ways around that: raw HTML sinks and
// links, automatic or written by hand.

import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = import.meta.dirname;
const THIS_FILE = import.meta.filename;

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx|css)$/.test(entry.name) && path !== THIS_FILE ? [path] : [];
  });
}

const FORBIDDEN: Array<[string, RegExp]> = [
  ['dangerouslySetInnerHTML', /dangerouslySetInnerHTML/],
  ['innerHTML / outerHTML', /\b(inner|outer)HTML\b/],
  ['insertAdjacentHTML', /insertAdjacentHTML/],
  ['document.write', /document\.write/],
  ['createContextualFragment', /createContextualFragment/],
  ['DOMParser', /DOMParser/],
  ['a link element', /<a[\s>]|createElement\(\s*['"]a['"]/],
  ['an href', /\bhref\b/],
  ['a linkify library', /linkify|autolink/i],
];

describe('text safety', () => {
  const files = sourceFiles(SRC);

  it('finds the page sources', () => {
    expect(files.map((file) => relative(SRC, file))).toContain('App.tsx');
  });

  it.each(FORBIDDEN)('no source uses %s', (_name, pattern) => {
    const offenders = files.filter((file) => pattern.test(readFileSync(file, 'utf8')));
    expect(offenders.map((file) => relative(SRC, file))).toEqual([]);
  });
});
