// The list header: path and title, the search field (Ctrl+K / Cmd+K), refreshing, uploading a
// file and the record button or the running recording's chip; below, the folder's description
// and its subfolders as chips (drop targets for dragged rows).
import { useQuery } from '@tanstack/react-query';
import { Folder as FolderIcon, Mic, RefreshCw, Search, Upload, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { organizationsQuery } from '../app/recordings';
import { type Folder, foldersQuery, workspaceDisplayName } from '../app/workspaces';
import { RecordingChip } from '../recording/RecordingChip';
import { useDrag } from '../stores/drag';
import { useRecording } from '../stores/recording';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import { type ListScope, useWorkspace } from '../stores/workspace';
import { chipsShown, folderPlace, headerPath } from './moveRules';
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

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return width;
}

function FolderChips({ folders }: { folders: readonly Folder[] }) {
  const { t } = useTranslation('conferences');
  const width = useWindowWidth();
  const [unfolded, setUnfolded] = useState(false);
  const hovered = useDrag((s) => (s.items.length > 0 ? s.target : null));
  const fit = chipsShown(width, folders.length);
  const shown = unfolded ? folders : folders.slice(0, fit);
  return (
    <div className="mk-folder-chips" data-testid="folder-chips">
      {shown.map((f) => (
        <button
          key={f.guid}
          type="button"
          className="mk-chip mk-folder-chip"
          data-testid="folder-chip"
          data-guid={f.guid}
          data-drop-folder={f.guid}
          data-drop-hover={hovered === f.guid}
          onClick={() => useWorkspace.getState().setScope({ kind: 'folder', folderGuid: f.guid })}
        >
          <FolderIcon size={14} aria-hidden />
          <span className="mk-folder-chip-name">{f.name}</span>
          {typeof f.transcripts_count === 'number' && <span className="mk-folder-chip-count">{f.transcripts_count}</span>}
        </button>
      ))}
      {folders.length > fit && (
        <button type="button" className="mk-chip mk-chips-more" data-testid="chips-more" onClick={() => setUnfolded(!unfolded)}>
          {unfolded ? t('head.fold') : t('head.more', { count: folders.length - fit })}
        </button>
      )}
    </div>
  );
}

export function ListHeader({ scope, fetching, onRefresh }: { scope: ListScope; fetching: boolean; onRefresh: () => void }) {
  const { t } = useTranslation('conferences');
  const { t: tc } = useTranslation();
  const storedName = useWorkspace((s) => s.activeOrgName);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const userId = useSession((s) => (s.user as { id?: number | string } | null)?.id ?? null);
  const organizations = useQuery({ ...organizationsQuery, enabled: false });
  const org = organizations.data?.find((o) => o.guid === orgGuid);
  const workspaceName = org ? workspaceDisplayName(org, userId, t('head.personal')) : storedName;
  const folderGuid = scope.kind === 'folder' || scope.kind === 'search' ? scope.folderGuid : null;
  const folders = useQuery({ ...foldersQuery(orgGuid), enabled: !!orgGuid && folderGuid !== null });
  const place = folderGuid !== null ? folderPlace(folders.data ?? [], folderGuid) : null;
  const path = headerPath(workspaceName, place);
  const title = folderGuid === null ? tc('nav.all') : (place?.folder.name ?? tc('views.list'));
  const description = place?.folder.description?.trim() ?? '';
  const recordingIdle = useRecording((s) => s.status === 'idle');
  const record = () => {
    useRecording.getState().patch({
      pendingTarget: { orgGuid, folderGuid: scope.kind === 'folder' ? scope.folderGuid : null },
    });
    useView.getState().setView('recording');
  };
  return (
    <>
      <div className="mk-list-head">
        <div className="mk-list-heading">
          {path !== '' && <p className="mk-muted mk-eyebrow" data-testid="list-path">{path}</p>}
          <h1 className="mk-view-title" data-testid="list-title">
            {title}
          </h1>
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
      {description !== '' && (
        <p className="mk-list-description mk-muted" data-testid="list-description">
          {description}
        </p>
      )}
      {place && place.children.length > 0 && <FolderChips key={place.folder.guid} folders={place.children} />}
    </>
  );
}
