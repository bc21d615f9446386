// The view "recording": the permission check and the source set-up while idle, the running
// panel while a recording runs, and the save screen for a capture that ended unsaved.
import { useQuery } from '@tanstack/react-query';
import { Loader2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { command, normalizeError } from '../../shared/command';
import { OverlayBar } from '../../shared/overlayBar/OverlayBar';
import type { BarView } from '../../shared/overlayBar/bar';
import { hideWindow } from '../../shared/plugins';
import { useSettings } from '../../shared/settings';
import { usePageVisible } from '../../shared/visibility';
import { track } from '../app/analytics';
import { toastError } from '../app/toasts';
import { GateBanner } from '../billing/GateBanner';
import { plansQuery, subscriptionQuery } from '../billing/data';
import { useActiveGate } from '../billing/gate/useActiveGate';
import { useBillingGate } from '../stores/billingGate';
import { useRecording } from '../stores/recording';
import { updateBlocksRecording, useUpdate } from '../stores/update';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import {
  type PermissionAnswer,
  cancelRecording,
  confirmStop,
  openBillingSubscription,
  pauseRecording,
  permissionsGranted,
  resumeRecording,
  saveOptions,
  startRecording,
  stopRecording,
} from './controller';
import { saveDraftCopy } from './draftCopy';
import { clearLevels } from './levels';
import { SaveFormBody } from './SaveFormBody';
import {
  type AudioDevice,
  type DeviceList,
  type DiskStatus,
  bluetoothAlternative,
  chooseMicDevice,
  chooseSystemDevice,
  defaultTopic,
  diskLine,
  displayedMs,
  formatClock,
  formatSize,
  levelBar,
  readDeviceList,
  saveNotices,
  saveSummary,
} from './rules';

export const PERMISSION_POLL_MS = 1_500;
export const PREVIEW_LIMIT_MS = 30_000;
export const CLOCK_TICK_MS = 250;
export const MIC_OUTLINE_MS = 2_000;

function Blank() {
  return <div className="mk-rec-blank" aria-busy data-testid="recording-loading" />;
}

// A level bar that reads its own level, so a new level re-renders the bar and nothing else.
function SourceLevelBar({ side, label, testId }: { side: 'mic' | 'system'; label: string; testId: string }) {
  const level = useRecording((s) => (side === 'mic' ? s.micLevel : s.systemLevel));
  return <LevelBar label={label} level={level} testId={testId} />;
}

export function LevelBar({ label, level, testId }: { label: string; level: number; testId: string }) {
  const bar = levelBar(level);
  return (
    <div className="mk-level" data-testid={testId} data-tone={bar.tone}>
      <span className="mk-level-label">{label}</span>
      <span className="mk-level-track">
        <span className="mk-level-fill" data-tone={bar.tone} style={{ width: `${bar.percent}%` }} />
      </span>
      <span className="mk-level-value">{bar.percent}%</span>
    </div>
  );
}

// ---- Permissions ----

function grantedAnswer(value: unknown): boolean {
  return value === true || value === 'granted';
}

function PermissionScreen({ onAnswer }: { onAnswer: (answer: PermissionAnswer) => void }) {
  const { t } = useTranslation('recording');
  const [answer, setAnswer] = useState<PermissionAnswer | null>(null);
  const [screenRefused, setScreenRefused] = useState(false);
  const latest = useRef(onAnswer);
  latest.current = onAnswer;

  const check = useCallback(async () => {
    const got = (await (command('permissions_check') as Promise<PermissionAnswer | null>).catch(() => null)) ?? {};
    setAnswer(got);
    latest.current(got);
  }, []);

  useEffect(() => {
    void check();
    const timer = setInterval(() => void check(), PERMISSION_POLL_MS);
    const onFocus = () => void check();
    window.addEventListener('focus', onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [check]);

  const requestMic = async () => {
    const granted = grantedAnswer(await command('permissions_request_mic').catch(() => false));
    track(granted ? 'permission_granted' : 'permission_denied', { kind: 'microphone' });
    void check();
  };
  const requestScreen = async () => {
    const granted = grantedAnswer(await command('permissions_request_screen').catch(() => false));
    track(granted ? 'permission_granted' : 'permission_denied', { kind: 'screen_recording' });
    if (!granted) setScreenRefused(true);
    void check();
  };
  // This system keeps no per-application privacy switches: looking again is all that is left.
  const openSettings = () => void check();

  return (
    <section className="mk-view mk-rec" data-view="recording" data-panel="permissions">
      <h1 className="mk-view-title">{t('permissions.title')}</h1>
      <p className="mk-muted">{t('permissions.text')}</p>
      {answer === null ? (
        <p className="mk-muted" data-testid="permissions-checking">
          {t('permissions.checking')}
        </p>
      ) : (
        <ul className="mk-rec-permissions">
          <li>
            <div>
              <div className="mk-rec-row-title">{t('permissions.mic')}</div>
              <div className="mk-muted">{t('permissions.mic_hint')}</div>
            </div>
            {answer.mic === 'granted' ? (
              <span className="mk-rec-granted">{t('permissions.granted')}</span>
            ) : answer.mic === 'not_determined' ? (
              <button type="button" className="mk-button mk-button-primary" onClick={() => void requestMic()}>
                {t('permissions.allow_mic')}
              </button>
            ) : (
              <button type="button" className="mk-button mk-button-secondary" onClick={openSettings}>
                {t('permissions.open_settings')}
              </button>
            )}
          </li>
          <li>
            <div>
              <div className="mk-rec-row-title">{t('permissions.screen')}</div>
              <div className="mk-muted">{t('permissions.screen_hint')}</div>
            </div>
            {answer.screen === 'granted' ? (
              <span className="mk-rec-granted">{t('permissions.granted')}</span>
            ) : screenRefused ? (
              <div className="mk-rec-refused">
                <button type="button" className="mk-button mk-button-secondary" onClick={openSettings}>
                  {t('permissions.open_settings')}
                </button>
                <span className="mk-muted">{t('permissions.screen_settings_hint')}</span>
              </div>
            ) : (
              <button type="button" className="mk-button mk-button-primary" onClick={() => void requestScreen()}>
                {t('permissions.allow_screen')}
              </button>
            )}
          </li>
        </ul>
      )}
    </section>
  );
}

function RelaunchScreen() {
  const { t } = useTranslation('recording');
  return (
    <section className="mk-view mk-rec" data-view="recording" data-panel="relaunch">
      <p>{t('permissions.relaunch_text')}</p>
      <button
        type="button"
        className="mk-button mk-button-primary"
        onClick={() => command('app_relaunch').catch(toastError)}
      >
        {t('permissions.relaunch')}
      </button>
    </section>
  );
}

function IdlePanel() {
  const micEnabled = useSettings((s) => s.micEnabled);
  const [answer, setAnswer] = useState<PermissionAnswer | null>(null);
  const [probe, setProbe] = useState<'unknown' | 'ok' | 'relaunch'>('unknown');
  const [round, setRound] = useState(0);

  useEffect(() => {
    let gone = false;
    setAnswer(null);
    void (command('permissions_check') as Promise<PermissionAnswer | null>)
      .catch(() => null)
      .then((got) => !gone && setAnswer(got ?? {}));
    return () => {
      gone = true;
    };
  }, [round]);

  const granted = answer !== null && permissionsGranted(answer, micEnabled);
  useEffect(() => {
    if (!granted || probe !== 'unknown') return;
    let gone = false;
    void (command('permissions_probe_screen') as Promise<boolean>)
      .then((ok) => !gone && setProbe(ok === false ? 'relaunch' : 'ok'))
      .catch(() => !gone && setProbe('ok'));
    return () => {
      gone = true;
    };
  }, [granted, probe]);

  if (answer === null) return <Blank />;
  if (!granted) return <PermissionScreen onAnswer={setAnswer} />;
  if (probe === 'unknown') return <Blank />;
  if (probe === 'relaunch') return <RelaunchScreen />;
  return (
    <SetupPanel
      onPermissionDenied={() => {
        setProbe('unknown');
        setRound((n) => n + 1);
      }}
    />
  );
}

// ---- Source set-up ----

let previewSeq = 0;

// The overlay's own bar at 3:42 with low levels, drawn still.
const OVERLAY_PICTURE: BarView = {
  orientation: 'horizontal',
  indicator: 'recording',
  primary: 'pause',
  timeMs: 222_000,
  countdown: null,
  micButton: 'on',
  micWarning: null,
  sysWarning: null,
  micLevel: 0.004,
  sysLevel: 0.0025,
  pulsing: false,
  blinkOn: true,
};

function OverlayPicture() {
  return (
    <div className="mk-rec-overlay-picture" aria-hidden>
      <OverlayBar view={OVERLAY_PICTURE} still />
    </div>
  );
}

function deviceLabel(d: AudioDevice, suffix: string): string {
  return d.is_default ? `${d.name}${suffix}` : d.name;
}

function SetupPanel({ onPermissionDenied }: { onPermissionDenied: () => void }) {
  const { t } = useTranslation('recording');
  const settings = useSettings();
  const updatePhase = useUpdate((s) => s.phase);
  const [devices, setDevices] = useState<DeviceList | null>(null);
  const [disk, setDisk] = useState<DiskStatus | null>(null);
  const [previewOn, setPreviewOn] = useState(false);
  const [starting, setStarting] = useState(false);
  const gate = useActiveGate();
  const previewActive = useRef(false);

  useEffect(() => {
    let gone = false;
    command('audio_list_devices')
      .then((raw) => !gone && setDevices(readDeviceList(raw)))
      .catch((failure) => {
        if (gone) return;
        toastError(failure);
        setDevices({ outputs: [], inputs: [] });
      });
    (command('recording_disk_status') as Promise<DiskStatus | null>)
      .then((d) => !gone && setDisk(d))
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);

  const sys = devices ? chooseSystemDevice(devices.outputs, settings.sysDeviceId) : null;
  const mic = devices ? chooseMicDevice(devices.inputs, settings.micDeviceId) : null;
  const micEnabled = settings.micEnabled;

  const stopPreview = useCallback(() => {
    if (!previewActive.current) return;
    previewActive.current = false;
    command('recording_preview_stop', { seq: ++previewSeq }).catch(() => {});
    clearLevels();
  }, []);

  // The check stops by itself after a while, and whenever it is switched off or the set-up closes.
  useEffect(() => {
    if (!previewOn) return;
    const timer = setTimeout(() => setPreviewOn(false), PREVIEW_LIMIT_MS);
    return () => {
      clearTimeout(timer);
      stopPreview();
    };
  }, [previewOn, stopPreview]);

  // It starts again with every change of the sources.
  useEffect(() => {
    if (!previewOn || sys === null) return;
    previewActive.current = true;
    const opts = { system_device_id: sys, include_mic: micEnabled, mic_device_id: micEnabled ? mic : null };
    command('recording_preview_start', { opts, seq: ++previewSeq }).catch((failure) => {
      console.error('[recording] preview failed to start:', failure);
      toastError(failure);
      previewActive.current = false;
      setPreviewOn(false);
    });
  }, [previewOn, sys, mic, micEnabled]);

  if (!devices || sys === null || mic === null) return <Blank />;

  const advice = micEnabled ? bluetoothAlternative(devices.inputs, mic) : null;
  const chosenMic = devices.inputs.find((d) => d.id === mic);
  const line = diskLine(disk);
  const updating = updateBlocksRecording(updatePhase);
  const gated = gate.reason !== null;
  const showHint = !settings.overlayHintDismissed && settings.recordingStartCount < 3;

  const start = async () => {
    setPreviewOn(false);
    stopPreview();
    settings.incrementRecordingStartCount();
    setStarting(true);
    try {
      const result = await startRecording({
        source: 'panel',
        include_mic: micEnabled,
        system_device_id: sys,
        mic_device_id: micEnabled ? mic : null,
      });
      if (result === 'started') await hideWindow().catch(() => {});
    } catch (failure) {
      if (normalizeError(failure).code === 'permission.denied') onPermissionDenied();
      toastError(failure);
    } finally {
      setStarting(false);
    }
  };

  return (
    <section className="mk-view mk-rec" data-view="recording" data-panel="setup">
      <h1 className="mk-view-title">{t('setup.title')}</h1>
      <p className="mk-muted">{t('setup.subtitle')}</p>
      <GateBanner />

      <div className="mk-card mk-rec-source" data-testid="source-system">
        <div className="mk-rec-source-head">
          <div>
            <div className="mk-rec-row-title">{t('setup.system')}</div>
            <div className="mk-muted">{t('setup.system_hint')}</div>
          </div>
          <span className="mk-rec-badge">{t('setup.active')}</span>
        </div>
        <select
          className="mk-rec-select"
          aria-label={t('setup.system')}
          data-testid="system-select"
          value={sys}
          onChange={(e) => settings.set({ sysDeviceId: e.target.value })}
        >
          {devices.outputs.length === 0 && <option value={sys}>{sys}</option>}
          {devices.outputs.map((d) => (
            <option key={d.id} value={d.id}>
              {deviceLabel(d, t('setup.default_suffix'))}
            </option>
          ))}
        </select>
        <SourceLevelBar side="system" label={t('setup.level')} testId="level-system" />
      </div>

      <div className="mk-card mk-rec-source" data-testid="source-mic">
        <div className="mk-rec-source-head">
          <div>
            <div className="mk-rec-row-title">{t('setup.mic')}</div>
            <div className="mk-muted">{t('setup.mic_hint')}</div>
          </div>
          <label className="mk-rec-toggle">
            <input
              type="checkbox"
              role="switch"
              aria-label={t('setup.mic')}
              data-testid="mic-switch"
              checked={micEnabled}
              onChange={(e) => settings.set({ micEnabled: e.target.checked })}
            />
          </label>
        </div>
        {micEnabled && (
          <>
            <select
              className="mk-rec-select"
              aria-label={t('setup.mic')}
              data-testid="mic-select"
              value={mic}
              onChange={(e) => settings.set({ micDeviceId: e.target.value })}
            >
              {devices.inputs.length === 0 && <option value={mic}>{mic}</option>}
              {devices.inputs.map((d) => (
                <option key={d.id} value={d.id}>
                  {deviceLabel(d, t('setup.default_suffix'))}
                </option>
              ))}
            </select>
            {advice && (
              <div className="mk-rec-notice" data-testid="bluetooth-notice">
                <p>{t('setup.bluetooth', { device: chosenMic?.name ?? mic })}</p>
                <button
                  type="button"
                  className="mk-button mk-button-secondary"
                  onClick={() => settings.set({ micDeviceId: advice.id })}
                >
                  {t('setup.use_builtin')}
                </button>
              </div>
            )}
            <SourceLevelBar side="mic" label={t('setup.level')} testId="level-mic" />
          </>
        )}
      </div>

      <button
        type="button"
        className="mk-button mk-button-secondary"
        data-testid="preview-toggle"
        onClick={() => setPreviewOn((on) => !on)}
      >
        {previewOn ? t('setup.stop_check') : t('setup.check')}
      </button>

      {showHint ? (
        <div className="mk-card mk-rec-hint" data-testid="overlay-hint">
          <p>{t('setup.overlay_hint')}</p>
          <OverlayPicture />
          <button type="button" className="mk-button mk-button-secondary" onClick={() => settings.set({ overlayHintDismissed: true })}>
            {t('setup.overlay_hint_ok')}
          </button>
        </div>
      ) : (
        <p className="mk-muted" data-testid="overlay-line">
          {t('setup.overlay_line')}
        </p>
      )}

      {line && (
        <p className="mk-rec-disk" data-testid="disk-line" data-kind={line.kind}>
          {line.kind === 'blocked'
            ? t('setup.disk_blocked', { availableMb: line.availableMb })
            : t('setup.disk_minutes', { minutes: line.minutes })}
        </p>
      )}
      {updating && <p className="mk-muted">{t('setup.update_running')}</p>}

      <div className="mk-rec-actions">
        <button
          type="button"
          className="mk-button mk-button-secondary"
          onClick={() => {
            setPreviewOn(false);
            stopPreview();
            useView.getState().setView('empty');
          }}
        >
          {t('setup.cancel')}
        </button>
        <button
          type="button"
          className="mk-button mk-button-primary"
          disabled={updating || line?.kind === 'blocked' || starting || gated}
          onClick={() => void start()}
        >
          {t('setup.start')}
        </button>
      </div>
    </section>
  );
}

// ---- Running panel ----

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, [active]);
  return active ? now : Date.now();
}

// The running time and the recording dot: the only part of the panel that changes every tick.
// The dot dims on odd seconds of the shown time, so it repaints with the time once a second,
// rather than running a CSS animation, which repaints every frame where WebKit paints in software.
function RunningClock({ frozenMs, shown }: { frozenMs: number | null; shown: { current: number } }) {
  const status = useRecording((s) => s.status);
  const durationMs = useRecording((s) => s.durationMs);
  const lastProgressAt = useRecording((s) => s.lastProgressAt);
  const sizeBytes = useRecording((s) => s.sizeBytes);
  const visible = usePageVisible();
  const now = useNow(status === 'recording' && visible);
  const shownMs = frozenMs ?? displayedMs(status, durationMs, lastProgressAt, now);
  shown.current = shownMs;
  const pulse = status === 'recording';
  const dim = pulse && Math.floor(shownMs / 1000) % 2 === 1;
  return (
    <div className="mk-rec-clock">
      <span className="mk-rec-dot" data-pulse={pulse} data-dim={dim} />
      <span className="mk-rec-time" data-testid="recording-time">
        {formatClock(shownMs)}
      </span>
      <span className="mk-muted" data-testid="recording-size">
        {formatSize(sizeBytes)}
      </span>
    </div>
  );
}

function RunningPanel() {
  const { t } = useTranslation('recording');
  const status = useRecording((s) => s.status);
  const includeMic = useRecording((s) => s.includeMic);
  const micAvailable = useRecording((s) => s.micAvailable);
  const micMuted = useRecording((s) => s.micMuted);
  const micBlocked = useRecording((s) => s.micBlocked);
  const lostMic = useRecording((s) => s.lostDevices.mic);
  const lostSystem = useRecording((s) => s.lostDevices.system);
  const micDeviceId = useSettings((s) => s.micDeviceId);
  const shown = useRef(0);
  const [frozenMs, setFrozenMs] = useState<number | null>(null);
  const [sending, setSending] = useState(false);
  const [inputs, setInputs] = useState<AudioDevice[]>([]);
  const [listOpen, setListOpen] = useState(false);
  const [changedAt, setChangedAt] = useState(0);
  const [outlined, setOutlined] = useState(false);
  const micSelect = useRef<HTMLSelectElement | null>(null);

  const refreshDevices = useCallback(() => {
    command('audio_list_devices')
      .then((raw) => setInputs(readDeviceList(raw).inputs))
      .catch(() => {});
  }, []);
  useEffect(() => refreshDevices(), [refreshDevices]);

  useEffect(() => {
    if (changedAt === 0) return;
    setOutlined(true);
    const timer = setTimeout(() => setOutlined(false), MIC_OUTLINE_MS);
    return () => clearTimeout(timer);
  }, [changedAt]);

  const stopping = status === 'stopping';
  const micInUse = chooseMicDevice(inputs, micDeviceId);
  const micName = inputs.find((d) => d.id === micInUse)?.name ?? micInUse;
  const showMicBox = includeMic && micAvailable;

  const notice =
    micBlocked !== null ? 'mic_blocked' : lostMic ? 'mic_lost' : lostSystem ? 'system_lost' : null;

  const focusMicList = () => {
    micSelect.current?.scrollIntoView({ block: 'center' });
    micSelect.current?.focus();
  };
  const copySummary = async () => {
    try {
      await navigator.clipboard.writeText(micBlocked ?? '');
      toast.success(t('running.summary_copied'));
    } catch {
      toast.error(t('running.summary_copy_failed'));
    }
  };
  const switchMic = async (deviceId: string) => {
    useSettings.getState().set({ micDeviceId: deviceId });
    setChangedAt(Date.now());
    try {
      await command('recording_set_mic_device', { deviceId });
    } catch (failure) {
      toastError(failure);
    }
  };
  const toggleMute = async () => {
    const muted = !micMuted;
    try {
      await command('recording_set_mic_muted', { muted });
      useRecording.getState().patch({ micMuted: muted });
    } catch (failure) {
      toastError(failure);
    }
  };
  const togglePause = () => (status === 'paused' ? resumeRecording() : pauseRecording()).catch(toastError);
  const stop = async () => {
    setFrozenMs(shown.current);
    setSending(true);
    try {
      await stopRecording();
    } finally {
      setSending(false);
      setFrozenMs(null);
    }
  };

  return (
    <section className="mk-view mk-rec" data-view="recording" data-panel="running" data-status={status}>
      <h1 className="mk-view-title">{t('running.title')}</h1>
      <RunningClock frozenMs={frozenMs} shown={shown} />

      {notice && (
        <div className="mk-rec-notice" role="alert" data-testid="device-notice" data-kind={notice}>
          <p>{t(`running.${notice}`)}</p>
          {notice !== 'system_lost' && (
            <button type="button" className="mk-button mk-button-secondary" onClick={focusMicList}>
              {t('running.change_mic')}
            </button>
          )}
          {notice === 'mic_blocked' && micBlocked !== '' && (
            <button type="button" className="mk-button mk-button-secondary" onClick={() => void copySummary()}>
              {t('running.copy_summary')}
            </button>
          )}
        </div>
      )}

      <SourceLevelBar side="system" label={t('running.level_system')} testId="level-system" />
      {includeMic && <SourceLevelBar side="mic" label={t('running.level_mic')} testId="level-mic" />}

      {showMicBox && (
        <div className="mk-card mk-rec-mic" data-testid="mic-box" data-outlined={listOpen || outlined}>
          <span className="mk-rec-row-title">{t('running.mic')}</span> <span data-testid="mic-name">{micName}</span>
          <select
            ref={micSelect}
            className="mk-rec-select"
            aria-label={t('running.mic')}
            data-testid="running-mic-select"
            value={micInUse}
            onFocus={() => {
              setListOpen(true);
              refreshDevices();
            }}
            onBlur={() => setListOpen(false)}
            onChange={(e) => void switchMic(e.target.value)}
          >
            {inputs.length === 0 && <option value={micInUse}>{micInUse}</option>}
            {inputs.map((d) => (
              <option key={d.id} value={d.id}>
                {d.name}
              </option>
            ))}
          </select>
        </div>
      )}

      <div className="mk-rec-actions">
        {micAvailable && (status === 'recording' || status === 'paused') && (
          <button type="button" className="mk-button mk-button-secondary" onClick={() => void toggleMute()}>
            {micMuted ? t('running.unmute') : t('running.mute')}
          </button>
        )}
        <button type="button" className="mk-button mk-button-secondary" disabled={stopping} onClick={() => void togglePause()}>
          {status === 'paused' ? t('running.resume') : t('running.pause')}
        </button>
        <button type="button" className="mk-button mk-button-danger" disabled={sending || stopping} onClick={() => void stop()}>
          {sending ? t('running.sending') : t('running.stop')}
        </button>
      </div>
      {stopping && (
        <p className="mk-rec-saving" data-testid="recording-saving">
          <Loader2 size={16} className="mk-spin" aria-hidden /> {t('running.saving')}
        </p>
      )}
    </section>
  );
}

// ---- Save screen ----

function SaveScreen() {
  const { t } = useTranslation('recording');
  const durationMs = useRecording((s) => s.durationMs);
  const sizeBytes = useRecording((s) => s.sizeBytes);
  const sessionState = useRecording((s) => s.sessionState);
  const targetOrg = useRecording((s) => s.target?.orgGuid ?? null);
  const activeOrg = useWorkspace((s) => s.activeOrgGuid);
  const system = useBillingGate((s) => s.system);
  const [topic, setTopic] = useState(() => defaultTopic(new Date()));
  const [busy, setBusy] = useState(false);

  const orgGuid = targetOrg ?? activeOrg;
  const subscription = useQuery(subscriptionQuery(orgGuid, system === 'on' && !!orgGuid));
  const plans = useQuery(plansQuery(system === 'on'));
  const notices = saveNotices({ system, state: subscription.data, plans: plans.data, durationMs, sessionState });
  const limit = notices.overLimitMinutes;
  const summary = saveSummary(durationMs, sizeBytes);
  const chosenTopic = () => (topic.trim() !== '' ? topic.trim() : defaultTopic(new Date()));

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (failure) {
      toastError(failure);
    } finally {
      setBusy(false);
    }
  };
  const submit = () => run(async () => void (await confirmStop(saveOptions(chosenTopic()), true)));
  const audio = () =>
    run(async () => {
      const draftId = await confirmStop(saveOptions(chosenTopic()), false);
      if (!draftId) return;
      await saveDraftCopy(draftId, topic, t);
    });
  const remove = () =>
    run(async () => {
      await cancelRecording();
    });

  return (
    <section className="mk-view mk-rec" data-view="recording" data-panel="save">
      <h1 className="mk-view-title">{t('save.title')}</h1>
      <p data-testid="save-summary">{t('save.summary', summary)}</p>
      {limit !== null && (
        <div className="mk-rec-notice" data-testid="limit-notice">
          <p>{t('save.over_limit', { limit })}</p>
          <button type="button" className="mk-button mk-button-secondary" onClick={openBillingSubscription}>
            {t('save.upgrade')}
          </button>
        </div>
      )}
      {notices.quota && (
        <p className="mk-rec-notice" data-testid="quota-notice">
          {t('save.quota')}
        </p>
      )}
      <SaveFormBody
        topic={topic}
        onTopic={setTopic}
        busy={busy}
        onSubmit={() => void submit()}
        onAudio={() => void audio()}
        onDelete={() => void remove()}
      />
    </section>
  );
}

export function RecordingPanel() {
  const status = useRecording((s) => s.status);
  if (status === 'idle') return <IdlePanel />;
  if (status === 'stopped') return <SaveScreen />;
  return <RunningPanel />;
}
