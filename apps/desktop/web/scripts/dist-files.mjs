// Reads and checks the page build in ../../dist: exactly three files
// (index.html, one script and one style sheet under assets/), a page that
// loads them by absolute /assets/ paths and holds no inline script or style,
// and a script without dynamic imports or a module-preload polyfill.
// Throws an Error that names the first problem found.

import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

export const DIST_DIR = fileURLToPath(new URL('../../dist', import.meta.url));

const SCRIPT_NAME = /^assets\/index-[A-Za-z0-9_-]+\.js$/;
const STYLE_NAME = /^assets\/index-[A-Za-z0-9_-]+\.css$/;

function listFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    return entry.isDirectory() ? listFiles(path) : [relative(DIST_DIR, path).split('\\').join('/')];
  });
}

function check(condition, problem) {
  if (!condition) throw new Error(`dist: ${problem}`);
}

function checkPage(html, script, style) {
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  check(scripts.length === 1, `index.html must load exactly one script, found ${scripts.length}`);
  const [, scriptAttrs, scriptBody] = scripts[0];
  check(scriptBody.trim() === '', 'index.html holds an inline script');
  check(/\btype="module"/.test(scriptAttrs), 'the script is not loaded as a module');
  check(scriptAttrs.includes(`src="/${script}"`), `the script is not loaded from /${script}`);

  const links = [...html.matchAll(/<link\b([^>]*)>/gi)].map((match) => match[1]);
  check(links.length === 1, `index.html must hold exactly one link, found ${links.length}`);
  check(/\brel="stylesheet"/.test(links[0]) && links[0].includes(`href="/${style}"`), `the style sheet is not loaded from /${style}`);

  check(!/<style\b/i.test(html), 'index.html holds an inline style element');
  check(!/\sstyle=/i.test(html), 'index.html holds an inline style attribute');
  check(!/\son[a-z]+=/i.test(html), 'index.html holds an inline event handler');
  check(/<html lang="en">/.test(html), 'the document language is not en');
  check(/<meta charset="UTF-8"/i.test(html), 'the character set is not UTF-8');
  check(/<title>Quorvel<\/title>/.test(html), 'the title is not Quorvel');
  check(/<div id="root"><\/div>/.test(html), 'the empty root element is missing');
}

export function readDist() {
  const files = listFiles(DIST_DIR).sort();
  const script = files.find((file) => SCRIPT_NAME.test(file));
  const style = files.find((file) => STYLE_NAME.test(file));
  check(
    files.length === 3 && files.includes('index.html') && script !== undefined && style !== undefined,
    `expected index.html, assets/index-*.js and assets/index-*.css, found ${files.join(', ')}`,
  );
  const html = readFileSync(join(DIST_DIR, 'index.html'), 'utf8');
  checkPage(html, script, style);
  const scriptBytes = readFileSync(join(DIST_DIR, script));
  const scriptText = scriptBytes.toString('utf8');
  check(!/supports\("modulepreload"\)/.test(scriptText), 'the script holds a module-preload polyfill');
  check(!/\bimport\(/.test(scriptText), 'the script holds a dynamic import');
  return {
    html,
    script: { path: `/${script}`, bytes: scriptBytes },
    style: { path: `/${style}`, bytes: readFileSync(join(DIST_DIR, style)) },
    scriptHash: `'sha256-${createHash('sha256').update(scriptBytes).digest('base64')}'`,
  };
}
