// The page of the windows "overlay" (the recording bar) and "overlay-menu" (a device menu). The
// bar keeps its state in a ref and draws only what changed: React for the bar when its text or
// marks change (events, and a 250 ms tick while recording that draws only when the shown time or
// blink moved), and the two level fills set directly as each level comes (the shell sends them at
// the meters' pace, about every 100 ms), only when their whole per cent changed. Nothing runs
// while it is idle.
import { Check } from 'lucide-react';
import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { type CommandArgsOf, type CommandName, command } from '../shared/command';
import { listenAll } from '../shared/events';
import { i18n, isLanguage } from '../shared/i18n';
import { OverlayBar, meterTransform } from '../shared/overlayBar/OverlayBar';
import { barKey, meterPercent } from '../shared/overlayBar/bar';
import {
  type BarState,
  EMPTY_LISTS,
  INITIAL_BAR,
  MENU_POLL_MS,
  type MenuKind,
  type MenuLists,
  PULSE_MS,
  type SwitchStatus,
  TICK_MS,
  applyCountdown,
  applyCountdownCleared,
  applyDeviceLost,
  applyLevel,
  applyMicBlocked,
  applyOverlayState,
  applyProgress,
  applyStateChanged,
  applyStopped,
  asOrientation,
  askingOverlayState,
  barView,
  countdownActive,
  currentDeviceId,
  readLists,
  switchFailure,
} from './state';

const ignore = () => {};

/** A command whose failure the page ignores. */
function fire<N extends CommandName>(name: N, ...args: CommandArgsOf<N>): void {
  command(name, ...args).catch(ignore);
}

function setLanguage(value: unknown): void {
  if (isLanguage(value) && value !== i18n.language) void i18n.changeLanguage(value);
}

/** The language at load from "i18n_get_locale"; `mount` follows every "locale-changed". */
function askLocale(): void {
  command('i18n_get_locale').then(setLanguage, ignore);
}

// ---- The bar ----

export const LEVEL_PAINT_MS = 100;
/** A level that comes sooner than this after the last drawing waits for the rest of its frame. */
const LEVEL_EARLY_MS = 30;

export function BarPage() {
  const state = useRef<BarState>(INITIAL_BAR);
  const [, render] = useReducer((n: number) => n + 1, 0);
  const [pulsing, setPulsing] = useState(false);
  const pulsingNow = useRef(false);
  pulsingNow.current = pulsing;
  const root = useRef<HTMLDivElement>(null);
  const shownKey = useRef('');
  const levelTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const levelsPaintedAt = useRef(Number.NEGATIVE_INFINITY);

  const update = useCallback((change: (s: BarState) => BarState) => {
    state.current = change(state.current);
    render();
  }, []);
  // Draws again only when something besides the levels looks different now.
  const refresh = useCallback(() => {
    if (barKey(barView(state.current, Date.now(), pulsingNow.current)) !== shownKey.current) render();
  }, []);
  const paintLevels = useCallback(() => {
    levelTimer.current = null;
    levelsPaintedAt.current = Date.now();
    const view = barView(state.current, Date.now(), pulsingNow.current);
    if (barKey(view) !== shownKey.current) {
      render();
      return;
    }
    const levels = { mic: view.micButton === 'on' ? view.micLevel : 0, sys: view.sysLevel };
    for (const side of ['mic', 'sys'] as const) {
      const meter = root.current?.querySelector<HTMLElement>(`[data-testid="overlay-meter-${side}"]`);
      const fill = meter?.firstElementChild as HTMLElement | null | undefined;
      const percent = Math.round(meterPercent(levels[side]));
      if (!meter || !fill || meter.dataset.percent === String(percent)) continue;
      meter.dataset.percent = String(percent);
      fill.style.transform = meterTransform(percent);
    }
  }, []);
  // The state takes every level (the silence needs them all); the meters draw one as it comes, in
  // the same turn, unless it came well before its frame (then the latest, at the frame's end).
  const updateLevels = useCallback(
    (payload: unknown) => {
      state.current = applyLevel(state.current, payload, Date.now());
      if (levelTimer.current !== null) return;
      const wait = levelsPaintedAt.current + LEVEL_PAINT_MS - LEVEL_EARLY_MS - Date.now();
      if (wait <= 0) paintLevels();
      else levelTimer.current = setTimeout(paintLevels, wait + LEVEL_EARLY_MS);
    },
    [paintLevels],
  );

  useEffect(() => {
    const now = Date.now;
    const events = listenAll({
      'recording-state-changed': (p) => update((s) => applyStateChanged(s, p, now())),
      'recording-progress': (p) => update((s) => applyProgress(s, p, now())),
      'recording-stopped': (p) => {
        const { state: next, revealMain } = applyStopped(state.current, p);
        update(() => next);
        if (revealMain) fire('overlay_reveal_main');
      },
      'recording-countdown': (p) => update((s) => applyCountdown(s, p)),
      'recording-countdown-cleared': () => update(applyCountdownCleared),
      'audio-level': updateLevels,
      'recording-device-lost': (p) => update((s) => applyDeviceLost(s, p)),
      'recording-mic-blocked': (p) => update((s) => applyMicBlocked(s, p)),
      'overlay-orientation-changed': (p) => update((s) => ({ ...s, orientation: asOrientation(p) })),
    });
    let alive = true;
    void events.ready.then(() => {
      if (!alive) return;
      update(askingOverlayState);
      command('recording_get_overlay_state').then((answer) => alive && update((s) => applyOverlayState(s, answer, now())), ignore);
      command('overlay_get_orientation').then((o) => alive && update((s) => ({ ...s, orientation: asOrientation(o) })), ignore);
      askLocale();
    });
    return () => {
      alive = false;
      events.stop();
      if (levelTimer.current !== null) clearTimeout(levelTimer.current);
      levelTimer.current = null;
    };
  }, [update, updateLevels]);

  const s = state.current;
  const recording = s.status === 'recording';
  useEffect(() => {
    if (!recording) return;
    const timer = setInterval(refresh, TICK_MS);
    return () => clearInterval(timer);
  }, [recording, refresh]);

  // A recording that starts after the bar first learnt the status pulses; the one this window
  // was opened for, taken when the status was first learnt, does not.
  const pulseFrom = useRef<number | null>(null);
  if (pulseFrom.current === null && s.statusKnown) pulseFrom.current = s.pulseNonce;
  const nonce = s.pulseNonce;
  useEffect(() => {
    if (pulseFrom.current === null || nonce <= pulseFrom.current) return;
    setPulsing(true);
    const timer = setTimeout(() => setPulsing(false), PULSE_MS);
    return () => clearTimeout(timer);
  }, [nonce]);

  const active = countdownActive(s);
  useEffect(() => fire('overlay_set_countdown', { active }), [active]);

  const view = barView(s, Date.now(), pulsing);
  shownKey.current = barKey(view);
  useEffect(() => {
    document.documentElement.dataset.orientation = view.orientation;
  }, [view.orientation]);

  const handlers = {
    onToggleOrientation: () => {
      const orientation = state.current.orientation === 'vertical' ? 'horizontal' : 'vertical';
      update((st) => ({ ...st, orientation }));
      fire('overlay_set_orientation', { orientation });
    },
    onPrimary: () => fire(state.current.status === 'paused' ? 'recording_resume' : 'recording_pause', { id: '' }),
    onStop: () => fire('overlay_stop_recording'),
    onMic: () => fire('overlay_open_menu', { kind: 'mic' }),
    onSys: () => fire('overlay_open_menu', { kind: 'sys' }),
    onCountdown: () => fire('overlay_open_billing'),
  };

  return (
    <div ref={root} className="mk-overlay-bar-root">
      <OverlayBar view={view} handlers={handlers} />
    </div>
  );
}

// ---- The device menu ----

interface MenuOverlayState {
  mic_muted?: unknown;
  mic_device_id?: unknown;
  system_device_id?: unknown;
}

export function MenuPage({ kind, alignEnd }: { kind: MenuKind; alignEnd: boolean }) {
  const { t } = useTranslation('overlay');
  const [lists, setLists] = useState<MenuLists | null>(null);
  const [overlay, setOverlay] = useState<MenuOverlayState | null>(null);
  const [switching, setSwitching] = useState<SwitchStatus>({ kind: 'none' });

  const readOverlay = useCallback(() => {
    (command('recording_get_overlay_state') as Promise<MenuOverlayState>).then((answer) => setOverlay(answer ?? {}), ignore);
  }, []);

  useEffect(() => {
    let alive = true;
    const poll = () => {
      command('audio_list_devices').then(
        (raw) => alive && setLists(readLists(raw)),
        () => alive && setLists((last) => last ?? EMPTY_LISTS),
      );
    };
    poll();
    const timer = setInterval(poll, MENU_POLL_MS);
    readOverlay();
    // The shell may refuse this window "locale-changed"; then the language stays the one read here.
    askLocale();
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [readOverlay]);

  const shown = lists ?? EMPTY_LISTS;
  const devices = kind === 'mic' ? shown.microphones : shown.system_outputs;
  const current = currentDeviceId(devices, kind === 'mic' ? overlay?.mic_device_id : overlay?.system_device_id);
  const muted = overlay?.mic_muted === true;
  const pending = switching.kind === 'pending';

  const pick = (id: string) => {
    if (kind === 'mic') {
      fire('recording_set_mic_device', { deviceId: id });
      fire('overlay_close_menu');
      return;
    }
    setSwitching({ kind: 'pending' });
    command('recording_set_system_device', { deviceId: id }).then(
      () => {
        setSwitching({ kind: 'none' });
        fire('overlay_close_menu');
      },
      (error: unknown) => {
        const failure = switchFailure(error, devices);
        if (!failure) {
          setSwitching({ kind: 'none' });
          fire('overlay_close_menu');
          return;
        }
        setSwitching(failure);
        readOverlay();
      },
    );
  };
  const toggleMute = () => {
    command('recording_set_mic_muted', { muted: !muted })
      .catch(ignore)
      .finally(() => fire('overlay_close_menu'));
  };

  return (
    <div className="mk-om" data-testid="overlay-menu" data-kind={kind} data-align={alignEnd ? 'end' : 'start'}>
      <div className="mk-om-panel">
        <div className="mk-om-title">{t(kind === 'mic' ? 'menu_mic_title' : 'menu_sys_title')}</div>
        <ul className="mk-om-list" data-testid="overlay-menu-list" aria-busy={pending}>
          {lists !== null && devices.length === 0 && (
            <li className="mk-om-empty" data-testid="overlay-menu-empty">
              {t('menu_empty')}
            </li>
          )}
          {devices.map((d) => {
            const selected = d.id === current;
            return (
              <li key={d.id}>
                <button
                  type="button"
                  className="mk-om-device"
                  data-testid="overlay-menu-device"
                  data-id={d.id}
                  data-selected={selected}
                  disabled={pending}
                  onClick={() => pick(d.id)}
                >
                  <span className="mk-om-check">{selected && <Check size={14} aria-label="✓" />}</span>
                  <span className="mk-om-name">{d.name}</span>
                  {!selected && d.is_default && <span className="mk-om-note">{t('menu_default')}</span>}
                </button>
              </li>
            );
          })}
        </ul>
        {switching.kind !== 'none' && (
          <p className="mk-om-status" role="status" data-testid="overlay-menu-status" data-kind={switching.kind}>
            {switching.kind === 'pending' && t('menu_switching')}
            {switching.kind === 'failed' &&
              t('menu_switch_failed', { replace: { device: switching.device, previous: switching.previous } })}
            {switching.kind === 'lost' && t('menu_switch_lost', { replace: { device: switching.device } })}
          </p>
        )}
        {kind === 'mic' && (
          <button type="button" className="mk-om-mute" data-testid="overlay-menu-mute" data-muted={muted} onClick={toggleMute}>
            {t(muted ? 'menu_unmute' : 'menu_mute')}
          </button>
        )}
      </div>
    </div>
  );
}
