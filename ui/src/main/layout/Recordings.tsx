// The view "list": the recordings of the active workspace. Its loading always ends, in rows, in
// "nothing here", or in the failure with a retry.
import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import {
  type ConferenceItem,
  firstPageQuery,
  organizationsQuery,
  pageCount,
  readState,
  recordingsPhase,
} from '../app/recordings';
import { linkDrafts } from '../drafts/controller';
import { useDrafts } from '../drafts/store';
import { RecordingChip } from '../recording/RecordingChip';
import { useSession } from '../stores/session';
import { type ListScope, useWorkspace } from '../stores/workspace';

/** The workspaces and the first page of `scope`, with where their loading stands. */
export function useRecordings(scope: ListScope, searchQuery: string) {
  const signedIn = useSession((s) => s.user !== null);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const organizations = useQuery({ ...organizationsQuery, enabled: signedIn });
  // While a local draft is processing the list is asked again, so that the draft finds its recording.
  const draftProcessing = useDrafts((s) => s.drafts.some((d) => d.status === 'processing'));
  const page = useQuery({ ...firstPageQuery(orgGuid, scope, searchQuery), refetchInterval: draftProcessing ? 5_000 : false });
  useEffect(() => {
    if (Array.isArray(page.data?.items)) void linkDrafts(page.data.items);
  }, [page.data, draftProcessing]);
  const phase = recordingsPhase({
    workspaces: readState(organizations),
    workspaceCount: organizations.data?.length ?? 0,
    activeWorkspace: !!orgGuid,
    recordings: readState(page),
    rows: pageCount(page.data),
  });
  const retry = () => {
    if (organizations.isError) void organizations.refetch();
    // A page without a workspace would be asked for with no workspace at all.
    if (orgGuid && page.isError) void page.refetch();
  };
  return { phase, page: page.data, retry };
}

export function Placeholder({ testId }: { testId: string }) {
  return (
    <div className="mk-placeholder-rows" aria-busy data-testid={testId}>
      {[0, 1, 2, 3].map((i) => (
        <div key={i} className="mk-placeholder-row" />
      ))}
    </div>
  );
}

function itemTitle(item: ConferenceItem): string | null {
  const title = item.topic || item.conference?.topic;
  return typeof title === 'string' && title !== '' ? title : null;
}

export function Recordings() {
  const { t } = useTranslation('conferences');
  const { t: tc } = useTranslation();
  const scope = useWorkspace((s) => s.listScope);
  const searchQuery = useWorkspace((s) => s.searchQuery);
  const { phase, page, retry } = useRecordings(scope, searchQuery);
  const items = Array.isArray(page?.items) ? page.items : [];
  return (
    <section className="mk-view" data-view="list" data-phase={phase}>
      <div className="mk-list-head">
        <h1 className="mk-view-title">{scope.kind === 'all' ? tc('nav.all') : tc('views.list')}</h1>
        <RecordingChip />
      </div>
      {phase === 'loading' && <Placeholder testId="list-loading" />}
      {phase === 'failed' && (
        <div className="mk-list-state" role="alert" data-testid="list-failed">
          <p>{t('list.load_failed')}</p>
          <button type="button" className="mk-button mk-button-secondary" onClick={retry}>
            {t('list.retry')}
          </button>
        </div>
      )}
      {phase === 'empty' && (
        <p className="mk-list-state mk-muted" data-testid="list-empty">
          {scope.kind === 'folder' ? t('list.empty_folder') : t('list.empty')}
        </p>
      )}
      {phase === 'rows' && (
        <ul className="mk-rows" data-testid="list-rows">
          {items.map((item, i) => (
            <li key={item.conference?.guid ?? item.id ?? i} className="mk-row">
              {itemTitle(item) ?? t('untitled')}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
