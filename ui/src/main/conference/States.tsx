// The recording view's states other than ready: processing, locked (the access page), failed with
// its reason, a read that failed, and a recording that is gone.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { type CommandError, command } from '../../shared/command';
import { errorText } from '../../shared/i18n';
import { SUPPORT_EMAIL } from '../../shared/i18n/support';
import { openExternal } from '../../shared/links';
import { track } from '../app/analytics';
import { openBilling } from '../app/billing';
import { toastError } from '../app/toasts';
import { deleteDraft, retryDraft } from '../drafts/controller';
import { draftActions } from '../drafts/rules';
import { useDrafts } from '../drafts/store';
import { saveDraftCopy } from '../recording/draftCopy';
import { openFeedback } from '../settings/feedback';
import { longDate } from '../settings/rules';
import { useView } from '../stores/view';
import { type LocalRecording, localRecordingQuery } from './data';
import { ConfirmDialog } from './dialogs';
import { usePlan } from './plan';
import { failureKind, sentenceDate, spokenDuration } from './rules';

export function ToListButton() {
  const { t } = useTranslation('conferences');
  return (
    <button type="button" className="mk-button mk-button-secondary" onClick={() => useView.getState().clearSelection()}>
      {t('view.to_list')}
    </button>
  );
}

export function ProcessingState() {
  const { t } = useTranslation('conferences');
  return (
    <div className="mk-cv-state" data-testid="conference-processing">
      <div className="mk-spin" aria-hidden />
      <h2 className="mk-cv-state-title">{t('view.processing_title')}</h2>
      <p className="mk-muted">{t('view.processing_text')}</p>
    </div>
  );
}

function isBotChannel(channel: string | null | undefined): boolean {
  const c = (channel ?? '').toLowerCase();
  return c.includes('telegram') || c.includes('bot');
}

export interface LockedProps {
  id: string;
  error: CommandError | null;
  accessUntil: string | null;
  channel: string | null;
}

export function LockedState({ id, error, accessUntil, channel }: LockedProps) {
  const { t, i18n } = useTranslation('conferences');
  const planInfo = usePlan();
  useEffect(() => {
    track('paywall_shown', { feature: 'access_window', conference_id: id, trigger: 'page' });
  }, [id]);
  const until = error?.params?.until || accessUntil || '';
  const date = sentenceDate(longDate(until, i18n.language));
  const days = Number(error?.params?.days);
  const plan = planInfo.name;
  const custom = planInfo.custom;
  const bot = isBotChannel(channel);
  let text: string;
  if (bot) text = date ? `${t('view.locked.bot')} ${t('view.locked.bot_date', { date })}` : t('view.locked.bot');
  else if (Number.isFinite(days) && days > 0 && plan !== '') text = t('view.locked.days', { plan, count: days, date });
  else text = t('view.locked.no_days', { date });
  return (
    <div className="mk-cv-state" data-testid="conference-locked">
      <h2 className="mk-cv-state-title">{t('view.locked.title')}</h2>
      <p className="mk-muted" data-testid="locked-text">
        {text}
      </p>
      <div className="mk-cv-actions">
        {!bot &&
          (custom ? (
            <button
              type="button"
              className="mk-button mk-button-primary"
              onClick={() => openExternal(`mailto:${SUPPORT_EMAIL}`)}
            >
              {t('view.locked.contact')}
            </button>
          ) : (
            <button type="button" className="mk-button mk-button-primary" onClick={() => openBilling('subscription', null)}>
              {t('view.locked.upgrade')}
            </button>
          ))}
        <ToListButton />
      </div>
    </div>
  );
}

export function ReadFailedState({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  const { t } = useTranslation('conferences');
  return (
    <div className="mk-cv-state" role="alert" data-testid="conference-read-failed">
      <h2 className="mk-cv-state-title">{t('view.read_failed')}</h2>
      <p className="mk-muted">{errorText(error)}</p>
      <div className="mk-cv-actions">
        <button type="button" className="mk-button mk-button-primary" onClick={onRetry}>
          {t('view.retry')}
        </button>
        <ToListButton />
      </div>
    </div>
  );
}

export function NotFoundState() {
  const { t } = useTranslation('conferences');
  return (
    <div className="mk-cv-state" data-testid="conference-not-found">
      <h2 className="mk-cv-state-title">{t('view.not_found_title')}</h2>
      <p className="mk-muted">{t('view.not_found_text')}</p>
      <div className="mk-cv-actions">
        <ToListButton />
      </div>
    </div>
  );
}

export interface FailedProps {
  id: string;
  title: string;
  reasonCode: string | null;
  duration: number | null;
  canDelete: boolean;
  /** The draft named by whoever opened the view, if any. */
  draftId: string | null;
}

export function FailedState({ id, title, reasonCode, duration, canDelete, draftId }: FailedProps) {
  const { t } = useTranslation('conferences');
  const { t: tr } = useTranslation('recording');
  const client = useQueryClient();
  const local = useQuery<LocalRecording | null>(localRecordingQuery(id));
  const localDraftId = local.data?.draft_id ?? draftId;
  const draft = useDrafts((s) => (localDraftId ? s.drafts.find((d) => d.id === localDraftId) : undefined));
  const retryable = !!draft && draftActions(draft).retry;
  const [asking, setAsking] = useState(false);
  const kind = failureKind(reasonCode);
  const units = { h: t('view.failed.units.h'), m: t('view.failed.units.m'), s: t('view.failed.units.s') };
  let heading: string;
  let hint: string | null = null;
  if (kind === 'no_speech') {
    heading = t('view.failed.no_speech_title');
    const spoken = spokenDuration(duration, units);
    hint = spoken ? t('view.failed.no_speech_hint_duration', { duration: spoken }) : t('view.failed.no_speech_hint');
  } else if (kind === 'minutes') {
    heading = t('view.failed.minutes_title');
  } else if (kind === 'file') {
    heading = t('view.failed.file_title');
    hint = t(`view.failed.file_${reasonCode}`);
  } else {
    heading = t('view.failed.server_title');
    hint = t('view.failed.server_hint');
  }
  const retry = async () => {
    if (!localDraftId) return;
    try {
      await retryDraft(localDraftId, null);
      useView.getState().clearSelection();
    } catch (failure) {
      toastError(failure);
    }
  };
  const remove = async () => {
    try {
      await command('conference_delete', { id });
      if (localDraftId) await deleteDraft(localDraftId, true).catch((failure) => console.warn('[conference] draft delete failed:', failure));
      for (const key of ['conferences', 'folders']) void client.invalidateQueries({ queryKey: [key] });
      useView.getState().clearSelection();
    } catch (failure) {
      toastError(failure);
    }
  };
  return (
    <div className="mk-cv-state" data-testid="conference-failed" data-kind={kind}>
      <h2 className="mk-cv-state-title">{heading}</h2>
      {hint && <p className="mk-muted">{hint}</p>}
      {reasonCode && <p className="mk-muted mk-cv-code">{t('view.failed.code', { code: reasonCode })}</p>}
      <div className="mk-cv-actions">
        {(kind === 'no_speech' || kind === 'file') && (
          <button type="button" className="mk-button mk-button-primary" onClick={() => useView.getState().setView('recording')}>
            {t('view.failed.record_again')}
          </button>
        )}
        {kind === 'minutes' && (
          <button type="button" className="mk-button mk-button-primary" onClick={() => openBilling('subscription', null)}>
            {t('view.failed.upgrade')}
          </button>
        )}
        {kind === 'minutes' && retryable && (
          <button type="button" className="mk-button mk-button-secondary" onClick={() => void retry()}>
            {t('view.failed.send_again')}
          </button>
        )}
        {kind === 'server' && retryable && (
          <button type="button" className="mk-button mk-button-primary" onClick={() => void retry()}>
            {t('view.failed.retry_processing')}
          </button>
        )}
        {kind === 'server' && (
          <button
            type="button"
            className="mk-button mk-button-secondary"
            onClick={() => openFeedback('bug', `conference_id: ${id}${reasonCode ? `, reason: ${reasonCode}` : ''}`)}
          >
            {t('view.failed.report')}
          </button>
        )}
        {localDraftId && (
          <button
            type="button"
            className="mk-button mk-button-secondary"
            onClick={() => saveDraftCopy(localDraftId, title, tr).catch(toastError)}
          >
            {t('view.failed.save_audio')}
          </button>
        )}
        {canDelete && (
          <button type="button" className="mk-button mk-button-danger" onClick={() => setAsking(true)}>
            {t('view.failed.delete')}
          </button>
        )}
      </div>
      <ConfirmDialog
        open={asking}
        title={t('view.failed.delete_question')}
        confirm={t('view.failed.delete_yes')}
        danger
        onConfirm={() => void remove()}
        onClose={() => setAsking(false)}
      />
    </div>
  );
}
