// The view "list": the recordings of the active workspace merged with the local drafts on their
// way there, page by page. Its loading always ends, in rows, in "nothing here", or in the failure
// with a retry.
import * as Dialog from '@radix-ui/react-dialog';
import { useInfiniteQuery, useQuery } from '@tanstack/react-query';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { openBilling } from '../app/billing';
import { queryClient } from '../app/queryClient';
import { conferencesQuery, organizationsQuery, readState, recordingsPhase, scopeKey } from '../app/recordings';
import { deleteDraft, linkDrafts, withToast } from '../drafts/controller';
import { type Draft, draftTitle } from '../drafts/rules';
import { useDrafts } from '../drafts/store';
import { GateBanner } from '../billing/GateBanner';
import { retentionOf } from '../billing/gate/rules';
import { useActiveGate } from '../billing/gate/useActiveGate';
import { deleteRecordings } from '../list/actions';
import { DragGhost, useRowDrag } from '../list/drag';
import { ListHeader } from '../list/ListHeader';
import { moveRecordings } from '../list/move';
import { MoveButton } from '../list/MovePicker';
import { DraftListRow, ItemRow } from '../list/RecordingRow';
import '../list/list.css';
import {
  type DayLabel,
  NO_SELECTION,
  POLL_MS,
  type Row,
  type Selection,
  clickSelect,
  deletionPlan,
  effectiveSearch,
  groupByDay,
  isLocked,
  itemGuid,
  loadedItems,
  mergeRows,
  needsPolling,
  newFailed,
} from '../list/rules';
import { useDrag } from '../stores/drag';
import { useSession } from '../stores/session';
import { type ListScope, useWorkspace } from '../stores/workspace';

/** The workspaces and the pages of `scope`, with where their loading stands. */
export function useRecordings(scope: ListScope, searchQuery: string) {
  const signedIn = useSession((s) => s.user !== null);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const organizations = useQuery({ ...organizationsQuery, enabled: signedIn });
  // While a local draft is processing the list is asked again, so that the draft finds its recording.
  const draftProcessing = useDrafts((s) => s.drafts.some((d) => d.status === 'processing'));
  const list = useInfiniteQuery({
    ...conferencesQuery(orgGuid, scope, searchQuery),
    refetchInterval: (q) => (draftProcessing || needsPolling(loadedItems(q.state.data?.pages), []) ? POLL_MS : false),
  });
  const items = useMemo(() => loadedItems(list.data?.pages), [list.data]);
  useEffect(() => {
    if (items.length > 0) void linkDrafts(items);
  }, [items, draftProcessing]);

  // New failed recordings have given their minutes back: the balances are read again.
  const failedSeen = useRef<{ key: string; seen: Set<string> } | null>(null);
  const listKey = `${orgGuid}|${scopeKey(scope)}|${effectiveSearch(searchQuery)}`;
  useEffect(() => {
    if (!list.data) return;
    const known = failedSeen.current?.key === listKey ? failedSeen.current.seen : null;
    const fresh = newFailed(known ?? new Set(), items);
    if (known && fresh.length > 0) void queryClient.invalidateQueries({ queryKey: ['organizations'] });
    failedSeen.current = { key: listKey, seen: new Set([...(known ?? []), ...fresh]) };
    // The workspace's counts and folders age with the list: stale ones are read again.
    void queryClient.refetchQueries({ queryKey: ['organization', orgGuid], stale: true, type: 'active' });
    void queryClient.refetchQueries({ queryKey: ['folders', orgGuid], stale: true, type: 'active' });
  }, [list.dataUpdatedAt]); // eslint-disable-line react-hooks/exhaustive-deps

  const firstPage = list.data?.pages[0];
  const phase = recordingsPhase({
    workspaces: readState(organizations),
    workspaceCount: organizations.data?.length ?? 0,
    activeWorkspace: !!orgGuid,
    // Pages already shown stay shown when a later page fails.
    recordings: list.data ? 'success' : readState(list),
    rows: typeof firstPage?.total_count === 'number' ? firstPage.total_count : items.length,
  });
  const retry = () => {
    if (organizations.isError) void organizations.refetch();
    // A page without a workspace would be asked for with no workspace at all.
    if (orgGuid && list.isError) void (list.data ? list.fetchNextPage() : list.refetch());
  };
  return { phase, list, items, retry };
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

function useDayText(locale: string) {
  const { t } = useTranslation('conferences');
  return (label: DayLabel): string => {
    if (label.kind === 'today') return t('list.today');
    if (label.kind === 'yesterday') return t('list.yesterday');
    if (label.kind === 'weekday') return new Intl.DateTimeFormat(locale, { weekday: 'long' }).format(label.date);
    if (label.kind === 'date') {
      return new Intl.DateTimeFormat(locale, { weekday: 'long', day: 'numeric', month: 'long' }).format(label.date);
    }
    return '';
  };
}

function LockedNote() {
  const { t } = useTranslation('conferences');
  const { t: ts } = useTranslation('subscription');
  const { state, plans } = useActiveGate();
  const { plan, days } = retentionOf(state, plans);
  return (
    <li className="mk-locked-note" data-testid="locked-note">
      <div>
        <strong>{t('list.locked_title')}</strong>
        <p className="mk-muted">
          {plan !== null && days !== null ? ts('access.list_note_days', { plan, count: days }) : t('list.locked_text')}
        </p>
      </div>
      <button type="button" className="mk-button mk-button-primary" onClick={() => openBilling('subscription', null)}>
        {t('list.upgrade')}
      </button>
    </li>
  );
}

function Confirm(props: { open: boolean; title: string; text: string; confirm: string; onConfirm: () => void; onClose: () => void; testId: string }) {
  const { t } = useTranslation('conferences');
  return (
    <Dialog.Root open={props.open} onOpenChange={(open) => !open && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-dialog-small" data-testid={props.testId}>
          <Dialog.Title className="mk-dialog-title">{props.title}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text">{props.text}</Dialog.Description>
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" onClick={props.onClose}>
              {t('bulk.cancel')}
            </button>
            <button type="button" className="mk-button mk-button-danger" onClick={props.onConfirm}>
              {props.confirm}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function Recordings() {
  const { t, i18n } = useTranslation('conferences');
  const { t: tw } = useTranslation('workspaces');
  const locale = i18n.language === 'en' ? 'en-GB' : 'ru-RU';
  const dayText = useDayText(locale);
  const scope = useWorkspace((s) => s.listScope);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const searchQuery = useWorkspace((s) => s.searchQuery);
  const search = effectiveSearch(searchQuery);
  const userId = useSession((s) => (s.user as { id?: number | string } | null)?.id ?? null);
  const drafts = useDrafts((s) => s.drafts);
  const shown = useDrafts((s) => s.shown);
  const { phase, list, items, retry } = useRecordings(scope, searchQuery);

  const rows = useMemo(
    () => mergeRows(items, drafts, { orgGuid, scope, shown, searching: search !== '' }),
    [items, drafts, orgGuid, scope, shown, search],
  );
  const groups = groupByDay(rows, new Date());
  const order = rows.flatMap((r) => (r.kind === 'item' && itemGuid(r.item) !== null ? [itemGuid(r.item)!] : []));

  const [selection, setSelection] = useState<Selection>(NO_SELECTION);
  const [confirming, setConfirming] = useState(false);
  const [moving, setMoving] = useState(false);
  const [removing, setRemoving] = useState<Draft | null>(null);
  // Changing the workspace (also back and forth), the scope or the search empties the selection.
  const selectionResets = useWorkspace((s) => (s as { selectionResets?: number }).selectionResets ?? 0);
  const selectionKey = `${orgGuid}|${scopeKey(scope)}|${search}|${selectionResets}`;
  useEffect(() => setSelection(NO_SELECTION), [selectionKey]);
  const selected = new Set(selection.selected);
  const plan = deletionPlan(selection.selected, items);

  const firstLocked = rows.find((r) => r.kind === 'item' && isLocked(r.item) && r.item.access_channel !== 'telegram');
  // After a move only the recordings that did not move stay selected (all of them when none did).
  const keepSelected = (kept: readonly string[]) =>
    setSelection((s) => {
      if (kept.length === 0) return NO_SELECTION;
      const same = kept.length === s.selected.length && kept.every((g) => s.selected.includes(g));
      return same ? s : { selected: [...kept], anchor: null };
    });
  const moveSelected = async (folderGuid: string | null) => {
    if (!orgGuid) return;
    setMoving(true);
    try {
      keepSelected(await moveRecordings(orgGuid, selection.selected, folderGuid));
    } finally {
      setMoving(false);
    }
  };
  const pressRow = useRowDrag({
    orgGuid,
    items,
    selected: selection.selected,
    onMoved: (kept, fromSelection) => {
      if (fromSelection) keepSelected(kept);
    },
  });
  const dragged = useDrag((s) => s.items);
  const draggedGuids = new Set(dragged.map((i) => i.guid));
  const deleteSelected = async () => {
    setConfirming(false);
    const failed = await deleteRecordings(plan.guids);
    setSelection(failed.length === 0 ? NO_SELECTION : { selected: failed, anchor: null });
  };

  const renderRow = (r: Row) =>
    r.kind === 'draft' ? (
      <DraftListRow key={r.key} d={r.draft} onRemove={setRemoving} locale={locale} />
    ) : (
      [
        r === firstLocked ? <LockedNote key="locked-note" /> : null,
        <ItemRow
          key={r.key}
          item={r.item}
          userId={userId}
          search={search}
          selected={selected.has(itemGuid(r.item) ?? '')}
          dragged={draggedGuids.has(itemGuid(r.item) ?? '')}
          onSelect={(guid, shift) => setSelection((s) => clickSelect(s, order, guid, shift))}
          onPress={pressRow}
          locale={locale}
        />,
      ]
    );

  const showRows = rows.length > 0 && phase !== 'loading' && phase !== 'failed';
  return (
    <section className="mk-view mk-list" data-view="list" data-phase={showRows ? 'rows' : phase}>
      <ListHeader scope={scope} fetching={list.isFetching} onRefresh={() => void list.refetch()} />
      <GateBanner />
      {phase === 'loading' && <Placeholder testId="list-loading" />}
      {phase === 'failed' && (
        <div className="mk-list-state" role="alert" data-testid="list-failed">
          <p>{t('list.load_failed')}</p>
          <button type="button" className="mk-button mk-button-secondary" onClick={retry}>
            {t('list.retry')}
          </button>
        </div>
      )}
      {!showRows && phase !== 'loading' && phase !== 'failed' && (
        <p className="mk-list-state mk-muted" data-testid="list-empty">
          {scope.kind === 'folder' ? t('list.empty_folder') : t('list.empty')}
        </p>
      )}
      {showRows && (
        <div data-testid="list-rows">
          {groups.map((g) => (
            <section key={g.key} className="mk-day" data-testid="day-group">
              <h2 className="mk-day-title">{dayText(g.label)}</h2>
              <ul className="mk-rows">{g.rows.flatMap(renderRow)}</ul>
            </section>
          ))}
          <div className="mk-list-more">
            {list.isFetchNextPageError ? (
              <div role="alert" data-testid="list-more-failed">
                <p>{t('list.more_failed')}</p>
                <button type="button" className="mk-button mk-button-secondary" onClick={() => void list.fetchNextPage()}>
                  {t('list.retry')}
                </button>
              </div>
            ) : (
              list.hasNextPage && (
                <button
                  type="button"
                  className="mk-button mk-button-secondary"
                  data-testid="list-more"
                  disabled={list.isFetchingNextPage}
                  onClick={() => void list.fetchNextPage()}
                >
                  {list.isFetchingNextPage ? t('list.loading_more') : t('list.load_more')}
                </button>
              )
            )}
          </div>
        </div>
      )}
      {selection.selected.length > 0 && (
        <div className="mk-bulk-bar" data-testid="bulk-bar" role="toolbar">
          <span>{t('bulk.selected', { count: selection.selected.length })}</span>
          <MoveButton orgGuid={orgGuid} disabled={moving} onPick={(folderGuid) => void moveSelected(folderGuid)} />
          <button
            type="button"
            className="mk-button mk-button-danger"
            disabled={plan.guids.length === 0}
            onClick={() => setConfirming(true)}
          >
            {t('bulk.delete')}
          </button>
          <button type="button" className="mk-button mk-button-secondary" onClick={() => setSelection(NO_SELECTION)}>
            {t('bulk.clear')}
          </button>
        </div>
      )}
      <Confirm
        open={confirming}
        testId="bulk-delete-dialog"
        title={t('bulk.confirm_title')}
        text={[
          t('bulk.confirm_text', { count: plan.guids.length }),
          plan.refused > 0 ? t('bulk.confirm_refused', { count: plan.refused }) : '',
        ]
          .filter((s) => s !== '')
          .join(' ')}
        confirm={t('bulk.delete')}
        onConfirm={() => void deleteSelected()}
        onClose={() => setConfirming(false)}
      />
      <Confirm
        open={removing !== null}
        testId="draft-delete-dialog"
        title={tw('local.remove_title')}
        text={removing ? tw('local.remove_other', { name: draftTitle(removing) }) : ''}
        confirm={tw('local.delete')}
        onConfirm={() => {
          const d = removing;
          setRemoving(null);
          if (d) void withToast(deleteDraft)(d.id, true);
        }}
        onClose={() => setRemoving(null)}
      />
      <DragGhost />
    </section>
  );
}
