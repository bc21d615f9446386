// The view "upload": the drop zone, the queue of picked files with their states, what the order
// will cost and its submission into the target workspace.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command } from '../../shared/command';
import { openBilling } from '../app/billing';
import { useCoreEvent } from '../app/events';
import { organizationsQuery } from '../app/recordings';
import { type PlanLike, type SubscriptionLike, dearerPlanExists, quotaRemaining } from '../drafts/rules';
import { GateBanner } from '../billing/GateBanner';
import { useActiveGate } from '../billing/gate/useActiveGate';
import { useBillingGate } from '../stores/billingGate';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import { type Organization, useWorkspace } from '../stores/workspace';
import { addPaths, pickFiles, removeFile, retryFile, submit } from './controller';
import {
  type Charge,
  type ImportFile,
  MAX_FILES,
  REFRESH_MS,
  chargeFor,
  formatFileSize,
  importTarget,
  isExpired,
  isPending,
  minutesSeconds,
  retryKind,
  rowState,
  submitGate,
  totalSeconds,
} from './rules';
import { useImport } from './store';

interface DragPayload {
  paths?: unknown;
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), REFRESH_MS);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

function useDuration(): (seconds: number) => string {
  const { t } = useTranslation('upload');
  return (seconds) => t('duration', minutesSeconds(seconds));
}

function DropZone({ slots }: { slots: number }) {
  const { t } = useTranslation('upload');
  const [dragging, setDragging] = useState(false);
  useCoreEvent('window://drag-enter', () => setDragging(true));
  useCoreEvent('window://drag-leave', () => setDragging(false));
  useCoreEvent<DragPayload>('window://drag-drop', (p) => {
    setDragging(false);
    void addPaths(p?.paths);
  });
  if (slots <= 0) return null;
  return (
    <button
      type="button"
      className="mk-import-zone"
      data-testid="import-zone"
      data-dragging={dragging}
      onClick={() => void pickFiles()}
    >
      {dragging ? (
        <>
          <strong>{t('zone.drop')}</strong>
          <span className="mk-muted">{t('zone.drop_hint')}</span>
        </>
      ) : (
        <>
          <strong>{t('zone.drag')}</strong>
          <span className="mk-muted">{slots < MAX_FILES ? t('zone.click_slots', { slots }) : t('zone.click')}</span>
        </>
      )}
    </button>
  );
}

function FileRow({ f, now }: { f: ImportFile; now: number }) {
  const { t, i18n } = useTranslation('upload');
  const duration = useDuration();
  const units = { mb: t('size_mb'), gb: t('size_gb') };
  const state = rowState(f, now);
  const retry = retryKind(f, now);
  let text: string;
  if (state.kind === 'checking' || state.kind === 'extracting' || state.kind === 'queued' || state.kind === 'expired') {
    text = t(`state.${state.kind}`);
  } else if (state.kind === 'uploading') {
    text = t('state.uploading', { percent: state.percent });
  } else if (state.kind === 'done') {
    text = state.seconds !== null ? t('state.done_duration', { duration: duration(state.seconds) }) : '✓';
  } else {
    text = t(`state.${state.status}`);
  }
  const bad = state.kind === 'rejected' || state.kind === 'expired';
  return (
    <li className="mk-row mk-import-row" data-testid="import-row" data-file={f.id} data-status={f.status}>
      <span className="mk-import-name">{f.filename}</span>
      <span className="mk-draft-col" data-col="size">
        {formatFileSize(f.size_bytes, units, i18n.language)}
        {f.extracted_size_bytes !== null && ` (${formatFileSize(f.extracted_size_bytes, units, i18n.language)})`}
      </span>
      <span className={`mk-draft-state${bad ? ' mk-draft-failed' : ''}`} data-testid="import-state">
        {text}
        {state.kind === 'uploading' && (
          <span className="mk-draft-bar" aria-hidden>
            <span style={{ width: `${state.percent}%` }} />
          </span>
        )}
      </span>
      <span className="mk-draft-actions">
        {retry !== null && (
          <button type="button" className="mk-button mk-button-secondary" onClick={() => void retryFile(f.id)}>
            {t('retry')}
          </button>
        )}
        <button type="button" className="mk-button mk-button-secondary" onClick={() => removeFile(f.id)}>
          {t('remove')}
        </button>
      </span>
    </li>
  );
}

function ChargeLines({ charge }: { charge: Charge }) {
  const { t } = useTranslation('upload');
  const duration = useDuration();
  const lines: Array<[string, number]> = [['summary.charged', charge.total]];
  if (charge.kind === 'unlimited') {
    lines.push(['summary.unlimited', charge.total]);
  } else if (charge.kind === 'quota') {
    lines.push([charge.quotaLeft === 0 ? 'summary.from_quota_all' : 'summary.from_quota', charge.fromQuota]);
    lines.push(['summary.from_balance', charge.fromBalance]);
    if (charge.shortfall > 0) lines.push(['summary.short', charge.shortfall]);
    else {
      lines.push(['summary.quota_left', charge.quotaLeft]);
      if (charge.fromBalance > 0) lines.push(['summary.balance_left_extra', charge.balanceLeft]);
    }
  } else {
    lines.push(['summary.balance', charge.balance]);
    lines.push(charge.shortfall > 0 ? ['summary.short', charge.shortfall] : ['summary.balance_left', charge.balanceLeft]);
  }
  return (
    <dl className="mk-import-charge" data-testid="import-charge">
      {lines.map(([key, seconds]) => (
        <div key={key} data-line={key.slice('summary.'.length)}>
          <dt>{t(key)}</dt>
          <dd>{duration(seconds)}</dd>
        </div>
      ))}
    </dl>
  );
}

function Summary({ files, now, target }: { files: ImportFile[]; now: number; target: Organization | null }) {
  const { t } = useTranslation('upload');
  const duration = useDuration();
  const estimating = useImport((s) => s.estimating);
  const submitting = useImport((s) => s.submitting);
  const user = useSession((s) => s.user);
  const subscriptionsOn = useBillingGate((s) => s.system === 'on');
  const orgGuid = target?.guid ?? null;
  const subscription = useQuery({
    queryKey: ['subscription', orgGuid ?? 'personal'],
    queryFn: async (): Promise<SubscriptionLike | null> => {
      try {
        return await command('subscription_get', { organizationGuid: orgGuid });
      } catch {
        return null;
      }
    },
    enabled: subscriptionsOn && !!orgGuid,
    retry: false,
  });
  const done = files.filter((f) => f.status === 'done' || f.status === 'done_too_long' || f.status === 'done_failed').length;
  const pending = files.some(isPending);
  // The charge waits for the estimate: it may still drop files or change their durations.
  const ready = !pending && !estimating && files.some((f) => f.status === 'done');
  const quota = subscriptionsOn ? quotaRemaining(subscription.data) : undefined;
  const charge = chargeFor(totalSeconds(files, now), quota, typeof target?.balance_seconds === 'number' ? target.balance_seconds : 0);
  const gate = submitGate({
    charge,
    workspace: target,
    user,
    anyExpired: files.some((f) => isExpired(f, now)),
  });
  const plans = useQuery({
    queryKey: ['subscription-plans'],
    queryFn: async (): Promise<PlanLike[] | null> => {
      try {
        return await command('subscription_plans');
      } catch {
        return null;
      }
    },
    enabled: ready && gate.kind === 'blocked' && gate.withQuota,
    retry: false,
  });
  const upgrade = dearerPlanExists(plans.data, subscription.data?.subscription?.plan_code);
  // No subscription or seat in the target workspace: its banner above says so.
  const active = useActiveGate();
  const closed = active.reason !== null && target?.guid === active.orgGuid;

  return (
    <section className="mk-import-summary" data-testid="import-summary">
      <p className="mk-import-count">
        <span data-testid="import-count">{t('summary.count', { done, total: files.length })}</span>
        {pending && <span className="mk-muted"> {t('summary.uploading')}</span>}
        {!pending && estimating && <span className="mk-muted"> {t('summary.estimating')}</span>}
      </p>
      {ready && <ChargeLines charge={charge} />}
      {ready && gate.kind === 'allowed' && gate.note && (
        <p className="mk-rec-notice" data-testid="import-gate">
          {t('gate.note')}
        </p>
      )}
      {ready && gate.kind === 'blocked' && (
        <div className="mk-rec-notice mk-import-gate" data-testid="import-gate">
          <strong>{t(gate.withQuota ? 'gate.blocked_quota_title' : 'gate.blocked_title')}</strong>
          <p>{t(gate.withQuota ? 'gate.blocked_quota_text' : 'gate.blocked_text', { value: duration(gate.shortfall) })}</p>
          <button type="button" className="mk-button mk-button-secondary" onClick={() => openBilling('minutes', gate.shortfall)}>
            {t('gate.top_up')}
          </button>
          {gate.withQuota && upgrade && (
            <button type="button" className="mk-button mk-button-secondary" onClick={() => openBilling('subscription', null)}>
              {t('gate.upgrade')}
            </button>
          )}
        </div>
      )}
      {ready && gate.kind === 'no_target' && (
        <p className="mk-rec-notice" data-testid="import-gate">
          {t('gate.no_target')}
        </p>
      )}
      {ready && gate.kind === 'expired' ? (
        <div className="mk-rec-notice mk-import-gate" data-testid="import-gate">
          <strong>{t('gate.expired_title')}</strong>
          <p>{t('gate.expired_text')}</p>
        </div>
      ) : (
        ready && (
          <button
            type="button"
            className="mk-button mk-button-primary"
            data-testid="import-submit"
            disabled={submitting || gate.kind !== 'allowed' || closed}
            onClick={() => target && void submit({ guid: target.guid, name: target.name }, charge)}
          >
            {submitting ? t('submitting') : t('submit', { value: duration(charge.total) })}
          </button>
        )
      )}
    </section>
  );
}

export function UploadView() {
  const { t } = useTranslation('upload');
  const files = useImport((s) => s.files);
  const back = useView((s) => s.back);
  const activeGuid = useWorkspace((s) => s.activeOrgGuid);
  const userId = useSession((s) => s.user?.id ?? null);
  const organizations = useQuery(organizationsQuery);
  const target = importTarget(organizations.data, activeGuid, userId);
  const now = useNow(files.length > 0);

  return (
    <section className="mk-view mk-import" data-view="upload">
      <div className="mk-list-head">
        <div>
          <button type="button" className="mk-link-button" onClick={back}>
            {t('back')}
          </button>
          <h1 className="mk-view-title">{t('title')}</h1>
          <p className="mk-muted">{t('subtitle', { max: MAX_FILES })}</p>
        </div>
      </div>
      <GateBanner />
      <DropZone slots={MAX_FILES - files.length} />
      {files.length > 0 && (
        <ul className="mk-rows" data-testid="import-rows">
          {files.map((f) => (
            <FileRow key={f.id} f={f} now={now} />
          ))}
        </ul>
      )}
      {files.length > 0 && <Summary files={files} now={now} target={target} />}
    </section>
  );
}
