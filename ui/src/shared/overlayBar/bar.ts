// What the recording bar draws, as plain values: the overlay page computes them from the
// recorder's state, the main page's set-up hint passes a still picture.

export type BarOrientation = 'horizontal' | 'vertical';
export type BarIndicator = 'recording' | 'paused';
export type BarPrimary = 'pause' | 'resume';
export type MicButton = 'hidden' | 'muted' | 'on';
export type MicWarning = 'blocked' | 'lost' | 'silent' | null;
export type SysWarning = 'lost' | 'silent' | null;

export interface BarCountdown {
  remainingMs: number;
  reason: string;
  upgradeOffered: boolean;
}

export interface BarView {
  orientation: BarOrientation;
  indicator: BarIndicator;
  primary: BarPrimary;
  timeMs: number;
  countdown: BarCountdown | null;
  micButton: MicButton;
  micWarning: MicWarning;
  sysWarning: SysWarning;
  /** Already 0 while not recording or while the microphone is not "on". */
  micLevel: number;
  sysLevel: number;
  /** The bar is fully opaque and pulses (for a while after a recording started). */
  pulsing: boolean;
  /** The blinking marks' phase: shown (true) or dimmed. */
  blinkOn: boolean;
}

export const BLINK_MS = 1_000;

/**
 * The blinking marks are shown in even seconds of the recorded time and dimmed in odd ones, so
 * they change together with the time text: one repaint a second, not two or three.
 */
export function blinkPhase(timeMs: number): boolean {
  return Math.floor(timeMs / BLINK_MS) % 2 === 0;
}

const two = (n: number) => String(n).padStart(2, '0');

/**
 * Whole seconds of `ms` as the parts of the clock: minutes and seconds with two digits each,
 * preceded by the hours from one hour on.
 */
export function clockParts(ms: number): string[] {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? [String(h), two(m), two(s)] : [two(m), two(s)];
}

/** The countdown's remaining time rounded up to whole seconds, as clock parts. */
export function countdownParts(remainingMs: number): string[] {
  const ms = Math.max(0, Number.isFinite(remainingMs) ? remainingMs : 0);
  return clockParts(Math.ceil(ms / 1000) * 1000);
}

/**
 * A level meter's fill in per cent: the level in dB, clamped to -60..0, as a share of 60 dB. The
 * meters draw it rounded to whole per cent.
 */
export function meterPercent(level: number): number {
  if (!Number.isFinite(level) || level <= 0.000001) return 0;
  const db = Math.min(0, Math.max(-60, 20 * Math.log10(Math.min(level, 1))));
  return ((60 + db) / 60) * 100;
}

/**
 * What the bar shows apart from the two levels, as one text: equal texts draw the same bar, so a
 * tick that changes nothing visible can skip drawing.
 */
export function barKey(view: BarView): string {
  const { micLevel: _mic, sysLevel: _sys, timeMs, countdown, ...rest } = view;
  return JSON.stringify({
    ...rest,
    time: clockParts(timeMs).join(':'),
    countdown: countdown && { ...countdown, remainingMs: countdownParts(countdown.remainingMs).join(':') },
  });
}
