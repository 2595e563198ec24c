// Simplified Chinese texts.

import { PRODUCT_NAMES, type Language } from './en';

export const SIMPLIFIED_CHINESE: Language = {
  texts: {
    'brand.name': 'Quorvel',

    'nav.byApp': '按应用',
    'nav.byThread': '按任务线',
    'nav.allConversations': '全部对话',
    'nav.localApps': '本地 Agent',
    'nav.cloudApps': '云端网页 AI',

    'search.placeholder': '跨 Agent 搜索对话（⌘K）',
    'search.clear': '清除搜索',

    'filter.all': '全部',
    'filter.pinned': '已置顶',
    'filter.favorited': '已收藏',

    'status.localOnly': '纯本地存储',
    'status.scanning': '正在扫描…',
    'status.synced': '已同步',
    'status.mcpReady': 'MCP {ready}/{total}',
    'status.extensionConnected': '扩展已连接',
    'status.extensionDisconnected': '扩展未连接',
    'status.notInstalled': '未检测到',
    'status.pushOnly': '仅推送',
    'status.readOnlyNotice': '只读扫描 · 绝不修改 Agent 的原始文件',

    'settings.extensionSection': 'Chrome 扩展本地桥接（Native Messaging）',
    'settings.extensionIdPlaceholder': 'Chrome 扩展 ID（32 位字母，可在 chrome://extensions 复制）',
    'settings.extensionRegister': '注册主机',
    'settings.extensionRegisteredToast': '已为检测到的浏览器注册 Native Messaging 主机。',
    'settings.extensionRegisterError': '请输入有效的 Chrome 扩展 ID（字母或数字）。',
    'settings.title': '偏好设置',
    'settings.language': '界面与接力语言',
    'settings.languageHint': '应用于桌面界面、浏览器扩展、接力引导提示词和 Context Pack 标题。',
    'settings.autostart': '登录时启动 Quorvel',
    'settings.desensitizeDefault': '默认自动脱敏密钥',
    'settings.alwaysPreview': '发送到其他 Agent 前始终预览',
    'settings.defaultBudget': '默认 Context Pack 预算（字符数）',
    'settings.mcpSection': '本地 MCP 集成',
    'settings.trayHint':
      '关闭主窗口后，Quorvel 会继续留在 macOS 菜单栏中。即使完全退出，本地 MCP 仍会直接从 SQLite 提供上下文。',
    'settings.trayHintNoTray': '关闭主窗口会退出 Quorvel。即使退出后，本地 MCP 仍会直接从 SQLite 提供上下文。',

    'action.scanNow': '立即扫描',
    'action.continueInOther': '到其他 Agent 继续聊',
    'action.pin': '置顶',
    'action.unpin': '取消置顶',
    'action.star': '收藏',
    'action.unstar': '取消收藏',
    'action.rename': '重命名标题',
    'action.save': '保存',
    'action.cancel': '取消',
    'action.deleteLocal': '从 Quorvel 移除',
    'action.configureMcp': '配置 MCP',
    'action.removeMcp': '移除 MCP',
    'action.refineM3': '深度提炼',
    'action.reRefine': '重新提炼',
    'action.close': '关闭',

    'refine.modalTitle': '使用本地 CLI 深度提炼',
    'refine.quotaNotice':
      '这会调用你本地的 {cli}，消耗你自己的 CLI 订阅额度。只会发送脱敏后的文本；结果缓存在本地，可随时复用。',
    'refine.selectCli': '本地 CLI 引擎',
    'refine.running': '正在使用 {cli} 提炼…',
    'refine.start': '开始深度提炼',
    'refine.noCliTitle': '未检测到受支持的本地 CLI',
    'refine.noCliBody':
      '在本机安装并登录 Claude Code CLI 或 Codex CLI 后，即可按需深度提取记忆。基于规则的 Context Pack 仍可零成本使用。',
    'refine.recheckCli': '重新检测 CLI',
    'refine.failed': '提炼未完成（{code}）。现有的基于规则的 Context Pack 不受影响。',
    'refine.savedToast': '记忆卡片已保存到本地。',

    'memory.staleNotice': '生成此卡片后，对话又有了新消息。',
    'memory.goalLabel': '目标与背景',
    'memory.decisionsLabel': '已达成的决定（每行一条）',
    'memory.constraintsLabel': '关键约束（每行一条）',
    'memory.openQuestionsLabel': '待解决问题与下一步（每行一条）',
    'memory.emptyTitle': '还没有记忆卡片',
    'memory.emptyBody': '对话默认使用零成本的规则包。点击“深度提炼”，用本地 CLI 提取结构化的决定和约束。',
    'memory.badgeRefined': '已提炼',

    'thread.new': '新建任务线',
    'thread.newPlaceholder': '任务线或项目标题…',
    'thread.emptyList': '还没有任务线。跨 Agent 接力时会自动关联对话，也可以手动创建。',
    'thread.assignLabel': '任务线',
    'thread.unassigned': '无任务线',
    'thread.removeFromThread': '移出任务线',
    'thread.mergeInto': '合并到…',
    'thread.originAutoPush': '自动推送',
    'thread.originAutoPull': 'MCP 拉取',
    'thread.originManual': '手动',
    'thread.nodesCount': '{count} 个对话',
    'thread.emptyTimeline':
      '此对话尚未加入跨 Agent 任务线。把它分配到任务线，或接力到其他 Agent，即可开始 A → B → C 链条。',

    'delivery.mcpGuide': 'MCP 接手',
    'delivery.webInject': '自动注入',
    'delivery.clipboard': '剪贴板',

    'handoff.menuTitle': '在以下位置继续此对话…',
    'handoff.currentSource': '当前来源',
    'handoff.copiedMcpGuide': '已复制接力提示词并打开 {target}。按 ⌘V 发送，即可通过 MCP 拉取上下文。',
    'handoff.copiedClipboard': '上下文已复制到剪贴板，并已打开 {target}。按 ⌘V 粘贴。',
    'handoff.copiedOnly': '上下文已复制到剪贴板。请打开 {target} 并按 ⌘V 粘贴。',
    'handoff.previewTitle': '发送到 {target} 前预览',
    'handoff.previewCloudWarning': '这会把本地 {source} 的上下文发送到云端 {target}。请检查并确认密钥已被遮盖。',
    'handoff.previewRedactedCount': '已自动脱敏 {count} 处密钥',
    'handoff.previewNoSecrets': '未检测到常见的密钥',
    'handoff.previewRedactionOff': '已关闭脱敏：密钥和令牌将原样发送',
    'handoff.previewDesensitizeToggle': '自动脱敏密钥和令牌',
    'handoff.previewAlwaysAsk': '发送到云端前始终显示预览',
    'handoff.previewConfirm': '确认并打开 {target}',

    'mcp.modalTitle': '为 {source} 自动配置本地 MCP',
    'mcp.modalBody':
      'Quorvel 会先创建带时间戳的备份，再把 quorvel_handoff 安全合并到 {path}。其他 MCP 服务器和设置保持不变。',
    'mcp.modalConfirm': '备份并写入配置',
    'mcp.configuredToast': '已为 {source} 配置 MCP。如有需要，请重启客户端。',
    'mcp.removedToast': '已从 {source} 移除 Quorvel 的 MCP 条目。',
    'mcp.errorToast': '无法更新 {source} 的配置（{code}）。请使用下方的手动配置片段。',

    'delete.confirmTitle': '从 Quorvel 移除？',
    'delete.confirmBody': '这只会从 Quorvel 的本地数据库中移除该条目。磁盘上 {source} 的原始文件绝不会被修改或删除。',

    'detail.tabMessages': '对话记录',
    'detail.tabMemory': '记忆卡片',
    'detail.tabTimeline': '接力时间轴',
    'detail.messagesCount': '{count} 条消息',
    'detail.redactedBadge': '已脱敏 {count} 处',
    'detail.noteLabel': '个人备注',
    'detail.notePlaceholder': '为此对话添加备注或提醒…',
    'detail.emptySelection': '选择一个对话以查看详情，或到其他 Agent 继续。',
    'detail.emptyList': '还没有对话。请打开左侧某个本地 Agent 的开关，然后点击“立即扫描”。',
    'detail.noMatches': '没有与“{query}”匹配的对话。',

    'error.switchSource': '无法切换 {source}：{code}',
    'error.handoff': '无法接力：{code}',
    'error.register': '无法注册本地桥接：{code}',

    'role.user': '用户',
    'role.assistant': '助手',

    ...PRODUCT_NAMES,
    'app.doubao_work': '豆包工作',
  },
  linux: {
    'search.placeholder': '跨 Agent 搜索对话（Ctrl+K）',
    'handoff.copiedMcpGuide': '已复制接力提示词并打开 {target}。按 Ctrl+V 发送，即可通过 MCP 拉取上下文。',
    'handoff.copiedClipboard': '上下文已复制到剪贴板，并已打开 {target}。按 Ctrl+V 粘贴。',
    'handoff.copiedOnly': '上下文已复制到剪贴板。请打开 {target} 并按 Ctrl+V 粘贴。',
    'settings.trayHint':
      '关闭主窗口后，Quorvel 会继续留在系统托盘中。即使完全退出，本地 MCP 仍会直接从 SQLite 提供上下文。',
  },
};
