// The top bar: brand, the search field and the scan and settings buttons.

import { RefreshCw, Search, Settings, ShieldCheck, X } from 'lucide-react';
import { translate } from '../i18n';

export interface TopBarProps {
  locale: string;
  searchText: string;
  scanning: boolean;
  onSearchText: (text: string) => void;
  onScan?: () => void;
  onOpenSettings?: () => void;
}

export function TopBar({ locale, searchText, scanning, onSearchText, onScan, onOpenSettings }: TopBarProps) {
  return (
    <header className="topbar">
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
          type="text"
          value={searchText}
          placeholder={translate(locale, 'search.placeholder')}
          onChange={(event) => onSearchText(event.target.value)}
        />
        {searchText !== '' && (
          <button type="button" className="icon-btn" onClick={() => onSearchText('')}>
            <X size={13} />
          </button>
        )}
      </div>
      <div className="topbar-right">
        <button type="button" className="btn secondary" disabled={scanning} onClick={onScan}>
          <RefreshCw size={14} className={scanning ? 'spin' : undefined} />
          {translate(locale, scanning ? 'status.scanning' : 'action.scanNow')}
        </button>
        <button type="button" className="icon-btn" onClick={onOpenSettings}>
          <Settings size={16} />
        </button>
      </div>
    </header>
  );
}
