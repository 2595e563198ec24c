// Helpers for the page's tests: a stand-in for the shell's bridge object
// that records every call and answers from a table of replies.

import { vi } from 'vitest';
import type { ShellBridge } from './bridge';

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export type Reply = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeShell {
  calls: RecordedCall[];
  /** The argument objects sent with a command, as JSON text. */
  argsOf(cmd: string): string[];
}

/**
 * Installs a bridge object; commands without a reply answer null, and a reply
 * function that throws rejects the call with what it threw.
 */
export function installShell(replies: Record<string, Reply> = {}, platform?: string): FakeShell {
  const calls: RecordedCall[] = [];
  const bridge: ShellBridge = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const reply = replies[cmd];
      return typeof reply === 'function' ? reply(args) : (reply ?? null);
    }),
    ...(platform === undefined ? {} : { platform }),
  };
  window.__QUORVEL_SHELL__ = bridge;
  return {
    calls,
    argsOf: (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => JSON.stringify(call.args)),
  };
}

export function removeShell(): void {
  delete window.__QUORVEL_SHELL__;
}

/** True when some key of the value, at any depth, holds undefined. */
export function holdsUndefined(value: unknown): boolean {
  if (value === undefined) return true;
  if (value === null || typeof value !== 'object') return false;
  return Object.values(value).some(holdsUndefined);
}
