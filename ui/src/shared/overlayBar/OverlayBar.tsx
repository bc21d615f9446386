// The recording bar as drawn: the overlay window's page and the main page's set-up hint (a still
// picture, no handlers) share it. The levels move by a CSS transform, so a new level repaints the
// two fills without a layout.
import { ArrowUp, HardDrive, Hourglass, Mic, MicOff, Pause, Play, Square, Volume2, VolumeX } from 'lucide-react';
import { memo } from 'react';
import { useTranslation } from 'react-i18next';
import { type BarView, clockParts, countdownParts, meterPercent } from './bar';
import './overlayBar.css';

export interface BarHandlers {
  onToggleOrientation?: () => void;
  onPrimary?: () => void;
  onStop?: () => void;
  onMic?: () => void;
  onSys?: () => void;
  onCountdown?: () => void;
}

const Meter = memo(function Meter({ level, side }: { level: number; side: 'mic' | 'sys' }) {
  const percent = Math.round(meterPercent(level));
  return (
    <span className="mk-ob-meter" data-side={side} data-testid={`overlay-meter-${side}`} data-percent={percent}>
      <span className="mk-ob-meter-fill" style={{ transform: meterTransform(percent) }} />
    </span>
  );
});

/** The fill's transform for a whole per cent; a page may also set it on the element itself. */
export function meterTransform(percent: number): string {
  return `scaleX(${percent / 100})`;
}

// Takes the joined text, so an unchanged time skips the render.
const Clock = memo(function Clock({ text, vertical, testId }: { text: string; vertical: boolean; testId: string }) {
  if (!vertical) {
    return (
      <span className="mk-ob-time" data-testid={testId} data-mk-drag-region>
        {text}
      </span>
    );
  }
  const parts = text.split(':');
  return (
    <span className="mk-ob-time mk-ob-time-stacked" data-testid={testId} data-mk-drag-region>
      {parts.map((part, i) => (
        <span key={i} data-mk-drag-region>
          {part}
        </span>
      ))}
    </span>
  );
});

function ProductMark() {
  return (
    <svg viewBox="0 0 20 20" width="18" height="18" aria-hidden>
      <rect x="1" y="1" width="18" height="18" rx="5" fill="currentColor" opacity="0.18" />
      <path d="M5 14V6l5 5 5-5v8" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export function OverlayBar({ view, handlers, still = false }: { view: BarView; handlers?: BarHandlers; still?: boolean }) {
  const { t } = useTranslation('overlay');
  const vertical = view.orientation === 'vertical';
  const h = handlers ?? {};
  // A still picture's buttons are drawn but neither focusable nor reachable by a click.
  const inert = still ? { tabIndex: -1, 'aria-hidden': true } : {};
  const micCrossed = view.micWarning === 'blocked' || view.micWarning === 'lost' || view.micButton !== 'on';
  const micLabel =
    view.micWarning === 'blocked' ? t('mic_blocked') : view.micWarning === 'lost' ? t('mic_lost') : view.micWarning === 'silent' ? t('silent') : t('vu_mic');
  const sysLabel = view.sysWarning === 'lost' ? t('sys_lost') : view.sysWarning === 'silent' ? t('silent') : t('vu_system');
  const cd = view.countdown;

  return (
    <div
      className="mk-ob"
      data-testid="overlay-bar"
      data-orientation={view.orientation}
      data-indicator={view.indicator}
      data-pulsing={view.pulsing}
      data-blink={view.blinkOn}
      data-still={still}
      data-mk-drag-region
    >
      <button type="button" className="mk-ob-logo" data-testid="overlay-logo" aria-label="Mirekoda" onClick={h.onToggleOrientation} {...inert}>
        <ProductMark />
      </button>
      <span className="mk-ob-dot" data-testid="overlay-dot" data-indicator={view.indicator} data-mk-drag-region />
      <Clock text={clockParts(view.timeMs).join(':')} vertical={vertical} testId="overlay-time" />
      {cd && (
        <button
          type="button"
          className="mk-ob-countdown"
          data-testid="overlay-countdown"
          data-reason={cd.reason}
          data-upgrade={cd.upgradeOffered}
          disabled={!cd.upgradeOffered}
          onClick={cd.upgradeOffered ? h.onCountdown : undefined}
          {...inert}
        >
          {cd.reason === 'disk' ? <HardDrive size={13} aria-hidden /> : <Hourglass size={13} aria-hidden />}
          <Clock text={countdownParts(cd.remainingMs).join(':')} vertical={vertical} testId="overlay-countdown-time" />
          {cd.upgradeOffered &&
            (vertical ? (
              <ArrowUp size={13} aria-label={t('extend')} />
            ) : (
              <span className="mk-ob-extend">
                {' · '}
                {t('extend')}
              </span>
            ))}
        </button>
      )}
      {view.indicator === 'paused' && !vertical && (
        <span className="mk-ob-paused" data-testid="overlay-paused" data-mk-drag-region>
          {t('paused')}
        </span>
      )}
      <button
        type="button"
        className="mk-ob-source"
        data-testid="overlay-mic"
        data-state={view.micButton}
        data-warning={view.micWarning ?? 'none'}
        aria-label={micLabel}
        title={micLabel}
        onClick={h.onMic}
        {...inert}
      >
        {micCrossed ? <MicOff size={14} aria-hidden /> : <Mic size={14} aria-hidden />}
        <Meter level={view.micButton === 'on' ? view.micLevel : 0} side="mic" />
      </button>
      <button
        type="button"
        className="mk-ob-source"
        data-testid="overlay-sys"
        data-warning={view.sysWarning ?? 'none'}
        aria-label={sysLabel}
        title={sysLabel}
        onClick={h.onSys}
        {...inert}
      >
        {view.sysWarning === 'lost' ? <VolumeX size={14} aria-hidden /> : <Volume2 size={14} aria-hidden />}
        <Meter level={view.sysLevel} side="sys" />
      </button>
      <button
        type="button"
        className="mk-ob-action"
        data-testid="overlay-primary"
        data-action={view.primary}
        aria-label={t(view.primary)}
        title={t(view.primary)}
        onClick={h.onPrimary}
        {...inert}
      >
        {view.primary === 'resume' ? <Play size={14} aria-hidden /> : <Pause size={14} aria-hidden />}
      </button>
      <button
        type="button"
        className="mk-ob-action mk-ob-stop"
        data-testid="overlay-stop"
        aria-label={t('stop')}
        title={t('stop')}
        onClick={h.onStop}
        {...inert}
      >
        <Square size={12} aria-hidden />
      </button>
    </div>
  );
}
