// Helpers for the page's tests: a stand-in for the shell's bridge object
// that records every call and answers from a table of replies, and small
// records to answer with.

import { configure, render, screen, waitFor } from '@testing-library/react';
import { createElement } from 'react';
import { expect, vi } from 'vitest';
import { App } from './App';
import type { ShellBridge } from './bridge';
import type {
  BootstrapState,
  ConversationDetail,
  ConversationMessage,
  ConversationSummary,
  MemoryCard,
  TaskThreadDetail,
} from './records';
import { sampleBootstrapState } from './standalone';

// A loaded machine may take more than the default second to start the page.
configure({ asyncUtilTimeout: 5000 });

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** A fixed reply, or a function of the argument object that returns (or resolves to) the reply. */
export type Reply = ((args: Record<string, unknown>) => unknown) | object | string | number | boolean | null;

export interface FakeShell {
  calls: RecordedCall[];
  /** The argument objects sent with a command, as JSON text. */
  argsOf(cmd: string): string[];
}

/**
 * Installs a bridge object; commands without a reply answer null, and a reply
 * function that throws rejects the call with what it threw.
 */
export function installShell(replies: Record<string, Reply> = {}, platform?: string, trayHost?: boolean): FakeShell {
  const calls: RecordedCall[] = [];
  const bridge: ShellBridge = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const reply = replies[cmd];
      return typeof reply === 'function' ? reply(args) : (reply ?? null);
    }),
    ...(platform === undefined ? {} : { platform }),
    ...(trayHost === undefined ? {} : { trayHost }),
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

// Small records for the page's tests.

export function summary(id: string, change: Partial<ConversationSummary> = {}): ConversationSummary {
  return {
    id,
    sourceId: 'codex',
    externalId: id,
    title: `Title of ${id}`,
    displayTitle: null,
    projectLabel: null,
    previewText: `Preview of ${id}`,
    messageCount: 1,
    firstMessageAt: 0,
    lastMessageAt: Date.now(),
    pinned: false,
    favorited: false,
    archived: false,
    userNote: '',
    tags: [],
    redactedCount: 0,
    hasMemoryCard: false,
    threadId: null,
    threadTitle: null,
    partialWarnings: [],
    ...change,
  };
}

export function detailOf(of: ConversationSummary, messages: ConversationMessage[] = []): ConversationDetail {
  return { summary: of, messages };
}

export function memoryCard(conversationId: string, change: Partial<MemoryCard> = {}): MemoryCard {
  return {
    conversationId,
    cliProvider: 'claude',
    sourceContentHash: 'v2:00',
    isStale: false,
    goal: `Goal of ${conversationId}`,
    decisions: [],
    constraints: [],
    openQuestions: [],
    renderedMarkdown: '',
    createdAt: 0,
    updatedAt: 0,
    ...change,
  };
}

export function threadDetail(id: string, title: string, members: ConversationSummary[]): TaskThreadDetail {
  return {
    thread: { id, title, description: '', itemCount: members.length, sourceIds: [], createdAt: 0, updatedAt: 0 },
    nodes: members.map((member, position) => ({
      threadId: id,
      conversationId: member.id,
      parentConversationId: null,
      linkOrigin: 'manual',
      handoffId: null,
      position,
      linkedAt: 0,
      summary: member,
    })),
  };
}

/** The sample bootstrap state in English, changed by `change`. */
export function englishBootstrap(change: (state: BootstrapState) => void = () => {}): BootstrapState {
  const state = sampleBootstrapState();
  state.settings.locale = 'en';
  change(state);
  return state;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

/** A reply the test settles when it chooses. */
export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/**
 * Replies of a small store holding the given conversations, in English, with
 * no threads, cards or thread links; `extra` replaces any of them.
 */
export function storeReplies(
  conversations: ConversationSummary[],
  extra: Record<string, Reply> = {},
): Record<string, Reply> {
  const byId = new Map(conversations.map((entry) => [entry.id, entry]));
  return {
    get_bootstrap_state: englishBootstrap(),
    list_task_threads: [],
    scan_now: { scannedSources: 0, addedOrUpdated: 0, skippedUnchanged: 0, warnings: [] },
    list_conversations: conversations,
    get_conversation_detail: (args) => {
      const found = byId.get(args['conversationId'] as string);
      return found === undefined ? null : detailOf(found);
    },
    get_memory_card: null,
    get_conversation_thread_detail: null,
    ...extra,
  };
}

/** The top bar's scan button, in English. */
export function scanButton(): HTMLButtonElement {
  return screen.getByRole('button', { name: /Scan now|Scanning/ }) as HTMLButtonElement;
}

/**
 * Installs a shell with the replies and renders the page; resolves once the
 * start-up scan has ended and, when `heading` is given, that conversation is
 * shown.
 */
export async function startApp(replies: Record<string, Reply>, heading: string | null = null): Promise<FakeShell> {
  const shell = installShell(replies);
  render(createElement(App));
  await waitFor(() => expect(scanButton().disabled).toBe(false));
  if (heading !== null) await screen.findByRole('heading', { name: heading });
  return shell;
}

/** The text of the toast shown, or null. */
export function toastText(): string | null {
  return document.querySelector('.toast')?.textContent ?? null;
}
