// The settings dialog. It has no save button: each control applies its
// change at once through `onChange`, which saves the settings with that one
// field replaced, or runs its own action. The controls show the settings as
// last stored, so a control moves only once the saved settings come back.
// Its closing hint says what closing the window does in this session: the
// tray keeps the application, or, without a tray host, closing quits it.

import { Check } from 'lucide-react';
import { shellHasTrayHost } from '../bridge';
import { LANGUAGE_NAMES, sourceLabel, translate, type TextKey } from '../i18n';
import type { AppSourceInfo, DesktopSettings, ExtensionConnectionStatus, ReleaseLocale } from '../records';
import { CheckboxRow, Modal } from './Modal';

export const BUDGET_MIN = 2048;
export const BUDGET_MAX = 32000;
export const BUDGET_STEP = 1024;

type Flag = 'autostart' | 'desensitizeDefault' | 'alwaysPreviewBeforePush';

const FLAGS: ReadonlyArray<[Flag, TextKey]> = [
  ['autostart', 'settings.autostart'],
  ['desensitizeDefault', 'settings.desensitizeDefault'],
  ['alwaysPreviewBeforePush', 'settings.alwaysPreview'],
];

export interface SettingsDialogProps {
  locale: string;
  settings: DesktopSettings;
  localSources: AppSourceInfo[];
  extensionStatus: ExtensionConnectionStatus | null;
  extensionIdInput: string;
  onChange: (change: Partial<DesktopSettings>) => void;
  onConfigureMcp: (sourceId: AppSourceInfo['id']) => void;
  onRemoveMcp: (sourceId: AppSourceInfo['id']) => void;
  onExtensionIdInput: (text: string) => void;
  onRegisterExtension: () => void;
  onClose: () => void;
}

export function SettingsDialog(props: SettingsDialogProps) {
  const { locale, settings, onChange } = props;
  const t = (key: TextKey) => translate(locale, key);
  return (
    <Modal locale={locale} wide title={t('settings.title')} onClose={props.onClose}>
      <div className="settings-grid">
        <div className="setting-item">
          <div>
            <div className="setting-label">{t('settings.language')}</div>
            <div className="setting-hint">{t('settings.languageHint')}</div>
          </div>
          <select
            value={settings.locale}
            aria-label={t('settings.language')}
            onChange={(event) => onChange({ locale: event.target.value as ReleaseLocale })}
          >
            {LANGUAGE_NAMES.map(({ tag, name }) => (
              <option key={tag} value={tag}>
                {name}
              </option>
            ))}
          </select>
        </div>

        {FLAGS.map(([field, key]) => (
          <CheckboxRow key={field} checked={settings[field]} onChange={(checked) => onChange({ [field]: checked })}>
            {t(key)}
          </CheckboxRow>
        ))}

        <div className="setting-item">
          <span>
            {t('settings.defaultBudget')}: <strong>{settings.defaultMaxChars}</strong>
          </span>
          <input
            type="range"
            min={BUDGET_MIN}
            max={BUDGET_MAX}
            step={BUDGET_STEP}
            value={settings.defaultMaxChars}
            aria-label={t('settings.defaultBudget')}
            onChange={(event) => onChange({ defaultMaxChars: Number(event.target.value) })}
          />
        </div>

        <McpSection {...props} />
        <ExtensionSection {...props} />

        <div className="tray-hint">{t(shellHasTrayHost() ? 'settings.trayHint' : 'settings.trayHintNoTray')}</div>
      </div>
    </Modal>
  );
}

function McpSection({ locale, localSources, onConfigureMcp, onRemoveMcp }: SettingsDialogProps) {
  return (
    <div className="mcp-settings-section">
      <div className="setting-label">{translate(locale, 'settings.mcpSection')}</div>
      {localSources
        .filter((source) => source.mcpSupported)
        .map((source) => (
          <div className="mcp-row" key={source.id}>
            <span className="mcp-row-name">
              {sourceLabel(locale, source.id)}
              {source.mcpConfigured && (
                <span className="pill ok">
                  <Check size={11} /> MCP
                </span>
              )}
            </span>
            <span className="mcp-row-actions">
              <button type="button" className="btn secondary small" onClick={() => onConfigureMcp(source.id)}>
                {translate(locale, 'action.configureMcp')}
              </button>
              {source.mcpConfigured && (
                <button type="button" className="btn ghost small" onClick={() => onRemoveMcp(source.id)}>
                  {translate(locale, 'action.removeMcp')}
                </button>
              )}
            </span>
          </div>
        ))}
    </div>
  );
}

function ExtensionSection(props: SettingsDialogProps) {
  const { locale, extensionStatus } = props;
  const detected = extensionStatus?.browsers.filter((browser) => browser.detected) ?? [];
  return (
    <div className="mcp-settings-section">
      <div className="setting-label">{translate(locale, 'settings.extensionSection')}</div>
      <div className="note-row">
        <input
          type="text"
          value={props.extensionIdInput}
          placeholder={translate(locale, 'settings.extensionIdPlaceholder')}
          spellCheck={false}
          onChange={(event) => props.onExtensionIdInput(event.target.value)}
        />
        <button type="button" className="btn secondary small" onClick={props.onRegisterExtension}>
          {translate(locale, 'settings.extensionRegister')}
        </button>
      </div>
      {detected.length > 0 && (
        <div className="browser-pills">
          {detected.map((browser) =>
            browser.registered ? (
              <span className="pill ok" key={browser.browser}>
                <Check size={11} /> {browser.browser}
              </span>
            ) : (
              <span className="pill subtle" key={browser.browser}>
                {' '}
                {browser.browser}
              </span>
            ),
          )}
        </div>
      )}
    </div>
  );
}
