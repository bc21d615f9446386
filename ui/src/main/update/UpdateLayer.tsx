// The update card and the mandatory update modal over the main page, the check schedule and the
// one-time "updated" toast after a restart. (The quit refusal's toast is the start-up's.)
import * as Dialog from '@radix-ui/react-dialog';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { command, normalizeError } from '../../shared/command';
import { WEBSITE_ORIGIN } from '../../shared/links';
import { Markdown } from '../../shared/Markdown';
import { appVersion, openUrl } from '../../shared/plugins';
import { settingsHydrated, useSettings } from '../../shared/settings';
import { openFeedback } from '../settings/feedback';
import { useRecording } from '../stores/recording';
import { useSession } from '../stores/session';
import { cardVisible, modalVisible, recordingActive, useUpdate } from '../stores/update';
import { useView } from '../stores/view';
import { CHECK_INTERVAL_MS, checkForUpdate, deferUpdate, installUpdate, updateErrorText } from './flow';
import './update.css';

/** The service's download page for this system. */
export function downloadPageUrl(platform: string = navigator.platform): string {
  const p = platform.toLowerCase();
  const os = p.includes('mac') ? 'mac' : p.includes('win') ? 'win' : 'linux';
  return `${WEBSITE_ORIGIN}/download/${os}`;
}

/** The feedback context of a mandatory update that does not install. */
export function reportContext(version: string | null, kind: string | null, error: string | null): string {
  return `Обязательное обновление до ${version ?? '?'} не ставится: ${kind ?? 'unknown'}; ${error ?? ''}`;
}

/** True while the update card shows (the toast area moves out of its way). */
export function useUpdateCardShown(): boolean {
  return useUpdate((s) => cardVisible(s));
}

function Progress() {
  const { t } = useTranslation('update');
  const phase = useUpdate((s) => s.phase);
  const progress = useUpdate((s) => s.progress);
  if (phase === 'downloading') {
    return (
      <div className="mk-update-progress" data-testid="update-progress">
        <p>{t('card.downloading', { pct: progress })}</p>
        <div className="mk-update-bar">
          <div className="mk-update-bar-fill" style={{ width: `${progress}%` }} />
        </div>
      </div>
    );
  }
  if (phase === 'installing') return <p data-testid="update-progress">{t('card.installing')}</p>;
  return null;
}

function relaunch() {
  command('app_relaunch').catch((failure) => console.warn(`[update] relaunch failed: ${normalizeError(failure).message}`));
}

function UpdateCard() {
  const { t } = useTranslation('update');
  const state = useUpdate();
  const status = useRecording((s) => s.status);
  if (!cardVisible(state)) return null;
  const blocked = recordingActive(status)
    ? t('card.blocked_recording')
    : state.deferredDraftId
      ? t('card.blocked_draft')
      : null;
  return (
    <section className="mk-update-card" data-testid="update-card" data-phase={state.phase} aria-live="polite">
      {state.phase === 'available' && (
        <>
          <header className="mk-update-head">
            <strong>{t('card.title')}</strong>
            <span className="mk-update-badge">{t('card.badge')}</span>
          </header>
          <p className="mk-update-version">{t('card.version', { version: state.latestVersion })}</p>
          {state.notes && <Markdown className="mk-update-notes" text={state.notes} />}
          {blocked && <p className="mk-update-hint">{blocked}</p>}
          <div className="mk-update-buttons">
            <button type="button" className="mk-button mk-button-secondary" onClick={deferUpdate}>
              {t('card.later')}
            </button>
            <button
              type="button"
              className="mk-button mk-button-primary"
              disabled={blocked !== null}
              title={blocked ?? undefined}
              onClick={() => void installUpdate()}
            >
              {t('card.update')}
            </button>
          </div>
        </>
      )}
      {(state.phase === 'downloading' || state.phase === 'installing') && <Progress />}
      {state.phase === 'installed' && (
        <>
          <p>{t('card.installed')}</p>
          <div className="mk-update-buttons">
            <button type="button" className="mk-button mk-button-primary" onClick={relaunch}>
              {t('card.restart')}
            </button>
          </div>
        </>
      )}
      {state.phase === 'error' && (
        <>
          <strong>{t('card.failed')}</strong>
          <p className="mk-update-error" data-testid="update-error">
            {updateErrorText(state.errorKind, false)}
          </p>
          <div className="mk-update-buttons">
            <button type="button" className="mk-button mk-button-secondary" onClick={deferUpdate}>
              {t('card.later')}
            </button>
            <button type="button" className="mk-button mk-button-primary" onClick={() => void installUpdate()}>
              {t('card.retry')}
            </button>
          </div>
        </>
      )}
    </section>
  );
}

function UpdateModal() {
  const { t } = useTranslation('update');
  const state = useUpdate();
  const status = useRecording((s) => s.status);
  const open = modalVisible(state, status);
  return (
    <Dialog.Root open={open}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay mk-update-overlay" />
        <Dialog.Content
          className="mk-dialog mk-update-modal"
          data-testid="update-modal"
          data-phase={state.phase}
          onEscapeKeyDown={(e) => e.preventDefault()}
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
        >
          <Dialog.Title className="mk-dialog-title">{t('modal.title')}</Dialog.Title>
          <Dialog.Description className="mk-dialog-text">
            {t('modal.text', { version: state.latestVersion })}
          </Dialog.Description>
          {state.phase === 'available' && (
            <div className="mk-dialog-buttons">
              <button type="button" className="mk-button mk-button-primary" onClick={() => void installUpdate()}>
                {t('modal.update_now')}
              </button>
            </div>
          )}
          {(state.phase === 'downloading' || state.phase === 'installing') && <Progress />}
          {state.phase === 'installed' && (
            <div className="mk-dialog-buttons">
              <p>{t('card.installed')}</p>
              <button type="button" className="mk-button mk-button-primary" onClick={relaunch}>
                {t('card.restart')}
              </button>
            </div>
          )}
          {state.phase === 'error' && (
            <>
              <p className="mk-update-error" data-testid="update-error">
                {updateErrorText(state.errorKind, true)}
              </p>
              <div className="mk-dialog-buttons mk-update-modal-buttons">
                <button type="button" className="mk-button mk-button-primary" onClick={() => void installUpdate()}>
                  {t('card.retry')}
                </button>
                <button
                  type="button"
                  className="mk-button mk-button-secondary"
                  onClick={() => void openUrl(downloadPageUrl()).catch(() => {})}
                >
                  {t('modal.download_manually')}
                </button>
                <button
                  type="button"
                  className="mk-button mk-button-secondary"
                  onClick={() => openFeedback('bug', reportContext(state.latestVersion, state.errorKind, state.error))}
                >
                  {t('modal.report')}
                </button>
                <button
                  type="button"
                  className="mk-button mk-button-danger"
                  onClick={() => void command('app_quit_confirmed').catch(() => {})}
                >
                  {t('modal.quit')}
                </button>
              </div>
            </>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The "updated" toast: once per new version; the very first start only remembers the version. */
export async function settleSeenVersion(version: string): Promise<string | null> {
  await settingsHydrated();
  const { lastSeenVersion, set } = useSettings.getState();
  if (lastSeenVersion === version) return null;
  set({ lastSeenVersion: version });
  return lastSeenVersion ? version : null;
}

function useReleaseNotesToast() {
  const { t } = useTranslation('update');
  useEffect(() => {
    let gone = false;
    appVersion()
      .then((version) => settleSeenVersion(version))
      .then((updated) => {
        if (gone || !updated) return;
        toast(t('updated_toast', { version: updated }), {
          action: { label: t('whats_new'), onClick: () => useView.getState().setView('release-notes') },
        });
      })
      .catch((failure) => console.warn(`[update] version unknown: ${normalizeError(failure).message}`));
    return () => {
      gone = true;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
}

function useCheckSchedule() {
  const auto = useSettings((s) => s.autoCheckUpdates);
  // The first check once the session check has settled, so it does not hold up the start.
  const settled = useSession((s) => !s.isLoading);
  useEffect(() => {
    if (settled) void checkForUpdate();
  }, [settled]);
  useEffect(() => {
    if (!auto) return;
    const timer = setInterval(() => void checkForUpdate(), CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [auto]);
}

export function UpdateLayer() {
  useCheckSchedule();
  useReleaseNotesToast();
  return (
    <>
      <UpdateCard />
      <UpdateModal />
    </>
  );
}
