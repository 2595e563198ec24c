// The page's one way to the native side of quorvel-desktop.
//
// The desktop shell places a bridge object at `window.__QUORVEL_SHELL__`
// before the page's script runs. Its `invoke(cmd, args)` carries a command
// name and one JSON argument object to the command dispatcher and returns a
// promise of the command's JSON result, or rejects with the command's error
// string. Its `platform` tells the page which system it runs on, for the
// texts that name keys and places of the desktop, and its `trayHost`
// whether the desktop session has a tray host, without which closing the
// window quits the application.
//
// `invokeCommand` adds no queue, time limit, retry or conversion. Outside
// the shell (an ordinary browser) the bridge object is missing and every
// call rejects with the script's own error for the missing object.
//
// A scan started from the tray runs without the page; when it ends, the
// shell dispatches the event `TRAY_SCAN_EVENT` on the window with the scan's
// report as its `detail`. A tray scan that fails as a whole sends nothing.

import type { ScanReport } from './records';

export type ShellPlatform = 'macos' | 'linux';

export const TRAY_SCAN_EVENT = 'quorvel-tray-scan';

export interface ShellBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  platform?: string;
  trayHost?: boolean;
}

declare global {
  interface Window {
    __QUORVEL_SHELL__?: ShellBridge;
  }
}

/** True when the window holds the shell's bridge object; tested at every call. */
export function isInShell(): boolean {
  return typeof window !== 'undefined' && '__QUORVEL_SHELL__' in window;
}

export async function invokeCommand<T>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  // Without the shell this throws a TypeError, which rejects the promise.
  const bridge = window.__QUORVEL_SHELL__ as ShellBridge;
  return (await bridge.invoke(cmd, args)) as T;
}

/** The shell's platform; macOS when the page runs without a shell. */
export function shellPlatform(): ShellPlatform {
  return isInShell() && window.__QUORVEL_SHELL__?.platform === 'linux' ? 'linux' : 'macos';
}

/**
 * Whether closing the window keeps the application running in the tray or
 * menu bar: only a shell that reports no tray host quits on close.
 */
export function shellHasTrayHost(): boolean {
  return !isInShell() || window.__QUORVEL_SHELL__?.trayHost !== false;
}

/** Calls `listener` with the report of every tray scan that ends; returns the way to stop. */
export function onTrayScan(listener: (report: ScanReport) => void): () => void {
  const handle = (event: Event) => {
    if (event instanceof CustomEvent) listener(event.detail as ScanReport);
  };
  window.addEventListener(TRAY_SCAN_EVENT, handle);
  return () => window.removeEventListener(TRAY_SCAN_EVENT, handle);
}
