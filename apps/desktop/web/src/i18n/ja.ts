// Japanese texts.

import { PRODUCT_NAMES, type Language } from './en';

export const JAPANESE: Language = {
  texts: {
    'brand.name': 'Quorvel',

    'nav.byApp': 'アプリ別',
    'nav.byThread': 'スレッド別',
    'nav.allConversations': 'すべての会話',
    'nav.localApps': 'ローカルエージェント',
    'nav.cloudApps': 'クラウド Web AI',

    'search.placeholder': 'エージェント横断で会話を検索（⌘K）',
    'search.clear': '検索をクリア',

    'filter.all': 'すべて',
    'filter.pinned': 'ピン留め',
    'filter.favorited': 'お気に入り',

    'status.localOnly': 'ローカル完結',
    'status.scanning': 'スキャン中…',
    'status.synced': '同期済み',
    'status.scanFailed': '{sources} をスキャンできませんでした',
    'status.lastScanFailed': '前回のスキャンに失敗しました: {reason}',
    'status.syncedWithSkips': '同期済み。{sources} の一部のファイルは読み取られませんでした',
    'status.lastScanSkipped': '前回のスキャンで {count} 件のファイルまたはフォルダーをスキップしました',
    'status.moreSkipped': '…ほか {count} 件',
    'status.skippedBadge': '{count} 件スキップ',
    'status.fileLimitReached': '前回のスキャンは 1 回あたりのファイル数の上限で停止しました。次回のスキャンで続きから読み取ります',
    'status.mcpReady': 'MCP {ready}/{total}',
    'status.extensionConnected': '拡張機能に接続済み',
    'status.extensionDisconnected': '拡張機能は未接続',
    'status.notInstalled': '未検出',
    'status.pushOnly': '送信のみ',
    'status.readOnlyNotice': '読み取り専用スキャン · エージェントの元ファイルは一切変更しません',

    'settings.extensionSection': 'Chrome 拡張機能のローカルブリッジ（Native Messaging）',
    'settings.extensionIdPlaceholder': 'Chrome 拡張機能 ID（英字 32 文字、chrome://extensions からコピー）',
    'settings.extensionRegister': 'ホストを登録',
    'settings.extensionRegisteredToast': '検出したブラウザに Native Messaging ホストを登録しました。',
    'settings.extensionRegisterError': '有効な Chrome 拡張機能 ID（英数字）を入力してください。',
    'settings.title': '設定',
    'settings.language': '表示と引き継ぎの言語',
    'settings.languageHint': 'デスクトップ UI、拡張機能、引き継ぎガイドプロンプト、Context Pack の見出しに適用されます。',
    'settings.autostart': 'ログイン時に Quorvel を起動',
    'settings.desensitizeDefault': '既定でシークレットを自動マスク',
    'settings.alwaysPreview': '他のエージェントへ送る前に必ずプレビュー',
    'settings.defaultBudget': '既定の Context Pack 予算（文字数）',
    'settings.mcpSection': 'ローカル MCP 連携',
    'settings.trayHint':
      'メインウィンドウを閉じても Quorvel は macOS のメニューバーに残ります。完全に終了しても、ローカル MCP は SQLite から直接コンテキストを提供します。',
    'settings.trayHintNoTray': 'メインウィンドウを閉じると Quorvel は終了します。終了後も、ローカル MCP は SQLite から直接コンテキストを提供します。',

    'action.scanNow': '今すぐスキャン',
    'action.continueInOther': '他のエージェントで続ける',
    'action.pin': 'ピン留め',
    'action.unpin': 'ピン留めを解除',
    'action.star': 'お気に入りに追加',
    'action.unstar': 'お気に入りから削除',
    'action.rename': 'タイトルを変更',
    'action.save': '保存',
    'action.cancel': 'キャンセル',
    'action.deleteLocal': 'Quorvel から削除',
    'action.configureMcp': 'MCP を設定',
    'action.removeMcp': 'MCP を削除',
    'action.refineM3': '詳細抽出',
    'action.reRefine': '再抽出',
    'action.close': '閉じる',

    'refine.modalTitle': 'ローカル CLI で詳細抽出',
    'refine.quotaNotice':
      'ローカルの {cli} を呼び出し、ご自身の CLI サブスクリプション枠を使用します。送信されるのはマスク済みのテキストのみで、結果はローカルにキャッシュされすぐに再利用できます。',
    'refine.selectCli': 'ローカル CLI エンジン',
    'refine.running': '{cli} で抽出中…',
    'refine.start': '詳細抽出を実行',
    'refine.noCliTitle': '対応するローカル CLI が見つかりません',
    'refine.noCliBody':
      'Claude Code CLI または Codex CLI をローカルにインストールしてサインインすると、必要なときに詳細なメモリ抽出を行えます。ルールベースの Context Pack は引き続き無料で使えます。',
    'refine.recheckCli': 'CLI を再検出',
    'refine.failed': '抽出を完了できませんでした（{code}）。既存のルールベースの Context Pack には影響ありません。',
    'refine.savedToast': 'メモリカードをローカルに保存しました。',

    'memory.staleNotice': 'このカードの作成後に、会話に新しいメッセージが追加されています。',
    'memory.goalLabel': '目的と背景',
    'memory.decisionsLabel': '合意した決定事項（1 行に 1 つ）',
    'memory.constraintsLabel': '主な制約（1 行に 1 つ）',
    'memory.openQuestionsLabel': '未解決の課題と次のステップ（1 行に 1 つ）',
    'memory.emptyTitle': 'メモリカードはまだありません',
    'memory.emptyBody':
      '会話には既定で無料のルールパックが使われます。「詳細抽出」をクリックすると、ローカル CLI で決定事項と制約を構造化して抽出します。',
    'memory.badgeRefined': '抽出済み',

    'thread.new': '新しいスレッド',
    'thread.newPlaceholder': 'スレッドまたはプロジェクトのタイトル…',
    'thread.emptyList':
      'タスクスレッドはまだありません。エージェント間で引き継ぐと会話が自動的につながります。手動で作成することもできます。',
    'thread.assignLabel': 'タスクスレッド',
    'thread.unassigned': 'スレッドなし',
    'thread.removeFromThread': 'スレッドから外す',
    'thread.mergeInto': '統合先…',
    'thread.originAutoPush': '自動送信',
    'thread.originAutoPull': 'MCP 取得',
    'thread.originManual': '手動',
    'thread.nodesCount': '{count} 件の会話',
    'thread.emptyTimeline':
      'この会話はまだエージェント横断のスレッドに含まれていません。スレッドに割り当てるか、他のエージェントに引き継いで A → B → C のチェーンを始めましょう。',

    'delivery.mcpGuide': 'MCP',
    'delivery.webInject': '自動入力',
    'delivery.clipboard': 'クリップボード',

    'handoff.menuTitle': 'この会話を続ける場所…',
    'handoff.currentSource': '現在のソース',
    'handoff.copiedMcpGuide':
      '引き継ぎプロンプトをコピーし、{target} を開きました。⌘V で送信すると MCP 経由でコンテキストを取得します。',
    'handoff.copiedClipboard': 'コンテキストをクリップボードにコピーし、{target} を開きました。⌘V で貼り付けてください。',
    'handoff.copiedOnly': 'コンテキストをクリップボードにコピーしました。{target} を開いて ⌘V で貼り付けてください。',
    'handoff.previewTitle': '{target} に送る前に確認',
    'handoff.previewCloudWarning':
      'ローカルの {source} からクラウドの {target} へコンテキストを送ります。シークレットがマスクされていることを確認してください。',
    'handoff.previewRedactedCount': '{count} 件のシークレットパターンを自動でマスクしました',
    'handoff.previewNoSecrets': '一般的なシークレットパターンは検出されませんでした',
    'handoff.previewRedactionOff': 'マスキングはオフです：シークレットとトークンはそのまま送信されます',
    'handoff.previewDesensitizeToggle': 'シークレットとトークンを自動マスク',
    'handoff.previewAlwaysAsk': 'クラウドへ送る前に必ずプレビューを表示',
    'handoff.previewConfirm': '確認して {target} を開く',

    'mcp.modalTitle': '{source} のローカル MCP を自動設定',
    'mcp.modalBody':
      'Quorvel はタイムスタンプ付きのバックアップを作成してから、quorvel_handoff を {path} に安全にマージします。他の MCP サーバーと設定はそのまま残ります。',
    'mcp.modalConfirm': 'バックアップして設定を書き込む',
    'mcp.configuredToast': '{source} に MCP を設定しました。必要に応じてクライアントを再起動してください。',
    'mcp.removedToast': '{source} から Quorvel の MCP エントリを削除しました。',
    'mcp.errorToast': '{source} の設定を更新できませんでした（{code}）。下の手動設定スニペットを使ってください。',

    'delete.confirmTitle': 'Quorvel から削除しますか？',
    'delete.confirmBody':
      'Quorvel のローカルデータベースから項目を削除するだけです。ディスク上の {source} の元ファイルが変更・削除されることはありません。',

    'detail.tabMessages': '会話ログ',
    'detail.tabMemory': 'メモリカード',
    'detail.tabTimeline': '引き継ぎタイムライン',
    'detail.messagesCount': '{count} 件のメッセージ',
    'detail.redactedBadge': '{count} 件マスク済み',
    'detail.noteLabel': '個人メモ',
    'detail.notePlaceholder': 'この会話へのメモやリマインダーを追加…',
    'detail.emptySelection': '会話を選択すると、内容を確認したり他のエージェントで続けたりできます。',
    'detail.emptyList': '会話はまだありません。左側でローカルエージェントのスイッチをオンにして「今すぐスキャン」をクリックしてください。',
    'detail.emptyListScanFailed': '会話はまだありません。{sources} の前回のスキャンに失敗しました。左側の赤い点で理由を確認できます。',
    'detail.noMatches': '「{query}」に一致する会話はありません。',

    'error.switchSource': '{source} を切り替えられませんでした: {code}',
    'error.handoff': '引き継げませんでした: {code}',
    'error.register': 'ホストを登録できませんでした: {code}',
    'error.change': '変更を保存できませんでした: {code}',
    'error.memoryCard': 'メモリカードを保存できませんでした: {code}',
    'error.thread': 'タスクスレッドを更新できませんでした: {code}',
    'error.delete': 'Quorvel から削除できませんでした: {code}',
    'error.mcp': '{source} の設定を更新できませんでした: {code}',

    'scanError.scan_failed': 'フォルダーを読み取れません',
    'scanError.disk_full': 'ディスクがいっぱいです',
    'scanError.storage_error': 'Quorvel のローカルデータベースに書き込めません',

    'scanProblem.linked_agent_folder':
      '{path} はシンボリックリンクです。エージェントのフォルダーはリンクを経由せずに到達できる場合のみ読み取ります（{variable} を実際のフォルダーに設定してください）',
    'scanProblem.linked_sessions_folder':
      '{path} はシンボリックリンクです。エージェントのフォルダーはリンクを経由せずに到達できる場合のみ読み取ります（{variable}={detail} と設定するか、リンクの場所に実際のフォルダーを置いてください）',
    'scanProblem.linked_sessions_folder_in_place':
      '{path} はシンボリックリンクです。エージェントのフォルダーはリンクを経由せずに到達できる場合のみ読み取ります（リンクの場所に実際のフォルダーを置いてください）',
    'scanProblem.linked': '{path} はシンボリックリンクです。リンク経由の会話は読み取りません（リンクの場所にリンク先を置いてください）',
    'scanProblem.too_large': '{path} は {detail} を超えています。これより大きい会話ファイルは読み取りません',
    'scanProblem.changed': '{path} は読み取り中に変更されました。次回のスキャンで再び読み取ります',
    'scanProblem.hard_links': '{path} には複数のハードリンクがあります。このようなファイルは読み取りません（専用のコピーに置き換えてください）',
    'scanProblem.not_a_file': '{path} は通常のファイルではありません',
    'scanProblem.error': '{path} を読み取れませんでした: {detail}',

    'role.user': 'ユーザー',
    'role.assistant': 'アシスタント',

    ...PRODUCT_NAMES,
  },
  linux: {
    'search.placeholder': 'エージェント横断で会話を検索（Ctrl+K）',
    'handoff.copiedMcpGuide':
      '引き継ぎプロンプトをコピーし、{target} を開きました。Ctrl+V で送信すると MCP 経由でコンテキストを取得します。',
    'handoff.copiedClipboard':
      'コンテキストをクリップボードにコピーし、{target} を開きました。Ctrl+V で貼り付けてください。',
    'handoff.copiedOnly': 'コンテキストをクリップボードにコピーしました。{target} を開いて Ctrl+V で貼り付けてください。',
    'settings.trayHint':
      'メインウィンドウを閉じても Quorvel はシステムトレイに残ります。完全に終了しても、ローカル MCP は SQLite から直接コンテキストを提供します。',
  },
};
