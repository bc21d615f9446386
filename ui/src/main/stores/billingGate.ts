// Paywalls, the recording cooldown and a checkout that waits for the payment service. Not persisted.
import { create } from 'zustand';

export interface PendingCheckout {
  kind: 'purchase' | 'card' | 'change';
  orgGuid: string | null;
  planCode: string | null;
  /** For a plan change: whether the new plan is dearer (paid now) or cheaper (from the period end). */
  changeKind?: 'upgrade' | 'downgrade' | null;
  startedAt: number;
  /** The payment page, to open it again while waiting. */
  redirectUrl?: string | null;
}

/** A recording closed by the plan's retention, as the access dialog shows it. */
export interface AccessPaywall {
  conferenceId: string;
  topic: string | null;
  /** When it was recorded (ISO text), or null. */
  date: string | null;
  /** "telegram" for a recording made through the messenger bot. */
  channel: string | null;
}

export interface BillingGateState {
  system: 'unknown' | 'on' | 'off';
  paywallFeature: string | null;
  accessPaywall: AccessPaywall | null;
  cooldownOpen: boolean;
  /** What opened the cooldown dialog ("modal", "call_prompt", ...), for its analytics. */
  cooldownTrigger: string | null;
  cooldownUntilMs: number | null;
  pendingOp: PendingCheckout | null;
  patch: (patch: Partial<Omit<BillingGateState, 'patch' | 'reset'>>) => void;
  reset: () => void;
}

export const useBillingGate = create<BillingGateState>()((set) => ({
  system: 'unknown',
  paywallFeature: null,
  accessPaywall: null,
  cooldownOpen: false,
  cooldownTrigger: null,
  cooldownUntilMs: null,
  pendingOp: null,
  patch: (patch) => set(patch),
  reset: () =>
    set({
      system: 'unknown',
      paywallFeature: null,
      accessPaywall: null,
      cooldownOpen: false,
      cooldownTrigger: null,
      cooldownUntilMs: null,
      pendingOp: null,
    }),
}));
