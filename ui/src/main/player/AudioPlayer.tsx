// The page's audio element, driven by the player store, and the bar below the main area while
// the held recording is not the one shown. `PlayerControls` is the control row that the bar and
// the recording view's transcript panel share.
import { ExternalLink, Pause, Play, RotateCw, Volume2, VolumeX, X } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { useSettings } from '../../shared/settings';
import { useCoreEvent } from '../app/events';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import './player.css';
import { SPEEDS, barVisible, formatTime, usePlayer } from './store';

export interface PlayerControlsProps {
  recordingId: string;
  title: string;
  /** The recording's length as the service knows it, for audio whose length the element cannot tell. */
  knownDuration?: number;
  /** Without volume and speed (the bar). */
  compact?: boolean;
}

/** Play, seek bar, time, volume and speed of recording `recordingId` (loading it on play). */
export function PlayerControls({ recordingId, title, knownDuration = 0, compact = false }: PlayerControlsProps) {
  const { t } = useTranslation('conferences');
  const held = usePlayer((s) => s.recordingId === recordingId);
  const playing = usePlayer((s) => s.recordingId === recordingId && s.playing);
  const status = usePlayer((s) => (s.recordingId === recordingId ? s.status : 'idle'));
  const currentTime = usePlayer((s) => (s.recordingId === recordingId ? s.currentTime : 0));
  const measured = usePlayer((s) => (s.recordingId === recordingId ? s.duration : 0));
  const duration = measured > 0 ? measured : Number.isFinite(knownDuration) && knownDuration > 0 ? knownDuration : 0;
  const volume = useSettings((s) => s.playerVolume);
  const muted = useSettings((s) => s.playerMuted);
  const speed = useSettings((s) => s.playerSpeed);
  const player = usePlayer.getState;
  const stuck = held && (status === 'timed_out' || status === 'failed');
  return (
    <div className="mk-player-controls" data-testid="player-controls" data-status={status} data-playing={playing}>
      {stuck ? (
        <button type="button" className="mk-icon-button" title={t('player.retry')} aria-label={t('player.retry')} onClick={() => player().retry()}>
          <RotateCw size={18} aria-hidden />
        </button>
      ) : (
        <button
          type="button"
          className="mk-icon-button mk-player-play"
          title={playing ? t('player.pause') : t('player.play')}
          aria-label={playing ? t('player.pause') : t('player.play')}
          onClick={() => (playing ? player().pause() : player().play(recordingId, title))}
        >
          {playing ? <Pause size={18} aria-hidden /> : <Play size={18} aria-hidden />}
        </button>
      )}
      <input
        type="range"
        className="mk-player-seek"
        aria-label={t('player.seek')}
        min={0}
        max={duration > 0 ? duration : 0}
        step={0.1}
        value={Math.min(currentTime, duration > 0 ? duration : 0)}
        disabled={!held || duration <= 0}
        onChange={(e) => player().seek(recordingId, title, Number(e.target.value))}
      />
      <span className="mk-player-time" data-testid="player-time">
        {formatTime(currentTime)} / {formatTime(duration)}
      </span>
      {stuck && (
        <span className="mk-player-note" role="status">
          {status === 'timed_out' ? t('player.timed_out') : t('player.failed')}
        </span>
      )}
      {!compact && (
        <>
          <button
            type="button"
            className="mk-icon-button"
            title={muted ? t('player.unmute') : t('player.mute')}
            aria-label={muted ? t('player.unmute') : t('player.mute')}
            onClick={() => useSettings.getState().set({ playerMuted: !muted })}
          >
            {muted || volume === 0 ? <VolumeX size={18} aria-hidden /> : <Volume2 size={18} aria-hidden />}
          </button>
          <input
            type="range"
            className="mk-player-volume"
            aria-label={t('player.volume')}
            min={0}
            max={1}
            step={0.05}
            value={muted ? 0 : volume}
            onChange={(e) => {
              useSettings.getState().setPlayerVolume(Number(e.target.value));
              if (muted) useSettings.getState().set({ playerMuted: false });
            }}
          />
          <select
            className="mk-player-speed"
            aria-label={t('player.speed')}
            value={String(speed)}
            onChange={(e) => useSettings.getState().set({ playerSpeed: Number(e.target.value) })}
          >
            {SPEEDS.map((s) => (
              <option key={s} value={String(s)}>
                {`${s}×`}
              </option>
            ))}
          </select>
        </>
      )}
    </div>
  );
}

/** The one audio element of the page. */
function AudioElement() {
  const ref = useRef<HTMLAudioElement>(null);
  const url = usePlayer((s) => s.url);
  const playing = usePlayer((s) => s.playing);
  const seekTo = usePlayer((s) => s.seekTo);
  const status = usePlayer((s) => s.status);
  const volume = useSettings((s) => s.playerVolume);
  const muted = useSettings((s) => s.playerMuted);
  const speed = useSettings((s) => s.playerSpeed);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (url === null) {
      el.removeAttribute('src');
      el.load();
    } else if (el.getAttribute('src') !== url) {
      el.src = url;
    }
  }, [url]);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.volume = volume;
    el.muted = muted;
    el.playbackRate = speed > 0 ? speed : 1;
    el.defaultPlaybackRate = el.playbackRate;
  }, [volume, muted, speed, url]);
  useEffect(() => {
    const el = ref.current;
    if (!el || url === null) return;
    if (playing) {
      el.play().catch((e: unknown) => usePlayer.getState().onPlayRefused((e as { name?: string })?.name ?? ''));
    } else {
      el.pause();
    }
  }, [playing, url]);
  useEffect(() => {
    const el = ref.current;
    // The position is set once the element knows the length; before that it would be lost.
    if (!el || seekTo === null || status !== 'ready') return;
    el.currentTime = seekTo;
    usePlayer.getState().onSeeked();
  }, [seekTo, status]);

  // Hiding the window to the tray pauses playback.
  useCoreEvent('window://hidden-to-tray', () => usePlayer.getState().pause());
  // Leaving the signed-in layout (sign-out) or the workspace drops the recording.
  useEffect(() => () => usePlayer.getState().stop(), []);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const heldIn = useRef(orgGuid);
  useEffect(() => {
    if (heldIn.current !== orgGuid) usePlayer.getState().stop();
    heldIn.current = orgGuid;
  }, [orgGuid]);

  const p = usePlayer.getState;
  return (
    <audio
      ref={ref}
      preload="metadata"
      data-testid="player-audio"
      onLoadedMetadata={(e) => p().onMetadata(e.currentTarget.duration)}
      onDurationChange={(e) => p().onDuration(e.currentTarget.duration)}
      onTimeUpdate={(e) => p().onTime(e.currentTarget.currentTime)}
      onEnded={() => p().onEnded()}
      onError={() => p().onLoadError()}
    />
  );
}

export function AudioPlayer() {
  const { t } = useTranslation('conferences');
  const recordingId = usePlayer((s) => s.recordingId);
  const title = usePlayer((s) => s.title);
  const mainView = useView((s) => s.mainView);
  const shown = useView((s) => s.selectedConferenceId);
  return (
    <>
      <AudioElement />
      {recordingId !== null && barVisible(recordingId, mainView, shown) && (
        <div className="mk-player-bar" data-testid="player-bar" role="region" aria-label={t('player.bar')}>
          <span className="mk-player-title" title={title}>
            {title || t('untitled')}
          </span>
          <PlayerControls recordingId={recordingId} title={title} compact />
          <button
            type="button"
            className="mk-icon-button"
            title={t('player.open')}
            aria-label={t('player.open')}
            onClick={() => useView.getState().selectConference(recordingId)}
          >
            <ExternalLink size={18} aria-hidden />
          </button>
          <button
            type="button"
            className="mk-icon-button"
            title={t('player.close')}
            aria-label={t('player.close')}
            onClick={() => usePlayer.getState().stop()}
          >
            <X size={18} aria-hidden />
          </button>
        </div>
      )}
    </>
  );
}
