// Opening the feedback dialog from any screen: a tiny store that the dialog reads.
import { create } from 'zustand';
import type { FeedbackKind } from './rules';

export type { FeedbackKind } from './rules';

export interface FeedbackRequest {
  kind: FeedbackKind;
  context: string | null;
  /** Grows with every opening, so a new request starts a fresh dialog. */
  serial: number;
}

export interface FeedbackState {
  request: FeedbackRequest | null;
  close: () => void;
}

export const useFeedback = create<FeedbackState>()((set) => ({
  request: null,
  close: () => set({ request: null }),
}));

let openings = 0;

/** Opens the feedback dialog of `kind`; `context` is appended to the message when given. */
export function openFeedback(kind: FeedbackKind, context?: string): void {
  openings += 1;
  useFeedback.setState({ request: { kind, context: context?.trim() ? context : null, serial: openings } });
}
