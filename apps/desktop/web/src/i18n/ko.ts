// Korean texts.

import { PRODUCT_NAMES, type Language } from './en';

export const KOREAN: Language = {
  texts: {
    'brand.name': 'Quorvel',

    'nav.byApp': '앱별',
    'nav.byThread': '작업선별',
    'nav.allConversations': '전체 대화',
    'nav.localApps': '로컬 에이전트',
    'nav.cloudApps': '클라우드 웹 AI',

    'search.placeholder': '에이전트 전체에서 대화 검색 (⌘K)',
    'search.clear': '검색어 지우기',

    'filter.all': '전체',
    'filter.pinned': '고정됨',
    'filter.favorited': '즐겨찾기',

    'status.localOnly': '로컬 전용',
    'status.scanning': '스캔 중…',
    'status.synced': '동기화됨',
    'status.scanFailed': '{sources}을(를) 스캔하지 못했습니다',
    'status.lastScanFailed': '마지막 스캔 실패: {reason}',
    'status.syncedWithSkips': '동기화됨. {sources}의 일부 파일은 읽지 않았습니다',
    'status.lastScanSkipped': '마지막 스캔에서 파일 또는 폴더 {count}개를 건너뛰었습니다',
    'status.moreSkipped': '…외 {count}개',
    'status.skippedBadge': '{count}개 건너뜀',
    'status.fileLimitReached': '마지막 스캔은 한 번에 읽는 파일 수 한도에서 멈췄습니다. 다음 스캔에서 이어서 읽습니다',
    'status.mcpReady': 'MCP {ready}/{total}',
    'status.extensionConnected': '확장 프로그램 연결됨',
    'status.extensionDisconnected': '확장 프로그램 연결 안 됨',
    'status.notInstalled': '감지되지 않음',
    'status.pushOnly': '푸시 전용',
    'status.readOnlyNotice': '읽기 전용 스캔 · 에이전트 원본 파일은 절대 수정하지 않습니다',

    'settings.extensionSection': 'Chrome 확장 프로그램 로컬 브리지 (Native Messaging)',
    'settings.extensionIdPlaceholder': 'Chrome 확장 프로그램 ID (영문자 32자, chrome://extensions에서 복사)',
    'settings.extensionRegister': '호스트 등록',
    'settings.extensionRegisteredToast': '감지된 브라우저에 Native Messaging 호스트를 등록했습니다.',
    'settings.extensionRegisterError': '올바른 Chrome 확장 프로그램 ID(영숫자)를 입력하세요.',
    'settings.title': '설정',
    'settings.language': '인터페이스 및 이어받기 언어',
    'settings.languageHint': '데스크톱 UI, 확장 프로그램, 이어받기 안내 프롬프트, Context Pack 머리글에 적용됩니다.',
    'settings.autostart': '로그인 시 Quorvel 실행',
    'settings.desensitizeDefault': '기본적으로 비밀 정보 자동 가림',
    'settings.alwaysPreview': '다른 에이전트로 보내기 전에 항상 미리 보기',
    'settings.defaultBudget': '기본 Context Pack 예산 (문자 수)',
    'settings.mcpSection': '로컬 MCP 연동',
    'settings.trayHint':
      '메인 창을 닫아도 Quorvel은 macOS 메뉴 막대에 남아 있습니다. 완전히 종료해도 로컬 MCP는 SQLite에서 바로 컨텍스트를 제공합니다.',
    'settings.trayHintNoTray': '메인 창을 닫으면 Quorvel이 종료됩니다. 종료된 후에도 로컬 MCP는 SQLite에서 직접 컨텍스트를 제공합니다.',

    'action.scanNow': '지금 스캔',
    'action.continueInOther': '다른 에이전트에서 이어서 대화',
    'action.pin': '고정',
    'action.unpin': '고정 해제',
    'action.star': '즐겨찾기',
    'action.unstar': '즐겨찾기 해제',
    'action.rename': '제목 변경',
    'action.save': '저장',
    'action.cancel': '취소',
    'action.deleteLocal': 'Quorvel에서 제거',
    'action.configureMcp': 'MCP 설정',
    'action.removeMcp': 'MCP 제거',
    'action.refineM3': '심층 정제',
    'action.reRefine': '다시 정제',
    'action.close': '닫기',

    'refine.modalTitle': '로컬 CLI로 심층 정제',
    'refine.quotaNotice':
      '로컬 {cli}을(를) 실행하며 본인의 CLI 구독 사용량을 사용합니다. 가림 처리된 텍스트만 전송되며, 결과는 로컬에 캐시되어 바로 다시 쓸 수 있습니다.',
    'refine.selectCli': '로컬 CLI 엔진',
    'refine.running': '{cli}(으)로 정제 중…',
    'refine.start': '심층 정제 실행',
    'refine.noCliTitle': '지원되는 로컬 CLI가 감지되지 않음',
    'refine.noCliBody':
      'Claude Code CLI 또는 Codex CLI를 로컬에 설치하고 로그인하면 필요할 때 심층 메모리 추출을 사용할 수 있습니다. 규칙 기반 Context Pack은 계속 무료로 사용할 수 있습니다.',
    'refine.recheckCli': 'CLI 다시 감지',
    'refine.failed': '정제가 완료되지 않았습니다 ({code}). 기존 규칙 기반 Context Pack에는 영향이 없습니다.',
    'refine.savedToast': '메모리 카드를 로컬에 저장했습니다.',

    'memory.staleNotice': '이 카드를 만든 뒤 대화에 새 메시지가 추가되었습니다.',
    'memory.goalLabel': '목표 및 맥락',
    'memory.decisionsLabel': '합의된 결정 (한 줄에 하나)',
    'memory.constraintsLabel': '주요 제약 (한 줄에 하나)',
    'memory.openQuestionsLabel': '미해결 질문 및 다음 단계 (한 줄에 하나)',
    'memory.emptyTitle': '아직 메모리 카드가 없습니다',
    'memory.emptyBody':
      '대화는 기본적으로 무료 규칙 팩을 사용합니다. 심층 정제를 눌러 로컬 CLI로 구조화된 결정과 제약을 추출하세요.',
    'memory.badgeRefined': '정제됨',

    'thread.new': '새 작업선',
    'thread.newPlaceholder': '작업선 또는 프로젝트 제목…',
    'thread.emptyList': '아직 작업선이 없습니다. 에이전트 간 이어받기를 하면 대화가 자동으로 연결되며, 직접 만들 수도 있습니다.',
    'thread.assignLabel': '작업선',
    'thread.unassigned': '작업선 없음',
    'thread.removeFromThread': '작업선에서 제거',
    'thread.mergeInto': '병합 대상…',
    'thread.originAutoPush': '자동 푸시',
    'thread.originAutoPull': 'MCP 가져오기',
    'thread.originManual': '수동',
    'thread.nodesCount': '대화 {count}개',
    'thread.emptyTimeline':
      '이 대화는 아직 에이전트 간 작업선에 속하지 않습니다. 작업선에 지정하거나 다른 에이전트로 이어받아 A → B → C 흐름을 시작하세요.',

    'delivery.mcpGuide': 'MCP',
    'delivery.webInject': '자동 삽입',
    'delivery.clipboard': '클립보드',

    'handoff.menuTitle': '이 대화를 이어서 진행할 곳…',
    'handoff.currentSource': '현재 소스',
    'handoff.copiedMcpGuide':
      '이어받기 프롬프트를 복사하고 {target}을(를) 열었습니다. ⌘V를 눌러 보내면 MCP로 컨텍스트를 가져옵니다.',
    'handoff.copiedClipboard': '컨텍스트를 클립보드에 복사하고 {target}을(를) 열었습니다. ⌘V를 눌러 붙여 넣으세요.',
    'handoff.copiedOnly': '컨텍스트를 클립보드에 복사했습니다. {target}을(를) 열고 ⌘V를 눌러 붙여 넣으세요.',
    'handoff.previewTitle': '{target}(으)로 보내기 전에 검토',
    'handoff.previewCloudWarning':
      '로컬 {source}의 컨텍스트를 클라우드 {target}(으)로 보냅니다. 비밀 정보가 가려졌는지 검토하고 확인하세요.',
    'handoff.previewRedactedCount': '비밀 정보 패턴 {count}개를 자동으로 가렸습니다',
    'handoff.previewNoSecrets': '일반적인 비밀 정보 패턴이 감지되지 않았습니다',
    'handoff.previewRedactionOff': '마스킹이 꺼져 있습니다: 비밀 정보와 토큰이 그대로 전송됩니다',
    'handoff.previewDesensitizeToggle': '비밀 정보와 토큰 자동 가림',
    'handoff.previewAlwaysAsk': '클라우드로 보내기 전에 항상 미리 보기 표시',
    'handoff.previewConfirm': '확인 후 {target} 열기',

    'mcp.modalTitle': '{source}의 로컬 MCP 자동 설정',
    'mcp.modalBody':
      'Quorvel은 타임스탬프가 붙은 백업을 만든 뒤 quorvel_handoff를 {path}에 안전하게 병합합니다. 다른 MCP 서버와 설정은 그대로 유지됩니다.',
    'mcp.modalConfirm': '백업 후 설정 쓰기',
    'mcp.configuredToast': '{source}에 MCP를 설정했습니다. 필요하면 클라이언트를 다시 시작하세요.',
    'mcp.removedToast': '{source}에서 Quorvel MCP 항목을 제거했습니다.',
    'mcp.errorToast': '{source} 설정을 업데이트하지 못했습니다 ({code}). 아래의 수동 설정 스니펫을 사용하세요.',

    'delete.confirmTitle': 'Quorvel에서 제거할까요?',
    'delete.confirmBody':
      'Quorvel의 로컬 데이터베이스에서 항목만 제거합니다. 디스크에 있는 {source} 원본 파일은 절대 수정되거나 삭제되지 않습니다.',

    'detail.tabMessages': '대화 내용',
    'detail.tabMemory': '메모리 카드',
    'detail.tabTimeline': '이어받기 타임라인',
    'detail.messagesCount': '메시지 {count}개',
    'detail.redactedBadge': '{count}개 가림',
    'detail.noteLabel': '개인 메모',
    'detail.notePlaceholder': '이 대화에 대한 메모나 알림을 추가하세요…',
    'detail.emptySelection': '대화를 선택해 살펴보거나 다른 에이전트에서 이어서 진행하세요.',
    'detail.emptyList': '아직 대화가 없습니다. 왼쪽에서 로컬 에이전트 스위치를 켜고 지금 스캔을 누르세요.',
    'detail.emptyListScanFailed': '아직 대화가 없습니다. {sources}의 마지막 스캔이 실패했습니다. 왼쪽의 빨간 점에서 이유를 확인하세요.',
    'detail.noMatches': '“{query}”와(과) 일치하는 대화가 없습니다.',

    'error.switchSource': '{source}을(를) 전환하지 못했습니다: {code}',
    'error.handoff': '이어받기를 하지 못했습니다: {code}',
    'error.register': '호스트를 등록하지 못했습니다: {code}',
    'error.change': '변경 사항을 저장하지 못했습니다: {code}',
    'error.memoryCard': '메모리 카드를 저장하지 못했습니다: {code}',
    'error.thread': '작업선을 업데이트하지 못했습니다: {code}',
    'error.delete': 'Quorvel에서 제거하지 못했습니다: {code}',
    'error.mcp': '{source} 설정을 업데이트하지 못했습니다: {code}',

    'scanError.scan_failed': '폴더를 읽을 수 없습니다',
    'scanError.disk_full': '디스크가 가득 찼습니다',
    'scanError.storage_error': 'Quorvel의 로컬 데이터베이스에 쓸 수 없습니다',

    'scanProblem.linked_agent_folder':
      '{path}은(는) 심볼릭 링크입니다. 에이전트 폴더는 링크를 거치지 않고 닿을 때만 읽습니다({variable}을(를) 실제 폴더로 설정하세요)',
    'scanProblem.linked_sessions_folder':
      '{path}은(는) 심볼릭 링크입니다. 에이전트 폴더는 링크를 거치지 않고 닿을 때만 읽습니다({variable}={detail}(으)로 설정하거나, 링크 자리에 실제 폴더를 두세요)',
    'scanProblem.linked_sessions_folder_in_place':
      '{path}은(는) 심볼릭 링크입니다. 에이전트 폴더는 링크를 거치지 않고 닿을 때만 읽습니다(링크 자리에 실제 폴더를 두세요)',
    'scanProblem.linked': '{path}은(는) 심볼릭 링크입니다. 링크를 거쳐 닿는 대화는 읽지 않습니다(링크 자리에 링크가 가리키는 대상을 두세요)',
    'scanProblem.too_large': '{path}이(가) {detail}보다 큽니다. 이보다 큰 대화 파일은 읽지 않습니다',
    'scanProblem.changed': '{path}이(가) 읽는 동안 바뀌었습니다. 다음 스캔에서 다시 읽습니다',
    'scanProblem.hard_links': '{path}에 하드 링크가 둘 이상 있습니다. 이런 파일은 읽지 않습니다(자체 사본으로 바꾸세요)',
    'scanProblem.not_a_file': '{path}은(는) 일반 파일이 아닙니다',
    'scanProblem.error': '{path}을(를) 읽지 못했습니다: {detail}',

    'role.user': '사용자',
    'role.assistant': '어시스턴트',

    ...PRODUCT_NAMES,
  },
  linux: {
    'search.placeholder': '에이전트 전체에서 대화 검색 (Ctrl+K)',
    'handoff.copiedMcpGuide':
      '이어받기 프롬프트를 복사하고 {target}을(를) 열었습니다. Ctrl+V를 눌러 보내면 MCP로 컨텍스트를 가져옵니다.',
    'handoff.copiedClipboard': '컨텍스트를 클립보드에 복사하고 {target}을(를) 열었습니다. Ctrl+V를 눌러 붙여 넣으세요.',
    'handoff.copiedOnly': '컨텍스트를 클립보드에 복사했습니다. {target}을(를) 열고 Ctrl+V를 눌러 붙여 넣으세요.',
    'settings.trayHint':
      '메인 창을 닫아도 Quorvel은 시스템 트레이에 남아 있습니다. 완전히 종료해도 로컬 MCP는 SQLite에서 바로 컨텍스트를 제공합니다.',
  },
};
