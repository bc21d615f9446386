// The page of the window "call-prompt": one prompt at a time, from the detector's pending content
// and its events. It starts and cancels recordings through the recording commands and reports the
// user's answer through the call-detection commands. The logic lives in state.ts.
import { Check, Hourglass, TriangleAlert } from 'lucide-react';
import { type ReactNode, useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { relayTrack } from '../shared/analytics';
import { emit } from '../shared/bridge';
import { type CommandArgsOf, type CommandName, command } from '../shared/command';
import { listenAll } from '../shared/events';
import { i18n, isLanguage } from '../shared/i18n';
import { useSettings } from '../shared/settings';
import {
  type CallDetected,
  type Content,
  EVENTS,
  type PromptError,
  type Translate,
  analyticsPlatform,
  appName,
  autoKey,
  callName,
  contentFromEvent,
  contentFromPending,
  cooldownLeft,
  formatCountdown,
  formatDuration,
  identityOf,
  modeOf,
  onTimeout,
  permissionsGranted,
  recordingIdOf,
  recordsAutomatically,
  runningTimeout,
  startFailure,
  startOptions,
} from './state';

const ignore = () => {};

/** A command whose failure the page ignores. */
function fire<N extends CommandName>(name: N, ...args: CommandArgsOf<N>): void {
  command(name, ...args).catch(ignore);
}

/** Runs the action's command (if any), ignoring its failure, then closes the prompt. */
function closeAfter<N extends CommandName>(name?: N, ...args: CommandArgsOf<N>): void {
  const action = name ? command(name, ...args).catch(ignore) : Promise.resolve();
  void action.then(() => fire('calldetect_prompt_closed'));
}

function setLanguage(value: unknown): void {
  if (isLanguage(value) && value !== i18n.language) void i18n.changeLanguage(value);
}

// The body of a prompt that a click or Enter opens in the main window.
function OpeningBody({ onOpen, children }: { onOpen: () => void; children: ReactNode }) {
  return (
    <div
      className="mk-cp-body mk-cp-clickable"
      role="button"
      tabIndex={0}
      data-testid="callprompt-open"
      onClick={onOpen}
      onKeyDown={(e) => e.key === 'Enter' && onOpen()}
    >
      {children}
    </div>
  );
}

export function CallPromptPage() {
  const { t } = useTranslation('calldetect');
  const tr: Translate = useCallback((key, options) => t(key, options ?? {}) as string, [t]);
  const [content, setContent] = useState<Content | null>(null);
  const [error, setError] = useState<PromptError>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [, tick] = useState(0);
  const [autoStarting, setAutoStarting] = useState(false);
  const starting = useRef(false);
  const lastAuto = useRef<string | null>(null);
  const cooldownShownAt = useRef(0);
  const alive = useRef(true);

  const show = useCallback((next: Content | null) => {
    setError(null);
    setContent(next);
  }, []);

  // ---- Load: the pending prompt, the events, the language ----
  useEffect(() => {
    alive.current = true;
    let stopped = false;
    const events = listenAll({
      [EVENTS.detected]: (payload) => {
        const next = contentFromEvent(EVENTS.detected, payload);
        if (next?.kind === 'detected') {
          relayTrack('call_detected', {
            platform: analyticsPlatform(next.p.platform),
            confidence: next.p.confidence,
          });
        }
        show(next);
      },
      [EVENTS.ended]: (payload) => {
        const next = contentFromEvent(EVENTS.ended, payload);
        if (next) show(next);
      },
      [EVENTS.limitFinished]: (payload) => show(contentFromEvent(EVENTS.limitFinished, payload)),
      [EVENTS.unprotected]: (payload) => show(contentFromEvent(EVENTS.unprotected, payload)),
    });
    void events.ready
      .then(() => {
        if (stopped) return;
        command('i18n_get_locale').then(setLanguage, ignore);
        command('calldetect_get_pending').then((raw) => {
          const pending = contentFromPending(raw);
          if (!stopped && pending) setContent((now) => now ?? pending);
        }, ignore);
      })
      .catch(ignore);
    return () => {
      stopped = true;
      alive.current = false;
      events.stop();
    };
  }, [show]);

  // Another prompt closes the menu and the question.
  const identity = identityOf(content);
  useEffect(() => {
    setMenuOpen(false);
    setConfirmOpen(false);
  }, [identity]);

  useEffect(() => fire('calldetect_prompt_menu', { open: menuOpen }), [menuOpen]);

  // ---- Recording ----
  const record = useCallback(
    async (p: CallDetected) => {
      if (starting.current) return;
      starting.current = true;
      const automatic = p.auto_record;
      try {
        // The main window may have changed the settings since this page read them.
        await Promise.resolve(useSettings.persist.rehydrate()).catch(ignore);
        const settings = useSettings.getState();
        const permissions = await command('permissions_check').catch(() => null);
        if (!permissionsGranted(permissions, settings.micEnabled)) {
          fire('overlay_reveal_main');
          emit('tray://open-record-panel').catch(ignore);
          fire('calldetect_prompt_closed');
          return;
        }
        const devices = await command('audio_list_devices').catch(() => null);
        relayTrack('call_prompt_accepted', { platform: analyticsPlatform(p.platform), auto: automatic });
        try {
          const answer = await command('recording_start', { opts: startOptions(devices, settings, automatic) });
          if (!alive.current) return;
          if (automatic) {
            show({ kind: 'started', recordingId: recordingIdOf(answer) });
          } else {
            show(null);
            fire('calldetect_prompt_closed');
          }
        } catch (failure) {
          if (!alive.current) return;
          const refused = startFailure(failure);
          if ('cooldownMs' in refused) {
            show({ kind: 'detected', p: { ...p, cooldown_remaining_ms: refused.cooldownMs, resumed: false } });
          } else {
            setError(refused.error);
          }
        }
      } finally {
        starting.current = false;
      }
    },
    [show],
  );

  // A shown detected call: reported shown, the cooldown view noted, an automatic start once per
  // call id and `resumed` value.
  useEffect(() => {
    if (content?.kind !== 'detected') return;
    const p = content.p;
    fire('calldetect_prompt_shown', { callId: p.call_id });
    if (modeOf(p) === 'cooldown') {
      cooldownShownAt.current = Date.now();
      relayTrack('paywall_shown', { feature: 'recording_cooldown', trigger: 'call_prompt' });
      const timer = setInterval(() => tick((n) => n + 1), 1000);
      return () => clearInterval(timer);
    }
    if (recordsAutomatically(p) && lastAuto.current !== autoKey(p)) {
      lastAuto.current = autoKey(p);
      setAutoStarting(true);
      void record(p).finally(() => setAutoStarting(false));
    }
    return undefined;
  }, [content, record]);

  // ---- Going away by itself ----
  const timeout = runningTimeout(content, error, menuOpen, autoStarting);
  const [runs, setRuns] = useState(0);
  useEffect(() => {
    if (timeout === null) return;
    setRuns((n) => n + 1);
    const timer = setTimeout(() => {
      const action = onTimeout(content, error);
      if (action.dismiss) {
        relayTrack('call_prompt_dismissed', { platform: action.platform, reason: 'timeout' });
        fire('calldetect_dismiss', { callId: action.callId, ignoreApp: false });
      } else {
        fire('calldetect_prompt_closed');
      }
      show(null);
    }, timeout);
    return () => clearTimeout(timer);
  }, [content, error, menuOpen, timeout, show]);

  if (!content) return <div className="mk-cp-empty" data-testid="callprompt-empty" />;

  const dismiss = (p: CallDetected, reason: 'skip' | 'ignore_app') => {
    relayTrack('call_prompt_dismissed', { platform: analyticsPlatform(p.platform), reason });
    fire('calldetect_dismiss', { callId: p.call_id, ignoreApp: reason === 'ignore_app' });
    show(null);
  };
  const close = <N extends CommandName>(name?: N, ...args: CommandArgsOf<N>) => {
    closeAfter(name, ...args);
    show(null);
  };
  const progress =
    timeout !== null ? (
      <div className="mk-cp-progress" aria-hidden="true">
        <div key={runs} className="mk-cp-progress-fill" data-testid="callprompt-progress" style={{ animationDuration: `${timeout}ms` }} />
      </div>
    ) : null;

  // ---- Views that stand apart ----
  if (content.kind === 'limit_finished') {
    const p = content.p;
    const sub = p.reason === 'disk_space' ? 'limit_finished.sub_disk' : p.cooldown_ms !== null ? 'limit_finished.sub_cooldown' : 'limit_finished.sub';
    const open = () => close('overlay_reveal_main');
    return (
      <Card view="limit_finished">
        <OpeningBody onOpen={open}>
          <span className="mk-cp-mark" data-mark="check" aria-hidden="true">
            <Check size={16} strokeWidth={3} />
          </span>
          <div className="mk-cp-text">
            <div className="mk-cp-title" data-testid="callprompt-title">{t('limit_finished.title', { duration: formatDuration(p.duration_ms) })}</div>
            <div className="mk-cp-sub" data-testid="callprompt-sub">{t(sub)}</div>
          </div>
        </OpeningBody>
        <button type="button" className="mk-cp-close" data-testid="callprompt-hide" title={t('limit_finished.hide')} aria-label={t('limit_finished.hide')} onClick={() => close()}>
          ✕
        </button>
      </Card>
    );
  }
  if (content.kind === 'unprotected') {
    return (
      <Card view="unprotected">
        <div className="mk-cp-body" data-mk-drag-region>
          <span className="mk-cp-mark" data-mark="warning" aria-hidden="true" data-mk-drag-region>
            <TriangleAlert size={15} strokeWidth={2.5} />
          </span>
          <div className="mk-cp-text" data-mk-drag-region>
            <div className="mk-cp-title" data-testid="callprompt-title" data-mk-drag-region>{t('unprotected.title')}</div>
            <div className="mk-cp-sub" data-testid="callprompt-sub" data-mk-drag-region>{t('unprotected.sub')}</div>
          </div>
        </div>
        <div className="mk-cp-actions" data-stacked="true">
          <button type="button" className="mk-cp-primary" data-variant="danger" data-testid="callprompt-stop" onClick={() => close('overlay_stop_recording')}>
            {t('unprotected.stop')}
          </button>
          <button type="button" className="mk-cp-secondary" data-testid="callprompt-continue" onClick={() => close()}>
            {t('unprotected.continue')}
          </button>
        </div>
      </Card>
    );
  }
  if (content.kind === 'detected' && modeOf(content.p) === 'cooldown') {
    const p = content.p;
    const name = callName(p, tr);
    const left = cooldownLeft(p, cooldownShownAt.current || Date.now(), Date.now());
    const open = () => close('overlay_open_cooldown');
    return (
      <Card view="cooldown" progress={progress}>
        <OpeningBody onOpen={open}>
          <span className="mk-cp-mark" data-mark="clock" aria-hidden="true">
            <Hourglass size={15} strokeWidth={2.5} />
          </span>
          <div className="mk-cp-text">
            <div className="mk-cp-title" data-testid="callprompt-title">{t('cooldown.title', { time: formatCountdown(left) })}</div>
            <div className="mk-cp-sub" data-testid="callprompt-sub">{name ? `${name} · ${t('cooldown.sub')}` : t('cooldown.sub')}</div>
          </div>
        </OpeningBody>
        <div className="mk-cp-actions" data-stacked="true">
          <button type="button" className="mk-cp-primary" data-testid="callprompt-subscribe" onClick={() => close('overlay_open_billing')}>
            {t('cooldown.subscribe')}
          </button>
          <button type="button" className="mk-cp-secondary" data-testid="callprompt-hide" onClick={() => dismiss(p, 'skip')}>
            ✕ {t('cooldown.hide')}
          </button>
        </div>
      </Card>
    );
  }

  // ---- Detected (normal, resumed), ended, started ----
  let title: string;
  let sub: string | null;
  let dot: 'lit' | 'dim' = 'lit';
  let main: { label: string; testId: string; onClick: () => void };
  const view = content.kind === 'detected' ? modeOf(content.p) : content.kind;
  if (content.kind === 'detected') {
    const p = content.p;
    const name = callName(p, tr);
    if (view === 'resumed') {
      title = t('resumed.title');
      sub = name ? t('resumed.sub', { app: name }) : t('resumed.sub_generic');
    } else {
      title = t('detected.title');
      sub = name;
    }
    main = { label: t('detected.record'), testId: 'callprompt-record', onClick: () => void record(p) };
  } else if (content.kind === 'ended') {
    title = t('ended.title');
    sub = t('ended.sub');
    dot = 'dim';
    main = { label: t('ended.stop'), testId: 'callprompt-stop', onClick: () => close('overlay_stop_recording') };
  } else {
    const id = content.recordingId;
    title = t('started.title');
    sub = null;
    main = {
      label: t('started.cancel'),
      testId: 'callprompt-cancel',
      onClick: () => (id ? close('recording_cancel', { id }) : close()),
    };
  }
  if (error) sub = t(error === 'update' ? 'error_updating' : 'error');
  const appLabel = content.kind === 'detected' ? content.p.app_name : null;
  const appShown = appName(appLabel, tr) ?? '';

  return (
    <Card view={view} progress={progress} menuOpen={menuOpen}>
      <div className="mk-cp-row">
        <div className="mk-cp-body" data-mk-drag-region>
          <span className="mk-cp-dot" data-dot={dot} data-testid="callprompt-dot" data-mk-drag-region />
          <div className="mk-cp-text" data-mk-drag-region>
            <div className="mk-cp-title" data-testid="callprompt-title" data-mk-drag-region>{title}</div>
            {sub && (
              <div className="mk-cp-sub" data-testid="callprompt-sub" data-error={error ?? undefined} data-mk-drag-region>
                {sub}
              </div>
            )}
          </div>
        </div>
        <div className="mk-cp-actions">
          <button type="button" className="mk-cp-primary" data-variant={content.kind === 'ended' ? 'danger' : undefined} data-testid={main.testId} onClick={main.onClick}>
            {main.label}
          </button>
          {content.kind !== 'started' && (
            <button
              type="button"
              className="mk-cp-menu-toggle"
              data-testid="callprompt-menu-toggle"
              aria-expanded={menuOpen}
              onClick={() => {
                setMenuOpen((open) => !open);
                setConfirmOpen(false);
              }}
            >
              {menuOpen ? '▲' : '▼'}
            </button>
          )}
        </div>
      </div>
      {menuOpen && content.kind === 'detected' && !confirmOpen && (
        <div className="mk-cp-menu" data-testid="callprompt-menu">
          <button type="button" data-testid="callprompt-skip" onClick={() => dismiss(content.p, 'skip')}>
            {t('detected.skip')}
          </button>
          {appLabel && (
            <button type="button" data-testid="callprompt-ignore" onClick={() => setConfirmOpen(true)}>
              {t('detected.ignoreFor', { app: appShown })}
            </button>
          )}
        </div>
      )}
      {menuOpen && content.kind === 'detected' && confirmOpen && (
        <div className="mk-cp-menu" data-testid="callprompt-confirm">
          <p className="mk-cp-question">{t('detected.ignoreConfirm', { app: appShown })}</p>
          <div className="mk-cp-confirm-actions">
            <button type="button" className="mk-cp-secondary" data-testid="callprompt-ignore-cancel" onClick={() => setConfirmOpen(false)}>
              {t('detected.cancel')}
            </button>
            <button type="button" className="mk-cp-primary" data-variant="danger" data-testid="callprompt-ignore-yes" onClick={() => dismiss(content.p, 'ignore_app')}>
              {t('detected.ignoreYes')}
            </button>
          </div>
        </div>
      )}
      {menuOpen && content.kind === 'ended' && (
        <div className="mk-cp-menu" data-testid="callprompt-menu">
          <button type="button" data-testid="callprompt-continue" onClick={() => close()}>
            {t('ended.continue')}
          </button>
        </div>
      )}
    </Card>
  );
}

function Card({
  view,
  progress = null,
  menuOpen = false,
  children,
}: {
  view: string;
  progress?: ReactNode;
  menuOpen?: boolean;
  children: ReactNode;
}) {
  return (
    <div className="mk-cp" data-testid="callprompt" data-view={view} data-menu={menuOpen}>
      <div className="mk-cp-card">
        <div className="mk-cp-content">{children}</div>
        {progress}
      </div>
    </div>
  );
}
