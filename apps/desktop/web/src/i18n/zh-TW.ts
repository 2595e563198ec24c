// Traditional Chinese texts.

import { PRODUCT_NAMES, type Language } from './en';

export const TRADITIONAL_CHINESE: Language = {
  texts: {
    'brand.name': 'Quorvel',

    'nav.byApp': '依應用',
    'nav.byThread': '依任務線',
    'nav.allConversations': '全部對話',
    'nav.localApps': '本機 Agent',
    'nav.cloudApps': '雲端網頁 AI',

    'search.placeholder': '跨 Agent 搜尋對話（⌘K）',
    'search.clear': '清除搜尋',

    'filter.all': '全部',
    'filter.pinned': '已置頂',
    'filter.favorited': '已收藏',

    'status.localOnly': '純本機儲存',
    'status.scanning': '正在掃描…',
    'status.synced': '已同步',
    'status.mcpReady': 'MCP {ready}/{total}',
    'status.extensionConnected': '擴充功能已連線',
    'status.extensionDisconnected': '擴充功能未連線',
    'status.notInstalled': '未偵測到',
    'status.pushOnly': '僅推送',
    'status.readOnlyNotice': '唯讀掃描 · 絕不修改 Agent 的原始檔案',

    'settings.extensionSection': 'Chrome 擴充功能本機橋接（Native Messaging）',
    'settings.extensionIdPlaceholder': 'Chrome 擴充功能 ID（32 個字母，可在 chrome://extensions 複製）',
    'settings.extensionRegister': '註冊主機',
    'settings.extensionRegisteredToast': '已為偵測到的瀏覽器註冊 Native Messaging 主機。',
    'settings.extensionRegisterError': '請輸入有效的 Chrome 擴充功能 ID（英數字元）。',
    'settings.title': '偏好設定',
    'settings.language': '介面與接力語言',
    'settings.languageHint': '套用於桌面介面、瀏覽器擴充功能、接力引導提示詞和 Context Pack 標題。',
    'settings.autostart': '登入時啟動 Quorvel',
    'settings.desensitizeDefault': '預設自動遮蔽密鑰',
    'settings.alwaysPreview': '傳送到其他 Agent 前一律預覽',
    'settings.defaultBudget': '預設 Context Pack 預算（字元數）',
    'settings.mcpSection': '本機 MCP 整合',
    'settings.trayHint':
      '關閉主視窗後，Quorvel 會繼續留在 macOS 選單列中。即使完全結束，本機 MCP 仍會直接從 SQLite 提供脈絡。',
    'settings.trayHintNoTray': '關閉主視窗會結束 Quorvel。即使結束後，本機 MCP 仍會直接從 SQLite 提供上下文。',

    'action.scanNow': '立即掃描',
    'action.continueInOther': '到其他 Agent 繼續聊',
    'action.pin': '置頂',
    'action.unpin': '取消置頂',
    'action.star': '收藏',
    'action.unstar': '取消收藏',
    'action.rename': '重新命名標題',
    'action.save': '儲存',
    'action.cancel': '取消',
    'action.deleteLocal': '從 Quorvel 移除',
    'action.configureMcp': '設定 MCP',
    'action.removeMcp': '移除 MCP',
    'action.refineM3': '深度提煉',
    'action.reRefine': '重新提煉',
    'action.close': '關閉',

    'refine.modalTitle': '使用本機 CLI 深度提煉',
    'refine.quotaNotice':
      '這會呼叫你本機的 {cli}，並使用你自己的 CLI 訂閱額度。只會傳送遮蔽後的文字；結果會快取在本機，可隨時重複使用。',
    'refine.selectCli': '本機 CLI 引擎',
    'refine.running': '正在使用 {cli} 提煉…',
    'refine.start': '開始深度提煉',
    'refine.noCliTitle': '未偵測到支援的本機 CLI',
    'refine.noCliBody':
      '在本機安裝並登入 Claude Code CLI 或 Codex CLI 後，即可依需求深度擷取記憶。以規則為基礎的 Context Pack 仍可零成本使用。',
    'refine.recheckCli': '重新偵測 CLI',
    'refine.failed': '提煉未完成（{code}）。現有以規則為基礎的 Context Pack 不受影響。',
    'refine.savedToast': '記憶卡片已儲存在本機。',

    'memory.staleNotice': '產生此卡片後，對話又有了新訊息。',
    'memory.goalLabel': '目標與脈絡',
    'memory.decisionsLabel': '已達成的決定（每行一項）',
    'memory.constraintsLabel': '關鍵限制（每行一項）',
    'memory.openQuestionsLabel': '待解問題與下一步（每行一項）',
    'memory.emptyTitle': '尚無記憶卡片',
    'memory.emptyBody': '對話預設使用零成本的規則包。點選「深度提煉」，即可用本機 CLI 擷取結構化的決定與限制。',
    'memory.badgeRefined': '已提煉',

    'thread.new': '新增任務線',
    'thread.newPlaceholder': '任務線或專案標題…',
    'thread.emptyList': '尚無任務線。跨 Agent 接力時會自動連結對話，也可以手動建立。',
    'thread.assignLabel': '任務線',
    'thread.unassigned': '無任務線',
    'thread.removeFromThread': '移出任務線',
    'thread.mergeInto': '合併到…',
    'thread.originAutoPush': '自動推送',
    'thread.originAutoPull': 'MCP 拉取',
    'thread.originManual': '手動',
    'thread.nodesCount': '{count} 個對話',
    'thread.emptyTimeline':
      '此對話尚未加入跨 Agent 任務線。將它指派到任務線，或接力到其他 Agent，即可開始 A → B → C 鏈結。',

    'delivery.mcpGuide': 'MCP 接手',
    'delivery.webInject': '自動注入',
    'delivery.clipboard': '剪貼簿',

    'handoff.menuTitle': '在以下位置繼續此對話…',
    'handoff.currentSource': '目前來源',
    'handoff.copiedMcpGuide': '已複製接力提示詞並開啟 {target}。按 ⌘V 送出，即可透過 MCP 拉取脈絡。',
    'handoff.copiedClipboard': '脈絡已複製到剪貼簿，並已開啟 {target}。按 ⌘V 貼上。',
    'handoff.copiedOnly': '脈絡已複製到剪貼簿。請開啟 {target} 並按 ⌘V 貼上。',
    'handoff.previewTitle': '傳送到 {target} 前預覽',
    'handoff.previewCloudWarning': '這會把本機 {source} 的脈絡傳送到雲端 {target}。請檢查並確認密鑰已被遮蔽。',
    'handoff.previewRedactedCount': '已自動遮蔽 {count} 處密鑰',
    'handoff.previewNoSecrets': '未偵測到常見的密鑰',
    'handoff.previewRedactionOff': '已關閉去識別化：密鑰和權杖將原樣傳送',
    'handoff.previewDesensitizeToggle': '自動遮蔽密鑰與權杖',
    'handoff.previewAlwaysAsk': '傳送到雲端前一律顯示預覽',
    'handoff.previewConfirm': '確認並開啟 {target}',

    'mcp.modalTitle': '為 {source} 自動設定本機 MCP',
    'mcp.modalBody':
      'Quorvel 會先建立附時間戳記的備份，再將 quorvel_handoff 安全合併到 {path}。其他 MCP 伺服器與設定維持不變。',
    'mcp.modalConfirm': '備份並寫入設定',
    'mcp.configuredToast': '已為 {source} 設定 MCP。如有需要，請重新啟動用戶端。',
    'mcp.removedToast': '已從 {source} 移除 Quorvel 的 MCP 項目。',
    'mcp.errorToast': '無法更新 {source} 的設定（{code}）。請使用下方的手動設定片段。',

    'delete.confirmTitle': '從 Quorvel 移除？',
    'delete.confirmBody': '這只會從 Quorvel 的本機資料庫移除此項目。磁碟上 {source} 的原始檔案絕不會被修改或刪除。',

    'detail.tabMessages': '對話記錄',
    'detail.tabMemory': '記憶卡片',
    'detail.tabTimeline': '接力時間軸',
    'detail.messagesCount': '{count} 則訊息',
    'detail.redactedBadge': '已遮蔽 {count} 處',
    'detail.noteLabel': '個人備註',
    'detail.notePlaceholder': '為此對話新增備註或提醒…',
    'detail.emptySelection': '選擇一則對話以檢視詳情，或到其他 Agent 繼續。',
    'detail.emptyList': '尚無對話。請開啟左側某個本機 Agent 的開關，然後點選「立即掃描」。',
    'detail.noMatches': '沒有與「{query}」相符的對話。',

    'error.switchSource': '無法切換 {source}：{code}',
    'error.handoff': '無法接力：{code}',
    'error.register': '無法註冊本機橋接：{code}',

    'role.user': '使用者',
    'role.assistant': '助手',

    ...PRODUCT_NAMES,
    'app.doubao_work': '豆包工作',
  },
  linux: {
    'search.placeholder': '跨 Agent 搜尋對話（Ctrl+K）',
    'handoff.copiedMcpGuide': '已複製接力提示詞並開啟 {target}。按 Ctrl+V 送出，即可透過 MCP 拉取脈絡。',
    'handoff.copiedClipboard': '脈絡已複製到剪貼簿，並已開啟 {target}。按 Ctrl+V 貼上。',
    'handoff.copiedOnly': '脈絡已複製到剪貼簿。請開啟 {target} 並按 Ctrl+V 貼上。',
    'settings.trayHint':
      '關閉主視窗後，Quorvel 會繼續留在系統匣中。即使完全結束，本機 MCP 仍會直接從 SQLite 提供脈絡。',
  },
};
