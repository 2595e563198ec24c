// The top bar: brand, the search field and the scan and settings buttons.
// Its own surface is the window's drag region (the shell reads the marker
// attribute); the elements inside it are not. On macOS the window's buttons
// sit over its left end, so the bar keeps that space free; on Linux the
// window has a title bar of its own and the bar starts at the edge
// (`data-platform` selects the style).

import { RefreshCw, Search, Settings, ShieldCheck, X } from 'lucide-react';
import type { Ref } from 'react';
import { shellPlatform } from '../bridge';
import { translate } from '../i18n';

export interface TopBarProps {
  locale: string;
  searchText: string;
  scanning: boolean;
  searchInput: Ref<HTMLInputElement>;
  onSearchText: (text: string) => void;
  onScan: () => void;
  onOpenSettings: () => void;
}

export function TopBar({ locale, searchText, scanning, searchInput, onSearchText, onScan, onOpenSettings }: TopBarProps) {
  return (
    <header className="topbar" data-drag-region="" data-platform={shellPlatform()}>
      <div className="topbar-left">
        <span className="brand-dot" />
        <span className="brand-title">{translate(locale, 'brand.name')}</span>
        <span className="pill local-pill">
          <ShieldCheck size={12} />
          {translate(locale, 'status.localOnly')}
        </span>
      </div>
      <div className="topbar-search">
        <Search size={14} className="search-icon" />
        <input
          ref={searchInput}
          type="text"
          value={searchText}
          spellCheck={false}
          placeholder={translate(locale, 'search.placeholder')}
          onChange={(event) => onSearchText(event.target.value)}
        />
        {searchText !== '' && (
          <button
            type="button"
            className="icon-btn"
            aria-label={translate(locale, 'search.clear')}
            onClick={() => onSearchText('')}
          >
            <X size={13} />
          </button>
        )}
      </div>
      <div className="topbar-right">
        <button type="button" className="btn secondary" disabled={scanning} onClick={onScan}>
          <RefreshCw size={14} className={scanning ? 'spin' : undefined} />
          {translate(locale, scanning ? 'status.scanning' : 'action.scanNow')}
        </button>
        <button
          type="button"
          className="icon-btn"
          aria-label={translate(locale, 'settings.title')}
          onClick={onOpenSettings}
        >
          <Settings size={16} />
        </button>
      </div>
    </header>
  );
}
