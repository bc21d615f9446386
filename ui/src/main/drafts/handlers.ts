// The drafts handlers and timers of the signed-in layout: the first read, the core's events, the
// 30 s tick, the network's return and the settle sequence.
import { useEffect, useRef } from 'react';
import { useCoreEvent } from '../app/events';
import {
  type ProcessingStatus,
  type SettleSequence,
  loadAtStart,
  networkBack,
  newSettleSequence,
  onProcessingStatus,
  onUploadProgress,
  reread,
  resetDraftsCopy,
  tick,
} from './controller';
import { TICK_MS, type UploadProgress, settleKey } from './rules';
import { useDrafts } from './store';

export function useDraftsHandlers(): void {
  useEffect(() => {
    void loadAtStart();
    const timer = setInterval(() => void tick(), TICK_MS);
    const online = () => void networkBack();
    window.addEventListener('online', online);
    return () => {
      clearInterval(timer);
      window.removeEventListener('online', online);
      resetDraftsCopy();
    };
  }, []);

  useCoreEvent('drafts-changed', () => void reread());
  useCoreEvent<ProcessingStatus>('processing-status', (p) => onProcessingStatus(p));
  useCoreEvent<UploadProgress>('upload-progress', (p) => onUploadProgress(p));

  const key = useDrafts((s) => settleKey(s.drafts));
  const sequence = useRef<SettleSequence | null>(null);
  useEffect(() => {
    sequence.current ??= newSettleSequence();
    sequence.current.restart();
  }, [key]);
  useEffect(() => () => sequence.current?.stop(), []);
}
