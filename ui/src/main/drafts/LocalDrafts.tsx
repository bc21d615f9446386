// The view "list" with the scope "local": the drafts kept on this computer, their states and
// actions, the disk they take and the clearing of sent files.
import * as Dialog from '@radix-ui/react-dialog';
import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command, present } from '../../shared/command';
import { openBilling } from '../app/billing';
import { queryClient } from '../app/queryClient';
import { organizationsQuery } from '../app/recordings';
import { saveDraftCopy } from '../recording/draftCopy';
import { useBillingGate } from '../stores/billingGate';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import { deleteDraft, retryDraft, withToast } from './controller';
import {
  type Draft,
  type DraftFilter,
  FILTERS,
  type MinutesCheck,
  type SubscriptionLike,
  dearerPlanExists,
  diskUsage,
  draftActions,
  draftState,
  draftTitle,
  filterCounts,
  filterDrafts,
  formatDiskSize,
  hasFile,
  minutesCheck,
  newestFirst,
  rowDate,
  rowDuration,
  sentWithFiles,
  visibleColumns,
} from './rules';
import { useDrafts } from './store';

interface Folder {
  guid: string;
  name: string;
}

/** The folders of a workspace, when the core can list them; none otherwise. */
function foldersQuery(orgGuid: string | null) {
  return {
    queryKey: ['folders', orgGuid] as const,
    queryFn: async (): Promise<Folder[]> => {
      try {
        const list = await command('folders_list', { orgGuid: present(orgGuid, 'orgGuid') });
        return Array.isArray(list) ? list.filter((f) => typeof f?.guid === 'string' && typeof f?.name === 'string') : [];
      } catch {
        return [];
      }
    },
    enabled: !!orgGuid,
    retry: false,
  };
}

function useWidth(ref: React.RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(1024);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

type Shortfall = MinutesCheck & { upgrade?: boolean };

/** Step before retrying a draft that lacked minutes; a read that fails only hides the shortfall. */
async function checkMinutes(d: Draft): Promise<Shortfall> {
  let workspaces: unknown;
  try {
    workspaces = await queryClient.fetchQuery({ ...organizationsQuery, staleTime: 0 });
  } catch {
    return { kind: 'enough' };
  }
  let subscription: SubscriptionLike | null | undefined;
  const subscriptionsOn = useBillingGate.getState().system === 'on';
  if (subscriptionsOn) {
    subscription = await queryClient
      .fetchQuery({
        queryKey: ['subscription', d.target_org_guid ?? 'personal'],
        queryFn: () => command('subscription_get', { organizationGuid: d.target_org_guid }),
        staleTime: 0,
        retry: false,
      })
      .catch(() => undefined);
  }
  const check = minutesCheck(d, Array.isArray(workspaces) ? workspaces : [], subscription);
  if (check.kind !== 'short' || !subscriptionsOn) return check;
  const plans = await queryClient
    .fetchQuery({ queryKey: ['subscription-plans'], queryFn: () => command('subscription_plans'), retry: false })
    .catch(() => null);
  return { ...check, upgrade: dearerPlanExists(plans, subscription?.subscription?.plan_code) };
}

function StateCell({ d, workspaceName, folderName }: { d: Draft; workspaceName: string | null; folderName: string | null }) {
  const { t } = useTranslation('conferences');
  const progress = useDrafts((s) => s.progress[d.id]);
  const state = draftState(d, progress);
  if (state.kind === 'uploading') {
    return (
      <span className="mk-draft-state" data-state="uploading">
        {t('draft_state.uploading', { percent: state.percent })}
        <span className="mk-draft-bar" aria-hidden>
          <span style={{ width: `${state.percent}%` }} />
        </span>
      </span>
    );
  }
  if (state.kind === 'failed') {
    return (
      <span className="mk-draft-state mk-draft-failed" data-state="failed">
        {t(state.textKey)}
      </span>
    );
  }
  if (state.kind === 'done') {
    const where = [workspaceName, folderName].filter((p): p is string => !!p).join(' / ');
    return (
      <span className="mk-draft-state" data-state="done">
        {t('draft_state.done')}
        {where !== '' && <span className="mk-muted mk-draft-where">{where}</span>}
      </span>
    );
  }
  return (
    <span className="mk-draft-state" data-state={state.kind}>
      {t(`draft_state.${state.kind}`)}
    </span>
  );
}

interface RowProps {
  d: Draft;
  columns: ReturnType<typeof visibleColumns>;
  workspaceName: string | null;
  folderName: string | null;
  shortfall: Shortfall | undefined;
  onProcess: (d: Draft) => void;
  onRetry: (d: Draft) => void;
  onRemove: (d: Draft) => void;
}

function DraftRow({ d, columns, workspaceName, folderName, shortfall, onProcess, onRetry, onRemove }: RowProps) {
  const { t } = useTranslation('workspaces');
  const { t: tr } = useTranslation('recording');
  const actions = draftActions(d);
  const open = () => {
    const view = useView.getState();
    if (d.conference_id !== null) {
      view.selectConference(
        d.conference_id,
        d.status === 'failed' ? { reasonCode: d.declining_reason_code, draftId: d.id, canDelete: true } : null,
      );
    } else if (d.status === 'recorded' || d.status === 'failed') {
      view.selectDraft(d.id);
    }
  };
  const download = withToast(() => saveDraftCopy(d.id, d.topic ?? '', tr));
  const units = { mb: t('local.size_mb'), gb: t('local.size_gb') };
  const size = d.conference_id !== null && !hasFile(d) ? t('local.file_deleted') : formatDiskSize(d.size_bytes, units);
  return (
    <li className="mk-row mk-draft-row" data-testid="draft-row" data-draft={d.id} data-status={d.status}>
      <button type="button" className="mk-draft-title" onClick={open}>
        {draftTitle(d)}
      </button>
      <StateCell d={d} workspaceName={workspaceName} folderName={folderName} />
      {columns.size && <span className="mk-draft-col" data-col="size">{size}</span>}
      {columns.duration && <span className="mk-draft-col" data-col="duration">{rowDuration(d.duration_ms)}</span>}
      {columns.date && <span className="mk-draft-col" data-col="date">{rowDate(d.created_at)}</span>}
      <span className="mk-draft-actions">
        {actions.process && (
          <button type="button" className="mk-button mk-button-primary" onClick={() => onProcess(d)}>
            {t('local.process')}
          </button>
        )}
        {actions.retry && (
          <button type="button" className="mk-button mk-button-secondary" onClick={() => onRetry(d)}>
            {t('local.retry')}
          </button>
        )}
        {actions.download && (
          <button type="button" className="mk-button mk-button-secondary" onClick={() => void download()}>
            {t('local.download')}
          </button>
        )}
        {actions.remove && (
          <button type="button" className="mk-button mk-button-danger" onClick={() => onRemove(d)}>
            {t('local.remove')}
          </button>
        )}
      </span>
      {shortfall?.kind === 'distributed' && (
        <p className="mk-rec-notice mk-draft-shortfall" data-testid="shortfall">
          {t('local.distributed')}
        </p>
      )}
      {shortfall?.kind === 'short' && (
        <div className="mk-rec-notice mk-draft-shortfall" data-testid="shortfall">
          <p>{t('local.shortfall', { minutes: shortfall.minutes })}</p>
          <button type="button" className="mk-button mk-button-secondary" onClick={() => openBilling('minutes', shortfall.seconds)}>
            {t('local.top_up')}
          </button>
          {shortfall.upgrade && (
            <button type="button" className="mk-button mk-button-secondary" onClick={() => openBilling('subscription', null)}>
              {t('local.upgrade')}
            </button>
          )}
        </div>
      )}
    </li>
  );
}

function ConfirmDialog(props: {
  open: boolean;
  title: string;
  text: string;
  confirm: string;
  busy?: string | null;
  onConfirm: () => void;
  onClose: () => void;
  testId: string;
}) {
  const { t } = useTranslation('workspaces');
  return (
    <Dialog.Root open={props.open} onOpenChange={(open) => !open && props.onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-dialog-small" data-testid={props.testId}>
          <Dialog.Title className="mk-dialog-title">{props.title}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text">{props.text}</Dialog.Description>
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" disabled={!!props.busy} onClick={props.onClose}>
              {t('local.cancel')}
            </button>
            <button type="button" className="mk-button mk-button-danger" disabled={!!props.busy} onClick={props.onConfirm}>
              {props.busy ?? props.confirm}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function FolderPicker({ draft, onClose }: { draft: Draft | null; onClose: () => void }) {
  const { t } = useTranslation('workspaces');
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const folders = useQuery({ ...foldersQuery(orgGuid), enabled: !!orgGuid && draft !== null });
  const send = async (folderGuid: string | null) => {
    if (!draft) return;
    onClose();
    const sent = await withToast(retryDraft)(draft.id, { orgGuid, folderGuid });
    if (!sent) return;
    useWorkspace.getState().setScope(folderGuid ? { kind: 'folder', folderGuid } : { kind: 'all' });
    useView.getState().setView('list');
  };
  return (
    <Dialog.Root open={draft !== null} onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog mk-dialog-small" data-testid="folder-picker">
          <Dialog.Title className="mk-dialog-title">{t('local.folder_title')}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text">{draft ? draftTitle(draft) : ''}</Dialog.Description>
          <div className="mk-dialog-list">
            <button type="button" className="mk-button mk-button-secondary" onClick={() => void send(null)}>
              {t('local.folder_all')}
            </button>
            {(folders.data ?? []).map((f) => (
              <button key={f.guid} type="button" className="mk-button mk-button-secondary" onClick={() => void send(f.guid)}>
                {f.name}
              </button>
            ))}
          </div>
          <div className="mk-dialog-buttons">
            <Dialog.Close asChild>
              <button type="button" className="mk-button mk-button-secondary">
                {t('local.cancel')}
              </button>
            </Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function LocalDrafts() {
  const { t } = useTranslation('workspaces');
  const drafts = useDrafts((s) => s.drafts);
  const loaded = useDrafts((s) => s.loaded);
  const activeOrg = useWorkspace((s) => s.activeOrgGuid);
  const setView = useView((s) => s.setView);
  const organizations = useQuery({ ...organizationsQuery, enabled: drafts.some((d) => d.status === 'completed') });
  const folders = useQuery(foldersQuery(activeOrg));
  const [filter, setFilter] = useState<DraftFilter>('all');
  const [picking, setPicking] = useState<Draft | null>(null);
  const [removing, setRemoving] = useState<Draft | null>(null);
  // The sent drafts as they were when the dialog opened: its text stays put while they go.
  const [clearing, setClearing] = useState<Draft[] | null>(null);
  const [clearBusy, setClearBusy] = useState(false);
  const [shortfalls, setShortfalls] = useState<Record<string, Shortfall>>({});
  const listRef = useRef<HTMLDivElement>(null);
  const columns = visibleColumns(useWidth(listRef));

  const units = { mb: t('local.size_mb'), gb: t('local.size_gb') };
  const counts = filterCounts(drafts);
  const rows = newestFirst(filterDrafts(drafts, filter));
  const sent = sentWithFiles(drafts);

  const workspaceName = (d: Draft): string | null => {
    const org = organizations.data?.find((o) => o.guid === d.target_org_guid);
    return org ? org.name || null : null;
  };
  const folderName = (d: Draft): string | null => {
    if (!d.target_folder_guid || d.target_org_guid !== activeOrg) return null;
    return folders.data?.find((f) => f.guid === d.target_folder_guid)?.name ?? null;
  };

  // The panel records into the active workspace outside any folder unless told otherwise.
  const record = () => setView('recording');
  const retry = async (d: Draft) => {
    if (d.error_code === 'minutes_not_enough') {
      const check = await checkMinutes(d);
      setShortfalls((s) => ({ ...s, [d.id]: check }));
      if (check.kind !== 'enough') return;
    }
    await withToast(retryDraft)(d.id, null);
  };
  const remove = async () => {
    const d = removing;
    setRemoving(null);
    if (d) await withToast(deleteDraft)(d.id, true);
  };
  const clearSent = async () => {
    setClearBusy(true);
    for (const d of clearing ?? []) {
      if (!(await withToast(deleteDraft)(d.id, true))) break;
    }
    setClearBusy(false);
    setClearing(null);
  };
  const sizeOf = (list: readonly Draft[]) =>
    formatDiskSize(
      list.reduce((sum, d) => sum + d.size_bytes, 0),
      units,
    );

  return (
    <section className="mk-view mk-drafts" data-view="list" data-scope="local">
      <div className="mk-list-head">
        <div>
          <p className="mk-muted mk-eyebrow">{t('local.eyebrow')}</p>
          <h1 className="mk-view-title">{t('local.title')}</h1>
        </div>
        <div className="mk-draft-head-actions">
          <button type="button" className="mk-button mk-button-primary" onClick={record}>
            {t('local.record')}
          </button>
          <button type="button" className="mk-button mk-button-secondary" onClick={() => setView('upload')}>
            {t('local.upload')}
          </button>
        </div>
      </div>
      <p className="mk-muted">{t('local.intro')}</p>
      <div className="mk-draft-filters" role="group">
        {FILTERS.map((f) => (
          <button
            key={f}
            type="button"
            className="mk-chip"
            aria-pressed={filter === f}
            data-filter={f}
            onClick={() => setFilter(f)}
          >
            {t(`local.filter.${f}`)} <span className="mk-draft-count">{counts[f]}</span>
          </button>
        ))}
      </div>
      <p className="mk-draft-disk" data-testid="draft-disk">
        {t('local.disk', { size: formatDiskSize(diskUsage(drafts), units) })}
        {sent.length > 0 && (
          <button type="button" className="mk-link-button" onClick={() => setClearing(sent)}>
            {`${t('local.clear_sent')} · ${sizeOf(sent)}`}
          </button>
        )}
      </p>
      <div ref={listRef} className="mk-draft-list">
        {loaded && rows.length === 0 && (
          <div className="mk-list-state" data-testid="drafts-empty">
            <p className="mk-muted">{t('local.empty')}</p>
            {drafts.length === 0 && (
              <button type="button" className="mk-button mk-button-primary" onClick={() => setView('recording')}>
                {t('local.start')}
              </button>
            )}
          </div>
        )}
        {rows.length > 0 && (
          <ul className="mk-rows" data-testid="drafts-rows">
            {rows.map((d) => (
              <DraftRow
                key={d.id}
                d={d}
                columns={columns}
                workspaceName={workspaceName(d)}
                folderName={folderName(d)}
                shortfall={shortfalls[d.id]}
                onProcess={setPicking}
                onRetry={(x) => void retry(x)}
                onRemove={setRemoving}
              />
            ))}
          </ul>
        )}
      </div>
      <FolderPicker draft={picking} onClose={() => setPicking(null)} />
      <ConfirmDialog
        open={removing !== null}
        testId="draft-delete-dialog"
        title={t('local.remove_title')}
        text={
          removing
            ? t(removing.status === 'completed' ? 'local.remove_completed' : 'local.remove_other', { name: draftTitle(removing) })
            : ''
        }
        confirm={t('local.delete')}
        onConfirm={() => void remove()}
        onClose={() => setRemoving(null)}
      />
      <ConfirmDialog
        open={clearing !== null}
        testId="clear-sent-dialog"
        title={t('local.clear_title')}
        text={clearing ? t('local.clear_text', { count: clearing.length, size: sizeOf(clearing) }) : ''}
        confirm={t('local.delete')}
        busy={clearBusy ? t('local.deleting') : null}
        onConfirm={() => void clearSent()}
        onClose={() => !clearBusy && setClearing(null)}
      />
    </section>
  );
}
