// The list header: path and title, the search field (Ctrl+K / Cmd+K), refreshing, uploading a
// file and the record button or the running recording's chip.
import { Mic, RefreshCw, Search, Upload, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { RecordingChip } from '../recording/RecordingChip';
import { useRecording } from '../stores/recording';
import { useView } from '../stores/view';
import { type ListScope, useWorkspace } from '../stores/workspace';
import { SEARCH_DEBOUNCE_MS } from './rules';

function SearchField() {
  const { t } = useTranslation('conferences');
  const stored = useWorkspace((s) => s.searchQuery);
  const [open, setOpen] = useState(stored !== '');
  const [value, setValue] = useState(stored);
  const input = useRef<HTMLInputElement>(null);

  // The text reaches the list 300 ms after the last key press.
  useEffect(() => {
    if (value === useWorkspace.getState().searchQuery) return;
    const timer = setTimeout(() => useWorkspace.getState().setSearchQuery(value), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [value]);
  // A search emptied elsewhere (a workspace change) empties the field.
  useEffect(() => {
    if (stored === '') setValue('');
  }, [stored]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'k' || e.key === 'K' || e.key === 'л' || e.key === 'Л')) {
        e.preventDefault();
        setOpen(true);
        setTimeout(() => input.current?.focus(), 0);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const clear = () => {
    setValue('');
    useWorkspace.getState().setSearchQuery('');
    input.current?.focus();
  };
  if (!open) {
    return (
      <button
        type="button"
        className="mk-icon-button"
        data-testid="search-open"
        title={t('list.search')}
        aria-label={t('list.search')}
        onClick={() => {
          setOpen(true);
          setTimeout(() => input.current?.focus(), 0);
        }}
      >
        <Search size={18} aria-hidden />
      </button>
    );
  }
  return (
    <span className="mk-list-search">
      <Search size={16} aria-hidden />
      <input
        ref={input}
        autoFocus
        data-testid="search-field"
        placeholder={t('list.search_placeholder')}
        aria-label={t('list.search_placeholder')}
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape' && value === '') setOpen(false);
        }}
      />
      {value !== '' && (
        <button type="button" className="mk-icon-button" title={t('list.search_clear')} aria-label={t('list.search_clear')} onClick={clear}>
          <X size={14} aria-hidden />
        </button>
      )}
    </span>
  );
}

export function ListHeader({ scope, fetching, onRefresh }: { scope: ListScope; fetching: boolean; onRefresh: () => void }) {
  const { t } = useTranslation('conferences');
  const { t: tc } = useTranslation();
  const workspaceName = useWorkspace((s) => s.activeOrgName);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const recordingIdle = useRecording((s) => s.status === 'idle');
  const record = () => {
    useRecording.getState().patch({
      pendingTarget: { orgGuid, folderGuid: scope.kind === 'folder' ? scope.folderGuid : null },
    });
    useView.getState().setView('recording');
  };
  return (
    <div className="mk-list-head">
      <div className="mk-list-heading">
        {workspaceName && <p className="mk-muted mk-eyebrow" data-testid="list-path">{workspaceName}</p>}
        <h1 className="mk-view-title">{scope.kind === 'all' ? tc('nav.all') : tc('views.list')}</h1>
      </div>
      <div className="mk-list-tools">
        <SearchField />
        <button
          type="button"
          className="mk-icon-button"
          data-testid="list-refresh"
          data-fetching={fetching}
          title={t('list.refresh')}
          aria-label={t('list.refresh')}
          onClick={onRefresh}
        >
          <RefreshCw size={18} aria-hidden className={fetching ? 'mk-spin' : undefined} />
        </button>
        <button type="button" className="mk-button mk-button-secondary" onClick={() => useView.getState().setView('upload')}>
          <Upload size={16} aria-hidden /> {t('list.upload')}
        </button>
        {recordingIdle ? (
          <button type="button" className="mk-button mk-button-primary" data-testid="list-record" onClick={record}>
            <Mic size={16} aria-hidden /> {t('list.record')}
          </button>
        ) : (
          <RecordingChip />
        )}
      </div>
    </div>
  );
}
