// The user actions of the page against the commands, and what each shows
// when its command fails.

import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';
import type { BootstrapState, CliProviderInfo, DesktopSettings, HandoffPreview, MemoryCard, SourceId, TaskThreadDetail } from './records';
import {
  deferred,
  detailOf,
  englishBootstrap,
  installShell,
  memoryCard,
  removeShell,
  startApp as startAppShowing,
  storeReplies,
  summary,
  threadDetail,
  toastText,
  type Reply,
} from './testing';

const A = summary('conv_a', { title: 'Alpha', redactedCount: 1 });
const B = summary('conv_b', { title: 'Beta', sourceId: 'claude_code' });

afterEach(() => {
  cleanup();
  removeShell();
});

/** Starts the page on a store whose first conversation is A. */
const startApp = (replies: Record<string, Reply>) => startAppShowing(replies, 'Alpha');

const modals = () => [...document.querySelectorAll('.modal')];

/** Marks the source's MCP entry as set up in a bootstrap state. */
function configure(state: BootstrapState, sourceId: SourceId): void {
  for (const source of state.sources) if (source.id === sourceId) source.mcpConfigured = true;
}
const rejectWith = (error: string) => () => Promise.reject(error);

function preview(change: Partial<HandoffPreview> = {}): HandoffPreview {
  return {
    handoffId: 'hf_0000000001',
    fromConversationId: 'conv_a',
    fromSourceId: 'codex',
    targetSourceId: 'chatgpt',
    deliveryMode: 'web_inject',
    requiresPreviewModal: true,
    isCrossBoundaryToCloud: true,
    desensitized: true,
    redactedCount: 1,
    payloadText: 'redacted text',
    targetInstallDetected: true,
    ...change,
  };
}

function pickTarget(label: string): void {
  fireEvent.click(document.querySelector('.detail-handoff-wrap .btn.primary') as HTMLElement);
  const menu = document.querySelector('.handoff-popover') as HTMLElement;
  const item = [...menu.querySelectorAll('.popover-item')].find(
    (element) => element.querySelector('.popover-item-name')?.firstChild?.textContent === label,
  );
  fireEvent.click(item as HTMLElement);
}

describe('sources', () => {
  it('tells a failed switch in a sentence with the error code', async () => {
    await startApp(storeReplies([A], { toggle_source: rejectWith('db_lock_poisoned') }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Cursor' }));
    await waitFor(() => expect(toastText()).toBe('Could not switch Cursor: db_lock_poisoned'));
  });

  it('flips only that source when the reply lists none, and offers MCP setup to an unconfigured agent', async () => {
    const shell = await startApp(storeReplies([A], { toggle_source: { sources: [] }, preview_mcp_config_path: '/home/u/.cursor/mcp.json' }));
    const cursor = screen.getByRole('checkbox', { name: 'Cursor' }) as HTMLInputElement;
    fireEvent.click(cursor);
    await screen.findByText('Auto-configure local MCP for Cursor');
    expect(cursor.checked).toBe(true);
    expect((screen.getByRole('checkbox', { name: 'Codex' }) as HTMLInputElement).checked).toBe(false);
    expect(shell.argsOf('toggle_source')).toEqual(['{"sourceId":"cursor","enabled":true}']);
    expect(screen.getByText(/merging quorvel_handoff into \/home\/u\/\.cursor\/mcp\.json\./)).toBeTruthy();
    // The switch does not filter the list.
    expect(document.querySelector('.nav-row.selected')).not.toBeNull();
  });

  it.each([
    ['switching an agent off', 'claude_code', 'Claude Code', true],
    ['switching on a configured agent', 'antigravity', 'Antigravity', false],
    ['switching on a source without MCP', 'workbuddy', 'WorkBuddy', false],
  ])('opens no MCP setup when %s', async (_case, id, label, enabled) => {
    const state = englishBootstrap((bootstrap) => {
      for (const source of bootstrap.sources) {
        if (source.id === id) source.enabled = enabled;
        if (source.id === 'antigravity') source.mcpConfigured = true;
      }
    });
    const shell = await startApp(storeReplies([A], { get_bootstrap_state: state, toggle_source: { sources: [] } }));
    fireEvent.click(screen.getByRole('checkbox', { name: label }));
    await waitFor(() => expect(shell.argsOf('list_conversations').length).toBe(3));
    expect(shell.argsOf('toggle_source')).toEqual([`{"sourceId":"${id}","enabled":${!enabled}}`]);
    expect(shell.argsOf('preview_mcp_config_path')).toEqual([]);
    expect(modals()).toHaveLength(0);
  });
});

describe('handoffs', () => {
  it('delivers at once when no preview is needed, and says how', async () => {
    const shell = await startApp(
      storeReplies([A], {
        prepare_handoff: preview({ targetSourceId: 'claude_code', requiresPreviewModal: false, isCrossBoundaryToCloud: false }),
        execute_handoff: { launchNote: 'mcp_guide_launched' },
      }),
    );
    pickTarget('Claude Code');
    await waitFor(() => expect(toastText()).toBe('Handoff prompt copied and Claude Code opened. Press ⌘V to send and pull context via MCP.'));
    expect(shell.argsOf('execute_handoff')).toEqual([
      '{"payload":{"handoffId":"hf_0000000001","fromConversationId":"conv_a","targetSourceId":"claude_code","payloadText":"redacted text","desensitized":true,"previewConfirmed":false}}',
    ]);
    expect(document.querySelector('.handoff-popover')).toBeNull();
  });

  it('delivers the edited text after the preview and reads the stored settings again', async () => {
    let bootstraps = 0;
    const shell = await startApp(
      storeReplies([A], {
        prepare_handoff: (args) =>
          (args['payload'] as { desensitizeOverride?: boolean }).desensitizeOverride === false
            ? preview({ handoffId: 'hf_0000000002', desensitized: false, redactedCount: 0, payloadText: 'raw text' })
            : preview(),
        execute_handoff: { launchNote: 'web_inject_launched' },
        get_bootstrap_state: () =>
          englishBootstrap((state) => {
            state.settings.alwaysPreviewBeforePush = ++bootstraps > 2;
          }),
      }),
    );
    pickTarget('ChatGPT');
    const dialog = await screen.findByRole('dialog', { name: 'Review before sending to ChatGPT' });
    expect(within(dialog).getByText('1 secret pattern(s) automatically redacted')).toBeTruthy();
    const text = within(dialog).getByRole('textbox') as HTMLTextAreaElement;
    fireEvent.change(text, { target: { value: 'my edits' } });
    fireEvent.click(within(dialog).getByLabelText('Always show preview before sending to cloud'));
    fireEvent.click(within(dialog).getByLabelText('Auto-redact secrets and tokens'));
    await waitFor(() => expect(text.value).toBe('raw text'));
    expect(within(dialog).getByText('Redaction is off: secrets and tokens are sent as they are')).toBeTruthy();
    expect((within(dialog).getByLabelText('Always show preview before sending to cloud') as HTMLInputElement).checked).toBe(true);
    fireEvent.change(text, { target: { value: 'final words' } });
    fireEvent.click(within(dialog).getByText('Confirm & open ChatGPT'));
    expect(modals()).toHaveLength(0);
    await waitFor(() => expect(toastText()).toBe('Context copied to clipboard. Open ChatGPT and press ⌘V to paste.'));
    expect(shell.argsOf('prepare_handoff')[1]).toBe(
      '{"payload":{"conversationId":"conv_a","targetSourceId":"chatgpt","desensitizeOverride":false}}',
    );
    expect(shell.argsOf('execute_handoff')).toEqual([
      '{"payload":{"handoffId":"hf_0000000002","fromConversationId":"conv_a","targetSourceId":"chatgpt","payloadText":"final words","desensitized":false,"previewConfirmed":true,"alwaysPreviewNextTime":true}}',
    ]);
    // The stored always-preview choice shows in the settings.
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect((screen.getByLabelText('Always preview before sending to another Agent') as HTMLInputElement).checked).toBe(true);
  });

  it('closing the preview delivers nothing', async () => {
    const shell = await startApp(storeReplies([A], { prepare_handoff: preview() }));
    pickTarget('ChatGPT');
    await screen.findByRole('dialog');
    fireEvent.click(screen.getByText('Cancel'));
    expect(modals()).toHaveLength(0);
    pickTarget('ChatGPT');
    await screen.findByRole('dialog');
    fireEvent.click(document.querySelector('.modal-backdrop') as HTMLElement);
    expect(modals()).toHaveLength(0);
    expect(shell.argsOf('execute_handoff')).toEqual([]);
  });

  it.each([
    ['preparing', { prepare_handoff: rejectWith('conversation_not_found') }, 'Could not hand off: conversation_not_found'],
    [
      'delivering',
      { prepare_handoff: preview({ requiresPreviewModal: false }), execute_handoff: rejectWith('injection_frame_too_large') },
      'Could not hand off: injection_frame_too_large',
    ],
  ])('shows the error when %s fails', async (_step, replies, error) => {
    await startApp(storeReplies([A], replies));
    pickTarget('ChatGPT');
    await waitFor(() => expect(toastText()).toBe(error));
  });

  it('shows the error of a failed delivery after the preview, and of a failed re-preparation', async () => {
    let prepared = 0;
    await startApp(
      storeReplies([A], {
        prepare_handoff: () => (++prepared === 1 ? preview() : Promise.reject('handoff_lock_poisoned')),
        execute_handoff: rejectWith('handoff_not_prepared'),
      }),
    );
    pickTarget('ChatGPT');
    const dialog = await screen.findByRole('dialog');
    const text = within(dialog).getByRole('textbox') as HTMLTextAreaElement;
    fireEvent.change(text, { target: { value: 'kept edits' } });
    fireEvent.click(within(dialog).getByLabelText('Auto-redact secrets and tokens'));
    await waitFor(() => expect(toastText()).toBe('Could not hand off: handoff_lock_poisoned'));
    expect(text.value).toBe('kept edits');
    fireEvent.click(within(dialog).getByText('Confirm & open ChatGPT'));
    await waitFor(() => expect(toastText()).toBe('Could not hand off: handoff_not_prepared'));
  });
});

describe('failures in the interface language', () => {
  /** Starts the page in `locale` on a store whose first conversation is A. */
  async function startIn(locale: string, extra: Record<string, Reply>) {
    installShell(
      storeReplies([A], {
        get_bootstrap_state: englishBootstrap((state) => {
          state.settings.locale = locale as DesktopSettings['locale'];
        }),
        ...extra,
      }),
    );
    render(<App />);
    await screen.findByRole('heading', { name: 'Alpha' });
  }

  it.each([
    ['zh-CN', '无法接力：conversation_not_found'],
    ['zh-TW', '無法接力：conversation_not_found'],
    ['ko', '이어받기를 하지 못했습니다: conversation_not_found'],
    ['ja', '引き継げませんでした: conversation_not_found'],
  ])('a failed handoff reads in %s with its code', async (locale, shown) => {
    await startIn(locale, { prepare_handoff: rejectWith('conversation_not_found') });
    pickTarget('ChatGPT');
    await waitFor(() => expect(toastText()).toBe(shown));
  });

  it.each([
    ['zh-CN', '无法切换 Cursor：db_lock_poisoned', '无法注册本地桥接：invalid_nmh_binary'],
    ['ko', 'Cursor을(를) 전환하지 못했습니다: db_lock_poisoned', '호스트를 등록하지 못했습니다: invalid_nmh_binary'],
    ['ja', 'Cursor を切り替えられませんでした: db_lock_poisoned', 'ホストを登録できませんでした: invalid_nmh_binary'],
  ])('a failed switch and a failed registration read in %s with their codes', async (locale, switchText, registerText) => {
    await startIn(locale, {
      toggle_source: rejectWith('db_lock_poisoned'),
      register_native_messaging: rejectWith('invalid_nmh_binary'),
    });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Cursor' }));
    await waitFor(() => expect(toastText()).toBe(switchText));
    fireEvent.click(document.querySelector('.topbar-right .icon-btn') as HTMLElement);
    fireEvent.click(document.querySelector('.modal .note-row .btn') as HTMLElement);
    await waitFor(() => expect(toastText()).toBe(registerText));
  });
});

describe('MCP setup, settings and the extension', () => {
  it('keeps the setup dialog open with the snippet after a failure, and closes it after success', async () => {
    let attempts = 0;
    const shell = await startApp(
      storeReplies([A], {
        preview_mcp_config_path: '/home/u/.codex/config.toml',
        configure_source_mcp: () =>
          ++attempts === 1
            ? { sourceId: 'codex', configured: false, configPath: '/elsewhere/config.toml', backupPath: null, errorCode: null, manualSnippet: '[mcp_servers.quorvel_handoff]' }
            : { sourceId: 'codex', configured: true, configPath: '/home/u/.codex/config.toml', backupPath: '/b', errorCode: null, manualSnippet: null },
      }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    fireEvent.click(within(document.querySelector('.mcp-row') as HTMLElement).getByText('Configure MCP'));
    await screen.findByText('Auto-configure local MCP for Codex');
    // The setup dialog lies above the settings, which stay open beneath.
    expect(modals().map((modal) => modal.getAttribute('aria-label'))).toEqual(['Settings', 'Auto-configure local MCP for Codex']);
    fireEvent.click(screen.getByText('Backup & write config'));
    await waitFor(() => expect(toastText()).toBe('Could not update Codex config (error). Use the manual snippet below.'));
    expect(document.querySelector('.snippet-box')?.textContent).toBe('[mcp_servers.quorvel_handoff]');
    expect(screen.getByText(/\/elsewhere\/config\.toml/)).toBeTruthy();
    fireEvent.click(screen.getByText('Backup & write config'));
    await waitFor(() => expect(toastText()).toBe('MCP configured for Codex. Restart the client if needed.'));
    expect(modals()).toHaveLength(1);
    expect(shell.argsOf('configure_source_mcp')).toEqual(['{"sourceId":"codex"}', '{"sourceId":"codex"}']);
  });

  it('builds each save from the last settings sent, so quick changes keep each other', async () => {
    const replies: Array<(settings: DesktopSettings) => void> = [];
    const shell = await startApp(
      storeReplies([A], {
        save_settings: (args) => new Promise((resolve) => replies.push(() => resolve(args['settings']))),
      }),
    );
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    const autostart = screen.getByLabelText('Launch Quorvel at login') as HTMLInputElement;
    const preview = screen.getByLabelText('Always preview before sending to another Agent') as HTMLInputElement;
    fireEvent.click(autostart);
    fireEvent.click(preview);
    // A control moves only once its save has come back.
    expect(autostart.checked).toBe(false);
    const sent = shell.argsOf('save_settings').map((json) => JSON.parse(json).settings);
    expect(sent.map((settings) => [settings.autostart, settings.alwaysPreviewBeforePush])).toEqual([
      [true, false],
      [true, true],
    ]);
    await act(async () => replies.forEach((reply) => reply({} as DesktopSettings)));
    await waitFor(() => expect(preview.checked).toBe(true));
    expect(autostart.checked).toBe(true);
  });

  it('saves the language and switches every text once the reply comes', async () => {
    const shell = await startApp(storeReplies([A], { save_settings: (args) => args['settings'] }));
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    fireEvent.change(screen.getByLabelText('Interface & handoff language'), { target: { value: 'ja' } });
    await screen.findByText('設定');
    expect(JSON.parse(shell.argsOf('save_settings')[0] as string).settings.locale).toBe('ja');
    expect(screen.queryByText('Scan now')).toBeNull();
  });

  it.each([
    ['a tray host', true, 'Closing the main window keeps Quorvel in the system tray.'],
    ['no tray host', false, 'Closing the main window quits Quorvel.'],
  ])('says what closing the window does with %s', async (_case, trayHost, hint) => {
    removeShell();
    installShell(storeReplies([A]), 'linux', trayHost);
    render(<App />);
    await screen.findByRole('heading', { name: 'Alpha' });
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(document.querySelector('.tray-hint')?.textContent).toContain(hint);
  });

  it.each([
    ['invalid_extension_id', 'Enter a valid Chrome extension ID (alphanumeric).'],
    ['extension_id_required', 'Enter a valid Chrome extension ID (alphanumeric).'],
    ['invalid_nmh_binary', 'Could not register host: invalid_nmh_binary'],
  ])('tells a registration failure %s as %j', async (error, shown) => {
    await startApp(storeReplies([A], { register_native_messaging: rejectWith(error) }));
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    fireEvent.click(screen.getByText('Register host'));
    await waitFor(() => expect(toastText()).toBe(shown));
  });
});

describe('curation and deletion', () => {
  it('clears the title with blanks, keeps a note with its blanks, and flips the pin', async () => {
    const shell = await startApp(storeReplies([A]));
    fireEvent.doubleClick(screen.getByRole('heading', { name: 'Alpha' }));
    const editor = screen.getByLabelText('Rename title');
    expect(document.activeElement).toBe(editor);
    fireEvent.change(editor, { target: { value: '   ' } });
    fireEvent.keyDown(editor, { key: 'Enter' });
    await waitFor(() => expect(screen.queryByLabelText('Rename title')).toBeNull());
    fireEvent.change(screen.getByPlaceholderText('Add a note or reminder for this conversation…'), { target: { value: ' a  b ' } });
    fireEvent.click(within(document.querySelector('.note-row') as HTMLElement).getByText('Save'));
    await waitFor(() => expect(toastText()).toBe('Save'));
    fireEvent.click(screen.getByTitle('Pin'));
    await waitFor(() => expect(shell.argsOf('update_curation')).toHaveLength(3));
    expect(shell.argsOf('update_curation')).toEqual([
      '{"payload":{"conversationId":"conv_a","displayTitle":null}}',
      '{"payload":{"conversationId":"conv_a","userNote":" a  b "}}',
      '{"payload":{"conversationId":"conv_a","pinned":true}}',
    ]);
  });

  it('keeps the title editor open when saving fails, and closes it on Escape', async () => {
    await startApp(storeReplies([A], { update_curation: rejectWith('db_lock_poisoned') }));
    fireEvent.doubleClick(screen.getByRole('heading', { name: 'Alpha' }));
    fireEvent.change(screen.getByLabelText('Rename title'), { target: { value: 'New' } });
    fireEvent.click(within(document.querySelector('.inline-edit') as HTMLElement).getByText('Save'));
    await waitFor(() => expect(toastText()).toBe('Could not save the change: db_lock_poisoned'));
    expect((screen.getByLabelText('Rename title') as HTMLInputElement).value).toBe('New');
    fireEvent.keyDown(screen.getByLabelText('Rename title'), { key: 'Escape' });
    expect(screen.getByRole('heading', { name: 'Alpha' })).toBeTruthy();
  });

  it.each([
    ['selects the first remaining conversation', [A, B], 'conv_a', 'Beta'],
    ['clears the selection when none is left', [A], 'conv_a', null],
  ])('deleting the selection %s', async (_case, store, deleted, next) => {
    let live = [...store];
    const shell = await startApp(
      storeReplies(store, {
        list_conversations: () => live,
        soft_delete_conversation: (args) => {
          live = live.filter((entry) => entry.id !== args['conversationId']);
          return null;
        },
      }),
    );
    fireEvent.click(screen.getByTitle('Remove from Quorvel'));
    expect(screen.getByText(/Your original Codex files on disk are never modified or deleted\./)).toBeTruthy();
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Remove from Quorvel'));
    await waitFor(() => expect(modals()).toHaveLength(0));
    expect(shell.argsOf('soft_delete_conversation')).toEqual([`{"conversationId":"${deleted}"}`]);
    if (next === null) {
      await screen.findByText('Select a conversation to inspect or continue in another Agent.');
      expect(document.querySelector('.conv-card')).toBeNull();
    } else {
      await screen.findByRole('heading', { name: next });
      expect(document.querySelector('.conv-card.selected .conv-title')?.textContent).toBe(next);
    }
  });

  it('shows the raw message text at once when redaction is turned off in the settings', async () => {
    const secret = { seq: 0, role: 'system', contentRaw: 'key sk-1', contentRedacted: 'key [REDACTED:api_key]', redactedCount: 1, createdAt: null };
    await startApp(storeReplies([A], { get_conversation_detail: detailOf(A, [secret]), save_settings: (args) => args['settings'] }));
    expect(screen.getByText('key [REDACTED:api_key]')).toBeTruthy();
    expect(document.querySelector('.msg-role')?.textContent).toBe('Assistant');
    expect(document.querySelector('.msg-bubble')?.className).toBe('msg-bubble system');
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    fireEvent.click(screen.getByLabelText('Auto-redact secrets by default'));
    await screen.findByText('key sk-1');
  });
});

describe('refinement', () => {
  const claude: CliProviderInfo = { id: 'claude', displayName: 'Claude Code CLI', installed: false, binaryPath: null, installHint: 'npm i -g claude' };
  const codex: CliProviderInfo = { id: 'codex', displayName: 'Codex CLI', installed: false, binaryPath: null, installHint: 'npm i -g codex' };

  it('guides the install, picks the installed tool and shows a failure in the dialog', async () => {
    let providers = [claude, codex];
    const shell = await startApp(
      storeReplies([A], { list_cli_providers: () => providers, refine_conversation: rejectWith('cli_timeout') }),
    );
    fireEvent.click(screen.getByText('Deep refine'));
    await screen.findByText('No supported local CLI detected');
    expect([...document.querySelectorAll('.cli-cmd')].map((hint) => hint.textContent)).toEqual(['npm i -g claude', 'npm i -g codex']);
    providers = [claude, { ...codex, installed: true }];
    fireEvent.click(screen.getByText('Re-detect CLI'));
    const engine = (await screen.findByLabelText('Local CLI engine')) as HTMLSelectElement;
    expect(engine.value).toBe('codex');
    fireEvent.click(screen.getByText('Run deep refine'));
    await screen.findByText('Refinement did not complete (cli_timeout). Existing rule-based Context Pack is unaffected.');
    expect(shell.argsOf('refine_conversation')).toEqual(['{"conversationId":"conv_a","cliProvider":"codex"}']);
    expect(modals()).toHaveLength(1);
  });

  it('can only be cancelled while running, then saves the card and shows the memory tab', async () => {
    const run = deferred<MemoryCard>();
    const shell = await startApp(
      storeReplies([A], {
        list_cli_providers: [{ ...claude, installed: true }],
        refine_conversation: () => run.promise,
      }),
    );
    fireEvent.click(screen.getByText('Deep refine'));
    fireEvent.click(await screen.findByText('Run deep refine'));
    await screen.findByText('Refining with Claude Code CLI…');
    expect(document.querySelector('.modal-header .icon-btn')).toBeNull();
    expect((screen.getByLabelText('Local CLI engine') as HTMLSelectElement).disabled).toBe(true);
    fireEvent.click(document.querySelector('.modal-backdrop') as HTMLElement);
    expect(modals()).toHaveLength(1);
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Cancel'));
    await waitFor(() => expect(shell.argsOf('cancel_refinement')).toEqual(['{}']));
    await act(async () => run.resolve(memoryCard('conv_a', { cliProvider: 'claude', decisions: ['one'] })));
    await waitFor(() => expect(modals()).toHaveLength(0));
    expect(toastText()).toBe('Memory Card saved locally.');
    expect(document.querySelector('.detail-tabs .active')?.textContent).toBe('Memory Card');
    expect(screen.getByText('CLI: claude')).toBeTruthy();
    expect(screen.getByText('Re-refine', { selector: '.detail-actions button' })).toBeTruthy();
  });
});

describe('task threads', () => {
  const threadSummary = (id: string, title: string) => ({ id, title, description: '', itemCount: 1, sourceIds: [], createdAt: 0, updatedAt: 0 });

  it('creates a thread from a title that is not blank and shows it', async () => {
    let threads: unknown[] = [];
    const shell = await startApp(
      storeReplies([A], {
        create_task_thread: () => {
          threads = [threadSummary('thr_new', 'Plan')];
          return threads[0];
        },
        list_task_threads: () => threads,
      }),
    );
    fireEvent.click(screen.getByText('By Thread'));
    const box = screen.getByPlaceholderText('Thread or project title…');
    fireEvent.change(box, { target: { value: '   ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    fireEvent.change(box, { target: { value: ' Plan ' } });
    fireEvent.click(screen.getByTitle('New thread'));
    await waitFor(() => expect(document.querySelector('.thread-row.selected')?.textContent).toContain('Plan'));
    expect(shell.argsOf('create_task_thread')).toEqual(['{"title":"Plan","initialConversationId":null}']);
    expect((box as HTMLInputElement).value).toBe('');
  });

  it('applies a thread reply only while its conversation is still selected', async () => {
    const lateCard = deferred<MemoryCard | null>();
    let removed = false;
    await startApp(
      storeReplies([A, B], {
        list_task_threads: [threadSummary('thr_1', 'Launch')],
        get_conversation_thread_detail: (args): TaskThreadDetail | null =>
          args['conversationId'] === 'conv_a' && !removed ? threadDetail('thr_1', 'Launch', [A]) : null,
        remove_conversation_from_thread: () => {
          removed = true;
          return null;
        },
        get_memory_card: (args) => (args['conversationId'] === 'conv_a' && removed ? lateCard.promise : null),
      }),
    );
    fireEvent.click(screen.getByRole('tab', { name: 'Handoff Timeline' }));
    fireEvent.click(await screen.findByText('Remove from thread'));
    await waitFor(() => expect(removed).toBe(true));
    fireEvent.click(screen.getByText('Beta'));
    await screen.findByRole('heading', { name: 'Beta' });
    await act(async () => lateCard.resolve(memoryCard('conv_a')));
    fireEvent.click(screen.getByRole('tab', { name: 'Memory Card' }));
    expect(screen.getByText('No Memory Card yet')).toBeTruthy();
  });

  it.each([
    ['the empty entry', '', 'remove_conversation_from_thread', '{"threadId":"thr_1","conversationId":"conv_a"}'],
    ['a thread', 'thr_2', 'add_conversation_to_thread', '{"threadId":"thr_2","conversationId":"conv_a"}'],
    ['a new thread', '__new__', 'create_task_thread', '{"title":"Alpha","initialConversationId":"conv_a"}'],
  ])('assigns %s from the selector, then reloads threads, list, card and thread in turn', async (_case, value, cmd, json) => {
    const shell = await startApp(
      storeReplies([A], {
        list_task_threads: [threadSummary('thr_1', 'Launch'), threadSummary('thr_2', 'Later')],
        get_conversation_thread_detail: threadDetail('thr_1', 'Launch', [A]),
        create_task_thread: threadSummary('thr_3', 'Alpha'),
      }),
    );
    const selector = screen.getByLabelText('Task thread') as HTMLSelectElement;
    await waitFor(() => expect(selector.value).toBe('thr_1'));
    const before = shell.calls.length;
    fireEvent.change(selector, { target: { value } });
    await waitFor(() => expect(shell.calls.at(-1)?.cmd).toBe('get_conversation_thread_detail'));
    const made = shell.calls.slice(before).map((call) => call.cmd);
    expect(made.filter((name) => name !== 'list_conversations')).toEqual([
      cmd,
      'list_task_threads',
      'get_memory_card',
      'get_conversation_thread_detail',
    ]);
    expect(made.indexOf('list_conversations')).toBe(2);
    expect(shell.argsOf(cmd)).toEqual([json]);
  });
});

describe('a change the store refuses', () => {
  const LOCKED = 'database is locked';
  const threadSummary = (id: string, title: string) => ({ id, title, description: '', itemCount: 1, sourceIds: [], createdAt: 0, updatedAt: 0 });

  /** A reply that refuses the first call as a store held by another program does, and answers `reply` after. */
  function lockedOnce(reply: unknown): Reply {
    let calls = 0;
    return () => (++calls === 1 ? Promise.reject(LOCKED) : reply);
  }

  const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement | HTMLTextAreaElement;
  const type = (element: HTMLElement, text: string) => fireEvent.change(element, { target: { value: text } });
  const noteBox = () => screen.getByPlaceholderText('Add a note or reminder for this conversation…') as HTMLInputElement;
  const threadBox = () => screen.getByPlaceholderText('Thread or project title…') as HTMLInputElement;
  const saveIn = (selector: string) =>
    fireEvent.click(within(document.querySelector(selector) as HTMLElement).getByText('Save'));

  interface Case {
    /** Brings up the control and types what the user would (once). */
    prepare?: () => unknown;
    /** The click or choice that makes the change (again on the retry). */
    change: () => unknown;
    /** What the user typed is still there, and the dialog still open. */
    kept?: () => void;
    /** What shows once the retry is stored. */
    stored?: () => Promise<unknown>;
  }

  const cases: Array<[string, string, unknown, string, Case]> = [
    ['saving a note', 'update_curation', null, 'Could not save the change', {
      prepare: () => type(noteBox(), ' a note  kept '),
      change: () => saveIn('.note-row'),
      kept: () => expect(noteBox().value).toBe(' a note  kept '),
      stored: () => waitFor(() => expect(toastText()).toBe('Save')),
    }],
    ['saving a title', 'update_curation', null, 'Could not save the change', {
      prepare: () => {
        fireEvent.doubleClick(screen.getByRole('heading', { name: 'Alpha' }));
        type(field('Rename title'), 'Renamed');
      },
      change: () => saveIn('.inline-edit'),
      kept: () => expect(field('Rename title').value).toBe('Renamed'),
      stored: () => waitFor(() => expect(screen.queryByLabelText('Rename title')).toBeNull()),
    }],
    ['pinning', 'update_curation', null, 'Could not save the change', { change: () => fireEvent.click(screen.getByTitle('Pin')) }],
    ['starring', 'update_curation', null, 'Could not save the change', { change: () => fireEvent.click(screen.getByTitle('Star')) }],
    ['saving memory-card edits', 'save_memory_card_edits', memoryCard('conv_a', { goal: 'Ship it' }), 'Could not save the Memory Card', {
      prepare: async () => {
        fireEvent.click(screen.getByRole('tab', { name: 'Memory Card' }));
        type(await screen.findByLabelText('Goal & context'), 'Ship it');
        type(field('Agreed decisions (one per line)'), 'one\n\n two ');
      },
      change: () => saveIn('.memory-actions'),
      kept: () => {
        expect(field('Goal & context').value).toBe('Ship it');
        expect(field('Agreed decisions (one per line)').value).toBe('one\n\n two ');
      },
      stored: () => waitFor(() => expect(toastText()).toBe('Memory Card saved locally.')),
    }],
    ['removing from Quorvel', 'soft_delete_conversation', null, 'Could not remove from Quorvel', {
      prepare: () => fireEvent.click(screen.getByTitle('Remove from Quorvel')),
      change: () => fireEvent.click(within(screen.getByRole('dialog')).getByText('Remove from Quorvel')),
      kept: () => expect(modals()).toHaveLength(1),
      stored: () => waitFor(() => expect(modals()).toHaveLength(0)),
    }],
    ['creating a thread', 'create_task_thread', threadSummary('thr_3', 'Plan'), 'Could not update task threads', {
      prepare: () => {
        fireEvent.click(screen.getByText('By Thread'));
        type(threadBox(), ' Plan ');
      },
      change: () => fireEvent.click(screen.getByTitle('New thread')),
      kept: () => expect(threadBox().value).toBe(' Plan '),
      stored: () => waitFor(() => expect(threadBox().value).toBe('')),
    }],
    ['adding to a thread', 'add_conversation_to_thread', null, 'Could not update task threads', {
      change: () => type(field('Task thread'), 'thr_2'),
    }],
    ['making a new thread from the selector', 'create_task_thread', threadSummary('thr_3', 'Alpha'), 'Could not update task threads', {
      change: () => type(field('Task thread'), '__new__'),
    }],
    ['removing from its thread', 'remove_conversation_from_thread', null, 'Could not update task threads', {
      prepare: () => fireEvent.click(screen.getByRole('tab', { name: 'Handoff Timeline' })),
      change: () => fireEvent.click(screen.getByText('Remove from thread')),
    }],
    ['merging threads', 'merge_task_threads', null, 'Could not update task threads', {
      prepare: () => fireEvent.click(screen.getByRole('tab', { name: 'Handoff Timeline' })),
      change: () => type(field('Merge into…'), 'thr_2'),
    }],
  ];

  it.each(cases)('%s shows the reason, keeps what was typed and can be done again', async (_case, cmd, stored, failure, steps) => {
    const shell = await startApp(
      storeReplies([A], {
        list_task_threads: [threadSummary('thr_1', 'Launch'), threadSummary('thr_2', 'Later')],
        get_conversation_thread_detail: threadDetail('thr_1', 'Launch', [A]),
        get_memory_card: memoryCard('conv_a'),
        [cmd]: lockedOnce(stored),
      }),
    );
    await waitFor(() => expect(field('Task thread').value).toBe('thr_1'));
    await steps.prepare?.();
    steps.change();
    await waitFor(() => expect(toastText()).toBe(`${failure}: ${LOCKED}`));
    steps.kept?.();
    steps.change();
    await waitFor(() => expect(shell.argsOf(cmd)).toHaveLength(2));
    const [refused, retried] = shell.argsOf(cmd);
    expect(retried).toBe(refused);
    await steps.stored?.();
  });

  it.each([
    ['zh-CN', '无法保存更改：database is locked', '无法更新 Cursor 的配置：database is locked'],
    ['zh-TW', '無法儲存變更：database is locked', '無法更新 Cursor 的設定：database is locked'],
    ['ko', '변경 사항을 저장하지 못했습니다: database is locked', 'Cursor 설정을 업데이트하지 못했습니다: database is locked'],
    ['ja', '変更を保存できませんでした: database is locked', 'Cursor の設定を更新できませんでした: database is locked'],
  ])('a refused note and a refused MCP removal read in %s with the reason', async (locale, note, removal) => {
    installShell(
      storeReplies([A], {
        get_bootstrap_state: englishBootstrap((state) => {
          state.settings.locale = locale as DesktopSettings['locale'];
          configure(state, 'cursor');
        }),
        update_curation: rejectWith(LOCKED),
        remove_source_mcp: rejectWith(LOCKED),
      }),
    );
    render(<App />);
    await screen.findByRole('heading', { name: 'Alpha' });
    fireEvent.click(document.querySelector('.note-row .btn') as HTMLElement);
    await waitFor(() => expect(toastText()).toBe(note));
    fireEvent.click(document.querySelector('.topbar-right .icon-btn') as HTMLElement);
    fireEvent.click(document.querySelector('.mcp-row .btn.ghost') as HTMLElement);
    await waitFor(() => expect(toastText()).toBe(removal));
  });

  describe('in the settings', () => {
    const ID = 'abcdefghijklmnopabcdefghijklmnop';
    const mcpRow = (label: string) =>
      [...document.querySelectorAll('.mcp-row')].find((row) => row.querySelector('.mcp-row-name')?.firstChild?.textContent === label) as HTMLElement;
    const configured = (label: string) => mcpRow(label).querySelector('.pill.ok') !== null;
    const checked = (label: string) => (field(label) as HTMLInputElement).checked;
    const budgetShown = () => document.querySelector('.setting-item strong')?.textContent;
    const browsersShown = () => [...document.querySelectorAll('.browser-pills .pill')].map((pill) => [pill.textContent, pill.classList.contains('ok')]);

    // What the page shows at first: Cursor's entry set up, Codex's not, no browser registered.
    const before = englishBootstrap((state) => {
      configure(state, 'cursor');
      state.extensionStatus.browsers = [{ browser: 'Chrome', manifestPath: '/m/chrome.json', detected: true, registered: false }];
    });
    // What the store holds once it refused the change: another program
    // stored its own settings meanwhile, and the refused setup or
    // registration wrote Codex's entry and Chrome's manifest before the
    // store refused to record them.
    const held = englishBootstrap((state) => {
      configure(state, 'cursor');
      configure(state, 'codex');
      state.settings.desensitizeDefault = false;
      state.settings.defaultMaxChars = 4096;
      state.extensionStatus.browsers = [{ browser: 'Chrome', manifestPath: '/m/chrome.json', detected: true, registered: true }];
    });
    const removal = (errorCode: string) => ({ sourceId: 'cursor', configured: true, configPath: '/home/u/.cursor/mcp.json', backupPath: null, errorCode, manualSnippet: null });

    interface Case {
      /** How the command refuses the change: it rejects with the reason, or answers with it. */
      refusal: Reply;
      /** Makes the change in the open settings dialog. */
      change: () => unknown;
      /** The toast then. */
      toast: string;
      /** What the dialog shows afterwards: what the store holds. */
      shown: () => void;
    }

    const cases: Array<[string, string, Case]> = [
      ['switching a box', 'save_settings', {
        refusal: rejectWith(LOCKED),
        change: () => fireEvent.click(field('Launch Quorvel at login')),
        toast: `Could not save the change: ${LOCKED}`,
        shown: () => expect([checked('Launch Quorvel at login'), checked('Auto-redact secrets by default')]).toEqual([false, false]),
      }],
      ['choosing the language', 'save_settings', {
        refusal: rejectWith(LOCKED),
        change: () => type(field('Interface & handoff language'), 'ja'),
        toast: `Could not save the change: ${LOCKED}`,
        shown: () => expect([field('Interface & handoff language').value, budgetShown()]).toEqual(['en', '4096']),
      }],
      ['moving the budget slider', 'save_settings', {
        refusal: rejectWith('missing_desktop_binary'),
        change: () => type(field('Default Context Pack budget (characters)'), '13312'),
        toast: 'Could not save the change: missing_desktop_binary',
        shown: () => expect([field('Default Context Pack budget (characters)').value, budgetShown()]).toEqual(['4096', '4096']),
      }],
      ['setting up an MCP entry', 'configure_source_mcp', {
        refusal: rejectWith(LOCKED),
        change: async () => {
          fireEvent.click(within(mcpRow('Codex')).getByText('Configure MCP'));
          fireEvent.click(await screen.findByText('Backup & write config'));
        },
        toast: `Could not update Codex config: ${LOCKED}`,
        shown: () => {
          expect(configured('Codex')).toBe(true);
          expect(modals()).toHaveLength(2);
        },
      }],
      ['removing an MCP entry', 'remove_source_mcp', {
        refusal: rejectWith(LOCKED),
        change: () => fireEvent.click(within(mcpRow('Cursor')).getByText('Remove MCP')),
        toast: `Could not update Cursor config: ${LOCKED}`,
        shown: () => expect([configured('Cursor'), configured('Codex')]).toEqual([true, true]),
      }],
      ['removing an MCP entry from a file that does not parse', 'remove_source_mcp', {
        refusal: removal('invalid_json'),
        change: () => fireEvent.click(within(mcpRow('Cursor')).getByText('Remove MCP')),
        toast: 'Could not update Cursor config: invalid_json',
        shown: () => expect([configured('Cursor'), configured('Codex')]).toEqual([true, true]),
      }],
      ['registering the browser host', 'register_native_messaging', {
        refusal: rejectWith(LOCKED),
        change: () => {
          type(screen.getByPlaceholderText('Chrome extension ID (32 letters, copy it from chrome://extensions)'), ID);
          fireEvent.click(screen.getByText('Register host'));
        },
        toast: `Could not register host: ${LOCKED}`,
        shown: () => {
          expect(browsersShown()).toEqual([[' Chrome', true]]);
          expect(screen.getByPlaceholderText('Chrome extension ID (32 letters, copy it from chrome://extensions)')).toHaveProperty('value', ID);
        },
      }],
    ];

    it.each(cases)('%s that the store refuses shows the reason, then what is stored', async (_case, cmd, steps) => {
      let refused = false;
      const refusal = steps.refusal;
      await startApp(
        storeReplies([A], {
          get_bootstrap_state: () => (refused ? held : before),
          preview_mcp_config_path: '/home/u/.codex/config.toml',
          [cmd]: (args: Record<string, unknown>) => {
            refused = true;
            return typeof refusal === 'function' ? refusal(args) : refusal;
          },
        }),
      );
      fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
      await steps.change();
      await waitFor(() => expect(toastText()).toBe(steps.toast));
      await waitFor(steps.shown);
    });

    it('a setting changed while the refused one is read again starts from the stored settings and stays', async () => {
      const reread = deferred<BootstrapState>();
      let refused = false;
      const shell = await startApp(
        storeReplies([A], {
          get_bootstrap_state: () => (refused ? reread.promise : before),
          save_settings: (args) => {
            if (refused) return args['settings'];
            refused = true;
            return Promise.reject(LOCKED);
          },
        }),
      );
      fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
      fireEvent.click(field('Launch Quorvel at login'));
      await waitFor(() => expect(toastText()).toBe(`Could not save the change: ${LOCKED}`));
      fireEvent.click(field('Always preview before sending to another Agent'));
      await waitFor(() => expect(checked('Always preview before sending to another Agent')).toBe(true));
      await act(async () => reread.resolve(before));
      expect([checked('Launch Quorvel at login'), checked('Always preview before sending to another Agent')]).toEqual([false, true]);
      const [, later] = shell.argsOf('save_settings').map((json) => JSON.parse(json).settings);
      expect([later.autostart, later.alwaysPreviewBeforePush]).toEqual([false, true]);
    });
  });
});
