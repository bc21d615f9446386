// The chip of the list header and the sidebar while a recording is not idle: its state and time;
// it opens the panel.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { usePageVisible } from '../../shared/visibility';
import { useRecording } from '../stores/recording';
import { useView } from '../stores/view';
import { displayedMs, formatClock } from './rules';

export function RecordingChip({ testId = 'recording-chip' }: { testId?: string }) {
  const { t } = useTranslation('conferences');
  const status = useRecording((s) => s.status);
  const durationMs = useRecording((s) => s.durationMs);
  const lastProgressAt = useRecording((s) => s.lastProgressAt);
  const visible = usePageVisible();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (status !== 'recording' || !visible) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, [status, visible]);
  if (status === 'idle') return null;
  const saving = status === 'stopping' || status === 'stopped';
  const shownMs = displayedMs(status, durationMs, lastProgressAt, Math.max(now, lastProgressAt ?? 0));
  const text = saving
    ? t('chip.saving')
    : `${t(status === 'paused' ? 'chip.paused' : 'chip.recording')} · ${formatClock(shownMs)}`;
  // The dot dims on odd seconds, with the tick, instead of a CSS animation painting every frame.
  const pulse = status === 'recording';
  const dim = pulse && Math.floor(shownMs / 1000) % 2 === 1;
  return (
    <button
      type="button"
      className="mk-rec-chip"
      data-testid={testId}
      data-status={status}
      onClick={() => useView.getState().setView('recording')}
    >
      <span className="mk-rec-dot" data-pulse={pulse} data-dim={dim} /> {text}
    </button>
  );
}
