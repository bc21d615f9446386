// The list header's chip while a recording is not idle: its state and time; it opens the panel.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useRecording } from '../stores/recording';
import { useView } from '../stores/view';
import { displayedMs, formatClock } from './rules';

export function RecordingChip() {
  const { t } = useTranslation('conferences');
  const status = useRecording((s) => s.status);
  const durationMs = useRecording((s) => s.durationMs);
  const lastProgressAt = useRecording((s) => s.lastProgressAt);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (status !== 'recording') return;
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, [status]);
  if (status === 'idle') return null;
  const saving = status === 'stopping' || status === 'stopped';
  const text = saving
    ? t('chip.saving')
    : `${t(status === 'paused' ? 'chip.paused' : 'chip.recording')} · ${formatClock(displayedMs(status, durationMs, lastProgressAt, Math.max(now, lastProgressAt ?? 0)))}`;
  return (
    <button
      type="button"
      className="mk-rec-chip"
      data-testid="recording-chip"
      data-status={status}
      onClick={() => useView.getState().setView('recording')}
    >
      <span className="mk-rec-dot" data-pulse={status === 'recording'} /> {text}
    </button>
  );
}
