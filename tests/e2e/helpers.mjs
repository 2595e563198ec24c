// Shared set-up of the end-to-end tests: where the built programs are, and
// a fixture store made by the project's own fixture builder.
//
// QUORVEL_BUILD_DIR names the build folder (default build/asan, relative to
// the repository root). Each fixture lives in its own temporary folder with
// a private TMPDIR for the server, so a test can check that the server
// creates nothing there (it reads the store in place).
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const buildDir = path.resolve(repoRoot, process.env.QUORVEL_BUILD_DIR ?? 'build/asan');
export const serverBin = path.join(buildDir, 'bin', 'quorvel-mcp');
export const fixtureBin = path.join(buildDir, 'tools', 'quorvel-mcp-fixture');
export const claudeBin = path.join(here, 'node_modules', '.bin', 'claude');

// Variables a sanitizer build reads, passed on to the programs under test.
function sanitizerEnv() {
  const env = {};
  for (const key of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[key] !== undefined) env[key] = process.env[key];
  }
  return env;
}

// A fixture store: { dir, db, tmp, ids, env, tempEntries(), cleanup() }.
// `env` is the server's extra environment (its private TMPDIR).
export function makeFixture() {
  const dir = mkdtempSync(path.join(tmpdir(), 'quorvel-e2e-'));
  const tmp = path.join(dir, 'tmp');
  mkdirSync(tmp, { mode: 0o700 });
  const db = path.join(dir, 'data', 'quorvel.db');
  const env = { ...sanitizerEnv(), TMPDIR: tmp };
  const out = execFileSync(fixtureBin, [db], { encoding: 'utf8', env: { ...process.env, ...env } });
  return {
    dir,
    db,
    tmp,
    env,
    ids: JSON.parse(out),
    tempEntries: () => readdirSync(tmp),
    cleanup: () => rmSync(dir, { recursive: true, force: true }),
  };
}
