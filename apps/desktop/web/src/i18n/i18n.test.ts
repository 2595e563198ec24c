import { afterEach, describe, expect, it } from 'vitest';
import { RELEASE_LOCALES, SOURCE_IDS } from '../records';
import { installShell, removeShell } from '../testing';
import { DESKTOP_TEXT_KEYS, EN, type TextKey } from './en';
import { LANGUAGE_NAMES, LANGUAGES, fillPlaceholders, lookup, sourceLabel, translate } from './index';

afterEach(removeShell);

const placeholdersOf = (text: string) => [...text.matchAll(/\{([A-Za-z0-9]+)\}/g)].map((m) => m[1]).sort();

describe('translate', () => {
  it('falls back to English for a tag that is not one of the five', () => {
    for (const tag of ['fr', '', 'zh', 'ZH-CN', 'toString']) {
      expect(translate(tag, 'nav.byApp')).toBe('By App');
      expect(translate(tag, 'detail.messagesCount', { count: 2 })).toBe('2 messages');
    }
  });

  it('gives the empty text for a key that no table holds, with or without parameters', () => {
    const unknown = 'nav.nothing' as TextKey;
    expect(translate('ja', unknown)).toBe('');
    expect(translate('ja', unknown, { count: 1 })).toBe('');
    expect(translate('en', 'constructor' as TextKey)).toBe('');
  });

  it.each([
    ['en', 'detail.messagesCount', { count: 1 }, '1 messages'],
    ['en', 'detail.messagesCount', { count: 12000 }, '12000 messages'],
    ['en', 'detail.messagesCount', { count: 1234567 }, '1234567 messages'],
    ['ko', 'detail.messagesCount', { count: 3 }, '메시지 3개'],
    ['zh-CN', 'detail.messagesCount', { count: 3 }, '3 条消息'],
    ['en', 'status.mcpReady', { ready: 0, total: 4 }, 'MCP 0/4'],
    ['en', 'handoff.previewCloudWarning', { target: 'ChatGPT', source: 'Codex' },
      'This sends context from local Codex to cloud ChatGPT. Review and verify secrets are masked.'],
    // A value holding braces is inserted as it is and never filled again.
    ['en', 'refine.failed', { code: '{code}' },
      'Refinement did not complete ({code}). Existing rule-based Context Pack is unaffected.'],
    ['en', 'mcp.errorToast', { source: '{code}', code: 'io_error' },
      'Could not update {code} config (io_error). Use the manual snippet below.'],
    ['en', 'mcp.modalTitle', { source: '{path} <b>' }, 'Auto-configure local MCP for {path} <b>'],
    // A placeholder without a value stays; a parameter the text lacks is ignored.
    ['en', 'mcp.errorToast', { source: 'Cursor', unused: 'x' },
      'Could not update Cursor config ({code}). Use the manual snippet below.'],
    ['en', 'refine.failed', {}, 'Refinement did not complete ({code}). Existing rule-based Context Pack is unaffected.'],
  ] as const)('%s %s %j', (locale, key, params, expected) => {
    expect(translate(locale, key, params)).toBe(expected);
  });

  it('falls back to English key by key, and uses a present empty text as it is', () => {
    const tables = { en: { a: 'A', b: 'B' }, ko: { a: '가', c: '' } };
    expect(['a', 'b', 'c', 'd', 'hasOwnProperty'].map((key) => lookup(tables, 'ko', key))).toEqual([
      '가',
      'B',
      '',
      undefined,
      undefined,
    ]);
  });

  it('returns the text unchanged without parameters', () => {
    expect(translate('en', 'refine.running')).toBe('Refining with {cli}…');
  });

  it('fills every occurrence of a placeholder in one pass', () => {
    expect(fillPlaceholders('{a}-{b}-{a}', { a: '{b}', b: 2 })).toBe('{b}-2-{b}');
    expect(fillPlaceholders('{a b} {} {a}', { a: 1 })).toBe('{a b} {} 1');
    expect(fillPlaceholders('{toString}', {})).toBe('{toString}');
  });
});

describe('string tables', () => {
  const englishKeys = Object.keys(EN).sort();

  it.each(RELEASE_LOCALES)('%s holds the English keys, each with the English placeholders', (tag) => {
    const texts: Record<string, string> = LANGUAGES[tag].texts;
    expect(Object.keys(texts).sort()).toEqual(englishKeys);
    for (const key of englishKeys) {
      expect({ key, placeholders: placeholdersOf(texts[key] ?? '') }).toEqual({
        key,
        placeholders: placeholdersOf(EN[key as TextKey]),
      });
      expect(texts[key], key).toMatch(/^[^\n<>]+$/);
    }
  });

  it.each(RELEASE_LOCALES)('%s has a Linux wording for every desktop text, with the same placeholders', (tag) => {
    const linux: Record<string, string> = LANGUAGES[tag].linux;
    expect(Object.keys(linux).sort()).toEqual([...DESKTOP_TEXT_KEYS].sort());
    for (const key of DESKTOP_TEXT_KEYS) {
      expect(placeholdersOf(linux[key] ?? ''), key).toEqual(placeholdersOf(EN[key]));
      expect(linux[key], key).not.toMatch(/⌘|macOS/);
    }
  });

  it('names macOS keys or places only in the desktop texts', () => {
    for (const tag of RELEASE_LOCALES) {
      const texts: Record<string, string> = LANGUAGES[tag].texts;
      const naming = Object.keys(texts).filter((key) => /⌘|macOS/.test(texts[key] ?? ''));
      expect(naming.sort(), tag).toEqual([...DESKTOP_TEXT_KEYS].sort());
    }
  });

  it.each([
    ['brand.name', 'Quorvel', 'Quorvel', 'Quorvel', 'Quorvel', 'Quorvel'],
    ['nav.byApp', 'By App', '按应用', '依應用', '앱별', 'アプリ別'],
    ['nav.byThread', 'By Thread', '按任务线', '依任務線', '작업선별', 'スレッド別'],
    ['nav.allConversations', 'All conversations', '全部对话', '全部對話', '전체 대화', 'すべての会話'],
    ['filter.all', 'All', '全部', '全部', '전체', 'すべて'],
    ['filter.pinned', 'Pinned', '已置顶', '已置頂', '고정됨', 'ピン留め'],
    ['filter.favorited', 'Starred', '已收藏', '已收藏', '즐겨찾기', 'お気に入り'],
    ['status.localOnly', 'Local only', '纯本地存储', '純本機儲存', '로컬 전용', 'ローカル完結'],
    ['action.scanNow', 'Scan now', '立即扫描', '立即掃描', '지금 스캔', '今すぐスキャン'],
    ['action.continueInOther', 'Continue in another Agent', '到其他 Agent 继续聊', '到其他 Agent 繼續聊',
      '다른 에이전트에서 이어서 대화', '他のエージェントで続ける'],
    ['detail.tabMessages', 'Messages', '对话记录', '對話記錄', '대화 내용', '会話ログ'],
    ['detail.tabMemory', 'Memory Card', '记忆卡片', '記憶卡片', '메모리 카드', 'メモリカード'],
    ['detail.tabTimeline', 'Handoff Timeline', '接力时间轴', '接力時間軸', '이어받기 타임라인', '引き継ぎタイムライン'],
    ['role.user', 'User', '用户', '使用者', '사용자', 'ユーザー'],
    ['role.assistant', 'Assistant', '助手', '助手', '어시스턴트', 'アシスタント'],
    ['settings.title', 'Settings', '偏好设置', '偏好設定', '설정', '設定'],
    ['detail.messagesCount', '{count} messages', '{count} 条消息', '{count} 則訊息', '메시지 {count}개', '{count} 件のメッセージ'],
    ['app.doubao_work', 'Doubao Work', '豆包工作', '豆包工作', 'Doubao Work', 'Doubao Work'],
    ['delivery.mcpGuide', 'MCP', 'MCP 接手', 'MCP 接手', 'MCP', 'MCP'],
  ] as const)('%s reads as fixed in all five languages', (key, ...texts) => {
    expect(RELEASE_LOCALES.map((tag) => translate(tag, key))).toEqual(texts);
  });

  it('names the languages in their own language, in selector order', () => {
    expect(LANGUAGE_NAMES.map(({ tag, name }) => `${tag}=${name}`)).toEqual([
      'en=English',
      'zh-CN=简体中文',
      'zh-TW=繁體中文',
      'ko=한국어',
      'ja=日本語',
    ]);
  });

  it('labels every source in every language', () => {
    for (const tag of RELEASE_LOCALES) {
      for (const id of SOURCE_IDS) expect(sourceLabel(tag, id), `${tag} ${id}`).not.toBe('');
    }
    expect(sourceLabel('en', 'claude_code')).toBe('Claude Code');
  });
});

describe('platform wording', () => {
  it('names the macOS keys and menu bar without a shell or on macOS', () => {
    expect(translate('en', 'search.placeholder')).toBe('Search conversations across Agents (⌘K)');
    installShell({}, 'macos');
    expect(translate('en', 'handoff.copiedOnly', { target: 'Claude' })).toBe(
      'Context copied to clipboard. Open Claude and press ⌘V to paste.',
    );
  });

  it('names Ctrl and the system tray on Linux, in every language', () => {
    installShell({}, 'linux');
    expect(translate('en', 'search.placeholder')).toBe('Search conversations across Agents (Ctrl+K)');
    expect(translate('en', 'handoff.copiedClipboard', { target: 'Cursor' })).toBe(
      'Context copied to clipboard and Cursor opened. Press Ctrl+V to paste.',
    );
    expect(translate('zh-CN', 'settings.trayHint')).toContain('系统托盘');
    expect(translate('fr', 'settings.trayHint')).toContain('system tray');
    for (const tag of RELEASE_LOCALES) {
      for (const key of DESKTOP_TEXT_KEYS) expect(translate(tag, key), `${tag} ${key}`).not.toMatch(/⌘|macOS/);
    }
    expect(translate('ko', 'nav.byApp')).toBe('앱별');
  });
});
