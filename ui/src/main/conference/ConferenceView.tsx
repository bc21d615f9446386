// The view "conference": one recording of the service, with its state, header, the chat and
// reports tabs, and the transcript panel.
import * as Menu from '@radix-ui/react-dropdown-menu';
import * as Tabs from '@radix-ui/react-tabs';
import { type QueryClient, useQuery, useQueryClient } from '@tanstack/react-query';
import { type ReactNode, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { ArrowLeft, Lock, Pencil } from 'lucide-react';
import { toast } from 'sonner';
import { type CommandError, command } from '../../shared/command';
import { firstTime, track } from '../app/analytics';
import { toastError } from '../app/toasts';
import { ChatTab } from '../chat/ChatTab';
import { PlayerControls } from '../player/AudioPlayer';
import { usePlayer } from '../player/store';
import { saveDraftCopy } from '../recording/draftCopy';
import { ReportsTab } from '../reports/ReportsTab';
import { useBillingGate } from '../stores/billingGate';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import './conference.css';
import {
  type Conference,
  type ListItem,
  audioUrlQuery,
  conferenceQuery,
  findListItem,
  localRecordingQuery,
  reportsQuery,
  speechesQuery,
} from './data';
import { exportReport, exportTranscript } from './exporting';
import { featureLocked, reportsBadge, usePlan } from './plan';
import { ShareDialog } from './Sharing';
import { FailedState, LockedState, NotFoundState, ProcessingState, ReadFailedState } from './States';
import { TranscriptPanel } from './Transcript';
import { type FolderLike, backPath, exportableReport, formatClock, isProcessingStatus, viewPhase, withoutAudioExtension } from './rules';
import { type PanelState, useConferenceUi } from './store';

export function ConferenceView() {
  const id = useView((s) => s.selectedConferenceId);
  if (!id) return <section className="mk-view" data-view="conference" data-conference="" />;
  return <Recording key={id} id={id} />;
}

function useListItem(client: QueryClient, id: string): ListItem | null {
  return useSyncExternalStore(
    (changed) => client.getQueryCache().subscribe(changed),
    () => findListItem(client, id),
  );
}

const viewedThisSession = new Set<string>();

function sendViewed(id: string, c: Conference, reasonCode: string | null, userId: string | null): void {
  if (viewedThisSession.has(id)) return;
  viewedThisSession.add(id);
  const reports = c.reports?.reports ?? [];
  track('transcript_viewed', {
    conference_id: id,
    is_first: firstTime(`transcript_viewed:${id}`),
    duration_seconds: Math.round(c.duration ?? 0),
    language: c.language ?? null,
    speakers_count: c.speakers_count ?? null,
    is_processed: c.is_processed ?? null,
    processing_error_code: reasonCode,
    share_mode: c.share_mode || 'none',
    is_owner: userId !== null && String(c.user_id) === userId,
    reports_count: reports.length,
    report_status: c.reports?.report_status ?? null,
    is_promo: false,
    promo_status: null,
  });
}

function Recording({ id }: { id: string }) {
  const client = useQueryClient();
  const item = useListItem(client, id);
  const handed = useView((s) => s.selectedConferenceFailure);
  const locked = useConferenceUi((s) => (s.locked?.id === id ? s.locked.error : null));
  const processingItem = !!item && isProcessingStatus(item.status);
  const read = useQuery({ ...conferenceQuery(id), enabled: !processingItem });
  const readState = processingItem ? 'idle' : read.isError && read.isFetching ? 'pending' : read.status;
  const conference = read.data ?? null;
  let phase = viewPhase({
    item,
    handedFailure: handed !== null,
    read: readState,
    error: (read.error as CommandError | null) ?? null,
    conference,
  });
  if (locked && phase === 'ready') phase = 'locked';
  const ready = phase === 'ready';
  const rawTitle = conference?.topic || item?.topic || item?.conference?.topic || '';
  const title = phase === 'failed' ? withoutAudioExtension(rawTitle) : rawTitle;
  const reasonCode = handed?.reasonCode ?? item?.declining_reason_code ?? null;
  const [sharing, setSharing] = useState(false);

  const userId = useSession((s) => (s.user ? String(s.user.id) : null));
  useEffect(() => {
    if ((phase === 'ready' || phase === 'failed') && conference) sendViewed(id, conference, reasonCode, userId);
  }, [phase, conference, id, reasonCode, userId]);

  return (
    <section className="mk-view mk-cv" data-view="conference" data-conference={id} data-phase={phase}>
      <Header
        id={id}
        title={title}
        conference={conference}
        item={item}
        phase={phase}
        actions={ready && conference ? <ReadyActions id={id} title={title} conference={conference} onShare={() => setSharing(true)} /> : null}
      />
      {phase === 'loading' && (
        <div className="mk-placeholder-rows" aria-busy data-testid="conference-loading">
          {[0, 1, 2].map((i) => (
            <div key={i} className="mk-placeholder-row" />
          ))}
        </div>
      )}
      {phase === 'processing' && <ProcessingState />}
      {phase === 'locked' && (
        <LockedState
          id={id}
          error={locked ?? (read.error as CommandError | null)}
          accessUntil={conference?.access_until ?? item?.access_until ?? null}
          channel={conference?.access_channel ?? item?.access_channel ?? null}
        />
      )}
      {phase === 'read_failed' && <ReadFailedState error={read.error} onRetry={() => void read.refetch()} />}
      {phase === 'not_found' && <NotFoundState />}
      {phase === 'failed' && (
        <FailedState
          id={id}
          title={title}
          reasonCode={reasonCode}
          duration={conference?.duration ?? item?.conference?.duration ?? null}
          canDelete={handed?.canDelete ?? item?.policy?.delete_conference !== false}
          draftId={handed?.draftId ?? item?.draft_id ?? null}
        />
      )}
      {ready && conference && <ReadyBody id={id} title={title} conference={conference} sharing={sharing} onShareClose={() => setSharing(false)} />}
    </section>
  );
}

// ---- Header ----

function TitleEditor({ id, title, editable }: { id: string; title: string; editable: boolean }) {
  const { t } = useTranslation('conferences');
  const client = useQueryClient();
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(title);
  const [shown, setShown] = useState<string | null>(null);
  const cancelled = useRef(false);
  const current = shown ?? title;
  const save = async () => {
    setEditing(false);
    if (cancelled.current) return;
    const topic = value.trim();
    if (topic === '' || topic === current) return;
    setShown(topic);
    try {
      await command('conference_edit_topic', { id, topic });
      await command('drafts_set_topic_for_conference', { conferenceId: id, topic });
      client.setQueryData<Conference | null>(['conference', id], (c) => (c ? { ...c, topic } : c));
      void client.invalidateQueries({ queryKey: ['conferences'] });
    } catch (failure) {
      console.warn('[conference] rename failed:', failure);
      setShown(null);
      toast.error(t('view.rename_failed'));
    }
  };
  if (editing) {
    return (
      <input
        className="mk-cv-input mk-cv-title-input"
        autoFocus
        value={value}
        aria-label={t('view.rename')}
        onChange={(e) => setValue(e.target.value)}
        onBlur={() => void save()}
        onKeyDown={(e) => {
          if (e.key === 'Enter') e.currentTarget.blur();
          if (e.key === 'Escape') {
            cancelled.current = true;
            e.currentTarget.blur();
          }
        }}
      />
    );
  }
  return (
    <h1 className="mk-view-title mk-cv-title" data-testid="conference-title">
      <span className="mk-cv-title-text">{current || t('untitled')}</span>
      {editable && (
        <button
          type="button"
          className="mk-icon-button mk-cv-small"
          aria-label={t('view.rename')}
          onClick={() => {
            cancelled.current = false;
            setValue(current);
            setEditing(true);
          }}
        >
            <Pencil size={14} />
        </button>
      )}
    </h1>
  );
}

interface HeaderProps {
  id: string;
  title: string;
  conference: Conference | null;
  item: ListItem | null;
  phase: string;
  actions: ReactNode;
}

function Header({ id, title, conference, item, phase, actions }: HeaderProps) {
  const { t } = useTranslation('conferences');
  const orgName = useWorkspace((s) => s.activeOrgName);
  const client = useQueryClient();
  const folders = client
    .getQueriesData<unknown>({ queryKey: ['folders'] })
    .flatMap(([, data]) => (Array.isArray(data) ? (data as FolderLike[]) : []));
  const path = backPath(orgName, item?.folder ?? null, folders);
  const duration = conference?.duration ?? item?.conference?.duration ?? null;
  return (
    <header className="mk-cv-head">
      <button
        type="button"
        className="mk-icon-button"
        aria-label={t('view.back')}
        title={path || t('view.back')}
        data-testid="conference-back"
        onClick={() => useView.getState().back()}
      >
        <ArrowLeft size={18} />
      </button>
      <div className="mk-cv-head-text">
        {path && <div className="mk-eyebrow">{path}</div>}
        <TitleEditor key={title} id={id} title={title} editable={phase === 'ready' || phase === 'failed'} />
      </div>
      <span className="mk-cv-grow" />
      {typeof duration === 'number' && duration > 0 && (
        <span className="mk-muted" data-testid="conference-duration">
          {formatClock(duration)}
        </span>
      )}
      {phase === 'failed' && <span className="mk-cv-badge mk-cv-badge-bad">{t('view.not_processed')}</span>}
      {actions}
    </header>
  );
}

// ---- Ready ----

/** Closing the panel pauses this recording's playback. */
function changePanel(id: string, next: PanelState): void {
  if (next === 'closed') {
    const player = usePlayer.getState();
    if (player.recordingId === id && player.playing) player.pause();
  }
  useConferenceUi.getState().setPanel(next);
}

function ReadyActions({ id, title, conference, onShare }: { id: string; title: string; conference: Conference; onShare: () => void }) {
  const { t } = useTranslation('conferences');
  const panel = useConferenceUi((s) => s.panel);
  return (
    <div className="mk-cv-head-actions">
      {conference.is_processed !== false && (
        <>
          <button type="button" className="mk-button mk-button-secondary" data-testid="share-button" onClick={onShare}>
            {t('view.share')}
          </button>
          <button
            type="button"
            className={`mk-button ${panel === 'closed' ? 'mk-button-secondary' : 'mk-button-primary'}`}
            aria-pressed={panel !== 'closed'}
            data-testid="transcript-toggle"
            onClick={() => changePanel(id, panel === 'closed' ? 'open' : 'closed')}
          >
            {t('view.transcript')}
          </button>
        </>
      )}
      {panel === 'closed' && <ExportMenu id={id} title={title} />}
    </div>
  );
}

interface ReadyProps {
  id: string;
  title: string;
  conference: Conference;
  sharing: boolean;
  onShareClose: () => void;
}

function ReadyBody({ id, title, conference, sharing, onShareClose }: ReadyProps) {
  const { t } = useTranslation('conferences');
  const user = useSession((s) => s.user);
  const panel = useConferenceUi((s) => s.panel);
  const tab = useConferenceUi((s) => s.tab);
  const setTab = useConferenceUi((s) => s.setTab);
  useQuery(audioUrlQuery(id));
  const reports = useQuery(reportsQuery(id));
  const reportCount = (reports.data?.reports ?? conference.reports?.reports ?? []).filter((r) => !r.is_draft_test).length;
  const plan = usePlan();
  const system = useBillingGate((s) => s.system);
  const noChat = featureLocked(system, plan, 'chat');

  // The panel opens by itself once per recording without the chat or the AI terms, or when another
  // screen asked; otherwise a recording opens with it closed.
  const autoOpen = noChat || user?.did_accept_terms_of_use === false;
  useEffect(() => {
    const ui = useConferenceUi.getState();
    const view = useView.getState();
    const asked = view.transcriptPanelRequestId !== null;
    if (asked) view.patch({ transcriptPanelRequestId: null });
    ui.setPanel(asked ? 'open' : 'closed');
    if (asked) ui.markAutoOpened(id);
  }, [id]);
  useEffect(() => {
    const ui = useConferenceUi.getState();
    if (autoOpen && !ui.autoOpened.includes(id)) {
      ui.markAutoOpened(id);
      ui.setPanel('open');
    }
  }, [id, autoOpen]);

  const canManage = conference.policy?.share ?? (user ? String(user.id) === String(conference.user_id) : false);

  return (
    <>
      <div className="mk-cv-body" data-panel={panel}>
        {panel !== 'full' && (
          <Tabs.Root className="mk-cv-tabs" value={tab} onValueChange={(v) => setTab(v as 'chat' | 'reports')}>
            <Tabs.List className="mk-cv-tab-list">
              <Tabs.Trigger className="mk-cv-tab" value="chat">
                {t('view.tab_chat')}
                {noChat && <Lock size={12} className="mk-cv-lock" aria-label={t('view.feature_locked')} />}
              </Tabs.Trigger>
              <Tabs.Trigger className="mk-cv-tab" value="reports">
                {t('view.tab_reports')}
                <span className="mk-cv-badge" data-testid="reports-badge">
                  {reportsBadge(reportCount, plan.maxReports)}
                </span>
                {featureLocked(system, plan, 'reports') && <Lock size={12} className="mk-cv-lock" aria-label={t('view.feature_locked')} />}
              </Tabs.Trigger>
            </Tabs.List>
            <Tabs.Content value="chat" className="mk-cv-tab-body">
              <ChatTab confId={id} />
            </Tabs.Content>
            <Tabs.Content value="reports" className="mk-cv-tab-body">
              <ReportsTab confId={id} title={title} />
            </Tabs.Content>
          </Tabs.Root>
        )}
        {panel !== 'closed' && (
          <TranscriptPanel
            id={id}
            title={title}
            state={panel}
            onState={(next) => changePanel(id, next)}
            footer={<PlayerControls recordingId={id} title={title} knownDuration={conference.duration} />}
          />
        )}
      </div>
      <ShareDialog id={id} conference={conference} canManage={canManage} open={sharing} onClose={onShareClose} />
    </>
  );
}

function ExportMenu({ id, title }: { id: string; title: string }) {
  const { t } = useTranslation('conferences');
  const { t: tr } = useTranslation('recording');
  const speeches = useQuery(speechesQuery(id));
  const reports = useQuery(reportsQuery(id));
  const local = useQuery(localRecordingQuery(id));
  const completed = (reports.data?.reports ?? []).filter(exportableReport);
  const hasTranscript = (speeches.data?.length ?? 0) > 0;
  const draftId = local.data?.draft_id ?? null;
  if (!hasTranscript && completed.length === 0 && !draftId) return null;
  return (
    <Menu.Root modal={false}>
      <Menu.Trigger asChild>
        <button type="button" className="mk-button mk-button-secondary" data-testid="export-menu">
          {t('view.export.menu')}
        </button>
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content className="mk-menu" align="end">
          {draftId && (
            <Menu.Item className="mk-menu-item" onSelect={() => void saveDraftCopy(draftId, title, tr).catch(toastError)}>
              {t('view.export.copy')}
            </Menu.Item>
          )}
          {hasTranscript &&
            (['docx', 'xlsx', 'srt'] as const).map((f) => (
              <Menu.Item key={f} className="mk-menu-item" onSelect={() => void exportTranscript(id, title, f, t)}>
                {t(`view.export.${f}`)}
              </Menu.Item>
            ))}
          {completed.length > 0 && (
            <>
              <Menu.Separator className="mk-cv-separator" />
              <Menu.Label className="mk-cv-menu-label">{t('view.export.reports')}</Menu.Label>
              {completed.map((r) =>
                (['pdf', 'docx'] as const).map((f) => (
                  <Menu.Item key={`${r.guid}-${f}`} className="mk-menu-item" onSelect={() => void exportReport(id, r, f, t)}>
                    {r.report_template_name} · {f.toUpperCase()}
                  </Menu.Item>
                )),
              )}
            </>
          )}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
